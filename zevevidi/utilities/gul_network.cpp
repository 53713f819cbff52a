/*
 * Turns each postURL or getURL call into a request and meets in startRequest, which files the
 * transport in requests_, starts it and logs the outcome. The transport's completion hops to the
 * caller's queue, where it removes that entry and then runs the handler. Failures found before a
 * transport exists take the shorter path through handleErrorWithCode to the same queue. Clients
 * must come from the init functions, since the completions and the reachability checker need an
 * object already owned by a shared pointer.
 */
#include "zevevidi/utilities/gul_network.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/error.h"
#include "platform/foundation/environment.h"
#include "platform/log/log.h"
#include "zevevidi/utilities/gul_gzip.h"
#include "zevevidi/utilities/gul_logger.h"
#include "zevevidi/utilities/gul_network_url_session.h"

using platform::Bytes;
using platform::ErrorPtr;
using platform::HTTPURLResponsePtr;
using platform::QueuePtr;
using platform::URLRequest;
using platform::Value;

namespace {

// Pads the number to six digits, so 900002 becomes "I-NET900002": eleven characters and the
// terminator, which fit the buffer.
std::string messageCode(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "I-NET%06d", code);
  return text;
}

const char* levelName(GULNetworkLogLevel level) {
  switch (level) {
  case kGULNetworkLogLevelError:
    return "ERROR";
  case kGULNetworkLogLevelWarning:
    return "WARNING";
  case kGULNetworkLogLevelInfo:
    return "INFO";
  case kGULNetworkLogLevelDebug:
    return "DEBUG";
  }
  return "";
}

// Tries each kind of value in turn and leaves the rest to debugString(). A null value and a value
// holding a null error both print as "(nil)". An error made by networkError with code 1 prints as:
// Error Domain=com.gul.network.ErrorDomain Code=1 "Failed to create network request".
std::string describe(const Value& value) {
  if (value.isNull()) return "(nil)";
  if (const auto* s = value.ifString()) return *s;
  if (const auto* i = value.ifInt()) return std::to_string(*i);
  if (const auto* e = value.ifError()) {
    if (!*e) return "(nil)";
    std::string text = "Error Domain=" + (*e)->domain + " Code=" + std::to_string((*e)->code);
    // The Context entry wins over the localized description. It is itself a Value, hence the
    // recursive call, and the pointer refers into the error's own map, so it is valid only while
    // the error lives.
    if (auto* context = (*e)->userInfo.count(Value(kGULNetworkErrorContext))
                            ? &(*e)->userInfo.at(Value(kGULNetworkErrorContext))
                            : nullptr) {
      text += " \"" + describe(*context) + "\"";
    } else if (!(*e)->localizedDescription().empty()) {
      text += " \"" + (*e)->localizedDescription() + "\"";
    }
    return text;
  }
  return value.debugString();
}

ErrorPtr networkError(std::int64_t code, const char* context) {
  return platform::Error::make(kGULNetworkErrorDomain, code,
                               {{Value(kGULNetworkErrorContext), Value(context)}});
}

}  // namespace

std::string GULNetworkReachabilityHost() {
  auto override = platform::Environment::current()->nonEmpty("LUMORA_MEASUREMENT_URL");
  if (override) {
    // Used only to parse the host out of the override; this request is not sent. An override that
    // yields no host falls through to the default.
    URLRequest probe;
    probe.url = *override;
    std::string host = probe.host();
    if (!host.empty()) return host;
  }
  return kGULNetworkReachabilityHost;
}

GULNetwork::GULNetwork() = default;

std::shared_ptr<GULNetwork> GULNetwork::init() {
  return initWithReachabilityHost(GULNetworkReachabilityHost());
}

