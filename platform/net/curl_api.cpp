/*
 * Opens libcurl at run time and looks its functions up by name into a table of pointers. The first
 * call to curlApi runs load, which opens the library, binds the functions in turn, sets up
 * libcurl's global state and then marks the table loaded. If the library or one function cannot be
 * had, callers get a table of null pointers with the reason, so they must test loaded before
 * calling through it.
 */
#include "platform/net/curl_api.h"

#include "platform/core/loadable_module.h"
#include "platform/log/log.h"

namespace platform {

namespace {

// The file names the system gives these libraries' current interfaces.
constexpr const char* kCurlLibrary = "libcurl.so.4";

CurlApi load() {
  CurlApi api;
  void* library = openSystemLibrary(kCurlLibrary, api.error);
  // The chain stops at the first failure, so no later lookup runs and api.error is left as the
  // failing step set it.
  const bool bound =
      library && bindLibraryFunction(library, "curl_global_init", api.global_init, api.error) &&
      bindLibraryFunction(library, "curl_easy_init", api.easy_init, api.error) &&
      bindLibraryFunction(library, "curl_easy_setopt", api.easy_setopt, api.error) &&
      bindLibraryFunction(library, "curl_easy_perform", api.easy_perform, api.error) &&
      bindLibraryFunction(library, "curl_easy_getinfo", api.easy_getinfo, api.error) &&
      bindLibraryFunction(library, "curl_easy_reset", api.easy_reset, api.error) &&
      bindLibraryFunction(library, "curl_easy_cleanup", api.easy_cleanup, api.error) &&
      bindLibraryFunction(library, "curl_easy_strerror", api.easy_strerror, api.error) &&
      bindLibraryFunction(library, "curl_slist_append", api.slist_append, api.error) &&
      bindLibraryFunction(library, "curl_slist_free_all", api.slist_free_all, api.error) &&
      bindLibraryFunction(library, "curl_url", api.url, api.error) &&
      bindLibraryFunction(library, "curl_url_set", api.url_set, api.error) &&
      bindLibraryFunction(library, "curl_url_get", api.url_get, api.error) &&
      bindLibraryFunction(library, "curl_url_cleanup", api.url_cleanup, api.error) &&
      bindLibraryFunction(library, "curl_free", api.free, api.error) &&
      // Looked up through libcurl's own dependencies: the TLS library it was built with.
      bindLibraryFunction(library, "SSL_CTX_get_cert_store", api.ssl_ctx_get_cert_store, api.error);
  if (!bound) {
    Log::cached("com.lumora.net", "session")
        ->error("no HTTP transfers: cannot load " + std::string(kCurlLibrary) + ": " + api.error);
    // Starts from an empty table because api may be half filled: if curl_easy_init was found but
    // curl_url was not, api.easy_init is already non-null.
    CurlApi missing;
    missing.error = api.error;
    return missing;
  }
  // Once per process, before any transfer: libcurl's global state is not thread-safe to set up.
  api.global_init(CURL_GLOBAL_DEFAULT);
  api.loaded = true;
  return api;
}

}  // namespace

const CurlApi& curlApi() {
  // The static's initialisation runs load once, and threads arriving meanwhile wait for it. A
  // failed load is kept too: later calls return the same error without another attempt.
  static const CurlApi api = load();
  return api;
}

}  // namespace platform
