/*
 * Turns network paths into lists of status names and carries them to the application. An update
 * goes from the monitor's handler to the provider's stored handler, then to the plugin, which
 * posts a main queue task that compares the list with the last one sent before using the sink. A
 * "check" skips that route and reads the monitor's current path. Creating, starting and reading
 * the provider all go through one lazy step that makes the monitor if there is none, and stopping
 * drops it.
 */
#include "plugins/desktop/connectivity_plus_plugin.h"

using platform::InterfaceKind;
using platform::Value;

std::vector<ConnectivityType> connectivityTypesForPath(const platform::NetworkPath& path) {
  std::vector<ConnectivityType> types;
  if (path.satisfied) {
    // The loopback kind is not asked about.
    const std::pair<InterfaceKind, ConnectivityType> order[] = {
        {InterfaceKind::Wifi, ConnectivityType::wifi},
        {InterfaceKind::Cellular, ConnectivityType::cellular},
        {InterfaceKind::WiredEthernet, ConnectivityType::wiredEthernet},
        {InterfaceKind::Other, ConnectivityType::other},
    };
    // The table's order fixes the order of the list: a path over WiredEthernet and Wifi gives
    // wifi, then wiredEthernet. The plugin compares whole lists, so a stable order keeps the same
    // set of kinds from looking like a change.
    for (const auto& [kind, type] : order) {
      if (path.usesInterfaceType(kind)) types.push_back(type);
    }
  }
  // Covers an unsatisfied path and a satisfied one with none of the four kinds, so the list is
  // never empty.
  if (types.empty()) types.push_back(ConnectivityType::none);
  return types;
}

const char* connectivityStatusName(ConnectivityType type) {
  switch (type) {
  case ConnectivityType::none:
    return "none";
  case ConnectivityType::wiredEthernet:
    return "ethernet";
  case ConnectivityType::wifi:
    return "wifi";
  case ConnectivityType::cellular:
    return "mobile";
  case ConnectivityType::other:
    return "other";
  }
  // Reached only with a value outside the enumerators.
  return "none";
}

namespace {

Value statusNames(const std::vector<ConnectivityType>& types) {
  Value names = Value::emptyList();
  for (auto type : types)
    names.asList().push_back(connectivityStatusName(type));
  return names;
}

}  // namespace

// The shared_ptr must own the object before the monitor is made: in the constructor
// weak_from_this() would still be empty, and the handler would drop every path.
std::shared_ptr<PathMonitorConnectivityProvider> PathMonitorConnectivityProvider::create() {
  std::shared_ptr<PathMonitorConnectivityProvider> provider(new PathMonitorConnectivityProvider());
  // A monitor runs from creation on.
  provider->ensurePathMonitor();
  return provider;
}

std::shared_ptr<platform::NetworkPathMonitor> PathMonitorConnectivityProvider::ensurePathMonitor() {
  if (pathMonitor_) return pathMonitor_;
  auto monitor = platform::NetworkPathMonitor::create();
  // The provider owns the monitor, so a strong capture in the monitor's handler would be a cycle.
  std::weak_ptr<PathMonitorConnectivityProvider> weak = weak_from_this();
  // The handler goes in before the monitor starts, so its first path is not lost.
  monitor->setPathUpdateHandler([weak](const platform::NetworkPath& path) {
    auto self = weak.lock();
    if (!self) return;
    UpdateHandler handler;
    {
      // Only the copy is made under the lock. The handler runs after it is released, so it may
      // call setConnectivityUpdateHandler without deadlocking.
      std::lock_guard<std::mutex> guard(self->handlerMutex_);
      handler = self->handler_;
    }
    if (handler) handler(connectivityTypesForPath(path));
  });
  monitor->start(queue_);
  pathMonitor_ = monitor;
  return monitor;
}

std::vector<ConnectivityType> PathMonitorConnectivityProvider::currentConnectivityTypes() {
  // After a stop this starts a new monitor, which runs until the next stop.
  return connectivityTypesForPath(ensurePathMonitor()->currentPath());
}

void PathMonitorConnectivityProvider::setConnectivityUpdateHandler(UpdateHandler handler) {
  std::lock_guard<std::mutex> guard(handlerMutex_);
  handler_ = std::move(handler);
}

void PathMonitorConnectivityProvider::start() {
  ensurePathMonitor();
}

void PathMonitorConnectivityProvider::stop() {
  if (!pathMonitor_) return;
  pathMonitor_->cancel();
  // Cleared so that the next ensurePathMonitor builds a new monitor instead of returning the
  // cancelled one.
  pathMonitor_.reset();
}

void ConnectivityPlusPlugin::registerWith(const flutter::PluginRegistrarPtr& registrar) {
  auto messenger = registrar->messenger();
  auto channel = flutter::MethodChannel::methodChannelWithName(
      "dev.dovecresthalyard.plus/connectivity", messenger);
  flutter::EventChannel events("dev.dovecresthalyard.plus/connectivity_status", messenger);
  auto plugin = create(PathMonitorConnectivityProvider::create());
  events.setStreamHandler(plugin);
  registrar->addMethodCallDelegate(plugin, channel);
}

std::shared_ptr<ConnectivityPlusPlugin>
ConnectivityPlusPlugin::create(std::shared_ptr<ConnectivityProvider> provider) {
  std::shared_ptr<ConnectivityPlusPlugin> plugin(new ConnectivityPlusPlugin(provider));
  // The engine's channels own the plugin; the provider only reaches it while it lives, so the two
  // do not keep each other alive past the engine.
  std::weak_ptr<ConnectivityPlusPlugin> weak = plugin;
  provider->setConnectivityUpdateHandler([weak](const std::vector<ConnectivityType>& types) {
    if (auto self = weak.lock()) self->connectivityUpdateHandler(types);
  });
  return plugin;
}

void ConnectivityPlusPlugin::connectivityUpdateHandler(const std::vector<ConnectivityType>& types) {
  std::weak_ptr<ConnectivityPlusPlugin> weak = weak_from_this();
  platform::mainQueue()->async([weak, types] {
    auto self = weak.lock();
    // Tested when the task runs, not when it is posted, so a cancel in between drops the event. An
    // empty lastSent_ equals no list, which lets the first event after a listen through.
    if (!self || !self->eventSink_ || self->lastSent_ == types) return;
    self->lastSent_ = types;
    self->eventSink_(statusNames(types));
  });
}

void ConnectivityPlusPlugin::handleMethodCall(const flutter::MethodCall& call,
                                              flutter::MethodResult result) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (call.method != "check") return result(flutter::MethodNotImplemented);
  result(statusNames(provider_->currentConnectivityTypes()));
}

std::optional<flutter::Error>
ConnectivityPlusPlugin::onListenWithArguments(const Value&, flutter::EventSink events) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  eventSink_ = std::move(events);
  lastSent_.reset();
  provider_->start();
  // Posted like any other update, so the first event follows the return of this method.
  connectivityUpdateHandler(provider_->currentConnectivityTypes());
  return std::nullopt;
}

std::optional<flutter::Error> ConnectivityPlusPlugin::onCancelWithArguments(const Value&) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  provider_->stop();
  eventSink_ = nullptr;
  lastSent_.reset();
  return std::nullopt;
}
