// The functions of libcrypto the platform layer uses (digests here, certificates in
// platform/security, the extra trusted certificates of the URL session), reached through a
// library opened when the first digest or certificate is needed rather than linked into the host:
// relocating libcrypto at every start cost more than everything the host does before it listens.
//
// cryptoApi() opens the library once (thread-safe) and keeps it open for the process; every call
// returns the same table. Members are named after the functions they point to.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace platform {

struct CryptoApi {
  // Set when the library and every function below were found; the pointers are null otherwise.
  bool loaded = false;
  // Why not, when it is not loaded.
  std::string error;

  // Digests.
  decltype(&::EVP_md5) EVP_md5 = nullptr;
  decltype(&::EVP_sha1) EVP_sha1 = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_sha384) EVP_sha384 = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;

  // Certificates and their verification.
  decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf = nullptr;
  decltype(&::BIO_free) BIO_free = nullptr;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509 = nullptr;
  decltype(&::d2i_X509) d2i_X509 = nullptr;
  decltype(&::i2d_X509) i2d_X509 = nullptr;
  decltype(&::X509_free) X509_free = nullptr;
  decltype(&::X509_get_subject_name) X509_get_subject_name = nullptr;
  decltype(&::X509_NAME_get_text_by_NID) X509_NAME_get_text_by_NID = nullptr;
  decltype(&::X509_NAME_oneline) X509_NAME_oneline = nullptr;
  decltype(&::OPENSSL_sk_new_null) OPENSSL_sk_new_null = nullptr;
  decltype(&::OPENSSL_sk_push) OPENSSL_sk_push = nullptr;
  decltype(&::OPENSSL_sk_free) OPENSSL_sk_free = nullptr;
  decltype(&::X509_STORE_new) X509_STORE_new = nullptr;
  decltype(&::X509_STORE_free) X509_STORE_free = nullptr;
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
  decltype(&::X509_STORE_set_default_paths) X509_STORE_set_default_paths = nullptr;
  decltype(&::X509_STORE_load_locations) X509_STORE_load_locations = nullptr;
  decltype(&::X509_STORE_CTX_new) X509_STORE_CTX_new = nullptr;
  decltype(&::X509_STORE_CTX_free) X509_STORE_CTX_free = nullptr;
  decltype(&::X509_STORE_CTX_init) X509_STORE_CTX_init = nullptr;
  decltype(&::X509_STORE_CTX_get0_param) X509_STORE_CTX_get0_param = nullptr;
  decltype(&::X509_STORE_CTX_get_error) X509_STORE_CTX_get_error = nullptr;
  decltype(&::X509_VERIFY_PARAM_set_flags) X509_VERIFY_PARAM_set_flags = nullptr;
  decltype(&::X509_VERIFY_PARAM_set_time) X509_VERIFY_PARAM_set_time = nullptr;
  decltype(&::X509_VERIFY_PARAM_set_purpose) X509_VERIFY_PARAM_set_purpose = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host = nullptr;
  decltype(&::X509_verify_cert) X509_verify_cert = nullptr;
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
};

// The table, with libcrypto opened on the first call. When the library cannot be opened, `loaded`
// is false and `error` says why.
const CryptoApi& cryptoApi();

}  // namespace platform
