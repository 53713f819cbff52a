#include "measurement/storage/apm_persistent_dictionary.h"

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/foundation/damaged_file.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace {

const std::string* validKey(const platform::Value& key) {
  const std::string* text = key.ifString();
  return (text && !text->empty()) ? text : nullptr;
}

}  // namespace

APMPersistentDictionary::APMPersistentDictionary(std::string filePath, platform::ValueMap content,
                                                 bool fileRefused, SharedFileWrite sharedWrite)
    : filePath_(std::move(filePath)), sharedWrite_(std::move(sharedWrite)),
      serialQueue_(platform::makeSerialQueue("APMPersistentDictionary")), fileRefused_(fileRefused),
      content_(std::move(content)) {}

APMPersistentDictionary::~APMPersistentDictionary() {
  persistToDisk();
}

std::shared_ptr<APMPersistentDictionary>
APMPersistentDictionary::initWithFileName(std::string_view name,
                                          platform::PropertyListPartialArray* partial,
                                          SharedFileWrite sharedWrite) {
  if (name.empty()) return nullptr;
  std::string path = APMFilePathForPersistentDictionaryName(name);
  if (path.empty()) return nullptr;
  if (!APMCreateDirectory(APMParentDirectory(path), nullptr)) {
    APMLogPlatformError(43004, "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  auto read = platform::readStoredPropertyList(
      path,
      [](const platform::Value& v) {
        return v.isMap() ? std::string() : std::string("its root is not a dictionary");
      },
      partial);
  // Damaged (one malformed number is enough): the start goes on with an empty dictionary, and
  // the file is kept aside as it was instead of being replaced unseen by the next write. One
  // that cannot be read, or kept aside, holds bytes kept nowhere else: the start goes on empty
  // too, and nothing is written over it.
  platform::ValueMap content;
  if (read.outcome == platform::StoredFileRead::Outcome::kRead) {
    content = std::move(read.value.asMap());
  } else if (read.outcome != platform::StoredFileRead::Outcome::kAbsent) {
    APMLogPlatformError(43005, read.message);
  }
  return std::make_shared<APMPersistentDictionary>(std::move(path), std::move(content),
                                                   read.refused(), std::move(sharedWrite));
}

platform::Value APMPersistentDictionary::objectForKey(const platform::Value& key) const {
  if (!validKey(key)) {
    APMLogPlatformWarning(43001, "Cannot get object for invalid config key.");
    return {};
  }
  std::lock_guard lock(mutex_);
  const auto found = content_.find(key);
  return found == content_.end() ? platform::Value() : found->second;
}

bool APMPersistentDictionary::setObject(const platform::Value& object, const platform::Value& key) {
  if (!validKey(key)) {
    APMLogPlatformWarning(43002, "Cannot set object for invalid config key.");
    return false;
  }
  if (object.isNull()) {
    std::lock_guard lock(mutex_);
    if (content_.erase(key) != 0) schedulePersistToDisk();
    return true;
  }
  // Checked at every depth: one nested value the file cannot hold would make every later write
  // of the whole dictionary fail.
  if (!platform::isPropertyListValue(object)) {
    APMLogPlatformWarning(43003,
                          "Cannot set invalid object to config. Must be a string, number, array, "
                          "dictionary, date, or data. Value " +
                              object.debugString());
    return false;
  }
  std::lock_guard lock(mutex_);
  auto [entry, inserted] = content_.try_emplace(key, object);
  if (!inserted) {
    if (entry->second == object) return true;
    entry->second = object;
  }
  schedulePersistToDisk();
  return true;
}

void APMPersistentDictionary::schedulePersistToDisk() {
  hasPendingPersistence_ = true;
  if (writeScheduled_) return;
  writeScheduled_ = true;
  std::weak_ptr<APMPersistentDictionary> weak = weak_from_this();
  serialQueue_->asyncAfter(1.0, [weak] {
    if (auto self = weak.lock()) self->persistToDiskOnSerialQueue();
  });
}

void APMPersistentDictionary::persistToDiskOnSerialQueue() {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  {
    std::lock_guard lock(mutex_);
    writeScheduled_ = false;
  }
  persistToDisk();
}

bool APMPersistentDictionary::persistToDisk(bool evenWithoutChange) {
  // A write with nothing to write takes no hold (a shared write's may wait for other processes).
  if (!evenWithoutChange && !hasPendingPersistence()) return true;
  const auto merge = sharedWrite_ ? sharedWrite_() : nullptr;
  std::lock_guard writeLock(writeMutex_);
  platform::ValueMap copy;
  {
    std::lock_guard lock(mutex_);
    if (!hasPendingPersistence_ && !evenWithoutChange) return true;
    hasPendingPersistence_ = false;
    copy = content_;
  }
  if (fileRefused_) {
    // The file found at the start could not be read, or kept aside: its bytes are kept nowhere
    // else, so nothing is written over it (said once, at the start). Once it is gone (removed
    // by whoever looked into it), writes go on.
    platform::FileStatus there;
    if (platform::FileSystem::current()->status(filePath_, false, &there) == 0) {
      // The change waits for the next look (the next change's write, a synchronize, the
      // release), which writes it once the file is gone.
      std::lock_guard lock(mutex_);
      hasPendingPersistence_ = true;
      return false;
    }
    fileRefused_ = false;
  }
  if (merge) merge(copy);
  // The dictionary holds identifiers of this installation (the app instance ID among them):
  // readable by its owner only, like the databases beside it.
  auto data = platform::dataFromPropertyList(platform::Value(std::move(copy)),
                                             platform::PropertyListFormat::Xml, nullptr);
  if (!data ||
      !platform::FileManager::defaultManager().writeAtomically(filePath_, *data, nullptr, 0600)) {
    APMLogPlatformError(43000, "Cannot persist configs to disk");
    return false;
  }
  return true;
}

void APMPersistentDictionary::clearAllData(const std::vector<std::string>& keeping) {
  std::lock_guard lock(mutex_);
  platform::ValueMap kept;
  for (const auto& key : keeping) {
    const auto found = content_.find(platform::Value(key));
    if (found != content_.end()) kept.insert(*found);
  }
  if (content_.size() == kept.size()) return;
  content_ = std::move(kept);
  schedulePersistToDisk();
}

void APMPersistentDictionary::replaceContents(platform::ValueMap content,
                                              const std::vector<std::string>& keeping) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keeping) {
    const platform::Value name(key);
    content.erase(name);
    const auto found = content_.find(name);
    if (found != content_.end()) content.insert(*found);
  }
  content_ = std::move(content);
}

void APMPersistentDictionary::synchronize() {
  persistToDisk();
}

bool APMPersistentDictionary::writeNow() {
  return persistToDisk(true);
}

void APMPersistentDictionary::setNeedsPersistence() {
  std::lock_guard lock(mutex_);
  schedulePersistToDisk();
}

bool APMPersistentDictionary::hasPendingPersistence() const {
  std::lock_guard lock(mutex_);
  return hasPendingPersistence_;
}

platform::ValueMap APMPersistentDictionary::contents() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void APMPersistentDictionary::readObjectForKey(
    const platform::Value& key, const std::function<void(const platform::Value&)>& read) const {
  static const platform::Value kNone;
  std::lock_guard lock(mutex_);
  const auto found = content_.find(key);
  read(found == content_.end() ? kNone : found->second);
}
