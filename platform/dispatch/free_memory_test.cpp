#include "platform/dispatch/free_memory.h"

#include <gtest/gtest.h>

#include "platform/dispatch/testing/test_environment.h"

namespace platform {
namespace {

// Requests fold into one trim a short while later, and trims come no closer together than the
// minimum interval however often they are asked for.
TEST(FreeMemoryTest, RequestsFoldIntoTrimsAtMostOncePerInterval) {
  TestEnvironment env;
  const int before = freeMemoryTrims();
  // The process may have trimmed moments ago (another test): start from a quiet stretch.
  env.advance(kFreeMemoryMinimumInterval);

  releaseFreeMemorySoon();
  releaseFreeMemorySoon();
  env.advance(kFreeMemoryTrimDelay - 0.1);
  EXPECT_EQ(freeMemoryTrims(), before);
  env.advance(0.1);
  EXPECT_EQ(freeMemoryTrims(), before + 1);

  // Asked again at once: held until the interval since the last trim has passed.
  releaseFreeMemorySoon();
  env.advance(kFreeMemoryMinimumInterval - 0.1);
  EXPECT_EQ(freeMemoryTrims(), before + 1);
  releaseFreeMemorySoon();  // folded into the pending one
  env.advance(0.1);
  EXPECT_EQ(freeMemoryTrims(), before + 2);
  env.advance(kFreeMemoryMinimumInterval * 2);
  EXPECT_EQ(freeMemoryTrims(), before + 2);
}

}  // namespace
}  // namespace platform
