// The "lumora_test/clock" method channel of lumora-test-host: the host runs on an advanceable
// clock (platform/dispatch/advanceable_clock.h), and this channel lets an end-to-end test skip
// the product's delays instead of waiting them out.
//
//   "advance" {"milliseconds": N >= 0}  moves wall time and uptime forward by N ms; timers that
//                                       fall due fire at once, in due order -> {"now", "uptime",
//                                       "advanced"} (seconds; "advanced" is the total so far)
//   "now"                               -> the same map, without moving the clock
//
// Bad arguments are answered "invalid-arguments". Main thread.
#pragma once

#include "platform/engine/plugin_registrar.h"

namespace lumora::testing {

void registerClockChannel(const flutter::PluginRegistrarPtr& registrar);

}  // namespace lumora::testing
