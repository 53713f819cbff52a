/*
 * Keeps each installation as an archive in the keychain storage and a marker in the preferences,
 * both under the record's identifier. A load asks for the marker first and reads the archive only
 * when there is one; saving and removing change the archive first and the marker after it. A
 * marker that cannot reach the preferences file is kept in the keychain instead, and a later
 * lookup puts it back. Marker work runs on queue_, and without a preferences suite the operations
 * reject with markerStoreError.
 */
#include "zevevidi/installations/fir_installations_store.h"

#include "platform/foundation/preferences.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/fir_installations_logger.h"
#include "zevevidi/utilities/gul_keychain_storage.h"
#include "zevevidi/utilities/gul_keychain_utils.h"
#include "zevevidi/utilities/gul_user_defaults.h"

namespace {

using platform::ErrorPtr;
using platform::Value;

// Lets the constructor treat an empty access group as none, so the default suite is used instead
// of one with an empty name.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The existence marker of an archive, kept in the keychain beside it while the preferences could
// not take it (another process held their lock to the end): a marker that never reached its file
// must not make a later start take the archive for one left behind and replace it. Its key is the
// archive's with kKeptMarkerSuffix.
class FIRInstallationsKeptMarker : public platform::ArchivableObject {
 public:
  // className() and archiveClass() share this constant, so the name an object gives and the name
  // its decoder is listed under cannot drift apart.
  static constexpr const char* kClassName = "FIRInstallationsKeptMarker";
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeInteger(1, "storageVersion");
  }
  static platform::ArchiveClass archiveClass() {
    // The presence of the object is the whole message: nothing is read back from the coder, and
    // keptMarkerExists only tests for a non-null object.
    return {kClassName, [](platform::KeyedUnarchiver&) -> platform::ObjectPtr {
              return std::make_shared<FIRInstallationsKeptMarker>();
            }};
  }
};

// For the app "1:2:ios:3" named "__FIRAPP_DEFAULT" the key is "1:2:ios:3__FIRAPP_DEFAULT.marker",
// beside the archive's key and never equal to it.
constexpr const char* kKeptMarkerSuffix = ".marker";

// Where a marker set in the preferences is after their write: in the file, held in memory while
// another process holds the folder's lock, or pending after a write the file system refused.
constexpr std::int64_t kMarkerWritten = 0;
// Passed from one promise step to the next as an integer Value. Held and pending both lead to a
// marker kept in the keychain; they differ only in the wording of the warning.
constexpr std::int64_t kMarkerHeld = 1;
constexpr std::int64_t kMarkerPending = 2;

// The failure reason of a keychain error ("SecItemAdd (-25308)"), else its description.
std::string failureReasonOf(const ErrorPtr& error) {
  if (!error) return "unknown error";
  const auto it = error->userInfo.find(Value(platform::kLocalizedFailureReasonKey));
  if (it != error->userInfo.end() && it->second.isString()) return it->second.asString();
  return error->localizedDescription();
}

}  // namespace

std::shared_ptr<FIRInstallationsStore>
FIRInstallationsStore::initWithSecureStorage(std::shared_ptr<GULKeychainStorage> storage,
                                             std::optional<std::string> accessGroup) {
  // The store must be owned by a shared pointer, because its methods call shared_from_this to stay
  // alive until their promises settle.
  return std::make_shared<FIRInstallationsStore>(std::move(storage), std::move(accessGroup));
}

// Later members are built from earlier ones: the suite from accessGroup_, userDefaults_ from the
// suite. Members are initialized in the order the class declares them, so that order must be kept
// there. If no suite can be opened, userDefaults_ stays null, and that null is what the operations
// test before they start.
FIRInstallationsStore::FIRInstallationsStore(std::shared_ptr<GULKeychainStorage> storage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(storage)), accessGroup_(nonEmpty(std::move(accessGroup))),
      queue_(platform::makeSerialQueue(kFIRInstallationsStoreQueueLabel)),
      markerPreferences_(platform::Preferences::withSuiteName(
          accessGroup_.value_or(kFIRInstallationsStoreUserDefaultsID))),
      userDefaults_(markerPreferences_ ? std::make_shared<GULUserDefaults>(markerPreferences_)
                                       : nullptr) {}

