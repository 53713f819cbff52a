/*
 * Collects SDK properties by name and builds the experiments request from them on demand.
 * Registration and request building meet in one map under a mutex; request() copies the map and
 * does the rest of its work on the copy. Nothing is cached, so each request reads the application
 * details and the properties anew.
 */
#include "measurement/experiments/apme_experiment_request_builder.h"

#include "measurement/experiments/apme_manager.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_environment_info.h"
#include "measurement/storage/apm_log_levels.h"
#include "platform/foundation/bundle.h"
#include "zevevidi/utilities/gul_app_environment_util.h"

namespace field = apmpb_field;

// The pointer is allocated once and never deleted, so the instance stays valid for code that runs
// during static destruction. C++ guarantees that concurrent first calls initialise it once.
// Builders made through init() are separate and do not share its properties.
std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::sharedInstance() {
  static const auto* shared = new std::shared_ptr<APMEExperimentRequestBuilder>(init());
  return *shared;
}

std::shared_ptr<APMEExperimentRequestBuilder> APMEExperimentRequestBuilder::init() {
  return std::make_shared<APMEExperimentRequestBuilder>();
}

void APMEExperimentRequestBuilder::addSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property) {
  if (!property) {
    APMEManager::monitor()->logWithLevel(APMLogLevelErrorSampleOnly, 880000,
                                         "Cannot add an empty SDK property.");
    return;
  }
  std::lock_guard lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

// The language and the bundle identifier are set only when they are known; otherwise the field is
// left out and the message is still returned.
std::shared_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appPropertyProto() const {
  auto message = APMPBAppProperty::initWithMessageInfo();
  if (!message) return nullptr;
  NANOSetString(message.get(), field::AppProperty::kPlatform, "macos");
  if (const auto language = APMEnvironmentInfo::sharedInstance()->userDefaultLanguage()) {
    NANOSetString(message.get(), field::AppProperty::kLanguage, *language);
  }
  if (const auto bundle = platform::Bundle::main()) {
    if (const auto identifier = bundle->bundleIdentifier()) {
      NANOSetString(message.get(), field::AppProperty::kBundleId, *identifier);
    }
  }
  NANOSetBool(message.get(), field::AppProperty::kFromAppStore,
              GULAppEnvironmentUtil::isFromAppStore());
  NANOSetInt64(message.get(), field::AppProperty::kClientVersion, APMEManager::version());
  return message;
}

// The copied pointers keep the properties alive if another thread replaces or clears them
// meanwhile. A property registered after the copy appears in the next request. Calling proto()
// without the lock matters because std::mutex is not recursive: a property that called back into
// this builder would block itself.
std::shared_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  std::map<std::string, std::shared_ptr<APMESDKProperty>> properties;
  {
    std::lock_guard lock(mutex_);
    properties = clientPropertyBySDKName_;
  }
  auto message = APMPBExperimentRequest::initWithMessageInfo();
  if (!message) return nullptr;
  // Without an application part the request still goes out, with that field unset.
  if (auto app = appPropertyProto()) {
    NANOSetMessage(message.get(), field::ExperimentRequest::kAppProperty, app.get());
  }
  platform::ValueList clients;
  for (const auto& [name, property] : properties) {
    if (auto proto = property->proto()) clients.emplace_back(platform::ObjectPtr(std::move(proto)));
  }
  if (!clients.empty()) {
    NANOSetArray(message.get(), field::ExperimentRequest::kClientProperties, &clients);
  }
  return message;
}

void APMEExperimentRequestBuilder::removeAllSDKPropertiesForTesting() {
  std::lock_guard lock(mutex_);
  clientPropertyBySDKName_.clear();
}
