// FIRInstallationsIDController: owns one app's installation. It reads the stored installation or
// creates one (migrating the legacy identifier for the default app), registers it with the
// installations service, keeps its auth token fresh, deletes it on request and posts
// "FIRInstallationIDDidChangeNotification" whenever the identifier changes.
//
// Each of the four operations (get, token, forced token, delete) runs at most once at a time
// through its single-operation cache. The controller holds no lock of its own; cache locks are
// taken in the order delete -> token (forced, plain) -> get, never the other way. Making and
// registering the installation each hold the state root's file lock on it (underInstallationLock),
// never one inside the other, and neither waits for the main queue while taking it. Another
// process that holds it while at work (its own registration) is waited for, up to its request's
// timeout; one stopped in the middle (a host stopped with Ctrl-Z) only for a short while, past
// which the work goes on without the lock. A keychain another process holds is not taken for a
// missing installation: the lookup fails and is tried again by itself soon after (said as a
// warning once for each run of refusals, each further try at debug level), and the change
// notification is posted once it succeeds. `retryMutex_` guards the retry's state and is taken
// alone. Continuations run on the main queue unless a collaborator runs its work on its own
// queue. Any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zevevidi/installations/fir_installations_api_service.h"
#include "zevevidi/installations/fir_installations_backoff_controller.h"
#include "zevevidi/installations/fir_installations_iid_store.h"
#include "zevevidi/installations/fir_installations_item.h"
#include "zevevidi/installations/fir_installations_single_operation_promise_cache.h"
#include "zevevidi/installations/fir_installations_store.h"

class FIRApp;

inline constexpr const char* FIRInstallationIDDidChangeNotification =
    "FIRInstallationIDDidChangeNotification";
inline constexpr const char* kFIRInstallationIDDidChangeNotificationAppNameKey =
    "FIRInstallationIDDidChangeNotification";

class FIRInstallationsIDController
    : public std::enable_shared_from_this<FIRInstallationsIDController> {
 public:
  using ItemPromise = FBLPromise<FIRInstallationsItem>;
  using Cache = FIRInstallationsSingleOperationPromiseCache<FIRInstallationsItem>;

  // Builds the collaborators from the app's options, heartbeat logger and name.
  static std::shared_ptr<FIRInstallationsIDController> initWithApp(const FIRApp& app);
  static std::shared_ptr<FIRInstallationsIDController>
  initWithZirizaAppID(std::string appID, std::string appName,
                      std::shared_ptr<FIRInstallationsStore> store,
                      std::shared_ptr<FIRInstallationsAPIService> APIService,
                      std::shared_ptr<FIRInstallationsIIDStore> IIDStore,
                      std::shared_ptr<FIRInstallationsIIDTokenStore> IIDTokenStore,
                      std::shared_ptr<FIRInstallationsBackoffControllerProtocol> backoffController);

  static std::string keychainServiceWithAppID(const std::string& appID);

  // The exit's part, once the main queue no longer turns: waits, for the short bound
  // (platform::kFileLockWaitSeconds) and no later than `deadline` (uptime on the clock), until
  // every registration this process has sent has its answer stored (or has failed), as the
  // service holds the installation from its answer on and the next start must find it. Returns
  // the app names of those still unstored then, for the exit to name. Called by the exit.
  static std::vector<std::string> registrationsUnstoredAtExit(double deadline);

  // The current installation (stored, else created and saved).
  ItemPromise::Ptr getInstallationItem();
  // An installation with a valid auth token; without forced refresh a pending forced operation
  // is joined.
  ItemPromise::Ptr getAuthTokenForcingRefresh(bool forceRefresh);
  // Settles once the installation is deleted; the value is the deleted record.
  ItemPromise::Ptr deleteInstallation();

  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }

  FIRInstallationsIDController(std::string appID, std::string appName,
                               std::shared_ptr<FIRInstallationsStore> store,
                               std::shared_ptr<FIRInstallationsAPIService> APIService,
                               std::shared_ptr<FIRInstallationsIIDStore> IIDStore,
                               std::shared_ptr<FIRInstallationsIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<FIRInstallationsBackoffControllerProtocol> backoff);

 private:
  bool isDefaultApp() const;
  ItemPromise::Ptr createGetInstallationItemPromise();
  ItemPromise::Ptr getStoredInstallation();
  ItemPromise::Ptr createAndSaveFID();
  ItemPromise::Ptr migrateOrGenerateInstallation();
  FIRInstallationsItem createInstallationWithFID(std::string FID,
                                                 std::optional<std::string> IIDDefaultToken) const;
  // `mayRegenerate`: whether a 401 or 404 of the token refresh may replace the installation (an
  // operation started by such a replacement may not, so the replacement happens at most once).
  ItemPromise::Ptr installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                bool mayRegenerate);
  ItemPromise::Ptr registerInstallationIfNeeded(const FIRInstallationsItem& installation);
  ItemPromise::Ptr sendRegistration(const FIRInstallationsItem& installation);
  // Runs `work` while this process holds the state root's lock on its installation (the
  // keychain's folder, which holds it), given back once `work`'s promise has settled: another
  // process on the state root (the application started twice) makes and registers the
  // installation, or this one does, never both. The lock is taken on a queue of its own, as it
  // may wait for that process; without it (the folder cannot be had) the work runs unlocked.
  ItemPromise::Ptr underInstallationLock(std::function<ItemPromise::Ptr()> work);
  // Looks the installation up again after a delay (once at a time), after the keychain refused
  // it while another process held it.
  void retryGetInstallationItem();
  // Saves a registered installation, again after `retryDelay` (and longer each time) while
  // another process holds the keychain.
  FBLPromise<platform::Value>::Ptr
  saveRegisteredInstallation(const FIRInstallationsItem& registered, double retryDelay);
  ItemPromise::Ptr refreshAuthTokenForInstallation(const FIRInstallationsItem& installation);
  ItemPromise::Ptr regenerateFID();
  void updateBackoffWithSuccess(bool success, const platform::ErrorPtr& APIError);
  ItemPromise::Ptr createDeleteInstallationPromise();
  ItemPromise::Ptr mostRecentInstallationOperation();
  ItemPromise::Ptr deleteInstallationLocally(const FIRInstallationsItem& installation);
  void postFIDDidChangeNotification() const;

  const std::string appID_;
  const std::string appName_;
  const std::shared_ptr<FIRInstallationsStore> installationsStore_;
  const std::shared_ptr<FIRInstallationsAPIService> APIService_;
  const std::shared_ptr<FIRInstallationsIIDStore> IIDStore_;
  const std::shared_ptr<FIRInstallationsIIDTokenStore> IIDTokenStore_;
  const std::shared_ptr<FIRInstallationsBackoffControllerProtocol> backoffController_;
  // Set once by the factory, right after construction.
  std::shared_ptr<Cache> getInstallationPromiseCache_;
  std::shared_ptr<Cache> authTokenPromiseCache_;
  std::shared_ptr<Cache> authTokenForcingRefreshPromiseCache_;
  std::shared_ptr<Cache> deleteInstallationPromiseCache_;
  std::mutex retryMutex_;
  bool retryScheduled_ = false;  // guarded by retryMutex_
  double retryDelay_ = 0.5;      // guarded by retryMutex_
};