ErrorPtr FIRInstallationsStore::markerStoreError() const {
  // Without a suite the markers could be neither read nor written: every start would then make
  // a new installation, so the store refuses to work instead.
  return FIRInstallationsErrorUtil::installationsErrorWithCode(
      FIRInstallationsErrorCodeUnknown,
      "The access group " + accessGroup_.value_or("") +
          " cannot name a preferences suite, so installations cannot be stored.",
      nullptr);
}

FBLPromise<FIRInstallationsItem>::Ptr
FIRInstallationsStore::installationForAppID(const std::string& appID, const std::string& appName) {
  const std::string identifier = FIRInstallationsItem::identifierWithAppID(appID, appName);
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  // Needs no check of userDefaults_ of its own: when the lookup rejects, for a missing suite or a
  // missing marker, both steps below are skipped and the caller gets that error.
  return installationExistsForAppID(appID, appName)
      ->then([storage, identifier, accessGroup](const Value&) {
        return FBLPromise<platform::ObjectPtr>::wrapObjectOrErrorCompletion(
            [storage, identifier, accessGroup](auto handler) {
              // Two classes are named because the archived item contains an auth token, which has
              // to be decoded as well.
              storage->getObjectForKey(identifier,
                                       {FIRInstallationsStoredItem::archiveClass(),
                                        FIRInstallationsStoredAuthToken::archiveClass()},
                                       accessGroup,
                                       [handler](platform::ObjectPtr object, ErrorPtr error) {
                                         handler(std::move(object), std::move(error));
                                       });
            });
      })
      ->then([appID,
              appName](const platform::ObjectPtr& object) -> FBLResolution<FIRInstallationsItem> {
        auto stored = std::dynamic_pointer_cast<FIRInstallationsStoredItem>(object);
        // A marker without an archive, or with an object of another type, counts as not found,
        // just like no marker at all.
        if (!stored) {
          return FIRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
        }
        // The archive does not hold the app identifier and name, so they come from the request;
        // updateWithStoredItem fills in the rest and leaves these two alone.
        auto item = FIRInstallationsItem::initWithAppID(appID, appName);
        item.updateWithStoredItem(*stored);
        return item;
      });
}

