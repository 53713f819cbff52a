/*
 * Keeps a map from names to type-erased objects, each stored with the type it was registered as,
 * under one mutex. The header's templates erase the type before add and cast back after find, so
 * the type comparison in find is what makes that cast valid.
 */
#include "platform/foundation/class_registry.h"

#include "platform/core/assertion.h"

namespace platform {

ClassRegistry& ClassRegistry::shared() {
  // Never deleted, so code that runs during process exit can still use it.
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

bool ClassRegistry::add(const std::string& name, std::type_index type,
                        std::shared_ptr<void> object) {
  if (!LUMORA_CHECK(object != nullptr, "registering a null class under '" + name + "'")) {
    return false;
  }
  {
    MutexLock guard(mutex_);
    auto it = classes_.find(name);
    if (it == classes_.end()) {
      classes_.emplace(name, Entry{type, std::move(object)});
      return true;
    }
    if (it->second.object == object && it->second.type == type) return true;
  }
  // The inner block has ended, so the failure is reported with the mutex released.
  assertionFailure(__FILE__, __LINE__, "class '" + name + "' is already registered");
  return false;
}

std::shared_ptr<void> ClassRegistry::find(const std::string& name, std::type_index type) const {
  MutexLock guard(mutex_);
  auto it = classes_.find(name);
  if (it == classes_.end() || it->second.type != type) return nullptr;
  return it->second.object;
}

bool ClassRegistry::contains(const std::string& name) const {
  MutexLock guard(mutex_);
  return classes_.count(name) != 0;
}

std::vector<std::string> ClassRegistry::names() const {
  MutexLock guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : classes_)
    out.push_back(name);
  return out;
}

void ClassRegistry::unregisterClass(const std::string& name) {
  // Declared before the guard and so destroyed after it: if this is the last reference, the
  // object's destructor runs with the mutex already released.
  std::shared_ptr<void> gone;
  MutexLock guard(mutex_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return;
  gone = std::move(it->second.object);
  classes_.erase(it);
}

void ClassRegistry::clear() {
  // The same order as in unregisterClass, here for the whole map.
  std::map<std::string, Entry> gone;
  MutexLock guard(mutex_);
  gone.swap(classes_);
}

}  // namespace platform
