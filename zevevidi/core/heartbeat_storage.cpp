/*
 * Runs the load, transform and save cycle for heartbeat bundles, over two kinds of byte store: a
 * private file and a preferences key. The public operations of HeartbeatStorage put one step() on
 * the storage's serial queue, and differ in whether the caller waits and whether it learns the
 * outcome. Standard exceptions thrown on the way are caught inside the queued task and logged.
 * Callers of getInstance() with the same identifier share one live instance, and so one queue,
 * which keeps their steps from interleaving.
 */
#include "zevevidi/core/heartbeat_storage.h"

#include <map>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/json.h"
#include "platform/foundation/preferences.h"
#include "platform/log/log.h"

using platform::Bytes;

namespace {

constexpr const char* kStorageDirectory = "ziriza-heartbeat-storage";

struct Instances {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<HeartbeatStorage>> map;
};

// Allocated once and not freed, so a HeartbeatStorage destroyed while the process exits can still
// lock the mutex and look up its entry.
Instances& instances() {
  static auto* i = new Instances();
  return *i;
}

void logTaskFailure(const std::string& id, const char* what) {
  static const auto log = platform::Log::cached("com.ziriza.zevevidi", "heartbeat-storage");
  log->error("heartbeat storage " + id + ": " + what);
}

}  // namespace

// Escaping "%" itself keeps an identifier that already looks escaped apart from one that needs
// escaping: "100%2F" becomes "100%252F", while "100/" becomes "100%2F". A single dot is kept, so
// "v1.2" stays readable.
std::string FileStorage::fileNameForID(const std::string& id) {
  std::string name = "heartbeats-";
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (c == ':') {
      name += '_';
    } else if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else if (c == '\\') {
      name += "%5C";
    } else if (c == '\0') {
      name += "%00";
    } else if (c == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      name += "%2E%2E";
      // Skips the second dot of the pair just written. In "..." the third dot then stands alone
      // and is kept, giving "%2E%2E.".
      ++i;
    } else {
      name += c;
    }
  }
  return name;
}

std::shared_ptr<FileStorage> FileStorage::makeStorage(const std::string& id) {
  std::string support = platform::FileManager::defaultManager().pathForDirectory(
      platform::SearchPathDirectory::ApplicationSupport);
  std::string folder = platform::joinPath(support, kStorageDirectory);
  return std::make_shared<FileStorage>(platform::joinPath(folder, fileNameForID(id)));
}

namespace {
// The part before the last slash: "a/b/c" gives "a/b". A bare name and a file directly under the
// root both give an empty string, which write() refuses.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}
}  // namespace

std::optional<Bytes> FileStorage::read() {
  auto& fm = platform::FileManager::defaultManager();
  if (std::string folder = folderOf(path_); !folder.empty()) {
    fm.removeStaleTemporaryFilesOnce(folder);
  }
  return fm.contentsAtPath(path_);
}

// The folder has to exist with private permissions before the file is written into it, so a
// failure there ends the write with the old file untouched.
std::optional<StorageError> FileStorage::write(const std::optional<Bytes>& data) {
  auto& fm = platform::FileManager::defaultManager();
  std::string folder = folderOf(path_);
  if (folder.empty()) return StorageError::writeError;
  // Private like every other state file: which libraries ran on which days is the user's own.
  // A folder an earlier version made open to others is tightened.
  if (!fm.createPrivateDirectory(folder)) return StorageError::writeError;
  // No data becomes a zero-length file, which loadOrNone() reads back as no bundle.
  if (!fm.writeAtomically(path_, data.value_or(Bytes{}), nullptr, 0600))
    return StorageError::writeError;
  return std::nullopt;
}

// A suite that cannot be opened reads like a missing key, while write() reports it as an error.
std::optional<Bytes> UserDefaultsStorage::read() {
  auto prefs = platform::Preferences::withSuiteName(suiteName_);
  return prefs ? prefs->dataForKey(key_) : std::nullopt;
}

std::optional<StorageError> UserDefaultsStorage::write(const std::optional<Bytes>& data) {
  auto prefs = platform::Preferences::withSuiteName(suiteName_);
  if (!prefs) return StorageError::writeError;
  bool ok = data ? prefs->setObject(key_, platform::Value(*data)) : prefs->removeObjectForKey(key_);
  if (!ok) return StorageError::writeError;
  return std::nullopt;
}

