#include "zevevidi/installations/fir_installations_id_controller.h"

#include <condition_variable>
#include <set>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/url_request.h"
#include "zevevidi/core/fir_app.h"
#include "zevevidi/core/fir_options.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/fir_installations_logger.h"
#include "zevevidi/utilities/gul_keychain_storage.h"
#include "zevevidi/utilities/gul_keychain_utils.h"

namespace {

using platform::ErrorPtr;
using platform::Value;
using ItemPromise = FIRInstallationsIDController::ItemPromise;
using VoidPromise = FBLPromise<Value>;

// A token that expires sooner than this is refreshed before it is handed out.
constexpr double kFIRInstallationsTokenExpirationThreshold = 60 * 60;

std::string describe(const ErrorPtr& error) {
  return error ? Value(error).debugString() : std::string("(null)");
}

std::string failureReasonOf(const ErrorPtr& error) {
  if (!error) return "(null)";
  auto it = error->userInfo.find(Value(platform::kLocalizedFailureReasonKey));
  if (it != error->userInfo.end() && it->second.isString()) return it->second.asString();
  return "(null)";
}

bool isHTTPError(const ErrorPtr& error, std::initializer_list<int> statuses) {
  for (int status : statuses) {
    if (FIRInstallationsErrorUtil::isAPIError(error, status)) return true;
  }
  return false;
}

// How long the lock on the installation is waited for while another process that holds it is at
// work: its registration's request may take the request's whole timeout, twice (a server error is
// tried once more), before the installation is stored. A holder that is stopped is not waited for
// that long (FileManager::lockItem).
constexpr double kInstallationLockLiveHolderSeconds = 2 * platform::kURLRequestDefaultTimeout + 5;

// A lookup the keychain refused while another process held it is tried again after this long,
// twice as long each time it is refused again, up to kKeychainRetryLastDelay.
constexpr double kKeychainRetryFirstDelay = 0.5;
constexpr double kKeychainRetryLastDelay = 2;

// Where a registration's answer is taken and stored: not the main queue, which no longer turns
// once the exit has begun. An answer the service gave is then stored all the same, the exit
// waiting for it (registrationsUnstoredAtExit); dropped, the next start would register the
// installation again.
platform::QueuePtr registrationQueue() {
  return platform::globalQueue(platform::QueuePriority::Utility);
}

// The registrations this process has sent whose answer is not stored yet, by app name (one app
// may have more than one, a replacement's after its first). Any thread.
struct UnstoredRegistrations {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::string> appNames;  // guarded by mutex
};

UnstoredRegistrations& unstoredRegistrations() {
  static auto* const registrations = new UnstoredRegistrations();  // lives for the process
  return *registrations;
}

// Counts one registration from its request until its answer is stored, or it has failed.
class UnstoredRegistration {
 public:
  explicit UnstoredRegistration(std::string appName) : appName_(std::move(appName)) {
    auto& registrations = unstoredRegistrations();
    std::lock_guard lock(registrations.mutex);
    registrations.appNames.insert(appName_);
  }
  ~UnstoredRegistration() {
    auto& registrations = unstoredRegistrations();
    {
      std::lock_guard lock(registrations.mutex);
      registrations.appNames.erase(registrations.appNames.find(appName_));
    }
    registrations.changed.notify_all();
  }
  UnstoredRegistration(const UnstoredRegistration&) = delete;
  UnstoredRegistration& operator=(const UnstoredRegistration&) = delete;

 private:
  const std::string appName_;
};

// Where the lock on the state root's installation is taken: waiting for another process may
// take a while, and no queue of the controller's work is held meanwhile.
const platform::QueuePtr& installationLockQueue() {
  static const auto* const queue =
      new platform::QueuePtr(platform::makeSerialQueue("com.zevevidi.FIRInstallations.lock"));
  return *queue;
}

}  // namespace

