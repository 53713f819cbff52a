#include "tests/fakes/clock_channel.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/core/value.h"
#include "platform/dispatch/advanceable_clock.h"
#include "platform/dispatch/clock.h"
#include "platform/engine/channels.h"
#include "tests/fakes/test_channel_result.h"

namespace lumora::testing {

namespace {

using platform::Value;

Value reading() {
  platform::ValueMap map;
  map.emplace(Value("now"), Value(platform::Clock::current().now()));
  map.emplace(Value("uptime"), Value(platform::Clock::current().uptime()));
  map.emplace(Value("advanced"), Value(platform::AdvanceableClock::offset()));
  return Value(std::move(map));
}

Value advance(const Value& args) {
  const Value* ms = args.isMap() ? args.find(Value("milliseconds")) : nullptr;
  if (!ms || !ms->isInt() || ms->asInt() < 0)
    throw std::invalid_argument("\"milliseconds\" is not a whole number of at least 0");
  if (!platform::AdvanceableClock::advance(static_cast<double>(ms->asInt()) / 1000.0))
    throw std::invalid_argument("the host does not run on an advanceable clock");
  return reading();
}

Value handle(const flutter::MethodCall& call) {
  if (call.method == "advance") return advance(call.arguments);
  if (call.method == "now") return reading();
  throw std::out_of_range(call.method);
}

class ClockChannel : public flutter::Plugin {
 public:
  void handleMethodCall(const flutter::MethodCall& call, flutter::MethodResult result) override {
    answerTestCall(result, [&] { return handle(call); });
  }
};

}  // namespace

void registerClockChannel(const flutter::PluginRegistrarPtr& registrar) {
  registrar->addMethodCallDelegate(
      std::make_shared<ClockChannel>(),
      flutter::MethodChannel::methodChannelWithName("lumora_test/clock", registrar->messenger()));
}

}  // namespace lumora::testing