// The mutex is held from the lookup to the insertion, so two threads asking for the same new
// identifier cannot each create a storage with its own queue.
std::shared_ptr<HeartbeatStorage> HeartbeatStorage::getInstance(const std::string& id) {
  auto& shared = instances();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto it = shared.map.find(id);
  if (it != shared.map.end()) {
    // The entry can be expired when the last owner has let go but the destructor has not yet taken
    // the mutex. A new storage then replaces it below.
    if (auto alive = it->second.lock()) return alive;
  }
  auto storage = std::make_shared<HeartbeatStorage>(id, FileStorage::makeStorage(id));
  shared.map[id] = storage;
  return storage;
}

// The queue label is built from id_, not from the parameter, which has been moved from by then.
// This relies on id_ being declared before queue_.
HeartbeatStorage::HeartbeatStorage(std::string id, std::shared_ptr<Storage> storage)
    : id_(std::move(id)), storage_(std::move(storage)),
      queue_(platform::makeSerialQueue("com.heartbeat.storage." + id_)) {}

HeartbeatStorage::~HeartbeatStorage() {
  auto& shared = instances();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto it = shared.map.find(id_);
  if (it == shared.map.end()) return;
  // A newer storage may already own the entry (this one died while another was being made);
  // only this storage's own entry, or a dead one, goes.
  auto current = it->second.lock();
  // The reference count is already zero here, so this storage's own entry locks to null and is
  // erased by the first condition. A live entry belonging to another storage stays.
  if (!current || current.get() == this) shared.map.erase(it);
}

// Because a damaged file gives none and not an error, the transform starts afresh and the save
// that follows replaces the bad content.
std::optional<HeartbeatsBundle> HeartbeatStorage::loadOrNone() {
  const std::optional<Bytes> bytes = storage_->read();
  if (!bytes || bytes->empty()) return std::nullopt;
  auto value = platform::JSONObjectWithData(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  return HeartbeatsBundle::decode(*value);
}

// A bundle that cannot be turned into JSON fails before the store is touched, so the old content
// remains.
bool HeartbeatStorage::save(const std::optional<HeartbeatsBundle>& bundle) {
  std::optional<Bytes> bytes;
  if (bundle) {
    auto text = platform::dataWithJSONObject(bundle->encode());
    if (!text) return false;
    bytes = Bytes(text->begin(), text->end());
  }
  // write() answers with an error or nothing, so an empty answer means success.
  return !storage_->write(bytes);
}

// The transform receives a copy, which leaves the loaded bundle intact to return. If the transform
// throws, save() is not reached and the stored bytes stay as they were.
std::optional<HeartbeatsBundle> HeartbeatStorage::step(const BundleTransform& transform,
                                                       bool* written) {
  auto loaded = loadOrNone();
  *written = save(transform(loaded));
  return loaded;
}

// Capturing by reference is sound because sync() returns only after the task has run. The write
// result is not passed on; a caller that needs it uses getAndSet().
void HeartbeatStorage::readAndWriteSync(const BundleTransform& transform) {
  queue_->sync([&] {
    try {
      bool written = false;
      step(transform, &written);
    } catch (const std::exception& e) {
      logTaskFailure(id_, e.what());
    }
  });
}

void HeartbeatStorage::readAndWriteAsync(BundleTransform transform) {
  // The task keeps the storage alive until it has run.
  queue_->async([self = shared_from_this(), transform = std::move(transform)] {
    try {
      bool written = false;
      self->step(transform, &written);
    } catch (const std::exception& e) {
      logTaskFailure(self->id_, e.what());
    }
  });
}

GetAndSetResult HeartbeatStorage::getAndSet(const BundleTransform& transform) {
  GetAndSetResult result;
  queue_->sync([&] {
    try {
      bool written = false;
      auto loaded = step(transform, &written);
      result.ok = written;
      // The previous bundle is handed out only once its replacement is stored. After a failed
      // write the old heartbeats are still in the store, and returning them too would let a caller
      // send them twice.
      if (written) result.previous = std::move(loaded);
    } catch (const std::exception& e) {
      logTaskFailure(id_, e.what());
    }
  });
  return result;
}

void HeartbeatStorage::getAndSetAsync(BundleTransform transform,
                                      std::function<void(GetAndSetResult)> completion) {
  queue_->async([self = shared_from_this(), transform = std::move(transform),
                 completion = std::move(completion)] {
    // Starts as a failure, so a transform that throws still reaches the completion, with ok false
    // and no previous bundle.
    GetAndSetResult result;
    try {
      bool written = false;
      auto loaded = self->step(transform, &written);
      result.ok = written;
      if (written) result.previous = std::move(loaded);
    } catch (const std::exception& e) {
      logTaskFailure(self->id_, e.what());
    }
    if (!completion) return;
    // The completion has its own try block, so an exception from it is logged and cannot lead to a
    // second call.
    try {
      completion(std::move(result));
    } catch (const std::exception& e) {
      logTaskFailure(self->id_, e.what());
    }
  });
}
