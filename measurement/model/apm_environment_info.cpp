/*
 * Answers questions about the device and locale by asking platform helpers, and finds and reads
 * the service property list in the main bundle. Only the device model is cached; language, OS
 * version and time zone are asked again on each call. Failures come back as empty or absent
 * values, and those of the model and the language are also logged.
 */
#include "measurement/model/apm_environment_info.h"

#include <cerrno>
#include <cstring>

#include "measurement/storage/apm_aeu.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/property_list.h"
#include "zevevidi/utilities/gul_app_environment_util.h"

std::shared_ptr<APMEnvironmentInfo> APMEnvironmentInfo::sharedInstance() {
  // The pointer is allocated and never deleted, so the instance outlives static destruction and
  // late callers at exit still find it.
  static const auto* instance =
      new std::shared_ptr<APMEnvironmentInfo>(std::make_shared<APMEnvironmentInfo>());
  return *instance;
}

std::string APMEnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    // Cleared first so that an error left by some earlier call is not reported as the reason.
    errno = 0;
    deviceModel_ = APMAEU::deviceModel();
    if (deviceModel_.empty()) {
      // Saved before the logging call, whose own work could overwrite errno.
      const int error = errno;
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 14000,
                                        "Failed to get device model",
                                        {platform::Value(std::string(std::strerror(error)))});
    }
  });
  return deviceModel_;
}

std::string APMEnvironmentInfo::deviceOSVersion() const {
  return GULAppEnvironmentUtil::systemVersion();
}

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() const {
  const auto languages = platform::preferredLanguages();
  if (languages.empty()) {
    // exchange returns the old value, so when several threads fail together just one of them logs.
    if (!languageFailureReported_.exchange(true)) {
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 14001,
                                        "Failed to get preferred language");
    }
    return std::nullopt;
  }
  std::string language = languages.front();
  // Changes ASCII letters only and so does not depend on the C locale.
  for (char& c : language)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return language;
}

std::int64_t APMEnvironmentInfo::timeZoneOffsetMinutes() const {
  // Integer division drops the seconds towards zero: -119 seconds gives -1, not -2.
  return platform::localTimeZoneOffsetSeconds(platform::Clock::current().now()) / 60;
}

std::optional<std::string> APMZirizaServiceFileUtil::zirizaServiceInfoPlistPath() {
  // The code lives in the executable, so the bundle holding it is the main bundle.
  const auto bundle = platform::Bundle::main();
  if (!bundle) return std::nullopt;
  return bundle->pathForResource("ZirizaService-Info", "plist");
}

std::optional<platform::ValueMap> APMZirizaServiceFileUtil::dictionaryFromZirizaServiceInfoPlist() {
  const auto path = zirizaServiceInfoPlistPath();
  if (!path || path->empty()) return std::nullopt;
  // An unreadable file and a file whose top level is not a dictionary both end as no value.
  const auto value = platform::readPropertyListFile(*path);
  if (!value || !value->ifMap()) return std::nullopt;
  return *value->ifMap();
}