ItemPromise::Ptr
FIRInstallationsIDController::underInstallationLock(std::function<ItemPromise::Ptr()> work) {
  auto held = std::make_shared<std::shared_ptr<platform::FileLock>>();
  return VoidPromise::onQueueDo(
             installationLockQueue(),
             [held]() -> VoidPromise::Resolution {
               auto& files = platform::FileManager::defaultManager();
               const std::string folder = files.directory(platform::SearchPathDirectory::Keychains);
               if (folder.empty()) return Value();
               // A holder at work (another host in its own registration) is waited for; one
               // that is stopped, or past the bound, is not: the work goes on unshared.
               ErrorPtr error;
               *held = files.lockFolder(folder, &error, kInstallationLockLiveHolderSeconds);
               if (platform::isLockHeldElsewhere(error) && platform::fileLockWaitsHaveEnded()) {
                 // The exit cut the wait: the holder may well be making or registering the
                 // installation this very moment. Nothing is made or sent unshared now; the next
                 // start takes what the holder stored.
                 FIRLogDebug(kFIRLoggerInstallations,
                             kFIRInstallationsMessageCodeInstallationLockHeldElsewhere,
                             "%s; the exit has begun: the installation is neither made nor "
                             "registered without it",
                             error->localizedDescription().c_str());
                 return FIRInstallationsErrorUtil::installationsErrorWithCode(
                     FIRInstallationsErrorCodeUnknown,
                     "The exit has begun while another process holds the installation.", error);
               }
               if (platform::isLockHeldElsewhere(error)) {
                 FIRLogDebug(kFIRLoggerInstallations,
                             kFIRInstallationsMessageCodeInstallationLockHeldElsewhere,
                             "%s; the installation is looked up and stored without it",
                             error->localizedDescription().c_str());
               }
               return Value();
             })
      ->then([work = std::move(work)](const Value&) { return work(); })
      ->always([held] { held->reset(); });
}

std::string FIRInstallationsIDController::keychainServiceWithAppID(const std::string& appID) {
  return "com.zevevidi.FIRInstallations.installations." + appID;
}

std::shared_ptr<FIRInstallationsIDController>
FIRInstallationsIDController::initWithApp(const FIRApp& app) {
  auto options = app.options();
  const std::string appID = options->zirizaAppID().value_or("");
  auto storage = GULKeychainStorage::initWithService(keychainServiceWithAppID(appID));
  auto store = FIRInstallationsStore::initWithSecureStorage(storage, options->appGroupID());
  auto APIService = FIRInstallationsAPIService::initWithAPIKey(
      options->APIKey().value_or(""), options->projectID().value_or(""), app.heartbeatLogger());
  return initWithZirizaAppID(
      appID, app.name(), std::move(store), std::move(APIService),
      std::make_shared<FIRInstallationsIIDStore>(),
      std::make_shared<FIRInstallationsIIDTokenStore>(options->ZCMSenderID().value_or("")),
      std::make_shared<FIRInstallationsBackoffController>());
}

std::shared_ptr<FIRInstallationsIDController> FIRInstallationsIDController::initWithZirizaAppID(
    std::string appID, std::string appName, std::shared_ptr<FIRInstallationsStore> store,
    std::shared_ptr<FIRInstallationsAPIService> APIService,
    std::shared_ptr<FIRInstallationsIIDStore> IIDStore,
    std::shared_ptr<FIRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<FIRInstallationsBackoffControllerProtocol> backoffController) {
  auto controller = std::make_shared<FIRInstallationsIDController>(
      std::move(appID), std::move(appName), std::move(store), std::move(APIService),
      std::move(IIDStore), std::move(IIDTokenStore), std::move(backoffController));
  std::weak_ptr<FIRInstallationsIDController> weak = controller;
  // The handlers hold the controller weakly: the caches belong to it.
  auto handler = [weak](auto method) {
    return [weak, method]() -> ItemPromise::Ptr {
      auto self = weak.lock();
      if (!self) {
        return FIRInstallationsErrorUtil::rejectedPromiseWithError<FIRInstallationsItem>(
            FIRInstallationsErrorUtil::installationsErrorWithCode(
                FIRInstallationsErrorCodeUnknown, "The installations controller is gone.",
                nullptr));
      }
      return method(*self);
    };
  };
  controller->getInstallationPromiseCache_ = std::make_shared<Cache>(handler(
      [](FIRInstallationsIDController& c) { return c.createGetInstallationItemPromise(); }));
  controller->authTokenPromiseCache_ =
      std::make_shared<Cache>(handler([](FIRInstallationsIDController& c) {
        return c.installationWithValidAuthTokenForcingRefresh(false, true);
      }));
  controller->authTokenForcingRefreshPromiseCache_ =
      std::make_shared<Cache>(handler([](FIRInstallationsIDController& c) {
        return c.installationWithValidAuthTokenForcingRefresh(true, true);
      }));
  controller->deleteInstallationPromiseCache_ = std::make_shared<Cache>(
      handler([](FIRInstallationsIDController& c) { return c.createDeleteInstallationPromise(); }));
  return controller;
}

