/*
 * Answers the application's questions about server trust and certificates from the platform
 * objects held in wrappers. The trust methods unwrap their argument with trustOf, which throws on
 * an empty wrapper, and then go through a thin secTrust member that forwards to the platform
 * object. Evaluation alone leaves the calling thread: it runs on a global queue and brings its
 * outcome back on the main queue. getTrustResult packs a result and a status into one response
 * object, and the last delegate reads them out again, translating the result through
 * dartTrustResult.
 */
#include "plugins/webview_flutter_wkwebview/trust_proxy_api_delegates.h"

#include <exception>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/process_info.h"
#include "plugins/webview_flutter_wkwebview/native_cast.h"

namespace webview {

using ObjectPtr = platform::webkit::NativeObjectPtr;
using platform::Value;

namespace {

// The returned reference points into the wrapper and is good only while the wrapper lives. Work
// that outlasts the call has to copy the pointer, as evaluateWithError does.
const platform::SecTrustPtr& trustOf(const ObjectPtr& wrapper) {
  const auto& trust = nativeAs<SecTrustWrapper>(wrapper).value;
  if (!trust) throw pigeon::PigeonError::invalidArguments("a SecTrustWrapper that wraps no trust");
  return trust;
}

Value wrapped(const platform::SecCertificatePtr& certificate) {
  return Value(platform::ObjectPtr(std::make_shared<SecCertificateWrapper>(certificate)));
}

}  // namespace

// The raw result is a plain number, so a value without a named constant can arrive; it becomes
// `unknown` instead of raising an error.
DartSecTrustResultType dartTrustResult(platform::SecTrustResultType result) {
  switch (result) {
  case platform::kSecTrustResultInvalid:
    return DartSecTrustResultType::invalid;
  case platform::kSecTrustResultProceed:
    return DartSecTrustResultType::proceed;
  case platform::kSecTrustResultConfirm:
    return DartSecTrustResultType::confirm;
  case platform::kSecTrustResultDeny:
    return DartSecTrustResultType::deny;
  case platform::kSecTrustResultUnspecified:
    return DartSecTrustResultType::unspecified;
  case platform::kSecTrustResultRecoverableTrustFailure:
    return DartSecTrustResultType::recoverableTrustFailure;
  case platform::kSecTrustResultFatalTrustFailure:
    return DartSecTrustResultType::fatalTrustFailure;
  case platform::kSecTrustResultOtherError:
    return DartSecTrustResultType::otherError;
  default:
    return DartSecTrustResultType::unknown;
  }
}

// An empty wrapper throws here, on the caller's thread, before anything is queued, and
// `completion` is then not called.
void SecTrustProxyAPIDelegate::evaluateWithError(
    PigeonApiSecTrust& /*pigeonApi*/, const ObjectPtr& trust,
    std::function<void(bool result, const std::optional<pigeon::PigeonError>& error)> completion) {
  auto value = trustOf(trust);
  // The worker may run after the caller has let go of its references, so the task shares ownership
  // of both the delegate and the trust. This requires the delegate itself to be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  platform::globalQueue(platform::QueuePriority::Default)
      ->async([self, value, completion = std::move(completion)]() mutable {
        // Stays false if the evaluation throws, so `completion` then receives false together with
        // the failure.
        bool trusted = false;
        std::optional<pigeon::PigeonError> failure;
        try {
          platform::ErrorPtr error;
          trusted = self->secTrustEvaluateWithError(value, &error);
          // The error's domain serves as the code. If the evaluation sets no error, `completion`
          // gets the bare verdict, even when that is false.
          if (error) failure = pigeon::PigeonError(error->domain, error->localizedDescription());
        } catch (const std::exception& e) {
          // Nothing leaves the worker as an exception: the caller hears of it instead.
          failure = pigeon::PigeonError("evaluation-failed", std::string(e.what()));
        }
        platform::mainQueue()->async(
            [trusted, failure = std::move(failure), completion = std::move(completion)] {
              completion(trusted, failure);
            });
      });
}

std::optional<platform::Bytes>
SecTrustProxyAPIDelegate::copyExceptions(PigeonApiSecTrust& /*pigeonApi*/, const ObjectPtr& trust) {
  return secTrustCopyExceptions(trustOf(trust));
}

bool SecTrustProxyAPIDelegate::setExceptions(PigeonApiSecTrust& /*pigeonApi*/,
                                             const ObjectPtr& trust,
                                             const std::optional<platform::Bytes>& exceptions) {
  return secTrustSetExceptions(trustOf(trust), exceptions);
}

ObjectPtr SecTrustProxyAPIDelegate::getTrustResult(PigeonApiSecTrust& /*pigeonApi*/,
                                                   const ObjectPtr& trust) {
  // Starting from zero gives the response a defined result even if the call below writes none. A
  // failing status does not throw: it travels beside the result, and the caller has to look at
  // both.
  platform::SecTrustResultType result = 0;
  const platform::OSStatus status = secTrustGetTrustResult(trustOf(trust), &result);
  return std::make_shared<GetTrustResultResponse>(result, status);
}

std::optional<platform::ValueList>
SecTrustProxyAPIDelegate::copyCertificateChain(PigeonApiSecTrust& /*pigeonApi*/,
                                               const ObjectPtr& trust) {
  const auto& value = trustOf(trust);
  platform::ValueList out;
  // From version 12.0.0 on, the chain is fetched in one call; below that it is gathered by count
  // and index.
  if (platform::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({12, 0, 0})) {
    auto chain = secTrustCopyCertificateChain(value);
    if (!chain) return std::nullopt;
    for (const auto& certificate : *chain) {
      // An absent element is no certificate to hand out.
      if (certificate) out.push_back(wrapped(certificate));
    }
    return out;
  }
  const std::int64_t count = secTrustGetCertificateCount(value);
  // No certificates means no list on this path, whereas a chain that is present but empty in the
  // branch above gives an empty list.
  if (count <= 0) return std::nullopt;
  for (std::int64_t index = 0; index < count; ++index) {
    // With a count of 3 and nothing at index 1, the list holds the certificates of 0 and 2, so a
    // position in it need not equal the certificate's index.
    if (auto certificate = secTrustGetCertificateAtIndex(value, index))
      out.push_back(wrapped(certificate));
  }
  return out;
}

// Like the secTrust members after it, this dereferences the pointer without a test; the methods
// above pass what trustOf returned, which is not null.
bool SecTrustProxyAPIDelegate::secTrustEvaluateWithError(const platform::SecTrustPtr& trust,
                                                         platform::ErrorPtr* error) {
  return trust->evaluateWithError(error);
}

std::optional<platform::Bytes>
SecTrustProxyAPIDelegate::secTrustCopyExceptions(const platform::SecTrustPtr& trust) {
  return trust->copyExceptions();
}

bool SecTrustProxyAPIDelegate::secTrustSetExceptions(
    const platform::SecTrustPtr& trust, const std::optional<platform::Bytes>& exceptions) {
  return trust->setExceptions(exceptions);
}

platform::OSStatus
SecTrustProxyAPIDelegate::secTrustGetTrustResult(const platform::SecTrustPtr& trust,
                                                 platform::SecTrustResultType* result) {
  return trust->getTrustResult(result);
}

std::optional<std::vector<platform::SecCertificatePtr>>
SecTrustProxyAPIDelegate::secTrustCopyCertificateChain(const platform::SecTrustPtr& trust) {
  return trust->copyCertificateChain();
}

std::int64_t
SecTrustProxyAPIDelegate::secTrustGetCertificateCount(const platform::SecTrustPtr& trust) {
  return trust->getCertificateCount();
}

platform::SecCertificatePtr
SecTrustProxyAPIDelegate::secTrustGetCertificateAtIndex(const platform::SecTrustPtr& trust,
                                                        std::int64_t index) {
  return trust->getCertificateAtIndex(index);
}

platform::Bytes SecCertificateProxyAPIDelegate::copyData(PigeonApiSecCertificate& /*pigeonApi*/,
                                                         const ObjectPtr& certificate) {
  const auto& value = nativeAs<SecCertificateWrapper>(certificate).value;
  // Has to come before secCertificateCopyData, which dereferences the pointer directly.
  if (!value)
    throw pigeon::PigeonError::invalidArguments(
        "a SecCertificateWrapper that wraps no certificate");
  return secCertificateCopyData(value);
}

platform::Bytes SecCertificateProxyAPIDelegate::secCertificateCopyData(
    const platform::SecCertificatePtr& certificate) {
  return certificate->data();
}

DartSecTrustResultType
GetTrustResultResponseProxyAPIDelegate::result(PigeonApiGetTrustResultResponse& /*pigeonApi*/,
                                               const ObjectPtr& pigeonInstance) {
  // The response keeps the raw number, and it is translated only here, when the application's code
  // reads it.
  return dartTrustResult(nativeAs<GetTrustResultResponse>(pigeonInstance).result);
}

std::int64_t
GetTrustResultResponseProxyAPIDelegate::resultCode(PigeonApiGetTrustResultResponse& /*pigeonApi*/,
                                                   const ObjectPtr& pigeonInstance) {
  return nativeAs<GetTrustResultResponse>(pigeonInstance).resultCode;
}

}  // namespace webview
