/*
 * Translates app names between the application side and the app registry, builds errors for the
 * channel, and passes per-app questions and re-initialisation on to the registered plugins. The
 * registry guards its map with a mutex, but the methods that call into plugins first take a copy
 * through registeredPlugins(), so no plugin code runs while the lock is held. Plugins must be
 * registered before such a call to take part in it.
 */
#include "plugins/zevevidi_core/flt_zevevidi_plugin.h"

#include <atomic>

#include "platform/core/error.h"

std::string FLTZevevidiPlugin::zevevidiAppNameFromDartName(const std::string& name) {
  return name == kFLTZevevidiDefaultAppNameDart ? kFIRDefaultAppName : name;
}

std::string FLTZevevidiPlugin::zevevidiAppNameFromIosName(const std::string& name) {
  return name == kFIRDefaultAppName ? kFLTZevevidiDefaultAppNameDart : name;
}

// Takes the application-side name, so "[DEFAULT]" is looked up under kFIRDefaultAppName and other
// names are looked up unchanged.
FIRAppPtr FLTZevevidiPlugin::zevevidiAppNamed(const std::string& dartName) {
  auto apps = FIRApp::allApps();
  if (!apps) return nullptr;
  auto it = apps->find(zevevidiAppNameFromDartName(dartName));
  return it == apps->end() ? nullptr : it->second;
}

flutter::Error FLTZevevidiPlugin::createFlutterErrorFromCode(
    const std::string& code, const std::optional<std::string>& message,
    const std::optional<platform::ValueMap>& details, const platform::ErrorPtr& error) {
  // Works on a copy, so the caller's details stay untouched. The two native keys overwrite entries
  // of the same name, and an error code of 7 is stored as the text "7".
  platform::ValueMap all = details.value_or(platform::ValueMap{});
  if (error) {
    all[platform::Value("nativeErrorCode")] = platform::Value(std::to_string(error->code));
    all[platform::Value("nativeErrorMessage")] = platform::Value(error->localizedDescription());
  }
  return flutter::Error{code, message, platform::Value(std::move(all))};
}

FLTZevevidiPluginRegistry& FLTZevevidiPluginRegistry::sharedInstance() {
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static auto* registry = new FLTZevevidiPluginRegistry();
  return *registry;
}

void FLTZevevidiPluginRegistry::registerZevevidiPlugin(const FLTZevevidiPluginPtr& plugin) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (!plugin) return;
  std::lock_guard<std::mutex> lock(mutex_);
  registeredPlugins_[plugin->flutterChannelName()] = plugin;
}

std::map<std::string, FLTZevevidiPluginPtr> FLTZevevidiPluginRegistry::registeredPlugins() const {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::lock_guard<std::mutex> lock(mutex_);
  return registeredPlugins_;
}

void FLTZevevidiPluginRegistry::resetForTesting() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::lock_guard<std::mutex> lock(mutex_);
  registeredPlugins_.clear();
}

platform::ValueMap FLTZevevidiPluginRegistry::pluginConstantsForFIRApp(const FIRAppPtr& app) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  platform::ValueMap constants;
  for (const auto& [channel, plugin] : registeredPlugins()) {
    constants[platform::Value(channel)] = platform::Value(plugin->pluginConstantsForFIRApp(app));
  }
  return constants;
}

void FLTZevevidiPluginRegistry::didReinitializeZevevidiCore(std::function<void()> completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto plugins = registeredPlugins();
  if (plugins.empty()) {
    if (completion) completion();
    return;
  }
  struct Count {
    std::atomic<std::size_t> finished{0};
    std::size_t total = 0;
    std::function<void()> completion;
  };
  auto count = std::make_shared<Count>();
  // The total is set before the first hook runs, because a hook may finish at once. With three
  // plugins, the third callback raises finished to 3 and runs the completion.
  count->total = plugins.size();
  count->completion = std::move(completion);
  for (const auto& [channel, plugin] : plugins) {
    plugin->didReinitializeZevevidiCore([count] {
      // The atomic increment lets hooks finish on different threads, and the completion runs on
      // the thread of the last one. Each hook must call back exactly once: a missing call holds
      // the completion back for good, and a repeated one counts for another plugin.
      if (++count->finished == count->total && count->completion) count->completion();
    });
  }
}