FIRInstallationsIDController::FIRInstallationsIDController(
    std::string appID, std::string appName, std::shared_ptr<FIRInstallationsStore> store,
    std::shared_ptr<FIRInstallationsAPIService> APIService,
    std::shared_ptr<FIRInstallationsIIDStore> IIDStore,
    std::shared_ptr<FIRInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<FIRInstallationsBackoffControllerProtocol> backoff)
    : appID_(std::move(appID)), appName_(std::move(appName)), installationsStore_(std::move(store)),
      APIService_(std::move(APIService)), IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)), backoffController_(std::move(backoff)) {}

bool FIRInstallationsIDController::isDefaultApp() const {
  return appName_ == kFIRDefaultAppName;
}

// ---- Public operations ----

ItemPromise::Ptr FIRInstallationsIDController::getInstallationItem() {
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise::Ptr FIRInstallationsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  if (forceRefresh)
    return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  if (auto pending = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    return pending;
  }
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise::Ptr FIRInstallationsIDController::deleteInstallation() {
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// ---- Get installation ----

ItemPromise::Ptr FIRInstallationsIDController::createGetInstallationItemPromise() {
  FIRLogDebug(kFIRLoggerInstallations,
              kFIRInstallationsMessageCodeNewGetInstallationOperationCreated, "%s, appName: %s",
              "-[FIRInstallationsIDController createGetInstallationItemPromise]", appName_.c_str());
  auto self = shared_from_this();
  return getStoredInstallation()
      ->recover([self](const ErrorPtr& lookupError) -> ItemPromise::Resolution {
        // The keychain could not be read now (another process holds it): the stored
        // installation may well be there, and is not replaced. The lookup is tried again.
        if (GULKeychainUtils::isKeychainHeldElsewhere(lookupError)) return lookupError;
        // None here: another process on the state root may have stored one since, or be making
        // it now. Under the lock, one that is stored is taken (its fault, if any, said above).
        return self->underInstallationLock([self] {
          return self->installationsStore_->installationForAppIDAfresh(self->appID_, self->appName_)
              ->then([](const FIRInstallationsItem& installation) -> ItemPromise::Resolution {
                ErrorPtr error;
                if (!installation.isValid(&error)) return error;
                return installation;
              })
              ->recover([self](const ErrorPtr& freshError) -> ItemPromise::Resolution {
                if (GULKeychainUtils::isKeychainHeldElsewhere(freshError)) return freshError;
                return self->createAndSaveFID();
              });
        });
      })
      ->then([self](const FIRInstallationsItem& installation) {
        // Registers and fetches a token in the background; nobody waits for it here.
        self->getAuthTokenForcingRefresh(false);
        return installation;
      })
      ->recover([self](const ErrorPtr& error) -> ItemPromise::Resolution {
        if (GULKeychainUtils::isKeychainHeldElsewhere(error)) self->retryGetInstallationItem();
        return error;
      });
}

void FIRInstallationsIDController::retryGetInstallationItem() {
  double delay;
  bool firstRefusal;
  {
    std::lock_guard lock(retryMutex_);
    if (retryScheduled_) return;
    retryScheduled_ = true;
    delay = retryDelay_;
    firstRefusal = retryDelay_ == kKeychainRetryFirstDelay;
    retryDelay_ = std::min(retryDelay_ * 2, kKeychainRetryLastDelay);
  }
  if (firstRefusal) {
    // At the level the callers' failed lookup is reported at, so that failure reads as a
    // keychain held for now, not a lost installation. Once for each run of refusals: the tries
    // after it are said at debug level only.
    FIRLogWarning(kFIRLoggerInstallations, kFIRInstallationsMessageCodeKeychainHeldElsewhere,
                  "Another process holds the keychain, so the installation of %s cannot be read "
                  "now; it is looked up again in %.1f s, then every %.0f s at most until the "
                  "keychain is free",
                  appName_.c_str(), delay, kKeychainRetryLastDelay);
  } else {
    FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeKeychainHeldElsewhere,
                "Another process holds the keychain; the installation of %s is looked up again "
                "in %.1f s",
                appName_.c_str(), delay);
  }
  std::weak_ptr<FIRInstallationsIDController> weak = weak_from_this();
  // Not on the lock's queue, which may be waiting for this process's own registration.
  platform::globalQueue(platform::QueuePriority::Utility)->asyncAfter(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->retryMutex_);
      self->retryScheduled_ = false;
    }
    // Refused again, the lookup schedules the next try. Found (or made), it is news to whoever
    // was told it failed: they ask again on the change notification. Found or failed otherwise,
    // the run of refusals is over: the next one starts from the first delay, and is said.
    self->getInstallationItem()
        ->then([self](const FIRInstallationsItem& installation) {
          {
            std::lock_guard lock(self->retryMutex_);
            self->retryDelay_ = kKeychainRetryFirstDelay;
          }
          self->postFIDDidChangeNotification();
          return installation;
        })
        ->recover([self](const ErrorPtr& error) -> ItemPromise::Resolution {
          if (!GULKeychainUtils::isKeychainHeldElsewhere(error)) {
            std::lock_guard lock(self->retryMutex_);
            self->retryDelay_ = kKeychainRetryFirstDelay;
          }
          return error;
        });
  });
}

