/*
 * Reads and removes a legacy identifier and reads a legacy token, with the work of each request
 * run in a promise on the global utility queue. The identifier is recomputed from the public key
 * on each read, and it counts only while the flag file holds the creation-time key. Deletion uses
 * the same path and key tags as reading and takes the flag away first, so a read after that fails
 * whatever keys remain. The token path is separate: it fetches a password item and decodes it into
 * a local record class. Failures reach the caller as the promise's error.
 */
#include "zevevidi/installations/fir_installations_iid_store.h"

#include "platform/core/digest.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/keyed_archive.h"
#include "platform/foundation/property_list.h"
#include "platform/security/keychain.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/fir_installations_item.h"
#include "zevevidi/utilities/gul_keychain_utils.h"

namespace {

using platform::Bytes;
using platform::ErrorPtr;
using platform::Value;

platform::QueuePtr utilityQueue() {
  return platform::globalQueue(platform::QueuePriority::Utility);
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::optional<std::string> bundleIdentifier() {
  return platform::Bundle::main()->bundleIdentifier();
}

// Reading and deletion both build their query here, so they address the same item. The tag is the
// raw bytes of the string, with no terminating zero.
platform::KeychainQuery keyQuery(const std::string& tag) {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::Key;
  query.keyType = platform::kSecAttrKeyTypeRSA;
  query.applicationTag = bytesOf(tag);
  return query;
}

// One error covers a missing flag, bundle identifier or key, and a failed key lookup too, so a
// caller of existingIID cannot tell these cases apart.
ErrorPtr noIIDError() {
  return FIRInstallationsErrorUtil::installationsErrorWithCode(
      FIRInstallationsErrorCodeUnknown, "No legacy installation identifier.", nullptr);
}

// The decoded legacy token record.
class FIRInstallationsIIDTokenInfo : public platform::Object {
 public:
  explicit FIRInstallationsIIDTokenInfo(std::optional<std::string> theToken)
      : token(std::move(theToken)) {}
  std::string className() const override { return "FIRInstallationsIIDTokenInfo"; }
  // The name given here has to agree with the class name to which existingIIDDefaultToken maps the
  // archived one, or the record would not be matched to this decoder.
  static platform::ArchiveClass archiveClass() {
    return {"FIRInstallationsIIDTokenInfo",
            [](platform::KeyedUnarchiver& coder) -> platform::ObjectPtr {
              return std::make_shared<FIRInstallationsIIDTokenInfo>(
                  coder.decodeStringForKey("token"));
            }};
  }
  // Unset and empty are both treated as a corrupted record by existingIIDDefaultToken.
  std::optional<std::string> token;
};

// Deletes the key whose tag is prefix + bundle identifier; a missing key counts as deleted.
ErrorPtr deleteKeyWithTagPrefix(const std::string& prefix, const std::string& bundleID) {
  // Accepting a missing key makes deletion repeatable: if the private key could not be removed the
  // first time, a second call finds the public key gone and still goes on to the private one.
  const platform::OSStatus status =
      platform::Keychain::shared()->remove(keyQuery(prefix + bundleID));
  if (status == platform::kSecSuccess || status == platform::kSecItemNotFound) return nullptr;
  return FIRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status);
}

}  // namespace

std::string FIRInstallationsIIDStore::IIDCheckinFilePath() {
  const auto& files = platform::FileManager::defaultManager();
  return platform::joinPath(
      platform::joinPath(files.pathForDirectory(platform::SearchPathDirectory::ApplicationSupport),
                         kFIRInstallationsIIDFlagFolder),
      kFIRInstallationsIIDFlagFileName);
}

std::string FIRInstallationsIIDStore::IIDWithPublicKeyData(const Bytes& publicKeyData) {
  // No key data would hash into one identifier shared by every such device: no identifier.
  if (publicKeyData.empty()) return "";
  Bytes sha1 = platform::digest(platform::DigestAlgorithm::SHA1, publicKeyData);
  // The high nibble is forced to 7 and the low one kept: 0xA5 becomes 0x75. The top six bits are
  // then 28 to 31, so the text starts with c, d, e or f; 0x75 gives 29, a "d".
  sha1[0] = static_cast<std::uint8_t>(0x70 | (sha1[0] & 0x0F));
  std::string text =
      FIRInstallationsItem::base64URLEncodedStringWithData(Bytes(sha1.begin(), sha1.begin() + 8));
  // Eight bytes encode to twelve characters, the last of them padding, which leaves eleven.
  std::erase(text, '=');
  return text;
}

