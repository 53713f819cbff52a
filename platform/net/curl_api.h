// The functions of libcurl the URL session uses, reached through a library opened when the first
// URL is parsed or the first transfer starts rather than linked into the host: libcurl brings
// some thirty libraries (TLS, Kerberos, LDAP, ...) that would otherwise be mapped and relocated
// at every start. Only platform/net includes this header.
//
// curlApi() opens the library once (thread-safe) and keeps it open for the process; every call
// after the first returns the same table.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>

namespace platform {

struct CurlApi {
  // Set when the library and every function below were found; the pointers are null otherwise.
  bool loaded = false;
  // Why not, when it is not loaded.
  std::string error;

  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  // From the TLS library libcurl itself uses, so the context it hands over is that library's.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
};

// The table, with libcurl opened and globally initialised on the first call. When the library
// cannot be opened, `loaded` is false and `error` says why (logged once).
const CurlApi& curlApi();

}  // namespace platform
