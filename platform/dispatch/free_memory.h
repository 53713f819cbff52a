// Gives the allocator's free memory back to the system after a burst of work.
//
// The C library's allocator keeps the memory a burst freed in its per-thread arenas instead of
// returning it, so a host that logged a few hundred thousand events stays tens of megabytes
// larger for good although nothing holds that memory any more. releaseFreeMemorySoon() asks for
// one trim of every arena a short while later, on a global queue; requests that come while one
// is pending, or within kFreeMemoryMinimumInterval seconds of the last trim, are folded into the
// next one, so a steady stream of bursts costs one trim every few seconds at most.
//
// Threads: any thread. The delays run on platform::Clock.
#pragma once

namespace platform {

inline constexpr double kFreeMemoryTrimDelay = 1.0;
inline constexpr double kFreeMemoryMinimumInterval = 5.0;

void releaseFreeMemorySoon();
// How many trims have run (for tests).
int freeMemoryTrims();

}  // namespace platform
