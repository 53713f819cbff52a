/*
 * Serves the application's calls on requests, URLs, HTTP responses and errors by casting the
 * instance it is handed to its native type and working on that object directly. A request starts
 * as a URL string, is parsed and boxed, and from then on its setters and getters share the one
 * boxed value, so a getter sees what the last setter left. No results are kept between calls, and
 * the main thread is checked before an object is touched.
 */
#include "plugins/webview_flutter_wkwebview/url_request_proxy_api_delegates.h"

#include "plugins/webview_flutter_wkwebview/native_cast.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_codec.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"

namespace webview {

using platform::Value;

namespace {

// Returns a reference into the box, not a copy, so an assignment through it changes the request
// itself. It must not outlive the caller's pointer, which keeps the box alive.
platform::webkit::URLRequest& request(const platform::webkit::NativeObjectPtr& object) {
  return nativeAs<URLRequestWrapper>(object).value;
}

}  // namespace

platform::webkit::NativeObjectPtr
URLRequestProxyAPIDelegate::pigeonDefaultConstructor(PigeonApiURLRequest& /*pigeonApi*/,
                                                     const std::string& url) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // An empty string skips the parser and counts as unparsable, so both cases end in the same
  // error.
  auto parsed = url.empty() ? std::nullopt : platform::URL::parse(url);
  if (!parsed) {
    // Thrown before any box exists, so a failed construction leaves no half-made request behind.
    // The error carries the rejected text.
    throw ProxyApiRegistrar::createConstructorNullError("NSURL", {{Value("string"), Value(url)}});
  }
  return std::make_shared<URLRequestWrapper>(platform::webkit::URLRequest(std::move(*parsed)));
}

std::optional<std::string>
URLRequestProxyAPIDelegate::getUrl(PigeonApiURLRequest& /*pigeonApi*/,
                                   const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const auto& url = request(pigeonInstance).url;
  if (!url) return std::nullopt;
  return url->absoluteString();
}

void URLRequestProxyAPIDelegate::setHttpMethod(
    PigeonApiURLRequest& /*pigeonApi*/, const platform::webkit::NativeObjectPtr& pigeonInstance,
    const std::optional<std::string>& method) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Goes through the request's own setter, unlike the body below, which is a plain field. A
  // missing method is handed on as nullopt.
  request(pigeonInstance).setHttpMethod(method);
}

std::optional<std::string>
URLRequestProxyAPIDelegate::getHttpMethod(PigeonApiURLRequest& /*pigeonApi*/,
                                          const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return request(pigeonInstance).httpMethod();
}

void URLRequestProxyAPIDelegate::setHttpBody(
    PigeonApiURLRequest& /*pigeonApi*/, const platform::webkit::NativeObjectPtr& pigeonInstance,
    const std::optional<platform::Bytes>& body) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Replaces the whole body. Null clears it, while an empty byte list is kept as a present body of
  // length zero.
  request(pigeonInstance).httpBody = body;
}

std::optional<platform::Bytes>
URLRequestProxyAPIDelegate::getHttpBody(PigeonApiURLRequest& /*pigeonApi*/,
                                        const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return request(pigeonInstance).httpBody;
}

void URLRequestProxyAPIDelegate::setAllHttpHeaderFields(
    PigeonApiURLRequest& /*pigeonApi*/, const platform::webkit::NativeObjectPtr& pigeonInstance,
    const std::optional<platform::ValueMap>& fields) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (!fields) {
    // Null drops the map, and the getter then returns null; an empty map is instead stored and
    // read back as empty.
    request(pigeonInstance).allHTTPHeaderFields.reset();
    return;
  }
  // Checked whole before anything changes: a header map with a non-string entry is malformed.
  std::map<std::string, std::string> headers;
  // Given {"Accept": "a", "X-Count": 3}, the number makes the call throw, and a request that held
  // {"Accept": "b"} still holds it, because only the local map was being filled.
  for (const auto& [name, value] : *fields) {
    if (!name.isString() || !value.isString()) {
      throw pigeon::PigeonError::invalidArguments(
          "setAllHttpHeaderFields: argument 1 must be a map from strings to strings, not " +
          Value(*fields).debugString());
    }
    headers[name.asString()] = value.asString();
  }
  // Replaces and does not merge: a header set earlier and missing from the new map is gone.
  request(pigeonInstance).allHTTPHeaderFields = std::move(headers);
}

std::optional<platform::ValueMap> URLRequestProxyAPIDelegate::getAllHttpHeaderFields(
    PigeonApiURLRequest& /*pigeonApi*/, const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const auto& headers = request(pigeonInstance).allHTTPHeaderFields;
  if (!headers) return std::nullopt;
  // The bridge carries untyped maps, so each string is wrapped again, the reverse of the setter's
  // conversion.
  platform::ValueMap out;
  for (const auto& [name, value] : *headers)
    out[Value(name)] = Value(value);
  return out;
}

std::string
URLProxyAPIDelegate::getAbsoluteString(PigeonApiURL& /*pigeonApi*/,
                                       const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return nativeAs<platform::webkit::URLObject>(pigeonInstance).url.absoluteString();
}

std::int64_t HTTPURLResponseProxyAPIDelegate::statusCode(
    PigeonApiHTTPURLResponse& /*pigeonApi*/,
    const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return nativeAs<platform::webkit::HTTPURLResponse>(pigeonInstance).statusCode;
}

std::int64_t ErrorProxyAPIDelegate::code(PigeonApiNSError& /*pigeonApi*/,
                                         const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The error is read without a test for its presence, so an ErrorObject must hold one; domain and
  // userInfo depend on the same rule.
  return nativeAs<ErrorObject>(pigeonInstance).error->code;
}

std::string ErrorProxyAPIDelegate::domain(PigeonApiNSError& /*pigeonApi*/,
                                          const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return nativeAs<ErrorObject>(pigeonInstance).error->domain;
}

platform::ValueMap
ErrorProxyAPIDelegate::userInfo(PigeonApiNSError& /*pigeonApi*/,
                                const platform::webkit::NativeObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return nativeAs<ErrorObject>(pigeonInstance).error->userInfo;
}

}  // namespace webview
