/*
 * Translates cookies and website data between the channel's enums and the engine's string names,
 * and passes the store calls on to the engine. One table serves both directions for cookie
 * properties, while data types go one way through a switch. Bad keys and types are refused by
 * throwing before the engine is called. Store operations answer through completions, which the
 * engine's callbacks own until they run, and removing data chains two such operations.
 */
#include "plugins/webview_flutter_wkwebview/website_data_proxy_api_delegates.h"

#include <memory>
#include <set>
#include <utility>

#include "platform/webkit/http_cookie.h"
#include "platform/webkit/website_data_store.h"
#include "plugins/webview_flutter_wkwebview/native_cast.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"

namespace webview {

namespace wk = platform::webkit;
using platform::Value;

namespace {

struct CookieKeyName {
  HttpCookiePropertyKey key;
  const char* name;
};

// cookiePropertyName and cookiePropertyKey both search this table, which keeps them inverse to
// each other as long as no key or name appears twice. HttpCookiePropertyKey::unknown has no row on
// purpose of the lookups: it is what a failed search by name gives. A key added to the enum
// without a row here is refused when a cookie is made and read back as unknown.
constexpr CookieKeyName kCookieKeys[] = {
    {HttpCookiePropertyKey::comment, wk::cookie_property::kComment},
    {HttpCookiePropertyKey::commentUrl, wk::cookie_property::kCommentURL},
    {HttpCookiePropertyKey::discard, wk::cookie_property::kDiscard},
    {HttpCookiePropertyKey::domain, wk::cookie_property::kDomain},
    {HttpCookiePropertyKey::expires, wk::cookie_property::kExpires},
    {HttpCookiePropertyKey::maximumAge, wk::cookie_property::kMaximumAge},
    {HttpCookiePropertyKey::name, wk::cookie_property::kName},
    {HttpCookiePropertyKey::originUrl, wk::cookie_property::kOriginURL},
    {HttpCookiePropertyKey::path, wk::cookie_property::kPath},
    {HttpCookiePropertyKey::port, wk::cookie_property::kPort},
    {HttpCookiePropertyKey::sameSitePolicy, wk::cookie_property::kSameSitePolicy},
    {HttpCookiePropertyKey::secure, wk::cookie_property::kSecure},
    {HttpCookiePropertyKey::value, wk::cookie_property::kValue},
    {HttpCookiePropertyKey::version, wk::cookie_property::kVersion},
};

}  // namespace

std::optional<std::string> cookiePropertyName(HttpCookiePropertyKey key) {
  for (const auto& entry : kCookieKeys) {
    if (entry.key == key) return std::string(entry.name);
  }
  return std::nullopt;
}

HttpCookiePropertyKey cookiePropertyKey(const std::string& name) {
  for (const auto& entry : kCookieKeys) {
    // Compares the text itself, case included, because name is a std::string; a name differing
    // only in case is unknown.
    if (name == entry.name) return entry.key;
  }
  return HttpCookiePropertyKey::unknown;
}

std::string websiteDataTypeName(WebsiteDataType type) {
  // There is no default case, so compilers that check enum switches can point out a new type that
  // was not added.
  switch (type) {
  case WebsiteDataType::cookies:
    return wk::website_data_type::kCookies;
  case WebsiteDataType::memoryCache:
    return wk::website_data_type::kMemoryCache;
  case WebsiteDataType::diskCache:
    return wk::website_data_type::kDiskCache;
  case WebsiteDataType::offlineWebApplicationCache:
    return wk::website_data_type::kOfflineWebApplicationCache;
  case WebsiteDataType::localStorage:
    return wk::website_data_type::kLocalStorage;
  case WebsiteDataType::sessionStorage:
    return wk::website_data_type::kSessionStorage;
  case WebsiteDataType::webSQLDatabases:
    return wk::website_data_type::kWebSQLDatabases;
  case WebsiteDataType::indexedDBDatabases:
    return wk::website_data_type::kIndexedDBDatabases;
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. Throwing
  // keeps such a value from becoming a name for the engine.
  throw pigeon::PigeonError::invalidArguments("a website data type outside the table");
}

platform::webkit::NativeObjectPtr
HTTPCookieProxyAPIDelegate::pigeonDefaultConstructor(PigeonApiHTTPCookie& /*pigeonApi*/,
                                                     const platform::ValueMap& properties) {
  platform::ValueMap translated;
  for (const auto& [key, value] : properties) {
    // Two separate refusals follow. A key that is not an HttpCookiePropertyKey at all is an
    // argument error that prints the whole map; `unknown` is a real enum value, passes this test,
    // and is caught by the missing name below.
    auto caseKey = pigeon::enumFromValue<HttpCookiePropertyKey>(key);
    if (!caseKey) {
      throw pigeon::PigeonError::invalidArguments(
          "HTTPCookie.pigeon_defaultConstructor: argument 1 must be a map "
          "with HttpCookiePropertyKey keys, not " +
          Value(properties).debugString());
    }
    auto name = cookiePropertyName(*caseKey);
    if (!name) throw ProxyApiRegistrar::createUnknownEnumError("unknown");
    // Only the key changes; the value goes to the engine as it came, so its type is not checked
    // here.
    translated[Value(*name)] = value;
  }
  auto cookie = wk::HTTPCookie::cookieWithProperties(translated);
  if (!cookie) {
    // The error shows the translated map, with the engine's names, since that is what the cookie
    // was refused for. The map can be moved because nothing uses it afterwards.
    throw ProxyApiRegistrar::createConstructorNullError(
        "NSHTTPCookie", {{Value("properties"), Value(std::move(translated))}});
  }
  return cookie;
}

std::optional<platform::ValueMap>
HTTPCookieProxyAPIDelegate::getProperties(PigeonApiHTTPCookie& /*pigeonApi*/,
                                          const platform::webkit::NativeObjectPtr& pigeonInstance) {
  platform::ValueMap out;
  for (const auto& [name, value] : nativeAs<wk::HTTPCookie>(pigeonInstance).properties()) {
    // The string test must come first, as asString() is meant for string values; keys of other
    // types are treated like unfamiliar names.
    const auto key =
        name.isString() ? cookiePropertyKey(name.asString()) : HttpCookiePropertyKey::unknown;
    // Unfamiliar names share one key, so two of them leave a single entry and the result can be
    // smaller than the cookie's own map. A map holding that entry cannot be passed back to the
    // constructor, which refuses `unknown`.
    out[pigeon::enumValue(key)] = value;
  }
  return out;
}

void HTTPCookieStoreProxyAPIDelegate::setCookie(
    PigeonApiWKHTTPCookieStore& /*pigeonApi*/,
    const platform::webkit::NativeObjectPtr& pigeonInstance,
    const platform::webkit::NativeObjectPtr& cookie,
    std::function<void(const std::optional<pigeon::PigeonError>& error)> completion) {
  // The engine's callback takes no arguments, so the completion reports no error once it runs.
  nativeAs<wk::HTTPCookieStore>(pigeonInstance)
      .setCookie(nativeCast<wk::HTTPCookie>(cookie),
                 [completion = std::move(completion)] { completion(std::nullopt); });
}

void HTTPCookieStoreProxyAPIDelegate::getAllCookies(
    PigeonApiWKHTTPCookieStore& /*pigeonApi*/,
    const platform::webkit::NativeObjectPtr& pigeonInstance,
    std::function<void(platform::ValueList result, const std::optional<pigeon::PigeonError>& error)>
        completion) {
  nativeAs<wk::HTTPCookieStore>(pigeonInstance)
      .getAllCookies([completion = std::move(completion)](wk::HTTPCookieStore::Cookies cookies) {
        platform::ValueList list;
        // The callback received its own list, so each cookie pointer can be moved into its Value
        // without touching the store. An empty store answers with an empty list and not an error.
        for (auto& cookie : cookies)
          list.push_back(Value(platform::ObjectPtr(std::move(cookie))));
        completion(std::move(list), std::nullopt);
      });
}

platform::webkit::NativeObjectPtr
WebsiteDataStoreProxyAPIDelegate::defaultDataStore(PigeonApiWKWebsiteDataStore& /*pigeonApi*/) {
  return wk::WebsiteDataStore::defaultDataStore();
}

platform::webkit::NativeObjectPtr WebsiteDataStoreProxyAPIDelegate::httpCookieStore(
    PigeonApiWKWebsiteDataStore& /*pigeonApi*/,
    const platform::webkit::NativeObjectPtr& pigeonInstance) {
  return nativeAs<wk::WebsiteDataStore>(pigeonInstance).httpCookieStore();
}

void WebsiteDataStoreProxyAPIDelegate::removeDataOfTypes(
    PigeonApiWKWebsiteDataStore& /*pigeonApi*/,
    const platform::webkit::NativeObjectPtr& pigeonInstance,
    const std::vector<WebsiteDataType>& dataTypes, double modificationTimeInSecondsSinceEpoch,
    std::function<void(bool result, const std::optional<pigeon::PigeonError>& error)> completion) {
  // Takes a shared pointer, unlike the reference used in httpCookieStore, because the callback
  // below uses the store after this method may have returned.
  auto store = nativeCast<wk::WebsiteDataStore>(pigeonInstance);
  // The set drops repeated types. A type without a name throws in this loop, before anything is
  // fetched, and the completion is then not called.
  std::set<std::string> types;
  for (auto type : dataTypes)
    types.insert(websiteDataTypeName(type));
  // The fetch filters by type only; the date is used just for the removal. With one matching
  // record last modified at 100 and a date of 200, the answer is still true, so true means that
  // records of these types existed, not that one was removed.
  store->fetchDataRecordsOfTypes(types, [store, types, since = modificationTimeInSecondsSinceEpoch,
                                         completion = std::move(completion)](
                                            std::vector<wk::WebsiteDataStore::Record> records) {
    if (records.empty()) {
      completion(false, std::nullopt);
      return;
    }
    // The completion is copied here, since captures of a lambda that is not mutable are const and
    // cannot be moved from. It answers only after the removal has finished.
    store->removeDataOfTypes(types, since, [completion] { completion(true, std::nullopt); });
  });
}

}  // namespace webview
