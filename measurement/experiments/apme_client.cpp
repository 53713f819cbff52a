/*
 * Forwards the flag reads, activation, staleness check and reset of one SDK to a shared manager,
 * passing the SDK's name with each call. The subscript read and the optional read both end in
 * valueForFlag, so the empty-name check sits in one place. Each forwarding call locks the weak
 * manager anew and holds it in a local until it returns. The mutex covers the two delegate fields;
 * the other fields are const and read without it.
 */
#include "measurement/experiments/apme_client.h"

#include "measurement/experiments/apme_manager.h"
#include "measurement/storage/apm_log_levels.h"

std::shared_ptr<APMEClient>
APMEClient::initWithSDKProperty(std::shared_ptr<APMESDKProperty> property,
                                std::optional<std::vector<std::shared_ptr<APMPBFlag>>> defaultFlags,
                                std::weak_ptr<APMEManager> manager) {
  if (!property) {
    APMEManager::monitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 830000,
                                         "Cannot initialize the client with nil property");
    return nullptr;
  }
  // An empty list passes; a missing one is refused, so an SDK without defaults hands over an empty
  // vector.
  if (!defaultFlags) {
    APMEManager::monitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 830001,
                                         "Cannot initialize the client with nil default flags");
    return nullptr;
  }
  return std::make_shared<APMEClient>(std::move(property), std::move(*defaultFlags),
                                      std::move(manager));
}

platform::Value APMEClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    APMEManager::monitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 830002,
                                         "Cannot get value for empty flag name");
    return {};
  }
  const auto manager = manager_.lock();
  if (!manager) return {};
  return manager->flagValueForFlagName(platform::Value(flagName), platform::Value(SDKName()));
}

platform::Value APMEClient::objectForKeyedSubscript(const platform::Value& key) const {
  const std::string* name = key.ifString();
  if (!name) {
    APMEManager::monitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 830003,
                                         "Cannot get flag value of an invalid flag name", {key});
    return {};
  }
  return valueForFlag(*name);
}

std::optional<platform::Value> APMEClient::flagValue(const std::string& name) const {
  platform::Value value = objectForKeyedSubscript(platform::Value(name));
  // Null covers an empty name as well as a manager that is gone, so nullopt does not tell which it
  // was.
  if (value.isNull()) return std::nullopt;
  return value;
}

bool APMEClient::activateLatestSnapshot(platform::ErrorPtr* error) {
  const auto manager = manager_.lock();
  if (!manager) return false;
  return manager->activateSnapshotOfSDK(platform::Value(SDKName()), error);
}

bool APMEClient::hasStaleSnapshot() const {
  const auto manager = manager_.lock();
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void APMEClient::resetToDefaults() {
  if (const auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  std::lock_guard lock(mutex_);
  // The strong reference is taken under the mutex, so the delegate outlives the unlock.
  return delegate_.lock();
}

void APMEClient::setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  retainedDelegate_.reset();
}

void APMEClient::retainDelegate(std::shared_ptr<APMEExperimentObserverDelegate> delegate) {
  std::lock_guard lock(mutex_);
  // The weak copy comes before the move, which empties the parameter.
  delegate_ = delegate;
  retainedDelegate_ = std::move(delegate);
}
