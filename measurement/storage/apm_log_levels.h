// The measurement monitor's report levels. A level says where a report goes: to the console (when
// the platform logger's level allows), to the health sample uploaded with the next bundle, or
// both. Message codes stay plain numbers beside them.
#pragma once

#include <cstdint>

// Errors.
inline constexpr std::int64_t APMLogLevelErrorConsoleOnly = 0;
inline constexpr std::int64_t APMLogLevelErrorConsoleAndSample = 1;
inline constexpr std::int64_t APMLogLevelErrorSampleOnly = 2;
// Warnings.
inline constexpr std::int64_t APMLogLevelWarningConsoleOnly = 3;
inline constexpr std::int64_t APMLogLevelWarningConsoleAndSample = 4;
inline constexpr std::int64_t APMLogLevelWarningSampleOnly = 5;
// Console only.
inline constexpr std::int64_t APMLogLevelNotice = 6;
inline constexpr std::int64_t APMLogLevelDebug = 7;
// Dropped unless verbose logging is on.
inline constexpr std::int64_t APMLogLevelVerbose = 8;