ItemPromise::Ptr FIRInstallationsIDController::getStoredInstallation() {
  return installationsStore_->installationForAppID(appID_, appName_)
      ->then([](const FIRInstallationsItem& installation) -> ItemPromise::Resolution {
        ErrorPtr error;
        if (!installation.isValid(&error)) {
          FIRLogWarning(kFIRLoggerInstallations,
                        kFIRInstallationsMessageCodeCorruptedStoredInstallation,
                        "Stored installation validation error: %s", describe(error).c_str());
          return error;
        }
        return installation;
      });
}

ItemPromise::Ptr FIRInstallationsIDController::createAndSaveFID() {
  auto self = shared_from_this();
  return migrateOrGenerateInstallation()->then([self](const FIRInstallationsItem& installation) {
    return self->installationsStore_->saveInstallation(installation)
        ->then([self, installation](const Value&) {
          self->postFIDDidChangeNotification();
          return installation;
        });
  });
}

ItemPromise::Ptr FIRInstallationsIDController::migrateOrGenerateInstallation() {
  auto self = shared_from_this();
  if (!isDefaultApp()) {
    return ItemPromise::resolvedWith(
        createInstallationWithFID(FIRInstallationsItem::generateFID(), std::nullopt));
  }
  return FBLPromise<std::string>::all(
             {IIDStore_->existingIID(), IIDTokenStore_->existingIIDDefaultToken()})
      ->then([self](const std::vector<std::string>& legacy) {
        return self->createInstallationWithFID(legacy[0], legacy[1]);
      })
      ->recover([self](const ErrorPtr&) -> ItemPromise::Resolution {
        return self->createInstallationWithFID(FIRInstallationsItem::generateFID(), std::nullopt);
      });
}

FIRInstallationsItem
FIRInstallationsIDController::createInstallationWithFID(std::string FID,
                                                        std::optional<std::string> token) const {
  auto installation = FIRInstallationsItem::initWithAppID(appID_, appName_);
  installation.zevevidiInstallationID = std::move(FID);
  installation.IIDDefaultToken = std::move(token);
  installation.registrationStatus = FIRInstallationStatusUnregistered;
  return installation;
}

// ---- Token operation ----

ItemPromise::Ptr
FIRInstallationsIDController::installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                           bool mayRegenerate) {
  FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeNewGetAuthTokenOperationCreated,
              "-[FIRInstallationsIDController installationWithValidAuthTokenForcingRefresh:%d], "
              "appName: %s",
              forceRefresh ? 1 : 0, appName_.c_str());
  auto self = shared_from_this();
  return getInstallationItem()
      ->then([self](const FIRInstallationsItem& installation) {
        return self->registerInstallationIfNeeded(installation);
      })
      ->then([self, forceRefresh,
              mayRegenerate](const FIRInstallationsItem& installation) -> ItemPromise::Resolution {
        const auto expiration =
            installation.authToken ? installation.authToken->expirationDate() : std::nullopt;
        const double remaining =
            expiration ? expiration->secondsSince1970 - platform::Clock::current().now() : 0;
        if (!forceRefresh && remaining >= kFIRInstallationsTokenExpirationThreshold) {
          return installation;
        }
        auto refreshed = self->refreshAuthTokenForInstallation(installation);
        if (!mayRegenerate) return refreshed;
        // The service no longer knows this installation: replace it once.
        return refreshed->recover([self](const ErrorPtr& error) -> ItemPromise::Resolution {
          if (isHTTPError(error, {401, 404})) return self->regenerateFID();
          return error;
        });
      });
}

