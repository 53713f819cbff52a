/*
 * Gives tests a way to slow down the measurement library's logging: "slowConsole" replaces the
 * process's monitor with one whose console sleeps before each line. The delay travels from the
 * call's milliseconds into SlowConsole as seconds.
 */
#include "tests/fakes/monitor_channel.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "measurement/storage/apm_monitor.h"
#include "platform/core/value.h"
#include "platform/dispatch/clock.h"
#include "platform/engine/channels.h"
#include "tests/fakes/test_channel_result.h"

namespace lumora::testing {

namespace {

using platform::Value;

// The host's console, slowed down: each line waits its time on the monitor's queue first.
class SlowConsole : public APMLogging {
 public:
  explicit SlowConsole(double secondsPerLine) : secondsPerLine_(secondsPerLine) {}
  void logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                  std::int64_t logLevel) override {
    // The sleep goes through the current clock, so its length follows that clock. It comes before
    // the line is written, so the line appears only after the wait.
    platform::Clock::current().sleep(secondsPerLine_);
    console_.logMessage(message, logTag, messageCode, logLevel);
  }

 private:
  const double secondsPerLine_;
  APMASLLogger console_;
};

Value slowConsole(const Value& args) {
  const Value* ms = args.isMap() ? args.find(Value("milliseconds")) : nullptr;
  // Zero is accepted and gives a console without delay.
  if (!ms || !ms->isInt() || ms->asInt() < 0)
    throw std::invalid_argument("\"milliseconds\" is not a whole number of at least 0");
  // Each call builds a new monitor, so delays replace one another instead of adding up: 250 gives
  // 0.25 s per line, and a later 0 removes the delay.
  APMSetProcessMonitorForTesting(APMMonitor::initWithLogLevel(
      6, std::make_shared<SlowConsole>(static_cast<double>(ms->asInt()) / 1000.0),
      APMMeasurementLibraryVersion));
  return Value(true);
}

Value handle(const flutter::MethodCall& call) {
  if (call.method == "slowConsole") return slowConsole(call.arguments);
  throw std::out_of_range(call.method);
}

class MonitorChannel : public flutter::Plugin {
 public:
  void handleMethodCall(const flutter::MethodCall& call, flutter::MethodResult result) override {
    answerTestCall(result, [&] { return handle(call); });
  }
};

}  // namespace

void registerMonitorChannel(const flutter::PluginRegistrarPtr& registrar) {
  registrar->addMethodCallDelegate(
      std::make_shared<MonitorChannel>(),
      flutter::MethodChannel::methodChannelWithName("lumora_test/monitor", registrar->messenger()));
}

}  // namespace lumora::testing
