// FIRInstallationsStore: keeps installation records in the keychain (archived stored items, one
// per app identifier + app name) and, beside each, a marker in the preferences saying that the
// installation exists. A record whose marker is missing is treated as absent, so records left in
// the keychain after the preferences were cleared are never read (the next save overwrites them).
// A marker the preferences could not write, or hold for their folder's lock (another process
// holds it: the preferences write it by themselves once it goes, if this process lives that
// long), is kept in the keychain beside the record until it is written there, so a later start
// takes the record and does not replace it. Kept so, it is not named among the preferences
// changes the exit could not write.
//
// Every operation returns a promise. Marker reads and writes run on the serial queue
// "com.zevevidi.FIRInstallationsStore"; keychain work runs on the keychain storage's queues;
// the steps in between continue on the main queue, but for a save's, which continue on the
// store's queue, so that a save also ends once the main queue no longer turns (at the exit). The
// store has no other state and may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/core/value.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "zevevidi/installations/fir_installations_item.h"
#include "zevevidi/promises/fbl_promise.h"

class GULKeychainStorage;
class GULUserDefaults;
namespace platform {
class Preferences;
}

inline constexpr const char* kFIRInstallationsStoreUserDefaultsID = "com.zevevidi.FIRInstallations";
inline constexpr const char* kFIRInstallationsStoreQueueLabel =
    "com.zevevidi.FIRInstallationsStore";

class FIRInstallationsStore : public std::enable_shared_from_this<FIRInstallationsStore> {
 public:
  using VoidPromise = FBLPromise<platform::Value>;

  // `accessGroup` (absent or empty for none) names the keychain access group and the preference
  // suite of the markers; without it the markers live in kFIRInstallationsStoreUserDefaultsID.
  static std::shared_ptr<FIRInstallationsStore>
  initWithSecureStorage(std::shared_ptr<GULKeychainStorage> storage,
                        std::optional<std::string> accessGroup);

  // The record, or the not-found error when its marker or its archive is missing.
  FBLPromise<FIRInstallationsItem>::Ptr installationForAppID(const std::string& appID,
                                                             const std::string& appName);
  // The same as stored now, with what another process on the state root wrote since this one
  // last looked: the markers' file is read again and the keychain is read past its cache.
  FBLPromise<FIRInstallationsItem>::Ptr installationForAppIDAfresh(const std::string& appID,
                                                                   const std::string& appName);
  // Writes the archive, then sets the marker. A keychain failure leaves the marker as it was.
  VoidPromise::Ptr saveInstallation(const FIRInstallationsItem& installation);
  // Removes the archive, then the marker.
  VoidPromise::Ptr removeInstallationForAppID(const std::string& appID, const std::string& appName);
  // Fulfilled when the marker is present (in the preferences, or kept in the keychain); the
  // not-found error otherwise.
  VoidPromise::Ptr installationExistsForAppID(const std::string& appID, const std::string& appName);
  // Sets or removes the marker. One set that could not reach the preferences' file is kept in the
  // keychain too; the kept one goes once a marker is written.
  VoidPromise::Ptr setInstallationExists(bool exists, const std::string& identifier);

  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::shared_ptr<GULKeychainStorage>& secureStorage() const { return secureStorage_; }

  FIRInstallationsStore(std::shared_ptr<GULKeychainStorage> storage,
                        std::optional<std::string> accessGroup);

 private:
  // The error every operation fails with when the markers have no preference suite.
  platform::ErrorPtr markerStoreError() const;
  // The marker kept in the keychain: whether there is one (Value(bool)), writing it, removing it.
  VoidPromise::Ptr keptMarkerExists(const std::string& identifier);
  // `heldForTheLock`: the preferences hold the marker for their folder's lock (else their write
  // failed); said when the keychain does not take it either.
  VoidPromise::Ptr keepMarker(const std::string& identifier, bool heldForTheLock);
  VoidPromise::Ptr removeKeptMarker(const std::string& identifier);

  const std::shared_ptr<GULKeychainStorage> secureStorage_;
  const std::optional<std::string> accessGroup_;
  const platform::QueuePtr queue_;
  platform::SequenceChecker markerSequence_{queue_};  // marker reads and writes check it
  // The markers' suite, and its wrapper; both null when the preferences refuse the access group
  // as a suite name. The suite itself tells whether a marker is held (changeIsHeld).
  const std::shared_ptr<platform::Preferences> markerPreferences_;
  const std::shared_ptr<GULUserDefaults> userDefaults_;
  // The identifiers known to have no marker kept in the keychain; used on queue_ only.
  std::set<std::string> withoutKeptMarker_;
};
