/*
 * Registers the test host's own plugin: host API methods, an event channel and a method channel
 * that share one TestState, followed by the installations methods and the window server, store,
 * clock and monitor channels. The shared state carries the event sink from the stream handler to
 * emitEvents, and counts the calls that arrived off the main thread for handlersOnMainThread to
 * report.
 */
#include "tests/fakes/lumora_test_plugin.h"

#include <atomic>
#include <stdexcept>

#include "platform/dispatch/main_loop.h"
#include "platform/engine/channels.h"
#include "plugins/pigeon/pigeon_channel.h"
#include "tests/fakes/clock_channel.h"
#include "tests/fakes/lumora_test_installations.h"
#include "tests/fakes/monitor_channel.h"
#include "tests/fakes/store_channel.h"
#include "tests/fakes/window_server_channel.h"

namespace lumora::testing {

namespace {

constexpr const char* kPackage = "lumora_test";
constexpr const char* kHostApi = "LumoraTestHostApi";

class TestState : public flutter::StreamHandler, public flutter::Plugin {
 public:
  void noteThread() {
    // Only the count is atomic, because this is the one member meant to be touched from a wrong
    // thread; the sink relies on main-thread use.
    if (!platform::MainLoop::isMainThread()) ++offMain;
  }

  std::optional<flutter::Error> onListenWithArguments(const platform::Value&,
                                                      flutter::EventSink events) override {
    noteThread();
    sink = std::move(events);
    return std::nullopt;
  }
  std::optional<flutter::Error> onCancelWithArguments(const platform::Value&) override {
    noteThread();
    // An empty sink means there is no listener, which is what emitEvents tests before each event.
    sink = nullptr;
    return std::nullopt;
  }
  void handleMethodCall(const flutter::MethodCall& call, flutter::MethodResult result) override {
    noteThread();
    if (call.method == "ping") return result(platform::Value("pong"));
    result(flutter::MethodNotImplemented);
  }

  std::atomic<int> offMain{0};
  flutter::EventSink sink;
};

}  // namespace

void LumoraTestPlugin::registerWithRegistrar(const flutter::PluginRegistrarPtr& registrar) {
  auto messenger = registrar->messenger();
  auto state = std::make_shared<TestState>();
  auto codec = flutter::StandardMessageCodec::sharedInstance();
  // Each handler set up here notes its thread before it runs, so a handler that throws is counted
  // too. The installations methods and the channels registered by other functions bypass this
  // wrapper and are not part of the count.
  auto setUp = [&](const char* method, pigeon::MethodHandler handler) {
    pigeon::setUpMethod(messenger, codec, pigeon::channelName(kPackage, kHostApi, method), method,
                        [state, handler](const pigeon::Arguments& a, pigeon::Responder r) {
                          state->noteThread();
                          handler(a, std::move(r));
                        });
  };
  setUp("voidMethod", [](const pigeon::Arguments&, pigeon::Responder r) { r.success(); });
  setUp("throwingMethod", [](const pigeon::Arguments&, pigeon::Responder) {
    throw std::runtime_error("thrown by the test plugin");
  });
  setUp("echoString",
        [](const pigeon::Arguments& a, pigeon::Responder r) { r.success(a.string(0)); });
  setUp("handlersOnMainThread", [state](const pigeon::Arguments&, pigeon::Responder r) {
    // The wrapper has already noted this very call, so the answer includes it.
    r.success(state->offMain.load() == 0);
  });
  setUp("emitEvents", [state](const pigeon::Arguments& a, pigeon::Responder r) {
    std::int64_t count = a.integer(0);
    std::int64_t sent = 0;
    // The sink is checked on each round, so a cancel during sending ends the loop. With a
    // listener, a count of 3 sends "event 0" to "event 2" and replies 3; without one, or with a
    // count of 0 or less, it replies 0.
    for (std::int64_t i = 0; state->sink && i < count; ++i, ++sent) {
      state->sink(platform::Value("event " + std::to_string(i)));
    }
    r.success(sent);
  });
  // The handler holds the messenger weakly so that it does not keep the messenger alive by itself.
  std::weak_ptr<flutter::BinaryMessenger> weakMessenger = messenger;
  setUp("askApplication", [weakMessenger, codec](const pigeon::Arguments& a, pigeon::Responder r) {
    pigeon::callApplication(weakMessenger.lock(), codec,
                            pigeon::channelName(kPackage, "LumoraTestFlutterApi", "ask"),
                            {a.string(0)}, true, [r](pigeon::CallResult result) {
                              // The reply to the test waits for the application's own answer, so
                              // the responder is copied into this callback.
                              if (result.isSuccess()) return r.success(result.value);
                              r.failure(*result.error);
                            });
  });

  setUpInstallationsMethods(messenger, codec);

  flutter::EventChannel("lumora_test/events", messenger).setStreamHandler(state);
  registrar->addMethodCallDelegate(
      state, flutter::MethodChannel::methodChannelWithName("lumora_test/methods", messenger));
  registerWindowServerChannel(registrar);
  registerStoreChannel(registrar);
  registerClockChannel(registrar);
  registerMonitorChannel(registrar);
}

}  // namespace lumora::testing
