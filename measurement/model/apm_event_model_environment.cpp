/*
 * Holds one limits provider and one event sink for the whole process, each behind a shared pointer
 * guarded by a single mutex. Installing replaces the pointer under the lock; reading copies it
 * under the lock and makes the call after releasing it. A callback may therefore install or read
 * again without deadlock, and one that is replaced during a call stays alive until that call
 * returns.
 */
#include "measurement/model/apm_event_model_environment.h"

#include <memory>
#include <mutex>

#include "measurement/model/apm_remote_config.h"

namespace {

// What is installed. Never destroyed, like the module's other process-wide objects: a queue
// thread finishing an event while the process exits may still read it.
struct Environment {
  std::mutex mutex;  // guards the two pointers below
  std::shared_ptr<const APMEventModelLimitsProvider> limitsProvider;
  std::shared_ptr<const APMInternalEventSink> internalEventSink;
};
Environment& environment() {
  // A function-local static is initialised once, on first use and under the language's own
  // locking, so installing works from another file's static initialisers too.
  static auto* const installed = new Environment();
  return *installed;
}

}  // namespace

std::int64_t APMEventModelLimits::maxInternalEventParameterValueLength() const {
  // A public limit of 500 gives 500, one of 100 gives 256.
  return maxPublicEventParameterValueLength > 256 ? maxPublicEventParameterValueLength : 256;
}

void APMSetEventModelLimitsProvider(APMEventModelLimitsProvider provider) {
  // An empty function is stored as a null pointer, so readers need one test; calling an empty
  // std::function would throw.
  auto installed =
      provider ? std::make_shared<const APMEventModelLimitsProvider>(std::move(provider)) : nullptr;
  auto& env = environment();
  std::lock_guard lock(env.mutex);
  env.limitsProvider = std::move(installed);
}

APMEventModelLimits APMCurrentEventModelLimits() {
  std::shared_ptr<const APMEventModelLimitsProvider> provider;
  {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    provider = env.limitsProvider;
  }
  // The provider's answer is taken whole, with none of the configuration's values mixed in.
  if (provider) return (*provider)();
  // The configuration in force: the core's per-app instance once installed, else the defaults.
  const auto config = APMRemoteConfig::current();
  APMEventModelLimits limits;
  limits.maxPublicEventParams = config->maxPublicEventParams();
  limits.maxItemScopedCustomParameters = config->maxItemScopedCustomParameters();
  limits.maxPublicEventParameterValueLength = config->maxPublicEventParameterValueLength();
  return limits;
}

std::int64_t APMCurrentMaxPublicEventParameterValueLength() {
  std::shared_ptr<const APMEventModelLimitsProvider> provider;
  {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    provider = env.limitsProvider;
  }
  if (provider) return (*provider)().maxPublicEventParameterValueLength;
  return APMRemoteConfig::current()->maxPublicEventParameterValueLength();
}

void APMSetInternalEventSink(APMInternalEventSink sink) {
  auto installed = sink ? std::make_shared<const APMInternalEventSink>(std::move(sink)) : nullptr;
  auto& env = environment();
  std::lock_guard lock(env.mutex);
  env.internalEventSink = std::move(installed);
}

void APMLogInternalEvent(const std::string& origin, const std::string& name,
                         const platform::ValueMap& parameters) {
  std::shared_ptr<const APMInternalEventSink> sink;
  {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    sink = env.internalEventSink;
  }
  if (sink) (*sink)(origin, name, parameters);
}
