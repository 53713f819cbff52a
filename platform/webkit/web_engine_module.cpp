#include "platform/webkit/web_engine_module.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/loadable_module.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/log/log.h"

namespace platform::webkit {

namespace {

const LogPtr& engineLog() {
  static const auto log = Log::cached("com.lumora.webview", "engine");
  return log;
}

// Loads the module once, on the first call of engine(), and installs what it gives: its factory
// for the web views made from then on and its website data on the default data store; or, when
// there is none, the simulated engine again (no factory, the store's own records).
class WebEngineModule {
 public:
  explicit WebEngineModule(std::string fileName) : fileName_(std::move(fileName)) {}

  // Every use of the module, by the web views' factory and by the data store, comes through here;
  // both belong to the main thread.
  WebEngineModuleStart engine() {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    std::lock_guard lock(mutex_);
    if (!start_) start_ = load();
    return *start_;
  }

 private:
  WebEngineModuleStart load() {
    WebEngineModuleStart start;
    const LoadedModuleEntry loaded = loadModuleEntry(fileName_, kWebEngineModuleEntryName);
    if (!loaded.entry) {
      start.reason = "cannot load " + loaded.path + ": " + loaded.error;
    } else {
      try {
        reinterpret_cast<WebEngineModuleEntry>(loaded.entry)(start);
      } catch (const std::exception& e) {
        start = {};
        start.reason = std::string("the engine failed to start: ") + e.what();
      } catch (...) {
        start = {};
        start.reason = "the engine failed to start";
      }
      if (!start.factory || !start.websiteData) {
        start.factory = nullptr;
        start.websiteData = nullptr;
        if (start.reason.empty()) start.reason = "the engine did not start";
      }
    }
    setWebEngineFactory(start.factory);
    WebsiteDataStore::defaultDataStore()->setBackend(start.websiteData);
    if (start.factory) {
      engineLog()->notice(start.notice.empty() ? "web view engine: " + loaded.path : start.notice);
    } else {
      setSimulatedEngineReason(start.reason);
      engineLog()->error("web view engine: simulated (" + start.reason +
                         "); pages are neither fetched nor shown");
    }
    return start;
  }

  const std::string fileName_;
  const SequenceChecker mainThread_{SequenceChecker::kMainThread};
  std::mutex mutex_;  // guards start_; the module is loaded under it, once
  std::optional<WebEngineModuleStart> start_;
};

class ModuleEngineFactory final : public WebEngineFactory {
 public:
  explicit ModuleEngineFactory(std::shared_ptr<WebEngineModule> module)
      : module_(std::move(module)) {}

  // No engine (the simulated one) when the module gave none.
  std::unique_ptr<WebEngine>
  create(WebEngineClient& client,
         const std::shared_ptr<WebViewConfiguration>& configuration) override {
    auto factory = module_->engine().factory;
    return factory ? factory->create(client, configuration) : nullptr;
  }

 private:
  const std::shared_ptr<WebEngineModule> module_;
};

// The default data store's backend until the module is loaded. Loading replaces it on the store;
// the call that caused the load then goes to the engine's backend, or back to the store, which
// answers from its own records when there is no engine.
class ModuleWebsiteData final : public WebsiteDataBackend {
 public:
  explicit ModuleWebsiteData(std::shared_ptr<WebEngineModule> module)
      : module_(std::move(module)) {}

  void setCookie(const std::shared_ptr<HTTPCookie>& cookie,
                 std::function<void()> completion) override {
    if (auto engine = module_->engine().websiteData) {
      engine->setCookie(cookie, std::move(completion));
    } else {
      WebsiteDataStore::defaultDataStore()->httpCookieStore()->setCookie(cookie,
                                                                         std::move(completion));
    }
  }
  void getAllCookies(std::function<void(Cookies)> completion) override {
    if (auto engine = module_->engine().websiteData) {
      engine->getAllCookies(std::move(completion));
    } else {
      WebsiteDataStore::defaultDataStore()->httpCookieStore()->getAllCookies(std::move(completion));
    }
  }
  void
  fetchDataRecordsOfTypes(const std::set<std::string>& types,
                          std::function<void(std::vector<WebsiteDataRecord>)> completion) override {
    if (auto engine = module_->engine().websiteData) {
      engine->fetchDataRecordsOfTypes(types, std::move(completion));
    } else {
      WebsiteDataStore::defaultDataStore()->fetchDataRecordsOfTypes(types, std::move(completion));
    }
  }
  void removeDataOfTypes(const std::set<std::string>& types, double since,
                         std::function<void()> completion) override {
    if (auto engine = module_->engine().websiteData) {
      engine->removeDataOfTypes(types, since, std::move(completion));
    } else {
      WebsiteDataStore::defaultDataStore()->removeDataOfTypes(types, since, std::move(completion));
    }
  }

 private:
  const std::shared_ptr<WebEngineModule> module_;
};

DisplayLostHandler& displayLostHandler() {
  static DisplayLostHandler handler;
  return handler;
}

}  // namespace

void setDisplayLostHandler(DisplayLostHandler handler) {
  LUMORA_CHECK_MAIN_THREAD();
  displayLostHandler() = std::move(handler);
}

void reportDisplayLost(const std::string& display) {
  LUMORA_CHECK_MAIN_THREAD();
  if (displayLostHandler()) displayLostHandler()(display);
}

void installWebEngineModuleWhereDisplayed(std::string fileName) {
  LUMORA_CHECK_MAIN_THREAD();
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) {
    // The web view plugin says so when it registers, as a notice: no display is no fault (a
    // server has none).
    setSimulatedEngineReason("no display: neither DISPLAY nor WAYLAND_DISPLAY is set", false);
    return;
  }
  auto module = std::make_shared<WebEngineModule>(std::move(fileName));
  setWebEngineFactory(std::make_shared<ModuleEngineFactory>(module));
  WebsiteDataStore::defaultDataStore()->setBackend(std::make_shared<ModuleWebsiteData>(module));
}

}  // namespace platform::webkit
