#include "platform/testing/patience.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform::testing {
namespace {

// What this build costs over a quiet Release build of the same code: the sanitizers run the code
// several times slower (the thread checker most), and an unoptimised build about twice. Set by
// the build (cmake/Lumora.cmake), which scales CTest's timeouts by the same factor.
#ifndef LUMORA_TEST_BUILD_FACTOR
#error "LUMORA_TEST_BUILD_FACTOR is defined by the build (cmake/Lumora.cmake)"
#endif
constexpr double buildFactor() {
  return LUMORA_TEST_BUILD_FACTOR;
}

constexpr const char* kVariable = "LUMORA_TEST_SLOWDOWN";

double machineFactor() {
  const char* text = std::getenv(kVariable);
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 1 || value > 1000) {
    std::fprintf(stderr, "%s=%s: the slowdown factor must be a number from 1 to 1000\n", kVariable,
                 text);
    std::fflush(stderr);
    std::_Exit(2);
  }
  return value;
}

}  // namespace

double slowdown() {
  static const double factor = buildFactor() * machineFactor();
  return factor;
}

double patience(double seconds) {
  return seconds * slowdown();
}

double slackBelow(double gapSeconds) {
  return std::min(patience(kMustComeSeconds), 0.9 * gapSeconds);
}

}  // namespace platform::testing
