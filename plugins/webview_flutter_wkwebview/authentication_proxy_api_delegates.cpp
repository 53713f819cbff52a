/*
 * Translates authentication challenge data between the plugin's API enums and object handles and
 * the engine's WebKit types. A challenge yields its protection space, which yields the host, port,
 * realm, method and server trust; a credential is then built from that trust or from a user name
 * and password, and paired with a disposition in a response. Dispositions are stored as engine
 * integers and converted on the way in and out. The delegates keep no state of their own here:
 * each call works on the handle or values passed to it.
 */
#include "plugins/webview_flutter_wkwebview/authentication_proxy_api_delegates.h"

#include "plugins/webview_flutter_wkwebview/native_cast.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"
#include "plugins/webview_flutter_wkwebview/trust_proxy_api_delegates.h"

namespace webview {

namespace wk = platform::webkit;
using ObjectPtr = platform::webkit::NativeObjectPtr;
using platform::Value;

namespace {

// A null handle means a response without a credential, so it is passed on as null and never
// reaches the cast.
std::shared_ptr<wk::URLCredential> credentialOf(const ObjectPtr& object) {
  if (!object) return nullptr;
  return nativeCast<wk::URLCredential>(object);
}

}  // namespace

// The disposition goes out as the stored engine integer, not as the API enum. The "credential" key
// is present even when there is no credential; it then maps to a default-constructed Value.
platform::ValueMap AuthenticationChallengeResponse::engineState() const {
  return {{Value("disposition"), Value(disposition)},
          {Value("credential"), credential ? Value(credential->engineState()) : Value()}};
}

// Inverse of dispositionFromEngine for the four named dispositions. It is stricter in this
// direction: unknown has no engine constant, so it throws instead of choosing one.
std::int64_t engineDisposition(UrlSessionAuthChallengeDisposition disposition) {
  switch (disposition) {
  case UrlSessionAuthChallengeDisposition::useCredential:
    return wk::kAuthChallengeUseCredential;
  case UrlSessionAuthChallengeDisposition::performDefaultHandling:
    return wk::kAuthChallengePerformDefaultHandling;
  case UrlSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
    return wk::kAuthChallengeCancel;
  case UrlSessionAuthChallengeDisposition::rejectProtectionSpace:
    return wk::kAuthChallengeRejectProtectionSpace;
  // Leaves the switch to reach the throw below, which also catches an integer cast to the enum
  // that matches no enumerator.
  case UrlSessionAuthChallengeDisposition::unknown:
    break;
  }
  throw ProxyApiRegistrar::createUnknownEnumError("unknown");
}

UrlSessionAuthChallengeDisposition dispositionFromEngine(std::int64_t disposition) {
  switch (disposition) {
  case wk::kAuthChallengeUseCredential:
    return UrlSessionAuthChallengeDisposition::useCredential;
  case wk::kAuthChallengePerformDefaultHandling:
    return UrlSessionAuthChallengeDisposition::performDefaultHandling;
  case wk::kAuthChallengeCancel:
    return UrlSessionAuthChallengeDisposition::cancelAuthenticationChallenge;
  case wk::kAuthChallengeRejectProtectionSpace:
    return UrlSessionAuthChallengeDisposition::rejectProtectionSpace;
  // An engine value without a counterpart is reported as unknown rather than as an error, so
  // reading a response does not throw here. Passing that result back through engineDisposition
  // does throw.
  default:
    return UrlSessionAuthChallengeDisposition::unknown;
  }
}

// Maps persistence to the integer that the URLCredential constructor receives; for example,
// forSession becomes 1.
std::int64_t enginePersistence(UrlCredentialPersistence persistence) {
  switch (persistence) {
  case UrlCredentialPersistence::none:
    return 0;
  case UrlCredentialPersistence::forSession:
    return 1;
  case UrlCredentialPersistence::permanent:
    return 2;
  case UrlCredentialPersistence::synchronizable:
    return 3;
  }
  // Reached only for a value outside the enumerators, which is then treated like none.
  return 0;
}

// Converts the disposition before the response exists, so unknown throws and no object is created.
// A null credential is accepted.
ObjectPtr AuthenticationChallengeResponseProxyAPIDelegate::pigeonDefaultConstructor(
    PigeonApiAuthenticationChallengeResponse& /*pigeonApi*/,
    UrlSessionAuthChallengeDisposition disposition, const ObjectPtr& credential) {
  return std::make_shared<AuthenticationChallengeResponse>(engineDisposition(disposition),
                                                           credentialOf(credential));
}

// Completes the work before returning, so an exception for an unknown disposition reaches the
// caller directly from this call.
ObjectPtr AuthenticationChallengeResponseProxyAPIDelegate::createAsync(
    PigeonApiAuthenticationChallengeResponse& pigeonApi,
    UrlSessionAuthChallengeDisposition disposition, const ObjectPtr& credential) {
  return pigeonDefaultConstructor(pigeonApi, disposition, credential);
}

// Converts the stored integer back to the enum; a response built with useCredential holds
// kAuthChallengeUseCredential and reads back as useCredential.
UrlSessionAuthChallengeDisposition AuthenticationChallengeResponseProxyAPIDelegate::disposition(
    PigeonApiAuthenticationChallengeResponse& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  return dispositionFromEngine(
      nativeAs<AuthenticationChallengeResponse>(pigeonInstance).disposition);
}

// Null when the response was created without a credential.
ObjectPtr AuthenticationChallengeResponseProxyAPIDelegate::credential(
    PigeonApiAuthenticationChallengeResponse& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  return nativeAs<AuthenticationChallengeResponse>(pigeonInstance).credential;
}

ObjectPtr URLAuthenticationChallengeProxyAPIDelegate::getProtectionSpace(
    PigeonApiURLAuthenticationChallenge& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::AuthenticationChallenge>(pigeonInstance).protectionSpace;
}

ObjectPtr URLCredentialProxyAPIDelegate::withUser(PigeonApiURLCredential& /*pigeonApi*/,
                                                  const std::string& user,
                                                  const std::string& password,
                                                  UrlCredentialPersistence persistence) {
  return std::make_shared<wk::URLCredential>(user, password, enginePersistence(persistence));
}

// Runs withUser synchronously, so both entry points build the credential in the same way.
ObjectPtr URLCredentialProxyAPIDelegate::withUserAsync(PigeonApiURLCredential& pigeonApi,
                                                       const std::string& user,
                                                       const std::string& password,
                                                       UrlCredentialPersistence persistence) {
  return withUser(pigeonApi, user, password, persistence);
}

// Takes the SecTrustWrapper handle that getServerTrust produces and builds the credential from the
// trust inside it.
ObjectPtr URLCredentialProxyAPIDelegate::serverTrustAsync(PigeonApiURLCredential& /*pigeonApi*/,
                                                          const ObjectPtr& trust) {
  // Two separate checks are needed: the handle itself may be null, and a wrapper that exists may
  // still hold a null trust. Each case has its own message.
  if (!trust) throw pigeon::PigeonError::invalidArguments("serverTrustAsync: no trust given");
  const auto& value = nativeAs<SecTrustWrapper>(trust).value;
  if (!value)
    throw pigeon::PigeonError::invalidArguments("serverTrustAsync: the wrapper holds no trust");
  return std::make_shared<wk::URLCredential>(value);
}

// Wraps the trust so it can travel as an object handle. Every call with a trust makes a new
// wrapper, so two results for one protection space are different objects around the same trust.
ObjectPtr
URLProtectionSpaceProxyAPIDelegate::getServerTrust(PigeonApiURLProtectionSpace& /*pigeonApi*/,
                                                   const ObjectPtr& pigeonInstance) {
  const auto& trust = nativeAs<wk::ProtectionSpace>(pigeonInstance).serverTrust;
  // A space without a server trust gives a null handle, not an empty wrapper, so callers can test
  // the result directly; passing that null to serverTrustAsync raises an invalid-arguments error.
  if (!trust) return nullptr;
  return std::make_shared<SecTrustWrapper>(trust);
}

std::string URLProtectionSpaceProxyAPIDelegate::host(PigeonApiURLProtectionSpace& /*pigeonApi*/,
                                                     const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::ProtectionSpace>(pigeonInstance).host;
}

std::int64_t URLProtectionSpaceProxyAPIDelegate::port(PigeonApiURLProtectionSpace& /*pigeonApi*/,
                                                      const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::ProtectionSpace>(pigeonInstance).port;
}

// The optional return type lets a missing realm stay distinct from an empty string.
std::optional<std::string>
URLProtectionSpaceProxyAPIDelegate::realm(PigeonApiURLProtectionSpace& /*pigeonApi*/,
                                          const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::ProtectionSpace>(pigeonInstance).realm;
}

std::optional<std::string>
URLProtectionSpaceProxyAPIDelegate::authenticationMethod(PigeonApiURLProtectionSpace& /*pigeonApi*/,
                                                         const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::ProtectionSpace>(pigeonInstance).authenticationMethod;
}

}  // namespace webview
