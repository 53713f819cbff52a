/*
 * Configures, lists and deletes Zevevidi apps on request, turning each call into work on the
 * FIRApp registry and its outcome into a completion. App names are converted on the way in and
 * back on the way out, so callers see "[DEFAULT]" where the registry has its own name. The first
 * use of the shared instance registers the plugin and then tries to configure the default app from
 * the options resource. Custom auth domains are kept apart from the apps, in one process-wide map
 * behind a mutex. A flag separates the first initializeCore, answered directly, from later ones,
 * which go through the plugin registry.
 */
#include "plugins/zevevidi_core/flt_zevevidi_core_plugin.h"

#include <exception>

#include "platform/core/exception.h"
#include "platform/log/log.h"
#include "zevevidi/core/fir_options.h"

using platform::Value;

namespace {

// Auth domains by registry name, so the default app's is found under the converted name and not
// under "[DEFAULT]". The mutex is held for every access to the map.
struct AuthDomains {
  std::mutex mutex;
  std::map<std::string, std::string> byApp;
};

// Allocated once and not freed, so the map can still be read while other static objects are being
// destroyed at exit.
AuthDomains& authDomains() {
  static auto* domains = new AuthDomains();
  return *domains;
}

const platform::LogPtr& pluginLog() {
  static const auto log = platform::Log::cached("com.lumora.zevevidi_core", "plugin");
  return log;
}

// The error reply for an exception of the app registry: its name and reason, no details.
flutter::Error errorFromException(const platform::Exception& e) {
  return flutter::Error{e.name(), e.reason(), Value()};
}

}  // namespace

std::shared_ptr<FLTZevevidiCorePlugin> FLTZevevidiCorePlugin::sharedInstance() {
  // The initialiser runs once, even with several threads calling at the same time. Registration
  // comes first, so the plugin is already in the registry when the default app comes up. Nothing
  // called from here may call sharedInstance(), as that would enter the initialisation again.
  static const auto instance = [] {
    auto plugin = std::make_shared<FLTZevevidiCorePlugin>();
    FLTZevevidiPluginRegistry::sharedInstance().registerZevevidiPlugin(plugin);
    configureDefaultAppFromResource();
    return plugin;
  }();
  return instance;
}

void FLTZevevidiCorePlugin::configureDefaultAppFromResource() {
  auto options = FIROptions::defaultOptions();
  if (!options) return;
  // Asked without listing every app: allApps() logs I-COR000005 as an error while no app is
  // configured yet, which is always so the first time through here.
  if (FIRApp::isDefaultAppConfigured()) return;
  // An exception that left this function would also leave the initialiser in sharedInstance(); the
  // next call would then run it again and register a second plugin.
  try {
    FIRApp::configureWithOptions(options);
  } catch (const platform::Exception& e) {
    // A broken options resource must not stop the host; the application's code can still
    // configure apps itself.
    pluginLog()->error("default app not configured: " + e.name() + ": " + e.reason());
  } catch (const std::exception& e) {
    pluginLog()->error(std::string("default app not configured: ") + e.what());
  }
}

void FLTZevevidiCorePlugin::registerWithRegistrar(const flutter::PluginRegistrarPtr& registrar) {
  if (!registrar) return;
  // On first use this also creates the shared instance, and with it possibly the default app.
  setUp(registrar->messenger(), sharedInstance());
}

void FLTZevevidiCorePlugin::setUp(const std::shared_ptr<flutter::BinaryMessenger>& messenger,
                                  const std::shared_ptr<FLTZevevidiCorePlugin>& plugin) {
  SetUpZevevidiCoreHostApi(messenger, plugin);
  SetUpZevevidiAppHostApi(messenger, plugin);
}

std::optional<std::string> FLTZevevidiCorePlugin::getCustomDomain(const std::string& appName) {
  auto& domains = authDomains();
  std::lock_guard<std::mutex> lock(domains.mutex);
  auto it = domains.byApp.find(appName);
  if (it == domains.byApp.end()) return std::nullopt;
  // A copy taken under the lock, so a later change to the map does not affect the caller.
  return it->second;
}

void FLTZevevidiCorePlugin::didReinitializeZevevidiCore(std::function<void()> completion) {
  // There is nothing to rebuild, but the completion must still be called: a repeated
  // initializeCore waits for every registered plugin.
  if (completion) completion();
}

platform::ValueMap FLTZevevidiCorePlugin::pluginConstantsForFIRApp(const FIRAppPtr&) {
  return {};
}

std::shared_ptr<CoreInitializeResponse>
FLTZevevidiCorePlugin::initializeResponseFromFIRApp(const FIRAppPtr& app) {
  auto o = app->options();
  // The arguments go by position. Those passed as nullopt, the auth domain and measurement
  // identifier among them, come back empty even when the request gave them.
  auto options = CoreZevevidiOptions::makeWithApiKey(
      o->APIKey(), o->zirizaAppID(), o->ZCMSenderID(), o->projectID(), std::nullopt,
      o->databaseURL(), o->storageBucket(), std::nullopt, std::nullopt, o->deepLinkURLScheme(),
      std::nullopt, o->clientID(), o->bundleID(), o->appGroupID());
  return CoreInitializeResponse::makeWithName(
      zevevidiAppNameFromIosName(app->name()), options, app->isDataCollectionDefaultEnabled(),
      FLTZevevidiPluginRegistry::sharedInstance().pluginConstantsForFIRApp(app));
}