FBLPromise<FIRInstallationsItem>::Ptr
FIRInstallationsStore::installationForAppIDAfresh(const std::string& appID,
                                                  const std::string& appName) {
  if (!userDefaults_) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<FIRInstallationsItem>(
        markerStoreError());
  }
  auto self = shared_from_this();
  // Both steps finish before the load starts, since it is chained behind them. Without them the
  // answer could come from what this process already has in memory rather than from what is stored
  // now.
  return VoidPromise::onQueueDo(queue_,
                                [self]() -> VoidPromise::Resolution {
                                  LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                                  self->userDefaults_->synchronize();
                                  self->secureStorage_->resetInMemoryCache();
                                  return Value();
                                })
      ->then([self, appID, appName](const Value&) {
        return self->installationForAppID(appID, appName);
      });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::saveInstallation(const FIRInstallationsItem& installation) {
  if (!userDefaults_) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<Value>(markerStoreError());
  }
  const std::string identifier = installation.identifier();
  // Taken before any asynchronous step, with its own copy of the auth token, so changes the caller
  // makes to its record afterwards do not reach the archive being written.
  platform::ObjectPtr stored = installation.storedItem();
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  auto self = shared_from_this();
  return FBLPromise<platform::ObjectPtr>::onQueueWrapObjectOrErrorCompletion(
             queue_,
             [storage, stored, identifier, accessGroup](auto handler) {
               storage->setObject(stored, identifier, accessGroup,
                                  [handler](platform::ObjectPtr object, ErrorPtr error) {
                                    handler(std::move(object), std::move(error));
                                  });
             })
      ->onQueueThen(queue_, [self, identifier](const platform::ObjectPtr&) -> FBLResolution<Value> {
        // Reached only when the archive was written. A failed write rejects the save and sets no
        // marker, so a first save that fails leaves nothing claiming that a record exists.
        return self->setInstallationExists(true, identifier);
      });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::removeInstallationForAppID(const std::string& appID,
                                                  const std::string& appName) {
  if (!userDefaults_) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<Value>(markerStoreError());
  }
  const std::string identifier = FIRInstallationsItem::identifierWithAppID(appID, appName);
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  auto self = shared_from_this();
  // The archive goes first and the marker only after that succeeded. If the keychain refuses, the
  // marker stays and the record can still be loaded; if the process ends in between, the marker
  // left behind finds no archive and the load reports not found.
  return VoidPromise::wrapErrorCompletion([storage, identifier, accessGroup](auto handler) {
           storage->removeObjectForKey(identifier, accessGroup,
                                       [handler](ErrorPtr error) { handler(std::move(error)); });
         })
      ->then([self, identifier](const Value&) -> FBLResolution<Value> {
        return self->setInstallationExists(false, identifier);
      });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::installationExistsForAppID(const std::string& appID,
                                                  const std::string& appName) {
  // The outcome is carried by settlement and not by a value: existing resolves, absent rejects
  // with the not-found error. Callers must not read a boolean from the result.
  if (!userDefaults_) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<Value>(markerStoreError());
  }
  const std::string identifier = FIRInstallationsItem::identifierWithAppID(appID, appName);
  auto defaults = userDefaults_;
  auto self = shared_from_this();
  return VoidPromise::onQueueDo(queue_,
                                [self, defaults, identifier]() -> VoidPromise::Resolution {
                                  LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                                  return Value(!defaults->objectForKey(Value(identifier)).isNull());
                                })
      ->then([self, identifier, appID, appName](const Value& marked) -> FBLResolution<Value> {
        if (marked.asBool()) return Value();
        // No marker in the preferences: one kept in the keychain stands for it, and is written to
        // the preferences again.
        return self->keptMarkerExists(identifier)
            ->then([self, identifier, appID, appName](const Value& kept) -> FBLResolution<Value> {
              if (!kept.asBool()) {
                return FIRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
              }
              // Takes the same path as a save, so the kept marker is removed once the preferences
              // have the marker on disk, and written again if they still do not.
              return self->setInstallationExists(true, identifier);
            });
      });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::keptMarkerExists(const std::string& identifier) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  return FBLPromise<platform::ObjectPtr>::wrapObjectOrErrorCompletion(
             [storage, identifier, accessGroup](auto handler) {
               storage->getObjectForKey(identifier + kKeptMarkerSuffix,
                                        FIRInstallationsKeptMarker::archiveClass(), accessGroup,
                                        [handler](platform::ObjectPtr object, ErrorPtr error) {
                                          handler(std::move(object), std::move(error));
                                        });
             })
      ->then([](const platform::ObjectPtr& object) { return Value(object != nullptr); });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::setInstallationExists(bool exists, const std::string& identifier) {
  if (!userDefaults_) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<Value>(markerStoreError());
  }
  auto defaults = userDefaults_;
  auto self = shared_from_this();
  return VoidPromise::onQueueDo(queue_,
                                [self, defaults, identifier, exists]() -> VoidPromise::Resolution {
                                  // Setting, writing out and asking for the state happen in one
                                  // task, so no other marker change on this queue can come between
                                  // them.
                                  LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                                  if (exists) {
                                    defaults->setBool(true, Value(identifier));
                                  } else {
                                    defaults->removeObjectForKey(Value(identifier));
                                  }
                                  // Whether the marker is on disk, or still pending or held
                                  // (the preferences write it by themselves, but only while
                                  // this process lives).
                                  const bool written = defaults->synchronize();
                                  // Asked before `written` is looked at, so a held change counts
                                  // as held whatever synchronize returned.
                                  if (self->markerPreferences_->changeIsHeld(identifier)) {
                                    return Value(std::int64_t{kMarkerHeld});
                                  }
                                  return Value(
                                      std::int64_t{written ? kMarkerWritten : kMarkerPending});
                                })
      ->onQueueThen(queue_, [self, identifier, exists](const Value& state) -> FBLResolution<Value> {
        if (exists && state.asInt() != kMarkerWritten) {
          return self->keepMarker(identifier, state.asInt() == kMarkerHeld);
        }
        return self->removeKeptMarker(identifier);
      });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::keepMarker(const std::string& identifier, bool heldForTheLock) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  auto self = shared_from_this();
  return FBLPromise<platform::ObjectPtr>::onQueueWrapObjectOrErrorCompletion(
             queue_,
             [storage, identifier, accessGroup](auto handler) {
               storage->setObject(std::make_shared<FIRInstallationsKeptMarker>(),
                                  identifier + kKeptMarkerSuffix, accessGroup,
                                  [handler](platform::ObjectPtr object, ErrorPtr error) {
                                    handler(std::move(object), std::move(error));
                                  });
             })
      ->onQueueThen(queue_,
                    [self, identifier](const platform::ObjectPtr&) {
                      return VoidPromise::onQueueDo(
                          self->queue_, [self, identifier]() -> VoidPromise::Resolution {
                            LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                            // A kept marker exists from here on, so the note that there is none
                            // must go; otherwise removeKeptMarker would skip the keychain and
                            // leave it there.
                            self->withoutKeptMarker_.erase(identifier);
                            // Kept here, the marker held in the preferences is no loss at the exit.
                            self->markerPreferences_->setChangeKeptElsewhere(identifier);
                            return Value();
                          });
                    })
      ->onQueueRecover(
          queue_, [identifier, heldForTheLock](const ErrorPtr& error) -> FBLResolution<Value> {
            // The archive is saved and its marker still pending in the preferences, which go on
            // trying to write it: not a failure of the save. Said as it is: where the marker waits,
            // and why the keychain did not take it too.
            const std::string preferences =
                heldForTheLock
                    ? "is held in the preferences while another process holds their folder's lock, "
                      "and written there once that process lets go (the exit names it if this "
                      "process "
                      "ends first)"
                    : "could not be written to the preferences, which write it again with their "
                      "next "
                      "change";
            // The named strings in this step also keep the text alive for the c_str() pointers
            // handed to the log call.
            const std::string keychain =
                GULKeychainUtils::isKeychainHeldElsewhere(error)
                    ? "another process holds the keychain, so it is not kept there as well"
                    : "it could not be kept in the keychain either (" + failureReasonOf(error) +
                          ")";
            FIRLogWarning(kFIRLoggerInstallations, kFIRInstallationsMessageCodeMarkerNotWritten,
                          "The marker of installation %s %s; %s", identifier.c_str(),
                          preferences.c_str(), keychain.c_str());
            // Resolving here is what lets saveInstallation succeed with its archive written and
            // its marker still waiting.
            return Value();
          });
}