std::shared_ptr<GULNetwork>
GULNetwork::initWithReachabilityHost(const std::string& host,
                                     const platform::ReachabilityApi* reachabilityApi) {
  auto network = std::make_shared<GULNetwork>();
  // The checker reports to the client, so the client has to exist before the checker can be made.
  network->reachability_ = GULReachabilityChecker::initWithReachabilityDelegate(network, host);
  if (!network->reachability_) return nullptr;
  // Set before start(), so that watching begins on the given table rather than the platform's.
  if (reachabilityApi) network->reachability_->setReachabilityApi(reachabilityApi);
  // Returning null drops the last owner of the half-built client, and its destructor then detaches
  // and stops the checker.
  if (!network->reachability_->start()) return nullptr;
  return network;
}

GULNetwork::~GULNetwork() {
  if (reachability_) {
    // The delegate is cleared before the stop, so the checker has no client left to report to
    // while this one is being destroyed.
    reachability_->setReachabilityDelegate({});
    reachability_->stop();
  }
}

double GULNetwork::effectiveTimeout() const {
  // Read once into a local, because another thread may change the atomic between the test and the
  // return. A stored 0 means the 60 second default.
  const double timeout = timeoutInterval_;
  return timeout != 0 ? timeout : kGULNetworkTimeOutInterval;
}

