// The "lumora_test/monitor" method channel of lumora-test-host: it slows the measurement
// monitor's console down, as a log destination that takes its time over each line would, so that
// the lines the host reports queue up on the monitor's queue faster than they are printed and an
// end-to-end test can see what the host's exit does with such a backlog.
//
//   "slowConsole" {"milliseconds": N >= 0}  the process-wide monitor is replaced by a new one
//                                           (started as the host's is, from the launch arguments
//                                           and the stored health record) whose console waits N
//                                           ms of clock time before it prints each line as the
//                                           host's console does -> true
//
// Bad arguments are answered "invalid-arguments". Main thread.
#pragma once

#include "platform/engine/plugin_registrar.h"

namespace lumora::testing {

void registerMonitorChannel(const flutter::PluginRegistrarPtr& registrar);

}  // namespace lumora::testing
