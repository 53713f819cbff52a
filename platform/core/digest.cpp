/*
 * Computes message digests through the function table of cryptoApi() and writes bytes as hex text.
 * digest() checks that the table is loaded before using its pointers, and reports any failure as
 * an assertion before returning empty Bytes. digestLength() and hexString() work without the
 * library.
 */
#include "platform/core/digest.h"

#include <memory>

#include "platform/core/assertion.h"
#include "platform/core/crypto_api.h"

namespace platform {
namespace {

const EVP_MD* evpFor(const CryptoApi& api, DigestAlgorithm algorithm) {
  switch (algorithm) {
  case DigestAlgorithm::MD5:
    return api.EVP_md5();
  case DigestAlgorithm::SHA1:
    return api.EVP_sha1();
  case DigestAlgorithm::SHA256:
    return api.EVP_sha256();
  case DigestAlgorithm::SHA384:
    return api.EVP_sha384();
  }
  // Reached only by a value outside the enum. digestLength() falls back to the SHA-256 length too,
  // so the two must change together.
  return api.EVP_sha256();
}

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { cryptoApi().EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
  // Fixed by each algorithm; known without opening the library.
  switch (algorithm) {
  case DigestAlgorithm::MD5:
    return 16;
  case DigestAlgorithm::SHA1:
    return 20;
  case DigestAlgorithm::SHA256:
    return 32;
  case DigestAlgorithm::SHA384:
    return 48;
  }
  return 32;
}

Bytes digest(DigestAlgorithm algorithm, const void* data, std::size_t size) {
  const CryptoApi& api = cryptoApi();
  if (!LUMORA_CHECK(api.loaded, "no digests: cannot load " + api.error)) return {};
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(api.EVP_MD_CTX_new());
  // Each step runs only if the one before succeeded. An empty input may come with a null pointer,
  // so size 0 passes "" instead.
  const bool ok = ctx && api.EVP_DigestInit_ex(ctx.get(), evpFor(api, algorithm), nullptr) == 1 &&
                  api.EVP_DigestUpdate(ctx.get(), size ? data : "", size) == 1 &&
                  api.EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1;
  // Only allocation failure gets here; an empty result is never a valid digest.
  if (!LUMORA_CHECK(ok, "digest computation failed")) return {};
  // The buffer was made for the longest digest; SHA-256, for example, keeps 32 bytes.
  out.resize(length);
  return out;
}

std::string hexString(const Bytes& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace platform