std::string GULNetwork::postURL(const std::string& url,
                                const std::optional<platform::HTTPHeaders>& headers,
                                const Bytes& payload, QueuePtr queue, bool usingBackgroundSession,
                                GULNetworkCompletionHandler handler,
                                std::optional<std::uint64_t> keptAnswerBytes) {
  if (url.empty()) {
    handleErrorWithCode(GULErrorCodeNetworkInvalidURL, queue, std::move(handler));
    return {};
  }
  URLRequest request = URLRequest::withURL(
      url, effectiveTimeout(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // The caller's headers go in first and the client's own are set after them, so Content-Length,
  // Content-Type and Content-Encoding always carry the client's values. Other headers, such as
  // X-Caller, pass through.
  request.headers = headers.value_or(platform::HTTPHeaders{});

  ErrorPtr compressionError;
  auto compressed = GULGzip::gul_dataByGzippingData(payload, &compressionError);
  // A missing result counts as a failure only when there was something to compress. An empty
  // payload without a result goes on and is sent as an empty body with length 0.
  if (compressionError || (!compressed && !payload.empty())) {
    handleErrorWithCode(GULErrorCodeNetworkPayloadCompression, queue, std::move(handler));
    return {};
  }
  request.httpBody = compressed.value_or(Bytes{});
  // The length is that of the compressed body, which is what travels, not that of the payload.
  request.headers.set("Content-Length", std::to_string(request.httpBody.size()));
  request.httpMethod = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Content-Encoding", "gzip");
  return startRequest(url, request, std::move(queue), usingBackgroundSession, std::move(handler),
                      true, keptAnswerBytes);
}

std::string GULNetwork::postURL(const std::string& url, const Bytes& payload, QueuePtr queue,
                                bool usingBackgroundSession, GULNetworkCompletionHandler handler) {
  return postURL(url, std::nullopt, payload, std::move(queue), usingBackgroundSession,
                 std::move(handler));
}

std::string GULNetwork::getURL(const std::string& url,
                               const std::optional<platform::HTTPHeaders>& headers, QueuePtr queue,
                               bool usingBackgroundSession, GULNetworkCompletionHandler handler) {
  if (url.empty()) {
    handleErrorWithCode(GULErrorCodeNetworkInvalidURL, queue, std::move(handler));
    return {};
  }
  URLRequest request = URLRequest::withURL(
      url, effectiveTimeout(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  request.httpMethod = "GET";
  // A GET sends the caller's headers as given, a Content-Type included, and adds none of the
  // POST's.
  request.headers = headers.value_or(platform::HTTPHeaders{});
  return startRequest(url, request, std::move(queue), usingBackgroundSession, std::move(handler),
                      false);
}

std::string GULNetwork::startRequest(const std::string& url, const URLRequest& request,
                                     QueuePtr queue, bool usingBackgroundSession,
                                     GULNetworkCompletionHandler handler, bool isPOST,
                                     std::optional<std::uint64_t> keptAnswerBytes) {
  auto fetcher = GULNetworkURLSession::initWithNetworkLoggerDelegate(weak_from_this());
  fetcher->setBackgroundNetworkEnabled(usingBackgroundSession);
  fetcher->setKeptAnswerBytes(keptAnswerBytes);
  // Settled before the completion captures it, so the answer always has a queue to run on.
  if (!queue) queue = platform::mainQueue();

  std::weak_ptr<GULNetwork> weakSelf = weak_from_this();
  // Holds the client weakly: the client's table owns the transport, which is given this closure,
  // so a strong pointer here would let a pending request keep its own client alive.
  auto completion = [weakSelf, queue, handler](const HTTPURLResponsePtr& response,
                                               const Bytes& data, const std::string& sessionID,
                                               const ErrorPtr& error) {
    auto self = weakSelf.lock();
    if (!self) return;  // the client is gone: the request completes silently
    // The client may go away between this call and the moment the block runs, so the block locks
    // again. In that case only the removal is skipped and the handler still runs.
    queue->async([weakSelf, handler, response, data, sessionID, error] {
      // Removal comes before the handler, so a handler that asks hasUploadInProgress() no longer
      // finds its own request counted. An empty identifier names no entry; startRequest removes
      // that one by its key.
      if (auto client = weakSelf.lock(); client && !sessionID.empty()) {
        client->requests_.removeObjectForKey(Value(sessionID));
      }
      if (handler) handler(response, data, error);
    });
  };

  // Entered before the task starts, so that even an answer that comes back at once finds its
  // entry to remove.
  const Value key(fetcher->sessionID());
  requests_.setObject(Value(std::static_pointer_cast<platform::Object>(fetcher)), key);
  // The completion finds the entry by the identifier it is handed, so that must equal the key
  // filed above.
  std::string sessionID = isPOST ? fetcher->sessionIDFromAsyncPOSTRequest(request, completion)
                                 : fetcher->sessionIDFromAsyncGETRequest(request, completion);
  if (sessionID.empty()) {
    requests_.removeObjectForKey(key);
    // The transport has already handed its error (code 2) to the completion; a second report
    // for the same call would run the caller's block twice.
    GULNetwork_logWithLevel_contexts(
        kGULNetworkLogLevelWarning, kGULNetworkMessageCodeNetwork002,
        "Failed to create network request. Code, error",
        {Value(static_cast<std::int64_t>(GULErrorCodeNetworkEmptyURL)),
         Value(networkError(GULErrorCodeNetworkEmptyURL, "Failed to create network request"))});
    return {};
  }
  GULNetwork_logWithLevel_context(
      kGULNetworkLogLevelDebug,
      isPOST ? kGULNetworkMessageCodeNetwork000 : kGULNetworkMessageCodeNetwork001,
      isPOST ? "Uploading data. Host" : "Downloading data. Host", Value(url));
  return sessionID;
}

// Logs the failure even without a handler. The handler is queued rather than called directly, so
// it does not run inside the caller's own postURL or getURL call, where a lock of the caller might
// still be held.
void GULNetwork::handleErrorWithCode(std::int64_t code, const QueuePtr& queue,
                                     GULNetworkCompletionHandler handler) {
  ErrorPtr error = networkError(code, "Failed to create network request");
  GULNetwork_logWithLevel_contexts(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeNetwork002,
                                   "Failed to create network request. Code, error",
                                   {Value(code), Value(error)});
  if (!handler) return;
  (queue ? queue : platform::mainQueue())->async([handler, error] {
    handler(nullptr, Bytes{}, error);
  });
}

bool GULNetwork::hasUploadInProgress() const {
  // Downloads count too, since startRequest files both kinds. An entry stays until its block has
  // run on the caller's queue, not merely until the answer arrives.
  return requests_.count() > 0;
}

void GULNetwork::setLoggerDelegate(const std::shared_ptr<GULNetworkLoggerDelegate>& delegate) {
  if (!delegate) {
    // Goes straight to the utility logger, past the current delegate and the console. The delegate
    // set earlier stays in place.
    GULOSLogBasic(GULLoggerLevelError, kGULLogSubsystem, kGULLoggerNetwork, false,
                  messageCode(kGULNetworkMessageCodeNetwork002).c_str(),
                  "Cannot set the network logger delegate: delegate does not conform to the "
                  "network logger protocol.",
                  nullptr);
    return;
  }
  std::lock_guard lock(delegateMutex_);
  loggerDelegate_ = delegate;
}

// Returns a strong pointer and releases the mutex, so the logging methods call the delegate
// unlocked. A delegate that calls setLoggerDelegate from its own log method therefore does not
// deadlock.
std::shared_ptr<GULNetworkLoggerDelegate> GULNetwork::loggerDelegate() const {
  std::lock_guard lock(delegateMutex_);
  return loggerDelegate_.lock();
}

std::shared_ptr<GULNetworkReachabilityDelegate> GULNetwork::reachabilityDelegate() const {
  std::lock_guard lock(delegateMutex_);
  return reachabilityDelegate_.lock();
}

void GULNetwork::setReachabilityDelegate(std::weak_ptr<GULNetworkReachabilityDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

void GULNetwork::reachability_statusChanged(GULReachabilityChecker&, GULReachabilityStatus status) {
  // Stored before the delegate is told, so a delegate that reads isNetworkConnected() in its
  // callback sees the new state. Any status other than the two named here means not connected.
  networkConnected_ = status == kGULReachabilityViaWifi || status == kGULReachabilityViaCellular;
  if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

void GULNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  GULNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID,
                                                              std::move(completionHandler));
}

// ---------------------------------------------------------------------------------------------
// Logging

void GULNetwork::GULNetwork_logWithLevel_contexts(GULNetworkLogLevel level,
                                                  GULNetworkMessageCode code,
                                                  const std::string& message,
                                                  const std::vector<Value>& contexts) {
  // A delegate receives lines of every level; the debug filter below applies to the fallback
  // output alone.
  if (auto delegate = loggerDelegate()) {
    delegate->GULNetwork_logWithLevel_contexts(level, code, message, contexts);
    return;
  }
  if (!isDebugModeEnabled_ && level != kGULNetworkLogLevelError &&
      level != kGULNetworkLogLevelWarning && level != kGULNetworkLogLevelInfo) {
    return;
  }
  std::string text = "<Ziriza/Utilities/Network/";
  text += levelName(level);
  text += "> ";
  // An error with an empty message and the contexts -1005 and null reads
  // "<Ziriza/Utilities/Network/ERROR> (Message was empty): -1005, (nil)".
  text += message.empty() ? "(Message was empty)" : message;
  if (!contexts.empty()) {
    text += ": ";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i) text += ", ";
      text += describe(contexts[i]);
    }
  }
  platform::Log::cached("com.lumora.console", "console")->notice(text);
  // Second of two outputs, so a fallback line appears both here and on the console. The cast keeps
  // the number as it is, so the two level enums have to agree on their values.
  GULOSLogBasic(static_cast<GULLoggerLevel>(level), kGULLogSubsystem, kGULLoggerNetwork, false,
                messageCode(code).c_str(), text.c_str(), nullptr);
}

void GULNetwork::GULNetwork_logWithLevel_context(GULNetworkLogLevel level,
                                                 GULNetworkMessageCode code,
                                                 const std::string& message, const Value& context) {
  // Each form asks for the delegate itself, so the delegate is called in the form the caller used
  // and not always with a list.
  if (auto delegate = loggerDelegate()) {
    delegate->GULNetwork_logWithLevel_context(level, code, message, context);
    return;
  }
  std::vector<Value> contexts;
  // A single null context means there is none, so the line ends after the message. A null inside a
  // list is printed as "(nil)" instead.
  if (!context.isNull()) contexts.push_back(context);
  GULNetwork_logWithLevel_contexts(level, code, message, contexts);
}

void GULNetwork::GULNetwork_logWithLevel(GULNetworkLogLevel level, GULNetworkMessageCode code,
                                         const std::string& message) {
  if (auto delegate = loggerDelegate()) {
    delegate->GULNetwork_logWithLevel(level, code, message);
    return;
  }
  GULNetwork_logWithLevel_contexts(level, code, message, {});
}
