/*
 * Wraps the keychain's copy, add, update and delete calls and turns failing status codes into
 * error records. A missing item is an ordinary result for reading and deleting, and for writing it
 * selects add over update. Errors keep the raw status as an underlying error, which is how a
 * caller can later recognise a locked keychain. Nothing is kept between calls; the shared keychain
 * is fetched anew when needed.
 */
#include "zevevidi/utilities/gul_keychain_utils.h"

#include "platform/security/trust.h"

namespace {

void setError(platform::ErrorPtr* out, platform::ErrorPtr error) {
  // Callers that do not want the details may pass null for the error.
  if (out) *out = std::move(error);
}

}  // namespace

platform::ErrorPtr GULKeychainUtils::keychainErrorWithFunction(const std::string& function,
                                                               platform::OSStatus status) {
  platform::ValueMap info;
  // For "SecItemUpdate" and status -25308 the reason reads "SecItemUpdate (-25308)".
  info.emplace(platform::Value(platform::kLocalizedFailureReasonKey),
               platform::Value(function + " (" + std::to_string(status) + ")"));
  // The status itself, for a caller that tells a keychain it may use again soon from one that
  // failed.
  info.emplace(platform::Value(platform::kUnderlyingErrorKey),
               platform::Value(platform::Error::make(platform::kOSStatusErrorDomain, status)));
  return platform::Error::make(kGULKeychainUtilsErrorDomain, 0, std::move(info));
}

bool GULKeychainUtils::isKeychainHeldElsewhere(const platform::ErrorPtr& error) {
  // Null and errors from other sources, such as archiving, are answered with false here, before
  // their details are looked at.
  if (!error || error->domain != kGULKeychainUtilsErrorDomain) return false;
  const auto underlying = error->userInfo.find(platform::Value(platform::kUnderlyingErrorKey));
  if (underlying == error->userInfo.end()) return false;
  const auto* status = underlying->second.ifError();
  return status && *status && (*status)->domain == platform::kOSStatusErrorDomain &&
         (*status)->code == platform::kSecInteractionNotAllowed;
}

std::optional<platform::Bytes>
GULKeychainUtils::getItemWithQuery(const platform::KeychainQuery& query,
                                   platform::ErrorPtr* error) {
  platform::KeychainItem item;
  const platform::OSStatus status = platform::Keychain::shared()->copyMatching(query, &item);
  if (status == platform::kSecSuccess) return std::move(item.data);
  // A missing item leaves *error as it was, so a caller that tells absent from failed must pass in
  // an empty pointer.
  if (status != platform::kSecItemNotFound) {
    setError(error, keychainErrorWithFunction("SecItemCopyMatching", status));
  }
  return std::nullopt;
}

bool GULKeychainUtils::setItem(const platform::Bytes& data, const platform::KeychainQuery& query,
                               platform::ErrorPtr* error) {
  // A local error is needed because an absent item and a failed read both return no data. Adding
  // after a failed read could meet an item that does exist, so the write stops there.
  platform::ErrorPtr readError;
  const bool exists = getItemWithQuery(query, &readError).has_value();
  if (readError) {
    setError(error, readError);
    return false;
  }
  auto keychain = platform::Keychain::shared();
  if (exists) {
    platform::KeychainUpdate changes;
    // Only the data is changed; the accessibility given when the item was added is not part of the
    // update.
    changes.data = data;
    const platform::OSStatus status = keychain->update(query, changes);
    if (status != platform::kSecSuccess) {
      setError(error, keychainErrorWithFunction("SecItemUpdate", status));
      return false;
    }
    return true;
  }
  const platform::OSStatus status = keychain->add(
      query.itemWithData(data, platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
  if (status != platform::kSecSuccess) {
    setError(error, keychainErrorWithFunction("SecItemAdd", status));
    return false;
  }
  return true;
}

bool GULKeychainUtils::removeItemWithQuery(const platform::KeychainQuery& query,
                                           platform::ErrorPtr* error) {
  const platform::OSStatus status = platform::Keychain::shared()->remove(query);
  // The wanted state, no matching item, is reached in both cases, so removing twice succeeds
  // twice.
  if (status == platform::kSecSuccess || status == platform::kSecItemNotFound) return true;
  setError(error, keychainErrorWithFunction("SecItemDelete", status));
  return false;
}
