/*
 * Parses certificates and judges server chains with OpenSSL, whose functions are reached through
 * the cryptoApi() table and may be absent at run time. Certificates are kept as DER bytes and
 * parsed anew for each evaluation, so no parsed object outlives one. An evaluation copies the
 * exceptions under the lock, verifies without it, turns OpenSSL's error code into a result and a
 * status, lets matching exceptions lift a recoverable failure, and stores the result under the
 * lock. Changing the exceptions resets that stored result, so a caller has to evaluate again
 * before reading it.
 */
#include "platform/security/trust.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/core/crypto_api.h"
#include "platform/core/digest.h"
#include "platform/dispatch/clock.h"

namespace platform {

namespace {

struct X509Free {
  void operator()(X509* x) const { cryptoApi().X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Exceptions: the magic, a format version, then the leaf's SHA-256.
constexpr std::uint8_t kExceptionMagic[] = {'L', 'M', 'X', 'T', 1};
// 5 + 32 = 37 bytes; setExceptions refuses any other length before it hashes the leaf.
constexpr std::size_t kExceptionSize = sizeof(kExceptionMagic) + 32;

X509Ptr parseDER(const Bytes& der) {
  // Without the certificate library no certificate can be read.
  if (!cryptoApi().loaded) return nullptr;
  // d2i_X509 moves p past what it read, so the pointer's end position shows leftovers: an 800-byte
  // certificate in an 801-byte buffer leaves p one byte short of the end.
  const unsigned char* p = der.data();
  X509Ptr x(cryptoApi().d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes mean this was not one certificate.
  if (x && p != der.data() + der.size()) x.reset();
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later, unrelated
  // call could mistake them for its own.
  cryptoApi().ERR_clear_error();
  return x;
}

// Given a null `out`, i2d_X509 allocates the buffer itself; the bytes are copied before it is
// released. A failure gives empty bytes, which createWithData then refuses.
Bytes encodeDER(X509* x) {
  unsigned char* out = nullptr;
  const int length = cryptoApi().i2d_X509(x, &out);
  if (length <= 0) return {};
  Bytes der(out, out + length);
  cryptoApi().CRYPTO_free(out, OPENSSL_FILE, OPENSSL_LINE);
  return der;
}

// A common name is cut to 255 characters by the buffer. A missing or empty one falls through to
// the whole subject, which OpenSSL allocates because no buffer is passed, so it must be freed
// here.
std::string summaryOf(X509* x) {
  X509_NAME* subject = cryptoApi().X509_get_subject_name(x);
  char name[256] = {};
  if (cryptoApi().X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof(name)) > 0)
    return name;
  char* line = cryptoApi().X509_NAME_oneline(subject, nullptr, 0);
  std::string text = line ? line : "";
  cryptoApi().CRYPTO_free(line, OPENSSL_FILE, OPENSSL_LINE);
  return text;
}

// Decides which failures exceptions may lift. A code not listed, such as a bad certificate
// signature, is fatal, so adding a case here widens what setExceptions can let pass.
bool isRecoverable(int error) {
  switch (error) {
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_CERT_UNTRUSTED:
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_CERT_NOT_YET_VALID:
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
    return true;
  default:
    return false;
  }
}

// The default serves unknown roots and fatal failures alike, so the status alone does not tell
// them apart; the result type does.
OSStatus statusOf(int error) {
  switch (error) {
  case X509_V_ERR_CERT_HAS_EXPIRED:
    return kSecTrustCertificateExpired;
  case X509_V_ERR_CERT_NOT_YET_VALID:
    return kSecTrustCertificateNotYetValid;
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
    return kSecTrustHostNameMismatch;
  default:
    return kSecTrustNotTrusted;
  }
}

// A trust holds certificates; an absent element is a caller's slip, not a certificate.
std::vector<SecCertificatePtr> withoutNulls(std::vector<SecCertificatePtr> list) {
  // Later code dereferences chain_ and anchors_ elements unchecked and relies on this. Dropping a
  // null first element makes the next certificate the leaf.
  std::erase(list, nullptr);
  return list;
}

// The outcome of one evaluation: `result` is stored in the trust, while `status` and `reason` only
// reach the caller's error.
struct Verdict {
  SecTrustResultType result = kSecTrustResultOtherError;
  OSStatus status = kSecSuccess;
  std::string reason;
};

}  // namespace

std::shared_ptr<const SecCertificate> SecCertificate::createWithData(const Bytes& der) {
  auto x = parseDER(der);
  if (!x) return nullptr;
  // Keeps the caller's bytes, not a re-encoding, so the hash in the exceptions is that of the data
  // supplied. Plain `new` is needed because the constructor is private.
  return std::shared_ptr<const SecCertificate>(new SecCertificate(der, summaryOf(x.get())));
}

std::vector<SecCertificatePtr> certificatesFromData(const Bytes& data) {
  static constexpr char kPEMBegin[] = "-----BEGIN CERTIFICATE-----";
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.find(kPEMBegin) == std::string_view::npos) {
    if (auto certificate = SecCertificate::createWithData(data)) return {certificate};
    return {};
  }
  std::vector<SecCertificatePtr> out;
  const CryptoApi& api = cryptoApi();
  if (!api.loaded) return {};
  // The BIO reads `data` in place without copying, so it must not outlive it. Its length is an
  // int, hence the cap.
  std::unique_ptr<BIO, decltype(api.BIO_free)> bio(
      api.BIO_new_mem_buf(data.data(),
                          static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX))),
      api.BIO_free);
  if (!bio) return {};
  // The reading loop ends the same way at the end of the text and at a damaged block, so the BEGIN
  // lines are counted to tell the two apart. Two BEGIN lines with a broken second body give one
  // certificate against two blocks, and the result is empty.
  const std::size_t blocks = [&] {
    std::size_t count = 0;
    for (auto at = text.find(kPEMBegin); at != std::string_view::npos;
         at = text.find(kPEMBegin, at + 1))
      ++count;
    return count;
  }();
  while (X509Ptr x{cryptoApi().PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    auto certificate = SecCertificate::createWithData(encodeDER(x.get()));
    if (!certificate) break;
    out.push_back(std::move(certificate));
  }
  // Even a complete read ends with a "no start line" error in the queue.
  cryptoApi().ERR_clear_error();
  if (out.size() != blocks) return {};
  return out;
}

SecTrust::SecTrust(std::vector<SecCertificatePtr> chain, std::optional<std::string> host,
                   std::vector<SecCertificatePtr> anchors)
    : chain_(withoutNulls(std::move(chain))), host_(std::move(host)),
      anchors_(withoutNulls(std::move(anchors))) {}

SecCertificatePtr SecTrust::getCertificateAtIndex(std::int64_t index) const {
  if (index < 0 || index >= getCertificateCount()) return nullptr;
  return chain_[static_cast<std::size_t>(index)];
}

// Depends on the leaf's bytes alone, not on the host, the anchors or the failure seen, so trusts
// with the same leaf share the same exceptions.
Bytes SecTrust::exceptionsFor(const SecCertificate& leaf) {
  Bytes out(std::begin(kExceptionMagic), std::end(kExceptionMagic));
  const Bytes hash = digest(DigestAlgorithm::SHA256, leaf.data());
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::optional<Bytes> SecTrust::copyExceptions() const {
  if (chain_.empty()) return std::nullopt;
  return exceptionsFor(*chain_.front());
}

bool SecTrust::setExceptions(const std::optional<Bytes>& exceptions) {
  if (exceptions) {
    // The order matters: the empty check comes before front(), and the length check before
    // hashing. No lock is needed yet, as chain_ never changes.
    if (chain_.empty() || exceptions->size() != kExceptionSize ||
        *exceptions != exceptionsFor(*chain_.front()))
      return false;
  }
  std::lock_guard lock(mutex_);
  exceptions_ = exceptions;
  // The earlier result was reached under other exceptions and no longer holds.
  result_ = kSecTrustResultInvalid;
  return true;
}

OSStatus SecTrust::getTrustResult(SecTrustResultType* result) const {
  if (!result) return kSecParam;
  std::lock_guard lock(mutex_);
  *result = result_;
  return kSecSuccess;
}

bool SecTrust::evaluateWithError(ErrorPtr* error) {
  std::optional<Bytes> exceptions;
  {
    std::lock_guard lock(mutex_);
    exceptions = exceptions_;
  }
  // Names the certificate in the error text: the host if given, else the leaf's subject, else
  // nothing.
  const std::string name =
      host_ ? *host_ : (chain_.empty() ? std::string() : chain_.front()->subjectSummary());

  Verdict verdict;
  // A lambda, so that each early return still reaches the code below that stores the result and
  // fills the error.
  [&] {
    if (chain_.empty()) {
      verdict = {kSecTrustResultOtherError, kSecParam, "the trust holds no certificate"};
      return;
    }
    // The untrusted stack borrows raw pointers from `parsed`. Declared first, it is destroyed
    // after the stack and the context that use them.
    std::vector<X509Ptr> parsed;
    for (const auto& certificate : chain_)
      parsed.push_back(parseDER(certificate->data()));
    std::vector<X509Ptr> roots;
    for (const auto& anchor : anchors_)
      roots.push_back(parseDER(anchor->data()));
    const auto missing = [](const X509Ptr& x) { return !x; };
    // The chain is not empty here, so without the certificate library this check fails and the
    // table's functions below are not reached.
    if (std::any_of(parsed.begin(), parsed.end(), missing) ||
        std::any_of(roots.begin(), roots.end(), missing)) {
      verdict = {kSecTrustResultOtherError, kSecDecode, "a certificate could not be read"};
      return;
    }

    const CryptoApi& api = cryptoApi();
    std::unique_ptr<X509_STORE, decltype(api.X509_STORE_free)> store(api.X509_STORE_new(),
                                                                     api.X509_STORE_free);
    std::unique_ptr<OPENSSL_STACK, decltype(api.OPENSSL_sk_free)> untrusted(
        api.OPENSSL_sk_new_null(), api.OPENSSL_sk_free);
    std::unique_ptr<X509_STORE_CTX, decltype(api.X509_STORE_CTX_free)> context(
        api.X509_STORE_CTX_new(), api.X509_STORE_CTX_free);
    if (!store || !untrusted || !context) {
      verdict = {kSecTrustResultOtherError, kSecAllocate, "out of memory"};
      return;
    }
    for (const auto& root : roots)
      api.X509_STORE_add_cert(store.get(), root.get());
    // The system's roots are loaded only when no anchors were given; otherwise they would widen
    // the trust beyond the anchors.
    if (roots.empty()) api.X509_STORE_set_default_paths(store.get());
    // Starts at 1 because the leaf is passed to the init call. These certificates only help to
    // build a path and give no trust themselves.
    for (std::size_t i = 1; i < parsed.size(); ++i)
      api.OPENSSL_sk_push(untrusted.get(), parsed[i].get());
    if (api.X509_STORE_CTX_init(context.get(), store.get(), parsed.front().get(),
                                reinterpret_cast<STACK_OF(X509)*>(untrusted.get())) != 1) {
      verdict = {kSecTrustResultOtherError, kSecAllocate, "out of memory"};
      return;
    }
    // Borrowed from the context, so it is not freed here.
    X509_VERIFY_PARAM* param = api.X509_STORE_CTX_get0_param(context.get());
    // Anchors are trusted as they stand, roots or not.
    api.X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    api.X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(Clock::current().now()));
    api.X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (host_ && api.X509_VERIFY_PARAM_set1_ip_asc(param, host_->c_str()) != 1)
      api.X509_VERIFY_PARAM_set1_host(param, host_->c_str(), host_->size());
    const int ok = api.X509_verify_cert(context.get());
    const int code = api.X509_STORE_CTX_get_error(context.get());
    api.ERR_clear_error();
    // Only 1 means verified; 0 and negative values both count as failure.
    if (ok == 1) {
      verdict = {kSecTrustResultUnspecified, kSecSuccess, ""};
      return;
    }
    const char* reason = api.X509_verify_cert_error_string(code);
    verdict = {isRecoverable(code) ? kSecTrustResultRecoverableTrustFailure
                                   : kSecTrustResultFatalTrustFailure,
               statusOf(code), reason ? reason : "verification failed"};
  }();

  // Exceptions made for this very leaf let it pass a recoverable failure.
  if (verdict.result == kSecTrustResultRecoverableTrustFailure && exceptions &&
      *exceptions == exceptionsFor(*chain_.front())) {
    // The status is cleared with the result, so the caller gets no error. A recoverable verdict
    // arises only for a chain with a leaf, which makes front() valid in the test above.
    verdict = {kSecTrustResultProceed, kSecSuccess, ""};
  }
  {
    std::lock_guard lock(mutex_);
    result_ = verdict.result;
  }
  const bool trusted =
      verdict.result == kSecTrustResultUnspecified || verdict.result == kSecTrustResultProceed;
  // On success `error` is left untouched, so a pointer reused from an earlier failure still holds
  // that failure.
  if (!trusted && error) {
    *error = Error::withDescription(kOSStatusErrorDomain, verdict.status,
                                    "The certificate for \"" + name +
                                        "\" is not trusted: " + verdict.reason + ".");
  }
  return trusted;
}

}  // namespace platform
