/*
 * Answers one method call with a map built afresh from the main bundle's details and two file
 * system timestamps. A call goes through handleMethodCall to getAll, which turns dates into text
 * and missing pieces into null. The date helpers hand an empty optional down the chain, so a
 * failed lookup ends as a fallback or a null entry and not as an error reply.
 */
#include "plugins/desktop/fpp_package_info_plus_plugin.h"

#include <cmath>
#include <limits>

#include "platform/dispatch/sequence_checker.h"
#include "platform/engine/channels.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/process_info.h"

using platform::Value;

// The plugin keeps no state, but registers and answers on the main thread only.
void FPPPackageInfoPlusPlugin::registerWithRegistrar(const flutter::PluginRegistrarPtr& registrar) {
  LUMORA_CHECK_MAIN_THREAD();
  auto channel = flutter::MethodChannel::methodChannelWithName(
      "dev.dovecresthalyard.plus/package_info", registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<FPPPackageInfoPlusPlugin>(), channel);
}

void FPPPackageInfoPlusPlugin::handleMethodCall(const flutter::MethodCall& call,
                                                flutter::MethodResult result) {
  LUMORA_CHECK_MAIN_THREAD();
  if (call.method != "getAll") return result(flutter::MethodNotImplemented);
  result(getAll());
}

bool FPPPackageInfoPlusPlugin::isRunningInSandbox() {
  return platform::ProcessInfo::processInfo()
      .environmentValue("APP_SANDBOX_CONTAINER_ID")
      .has_value();
}

std::optional<platform::Date> FPPPackageInfoPlusPlugin::getInstallDate() {
  if (!isRunningInSandbox()) return std::nullopt;
  auto& files = platform::FileManager::defaultManager();
  std::string documents = files.pathForDirectory(platform::SearchPathDirectory::Documents);
  if (documents.empty()) return std::nullopt;
  auto attributes = files.attributesOfItem(documents);
  if (!attributes) return std::nullopt;
  return attributes->creationDate;
}

std::optional<platform::Date> FPPPackageInfoPlusPlugin::getUpdateDate() {
  auto attributes = platform::FileManager::defaultManager().attributesOfItem(
      platform::Bundle::main()->bundlePath());
  if (!attributes) return std::nullopt;
  return attributes->modificationDate;
}

std::optional<std::string>
FPPPackageInfoPlusPlugin::getTimeMillisStringFromDate(std::optional<platform::Date> date) {
  if (!date) return std::nullopt;
  // Fractions of a millisecond are dropped, not rounded: 1.2345 seconds becomes the text "1234",
  // and -0.0015 seconds becomes "-1".
  double millis = std::trunc(date->secondsSince1970 * 1000.0);
  // A date outside what 64 bits of milliseconds hold has no text (never an undefined cast).
  if (!std::isfinite(millis) || millis < -9.2e18 || millis > 9.2e18) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(millis));
}

Value FPPPackageInfoPlusPlugin::getAll() const {
  auto installTime = getTimeMillisStringFromDate(getInstallDate());
  auto updateTime = getTimeMillisStringFromDate(getUpdateDate());
  auto bundle = platform::Bundle::main();
  // An entry that is not a string, such as a number, reads as null here, so the receiver finds
  // either text or null under these keys.
  auto text = [&](const char* key) {
    Value v = bundle->objectForInfoDictionaryKey(key);
    return v.isString() ? v : Value();
  };
  Value appName = text("CFBundleDisplayName");
  // Null alone triggers the fallback: a display name that is an empty string still counts as a
  // string and is kept.
  if (appName.isNull()) appName = text("CFBundleName");
  auto optional = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  // The install time borrows the update time when there is none of its own. Outside a sandbox
  // getInstallDate gives nothing, so both entries then hold the same text, or both are null.
  return Value::map({
      {"appName", appName},
      {"packageName", optional(bundle->bundleIdentifier())},
      {"version", text("CFBundleShortVersionString")},
      {"buildNumber", text("CFBundleVersion")},
      {"installerStore", Value()},
      {"installTime", optional(installTime ? installTime : updateTime)},
      {"updateTime", optional(updateTime)},
  });
}
