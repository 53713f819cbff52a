/*
 * Counts each registration in a process-wide atomic that only ever goes up, and logs the call. The
 * registrar goes unused, so no handler is attached through it.
 */
#include "runner/fvp_plugin.h"

#include <atomic>

#include "platform/dispatch/sequence_checker.h"
#include "platform/log/log.h"

namespace {
std::atomic<int> g_registrations{0};
}  // namespace

void FvpPlugin::registerWithRegistrar(const flutter::PluginRegistrarPtr& /*registrar*/) {
  // Plugins register on the main thread.
  LUMORA_CHECK_MAIN_THREAD();
  ++g_registrations;
  platform::Log::cached("com.lumora.fvp", "plugin")->info("registerWithRegistrar called");
}

int FvpPlugin::registrationCount() {
  return g_registrations.load();
}
