// The logger's part in the process's exit.
#pragma once

#include <chrono>

// Waits until every line queued so far has been handed to the platform log, or until `deadline`;
// false when the deadline came first. The exit calls it before its last look at the console.
bool GULLoggerFlush(std::chrono::steady_clock::time_point deadline);
