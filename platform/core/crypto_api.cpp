/*
 * Fills a table of libcrypto function pointers at run time and hands the same table to every
 * caller. cryptoApi() runs load() on its first call; load() opens the library, looks up each
 * function by name and gives back either a complete table or one that holds only an error. Callers
 * must check loaded before they call through a pointer.
 */
#include "platform/core/crypto_api.h"

#include "platform/core/loadable_module.h"

namespace platform {

namespace {

// The file name of the library whose headers this was built with (libcrypto.so.3).
#define LUMORA_CRYPTO_NAME_TEXT(major) #major
// The extra macro level is needed because # does not expand its argument. Passing through here
// first turns OPENSSL_VERSION_MAJOR into its number, so the result is "libcrypto.so.3" for major
// version 3; applying # directly would put the macro's own name into the string.
#define LUMORA_CRYPTO_NAME(major) "libcrypto.so." LUMORA_CRYPTO_NAME_TEXT(major)
// Taking the major version from the headers keeps the opened library in step with the function
// types, which the table derives from the same headers.
constexpr const char* kCryptoLibrary = LUMORA_CRYPTO_NAME(OPENSSL_VERSION_MAJOR);

CryptoApi load() {
  CryptoApi api;
  void* library = openSystemLibrary(kCryptoLibrary, api.error);
  // The chain stops at the first lookup that fails, so no later lookup can overwrite the error in
  // api.error, and a null library skips them all. A function added to CryptoApi needs an entry
  // here as well; without it the pointer stays null although loaded is true. The compiler cannot
  // compare the quoted name with the member beside it, so the two must be kept equal by hand.
  const bool bound =
      library && bindLibraryFunction(library, "EVP_md5", api.EVP_md5, api.error) &&
      bindLibraryFunction(library, "EVP_sha1", api.EVP_sha1, api.error) &&
      bindLibraryFunction(library, "EVP_sha256", api.EVP_sha256, api.error) &&
      bindLibraryFunction(library, "EVP_sha384", api.EVP_sha384, api.error) &&
      bindLibraryFunction(library, "EVP_MD_CTX_new", api.EVP_MD_CTX_new, api.error) &&
      bindLibraryFunction(library, "EVP_MD_CTX_free", api.EVP_MD_CTX_free, api.error) &&
      bindLibraryFunction(library, "EVP_DigestInit_ex", api.EVP_DigestInit_ex, api.error) &&
      bindLibraryFunction(library, "EVP_DigestUpdate", api.EVP_DigestUpdate, api.error) &&
      bindLibraryFunction(library, "EVP_DigestFinal_ex", api.EVP_DigestFinal_ex, api.error) &&
      bindLibraryFunction(library, "CRYPTO_free", api.CRYPTO_free, api.error) &&
      bindLibraryFunction(library, "ERR_clear_error", api.ERR_clear_error, api.error) &&
      bindLibraryFunction(library, "BIO_new_mem_buf", api.BIO_new_mem_buf, api.error) &&
      bindLibraryFunction(library, "BIO_free", api.BIO_free, api.error) &&
      bindLibraryFunction(library, "PEM_read_bio_X509", api.PEM_read_bio_X509, api.error) &&
      bindLibraryFunction(library, "d2i_X509", api.d2i_X509, api.error) &&
      bindLibraryFunction(library, "i2d_X509", api.i2d_X509, api.error) &&
      bindLibraryFunction(library, "X509_free", api.X509_free, api.error) &&
      bindLibraryFunction(library, "X509_get_subject_name", api.X509_get_subject_name, api.error) &&
      bindLibraryFunction(library, "X509_NAME_get_text_by_NID", api.X509_NAME_get_text_by_NID,
                          api.error) &&
      bindLibraryFunction(library, "X509_NAME_oneline", api.X509_NAME_oneline, api.error) &&
      bindLibraryFunction(library, "OPENSSL_sk_new_null", api.OPENSSL_sk_new_null, api.error) &&
      bindLibraryFunction(library, "OPENSSL_sk_push", api.OPENSSL_sk_push, api.error) &&
      bindLibraryFunction(library, "OPENSSL_sk_free", api.OPENSSL_sk_free, api.error) &&
      bindLibraryFunction(library, "X509_STORE_new", api.X509_STORE_new, api.error) &&
      bindLibraryFunction(library, "X509_STORE_free", api.X509_STORE_free, api.error) &&
      bindLibraryFunction(library, "X509_STORE_add_cert", api.X509_STORE_add_cert, api.error) &&
      bindLibraryFunction(library, "X509_STORE_set_default_paths", api.X509_STORE_set_default_paths,
                          api.error) &&
      bindLibraryFunction(library, "X509_STORE_load_locations", api.X509_STORE_load_locations,
                          api.error) &&
      bindLibraryFunction(library, "X509_STORE_CTX_new", api.X509_STORE_CTX_new, api.error) &&
      bindLibraryFunction(library, "X509_STORE_CTX_free", api.X509_STORE_CTX_free, api.error) &&
      bindLibraryFunction(library, "X509_STORE_CTX_init", api.X509_STORE_CTX_init, api.error) &&
      bindLibraryFunction(library, "X509_STORE_CTX_get0_param", api.X509_STORE_CTX_get0_param,
                          api.error) &&
      bindLibraryFunction(library, "X509_STORE_CTX_get_error", api.X509_STORE_CTX_get_error,
                          api.error) &&
      bindLibraryFunction(library, "X509_VERIFY_PARAM_set_flags", api.X509_VERIFY_PARAM_set_flags,
                          api.error) &&
      bindLibraryFunction(library, "X509_VERIFY_PARAM_set_time", api.X509_VERIFY_PARAM_set_time,
                          api.error) &&
      bindLibraryFunction(library, "X509_VERIFY_PARAM_set_purpose",
                          api.X509_VERIFY_PARAM_set_purpose, api.error) &&
      bindLibraryFunction(library, "X509_VERIFY_PARAM_set1_ip_asc",
                          api.X509_VERIFY_PARAM_set1_ip_asc, api.error) &&
      bindLibraryFunction(library, "X509_VERIFY_PARAM_set1_host", api.X509_VERIFY_PARAM_set1_host,
                          api.error) &&
      bindLibraryFunction(library, "X509_verify_cert", api.X509_verify_cert, api.error) &&
      bindLibraryFunction(library, "X509_verify_cert_error_string",
                          api.X509_verify_cert_error_string, api.error);
  if (!bound) {
    // By now api may hold the pointers bound before the failure. Starting from a fresh table keeps
    // the rule that all pointers are null when loaded is false; only the error text is carried
    // over, with the library name in front.
    CryptoApi missing;
    missing.error = std::string(kCryptoLibrary) + ": " + api.error;
    return missing;
  }
  // Set last, so true means that every lookup above succeeded.
  api.loaded = true;
  return api;
}

}  // namespace

const CryptoApi& cryptoApi() {
  // A local static is initialised once, and threads that arrive meanwhile wait for it, so load()
  // needs no lock of its own. A failed result is kept as well: the library is not tried again in
  // this process.
  static const CryptoApi api = load();
  return api;
}

}  // namespace platform