FBLPromise<std::string>::Ptr FIRInstallationsIIDStore::existingIID() const {
  // The lambda captures nothing, so the queued work does not depend on this store still existing
  // when it runs.
  return FBLPromise<std::string>::onQueueDo(
      utilityQueue(), []() -> FBLPromise<std::string>::Resolution {
        auto flags = platform::readPropertyListFile(IIDCheckinFilePath());
        // Only the presence of the key matters; its value is not looked at.
        const bool flagged =
            flags && flags->isMap() &&
            flags->find(Value(kFIRInstallationsIIDCreationTimePlistKey)) != nullptr;
        auto bundleID = bundleIdentifier();
        if (!flagged || !bundleID) return noIIDError();
        platform::KeychainItem key;
        const platform::OSStatus status = platform::Keychain::shared()->copyMatching(
            keyQuery(kFIRInstallationsIIDPublicKeyTagPrefix + *bundleID), &key);
        // A failed lookup is turned into empty key data, which yields an empty identifier and so
        // the common error below.
        std::string iid =
            IIDWithPublicKeyData(status == platform::kSecSuccess ? key.data : Bytes());
        if (iid.empty()) return noIIDError();
        return iid;
      });
}

FBLPromise<Value>::Ptr FIRInstallationsIIDStore::deleteExistingIID() const {
  return FBLPromise<Value>::onQueueDo(utilityQueue(), []() -> FBLPromise<Value>::Resolution {
    const std::string path = IIDCheckinFilePath();
    const auto& files = platform::FileManager::defaultManager();
    // Without this check a missing file would have nothing to offer but a needless read; as it is,
    // deletion creates no file where there was none.
    if (files.fileExists(path)) {
      ErrorPtr error;
      auto flags = platform::readPropertyListFile(path, &error);
      // A file that is no dictionary holds no flag to remove; the keys still go.
      if (flags && flags->isMap()) {
        // Works on a copy of the whole dictionary, so unrelated entries are written back
        // unchanged.
        platform::ValueMap map = flags->asMap();
        map.erase(Value(kFIRInstallationsIIDCreationTimePlistKey));
        // Readable by its owner only, like every other state file.
        if (!platform::writePropertyListFile(path, Value(std::move(map)),
                                             platform::PropertyListFormat::Binary, &error, 0600)) {
          return error;
        }
      }
    }
    auto bundleID = bundleIdentifier();
    // The flag is already gone at this point; with no tag to form, that is all there is to delete,
    // and it counts as success.
    if (!bundleID) return Value();
    if (auto error = deleteKeyWithTagPrefix(kFIRInstallationsIIDPublicKeyTagPrefix, *bundleID)) {
      return error;
    }
    if (auto error = deleteKeyWithTagPrefix(kFIRInstallationsIIDPrivateKeyTagPrefix, *bundleID)) {
      return error;
    }
    return Value();
  });
}

FBLPromise<std::string>::Ptr FIRInstallationsIIDTokenStore::existingIIDDefaultToken() const {
  const std::string service = ZCMSenderID_ + ":*";
  // The service string is captured by value, so the token store may be destroyed before the queue
  // runs the lambda.
  return FBLPromise<std::string>::onQueueDo(
      utilityQueue(), [service]() -> FBLPromise<std::string>::Resolution {
        platform::KeychainQuery query;
        query.itemClass = platform::KeychainItemClass::GenericPassword;
        query.generic = bytesOf(kFIRInstallationsIIDTokensGeneric);
        if (auto bundleID = bundleIdentifier()) query.account = *bundleID;
        query.service = service;
        ErrorPtr error;
        auto data = GULKeychainUtils::getItemWithQuery(query, &error);
        if (error) return error;
        if (!data) return FIRInstallationsErrorUtil::corruptedIIDTokenData();
        // The archive names its class differently from the local one; the last argument maps the
        // archived name to the class that decodes it.
        auto info =
            platform::KeyedUnarchiver::unarchivedObjectOfClass<FIRInstallationsIIDTokenInfo>(
                *data, {FIRInstallationsIIDTokenInfo::archiveClass()}, &error,
                {{kFIRInstallationsIIDTokenInfoArchivedClass, "FIRInstallationsIIDTokenInfo"}});
        if (!info) return error ? error : FIRInstallationsErrorUtil::corruptedIIDTokenData();
        if (!info->token || info->token->empty()) {
          return FIRInstallationsErrorUtil::corruptedIIDTokenData();
        }
        return *info->token;
      });
}