// Returns the app already configured under this name, or configures a new one. An existing app is
// described with its own options and the request's are ignored, so repeating the call is harmless.
void FLTZevevidiCorePlugin::initializeApp(const std::string& appName,
                                          const CoreZevevidiOptions& request,
                                          FLTResponseCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const std::string name = zevevidiAppNameFromDartName(appName);
  if (auto existing = zevevidiAppNamed(appName)) {
    completion(initializeResponseFromFIRApp(existing), std::nullopt);
    return;
  }

  auto options = FIROptions::initWithZirizaAppID(request.appId, request.messagingSenderId);
  options->setAPIKey(request.apiKey);
  options->setProjectID(request.projectId);
  // The others only when given: a request without a bundle identifier keeps the main
  // bundle's.
  if (request.databaseURL) options->setDatabaseURL(request.databaseURL);
  if (request.storageBucket) options->setStorageBucket(request.storageBucket);
  if (request.deepLinkURLScheme) options->setDeepLinkURLScheme(request.deepLinkURLScheme);
  if (request.iosBundleId) options->setBundleID(request.iosBundleId);
  if (request.iosClientId) options->setClientID(request.iosClientId);
  if (request.appGroupId) options->setAppGroupID(request.appGroupId);

  // The auth domain is stored before configuring, as the other plugins may read it while the
  // app comes up; a refused configuration puts the previous value back.
  std::optional<std::string> previousDomain;
  // Needed beside previousDomain, which is empty both when there was no entry and when the request
  // gave no domain. After a refusal the first case must erase the new entry, the second must leave
  // the map alone.
  bool domainChanged = false;
  if (request.authDomain) {
    auto& domains = authDomains();
    // Released at the end of this block, before configuring: a plugin that calls getCustomDomain()
    // while the app comes up would otherwise block on this mutex.
    std::lock_guard<std::mutex> lock(domains.mutex);
    auto it = domains.byApp.find(name);
    if (it != domains.byApp.end()) previousDomain = it->second;
    domains.byApp[name] = *request.authDomain;
    domainChanged = true;
  }
  auto restoreDomain = [&] {
    if (!domainChanged) return;
    auto& domains = authDomains();
    std::lock_guard<std::mutex> lock(domains.mutex);
    if (previousDomain) {
      domains.byApp[name] = *previousDomain;
    } else {
      domains.byApp.erase(name);
    }
  };

  try {
    FIRApp::configureWithName(name, options);
  } catch (const platform::Exception& e) {
    restoreDomain();
    completion(nullptr, errorFromException(e));
    return;
  }
  auto app = FIRApp::appNamed(name);
  if (!app) {
    completion(nullptr, flutter::Error{kZevevidiCoreErrorDomain,
                                       "The app " + appName + " is not configured.", Value()});
    return;
  }
  completion(initializeResponseFromFIRApp(app), std::nullopt);
}

void FLTZevevidiCorePlugin::initializeCore(FLTResponseListCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Captures the completion by value, since a repeated call may run this after the handler has
  // returned. The apps are listed when it runs, not when the request came in.
  auto step = [this, completion] {
    std::vector<std::shared_ptr<CoreInitializeResponse>> responses;
    // No value means that no app is configured, which gives an empty list and not an error.
    if (auto apps = FIRApp::allApps()) {
      for (const auto& [name, app] : *apps)
        responses.push_back(initializeResponseFromFIRApp(app));
    }
    completion(std::move(responses), std::nullopt);
  };
  // exchange() hands back the old value while setting the new one, so exactly one call finds false
  // and skips the wait for the other plugins.
  if (!coreInitialized_.exchange(true)) {
    step();
    return;
  }
  FLTZevevidiPluginRegistry::sharedInstance().didReinitializeZevevidiCore(step);
}

void FLTZevevidiCorePlugin::optionsFromResource(FLTResponseCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Neither a response nor an error, so the caller gets null whether or not an options resource
  // exists.
  completion(nullptr, std::nullopt);
}

void FLTZevevidiCorePlugin::setAutomaticDataCollectionEnabled(const std::string& appName,
                                                              bool enabled,
                                                              FLTVoidCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  try {
    // An unknown app is passed over and still reported as success.
    if (auto app = zevevidiAppNamed(appName)) app->setDataCollectionDefaultEnabled(enabled);
  } catch (const platform::Exception& e) {
    completion(errorFromException(e));
    return;
  }
  completion(std::nullopt);
}

void FLTZevevidiCorePlugin::setAutomaticResourceManagementEnabled(const std::string&, bool,
                                                                  FLTVoidCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  completion(std::nullopt);
}

void FLTZevevidiCorePlugin::deleteApp(const std::string& appName, FLTVoidCompletion completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto app = zevevidiAppNamed(appName);
  // An app that is not there counts as deleted, so a second delete succeeds too.
  if (!app) {
    completion(std::nullopt);
    return;
  }
  // The callback borrows `completion` by reference, so it has to run before deleteApp() returns.
  app->deleteApp([&](bool success) {
    if (success) {
      completion(std::nullopt);
    } else {
      completion(
          flutter::Error{"delete-failed", "Failed to delete a Zevevidi app instance.", Value()});
    }
  });
}