FIRInstallationsStore::VoidPromise::Ptr
FIRInstallationsStore::removeKeptMarker(const std::string& identifier) {
  auto storage = secureStorage_;
  auto accessGroup = accessGroup_;
  auto self = shared_from_this();
  // withoutKeptMarker_ belongs to the queue, so it is read in a task there and the answer handed
  // on as a boolean. For one identifier the first successful removal reaches the keychain, and
  // later saves in this process skip it until keepMarker writes a marker again.
  return VoidPromise::onQueueDo(queue_,
                                [self, identifier]() -> VoidPromise::Resolution {
                                  LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                                  return Value(self->withoutKeptMarker_.count(identifier) > 0);
                                })
      ->onQueueThen(
          queue_,
          [self, storage, identifier, accessGroup](const Value& known) -> FBLResolution<Value> {
            // Once this process knows there is none, it does not ask the keychain again.
            if (known.asBool()) return Value();
            return VoidPromise::onQueueWrapErrorCompletion(
                       self->queue_,
                       [storage, identifier, accessGroup](auto handler) {
                         storage->removeObjectForKey(
                             identifier + kKeptMarkerSuffix, accessGroup,
                             [handler](ErrorPtr error) { handler(std::move(error)); });
                       })
                ->onQueueThen(self->queue_,
                              [self, identifier](const Value&) {
                                return VoidPromise::onQueueDo(
                                    self->queue_, [self, identifier]() -> VoidPromise::Resolution {
                                      LUMORA_CHECK_SEQUENCE(self->markerSequence_);
                                      // Noted only after the keychain confirmed the removal. A
                                      // failure goes to the recovery step without a note, so the
                                      // next call tries the removal again.
                                      self->withoutKeptMarker_.insert(identifier);
                                      return Value();
                                    });
                              })
                // Left behind, a kept marker only stands for a marker that is there as well; the
                // next marker written removes it.
                ->onQueueRecover(self->queue_,
                                 [](const ErrorPtr&) -> FBLResolution<Value> { return Value(); });
          });
}
