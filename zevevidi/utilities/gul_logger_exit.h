// The logger's part in the process's exit.
#pragma once

#include <chrono>
#include <cstdint>

// Waits until every line queued so far has been handed to the platform log, or until `deadline`.
// When the deadline comes first (or the caller runs on the logger's queue, where nothing behind
// it can be waited for), the lines still queued are given up: none of them is written later, and
// their number is returned (0 when every line was handed on); lines logged from then on go to the
// platform log from the caller's thread. The logger registers it with the platform log as a
// feeder (platform::addLogFeeder), so every finish of the console runs it first.
std::uint64_t GULLoggerFlush(std::chrono::steady_clock::time_point deadline);