ItemPromise::Ptr FIRInstallationsIDController::regenerateFID() {
  auto self = shared_from_this();
  return getInstallationItem()
      ->then([self](const FIRInstallationsItem& installation) {
        return self->deleteInstallationLocally(installation);
      })
      ->then([self](const FIRInstallationsItem&) {
        return self->installationWithValidAuthTokenForcingRefresh(false, false);
      });
}

ItemPromise::Ptr FIRInstallationsIDController::registerInstallationIfNeeded(
    const FIRInstallationsItem& installation) {
  if (installation.registrationStatus == FIRInstallationStatusRegistered) {
    return ItemPromise::resolvedWith(installation);
  }
  if (!backoffController_->isNextRequestAllowed()) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<FIRInstallationsItem>(
        FIRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // Another process on the state root may be registering this same installation now (both
  // found it unregistered): under the lock, one registered meanwhile is taken as stored.
  return underInstallationLock([self, installation] {
    return self->installationsStore_->installationForAppIDAfresh(self->appID_, self->appName_)
        ->recover(
            [installation](const ErrorPtr&) -> ItemPromise::Resolution { return installation; })
        ->then([self, installation](const FIRInstallationsItem& stored) -> ItemPromise::Resolution {
          if (stored.registrationStatus == FIRInstallationStatusRegistered &&
              stored.zevevidiInstallationID == installation.zevevidiInstallationID) {
            return stored;
          }
          return self->sendRegistration(installation);
        });
  });
}

std::vector<std::string>
FIRInstallationsIDController::registrationsUnstoredAtExit(double deadline) {
  auto& registrations = unstoredRegistrations();
  platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
  LUMORA_CHECK_MAY_BLOCK("installation registrations stored at exit");
  // The service is another process, and a keychain another host holds too: the exit waits for
  // neither past the short bound.
  const double wait =
      std::min(deadline - platform::Clock::current().uptime(), platform::kFileLockWaitSeconds);
  std::unique_lock lock(registrations.mutex);
  platform::waitOnClock(lock, registrations.changed, std::max(wait, 0.0),
                        [&] { return registrations.appNames.empty(); });
  return {registrations.appNames.begin(), registrations.appNames.end()};
}

ItemPromise::Ptr
FIRInstallationsIDController::sendRegistration(const FIRInstallationsItem& installation) {
  auto self = shared_from_this();
  const auto sentFID = installation.zevevidiInstallationID;
  auto unstored = std::make_shared<UnstoredRegistration>(appName_);
  // Off the main queue up to the answer's storing, which the exit waits for.
  return APIService_->registerInstallation(installation)
      ->onQueueRecover(
          registrationQueue(),
          [self](const ErrorPtr& error) -> ItemPromise::Resolution {
            self->updateBackoffWithSuccess(false, error);
            if (isHTTPError(error, {400, 403, 404})) {
              FIRLogError(
                  kFIRLoggerInstallations, kFIRInstallationsMessageCodeInvalidZevevidiConfiguration,
                  "Zevevidi Installation registration failed for app with name: %s, error:\n"
                  "%s\nPlease make sure you use valid ZirizaService-Info.plist",
                  self->appName_.c_str(), failureReasonOf(error).c_str());
            }
            return error;
          })
      ->onQueueThen(registrationQueue(),
                    [self](const FIRInstallationsItem& registered) {
                      self->updateBackoffWithSuccess(true, nullptr);
                      return self->saveRegisteredInstallation(registered, kKeychainRetryFirstDelay)
                          ->onQueueThen(registrationQueue(),
                                        [registered](const Value&) { return registered; });
                    })
      ->onQueueAlways(registrationQueue(), [unstored]() mutable { unstored.reset(); })
      ->then([self, sentFID](const FIRInstallationsItem& registered) {
        if (registered.zevevidiInstallationID != sentFID) self->postFIDDidChangeNotification();
        return registered;
      });
}

FBLPromise<Value>::Ptr
FIRInstallationsIDController::saveRegisteredInstallation(const FIRInstallationsItem& registered,
                                                         double retryDelay) {
  auto self = shared_from_this();
  // The service knows the installation now: its tokens are kept, while the installation's lock
  // is still held, rather than registered again later. A keychain another process holds is
  // waited for.
  return installationsStore_->saveInstallation(registered)
      ->onQueueRecover(
          registrationQueue(),
          [self, registered, retryDelay](const ErrorPtr& error) -> FBLResolution<Value> {
            if (!GULKeychainUtils::isKeychainHeldElsewhere(error)) return error;
            FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeKeychainHeldElsewhere,
                        "Another process holds the keychain; the registered installation of %s is "
                        "stored again in %.1f s",
                        self->appName_.c_str(), retryDelay);
            return FBLPromise<Value>::onQueueAsync(registrationQueue(),
                                                   [retryDelay](auto fulfill, auto) {
                                                     // Not on the lock's queue, which another wait
                                                     // for this lock may hold.
                                                     registrationQueue()->asyncAfter(
                                                         retryDelay,
                                                         [fulfill] { fulfill(Value()); });
                                                   })
                ->onQueueThen(registrationQueue(), [self, registered, retryDelay](const Value&) {
                  return self->saveRegisteredInstallation(
                      registered, std::min(retryDelay * 2, kKeychainRetryLastDelay));
                });
          });
}

ItemPromise::Ptr FIRInstallationsIDController::refreshAuthTokenForInstallation(
    const FIRInstallationsItem& installation) {
  if (!backoffController_->isNextRequestAllowed()) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<FIRInstallationsItem>(
        FIRInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return APIService_->refreshAuthTokenForInstallation(installation)
      ->recover([self](const ErrorPtr& error) -> ItemPromise::Resolution {
        self->updateBackoffWithSuccess(false, error);
        return error;
      })
      ->then([self](const FIRInstallationsItem& refreshed) {
        self->updateBackoffWithSuccess(true, nullptr);
        return self->installationsStore_->saveInstallation(refreshed)->then(
            [refreshed](const Value&) { return refreshed; });
      });
}

void FIRInstallationsIDController::updateBackoffWithSuccess(bool success,
                                                            const ErrorPtr& APIError) {
  if (success) {
    backoffController_->registerEvent(FIRInstallationsBackoffEventSuccess);
    return;
  }
  const auto status = FIRInstallationsErrorUtil::HTTPStatusOfError(APIError);
  if (!status) return;
  if (*status == 400 || *status == 403) {
    backoffController_->registerEvent(FIRInstallationsBackoffEventUnrecoverableFailure);
  } else if (*status != 401 && *status != 404) {
    backoffController_->registerEvent(FIRInstallationsBackoffEventRecoverableFailure);
  }
}

// ---- Delete ----

ItemPromise::Ptr FIRInstallationsIDController::createDeleteInstallationPromise() {
  FIRLogDebug(kFIRLoggerInstallations,
              kFIRInstallationsMessageCodeNewDeleteInstallationOperationCreated, "%s, appName: %s",
              "-[FIRInstallationsIDController createDeleteInstallationPromise]", appName_.c_str());
  auto self = shared_from_this();
  return mostRecentInstallationOperation()->then(
      [self](const FIRInstallationsItem& installation) -> ItemPromise::Resolution {
        if (installation.registrationStatus <= FIRInstallationStatusUnregistered) {
          return self->deleteInstallationLocally(installation);
        }
        return self->APIService_->deleteInstallation(installation)
            ->recover([installation](const ErrorPtr& error) -> ItemPromise::Resolution {
              // The service has no such installation: deleted all the same.
              if (FIRInstallationsErrorUtil::isAPIError(error, 404)) return installation;
              return error;
            })
            ->then([self](const FIRInstallationsItem& deleted) {
              return self->deleteInstallationLocally(deleted);
            });
      });
}

ItemPromise::Ptr FIRInstallationsIDController::mostRecentInstallationOperation() {
  if (auto pending = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    return pending;
  }
  if (auto pending = authTokenPromiseCache_->getExistingPendingPromise()) return pending;
  if (auto pending = getInstallationPromiseCache_->getExistingPendingPromise()) return pending;
  return getStoredInstallation();
}

ItemPromise::Ptr
FIRInstallationsIDController::deleteInstallationLocally(const FIRInstallationsItem& installation) {
  auto self = shared_from_this();
  return installationsStore_
      ->removeInstallationForAppID(installation.appID.value_or(""),
                                   installation.zevevidiAppName.value_or(""))
      ->then([self](const Value&) -> VoidPromise::Resolution {
        if (!self->isDefaultApp()) return Value();
        return self->IIDStore_->deleteExistingIID();
      })
      ->then([self, installation](const Value&) {
        self->postFIDDidChangeNotification();
        return installation;
      });
}

void FIRInstallationsIDController::postFIDDidChangeNotification() const {
  platform::NotificationCenter::defaultCenter().postNotificationName(
      FIRInstallationIDDidChangeNotification, nullptr,
      {{Value(kFIRInstallationIDDidChangeNotificationAppNameKey), Value(appName_)}});
}
