/*
 * Speaks the installations service's HTTP protocol: it turns an installation record into a JSON
 * request, sends it and turns the answer into an updated record or an error. The register, refresh
 * and delete operations each pick a URL, a body and an answer handler and give them to exchange,
 * which chains building, sending and answering as promises. The sending step logs the traffic with
 * known secret fields masked, rejects statuses outside 2xx and repeats a request after an HTTP
 * 500. Building and sending hold shared ownership of the service, so it must be owned by a
 * shared_ptr.
 */
#include "zevevidi/installations/fir_installations_api_service.h"

#include "platform/dispatch/clock.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/process_info.h"
#include "platform/net/url_error.h"
#include "zevevidi/core/fir_heartbeat_logger.h"
#include "zevevidi/core/fir_options.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/fir_installations_logger.h"

namespace {

using platform::Bytes;
using platform::ErrorPtr;
using platform::Value;
using platform::ValueMap;

constexpr const char* kRedacted = "<redacted>";
// Goes out in two places: as "authVersion" in the registration body and as the word before the
// refresh token in the Authorization header.
constexpr const char* kAuthVersion = "FIS_v2";
// Bounds the recursion of redactedJSON, so a deeply nested answer cannot exhaust the stack while a
// debug line is made.
constexpr int kMaxRedactionDepth = 64;

std::string textOf(const Bytes& data) {
  return std::string(data.begin(), data.end());
}

// Builds a masked copy and leaves the input alone. Depth counts from 0 at the top: a value at
// depth 64 is still visited, while one at depth 65 becomes the placeholder whole, so content too
// deep to search is hidden rather than shown.
Value redactedJSON(const Value& value, int depth) {
  if (depth > kMaxRedactionDepth) return Value(kRedacted);
  if (const auto* map = value.ifMap()) {
    ValueMap out;
    for (const auto& [key, entry] : *map) {
      // The entry is replaced whole, whatever its type: {"authToken":{"token":"abc"}} keeps its
      // outer map and masks "abc", while {"token":{"a":1}} loses the inner map. A new secret field
      // must be added here to stay out of the debug lines.
      const bool secret =
          key.isString() && (key.asString() == "refreshToken" || key.asString() == "token");
      out.emplace(key, secret ? Value(kRedacted) : redactedJSON(entry, depth + 1));
    }
    return Value(std::move(out));
  }
  if (const auto* list = value.ifList()) {
    platform::ValueList out;
    for (const auto& entry : *list)
      out.push_back(redactedJSON(entry, depth + 1));
    return Value(std::move(out));
  }
  return value;
}

std::string describeRequest(const platform::URLRequest& request) {
  return "<URLRequest " + request.httpMethod + " " + request.url + ">";
}

std::string describeResponse(const platform::HTTPURLResponsePtr& response) {
  if (!response) return "(null)";
  return "<HTTPURLResponse " + response->url + " status " + std::to_string(response->statusCode) +
         ">";
}

std::string describeError(const ErrorPtr& error) {
  return error ? Value(error).debugString() : std::string("(null)");
}

// The debug lines of one kind of answer.
struct ParseLog {
  const char* failedCode;
  const char* failedPrefix;  // followed by the error and "."
  const char* succeededCode;
  const char* succeededText;
};

// Parses an answer with the current time as the reference of token lifetimes, logging the
// attempt and its outcome.
FIRInstallationsAPIService::ItemPromise::Resolution parseResponse(
    const FIRInstallationsURLSessionResponse& response, const ParseLog& log,
    const std::function<std::optional<FIRInstallationsItem>(platform::Date, ErrorPtr*)>& parse) {
  // The response pointer is used without a check because URLRequestPromise rejects an exchange
  // that brought no HTTP response.
  FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeParsingAPIResponse,
              "Parsing server response for %s.", response.HTTPResponse->url.c_str());
  ErrorPtr error;
  // Read at parsing, not at sending, so time spent on the network or waiting for a retry does not
  // count against a token's lifetime.
  auto parsed = parse(platform::Date{platform::Clock::current().now()}, &error);
  if (!parsed) {
    // The parser may give neither a record nor an error; a general error is put in so that the
    // promise is rejected with something the caller can inspect.
    if (!error) {
      error = FIRInstallationsErrorUtil::installationsErrorWithCode(
          FIRInstallationsErrorCodeUnknown, "The server's answer could not be parsed.", nullptr);
    }
    FIRLoggerWrapper::logWithLevel(FIRLoggerLevelDebug, kFIRLoggerInstallations, log.failedCode,
                                   log.failedPrefix + describeError(error) + ".");
    return error;
  }
  FIRLoggerWrapper::logWithLevel(FIRLoggerLevelDebug, kFIRLoggerInstallations, log.succeededCode,
                                 log.succeededText);
  return std::move(*parsed);
}

// Every request carries the API key and often a token, and the service never moves: a redirect
// is not followed, its answer fails the request like any other answer outside 2xx.
class RedirectRefusingDelegate : public platform::URLSessionDelegate {
 public:
  void willPerformHTTPRedirection(platform::URLSession&, platform::URLSessionTask&,
                                  const platform::HTTPURLResponse&, const platform::URLRequest&,
                                  platform::RedirectCompletion completion) override {
    // No follow-up request means that the redirect's own 3xx response completes the task, and the
    // status check in URLRequestPromise then rejects it. The API key is therefore not sent on to
    // the host the redirect names.
    completion(std::nullopt);
  }
};

}  // namespace

std::string FIRInstallationsRedactedHeaders(const platform::HTTPHeaders& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers.entries()) {
    // HTTP header names ignore case, so the comparison does too. Only the value is masked and the
    // name stays visible: an API key header and B: 2 give "{X-Vozo-Api-Key: <redacted>; B: 2}".
    const bool secret = platform::equalsIgnoringCase(name, kFIRInstallationsAPIKeyHeader) ||
                        platform::equalsIgnoringCase(name, kFIRInstallationsAuthorizationHeader) ||
                        platform::equalsIgnoringCase(name, kFIRInstallationsIIDMigrationAuthHeader);
    if (!first) out += "; ";
    first = false;
    out += name + ": " + (secret ? std::string(kRedacted) : value);
  }
  return out + "}";
}

std::string FIRInstallationsRedactedBody(const Bytes& body) {
  const std::string text = FIRInstallationsTextFromUTF8Data(body);
  if (body.empty()) return text;
  auto json = platform::JSONObjectWithData(textOf(body));
  if (!json) {
    // Not JSON, so there is no key to find a secret under; the text is shown as it came.
    return text;
  }
  // A JSON body is logged as written back from the masked copy, so its spacing or key order may
  // differ from the bytes on the wire.
  auto redacted = platform::dataWithJSONObject(redactedJSON(*json, 0));
  // When the copy cannot be written, the placeholder is returned and not the original text, which
  // may hold tokens.
  return redacted ? *redacted : std::string(kRedacted);
}

// ---- FIRInstallationsAPIService ----

namespace {

// Where a request's answer is checked and parsed: not the main queue, which no longer turns once
// the exit has begun, so that an answer the service gave still reaches its caller then (a
// registration's is stored by the exit).
platform::QueuePtr answerQueue() {
  return platform::globalQueue(platform::QueuePriority::Utility);
}

}  // namespace

std::shared_ptr<FIRInstallationsAPIService>
FIRInstallationsAPIService::initWithAPIKey(std::string APIKey, std::string projectID,
                                           std::shared_ptr<FIRHeartbeatLoggerProtocol> logger) {
  // The refusal of redirects lives in this session's delegate, not in the service: a session given
  // straight to initWithURLSession treats redirects as its own delegate decides.
  auto session = platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::ephemeralSessionConfiguration(),
      std::make_shared<RedirectRefusingDelegate>(), nullptr);
  return initWithURLSession(std::move(session), std::move(APIKey), std::move(projectID),
                            std::move(logger));
}

std::shared_ptr<FIRInstallationsAPIService>
FIRInstallationsAPIService::initWithURLSession(platform::URLSessionPtr URLSession,
                                               std::string APIKey, std::string projectID,
                                               std::shared_ptr<FIRHeartbeatLoggerProtocol> logger) {
  return std::make_shared<FIRInstallationsAPIService>(std::move(URLSession), std::move(APIKey),
                                                      std::move(projectID), std::move(logger));
}

// Create instances through the two factories: the request methods call shared_from_this, which
// throws std::bad_weak_ptr when no shared_ptr owns the object.
FIRInstallationsAPIService::FIRInstallationsAPIService(
    platform::URLSessionPtr URLSession, std::string APIKey, std::string projectID,
    std::shared_ptr<FIRHeartbeatLoggerProtocol> heartbeatLogger)
    : URLSession_(std::move(URLSession)), APIKey_(std::move(APIKey)),
      projectID_(std::move(projectID)), heartbeatLogger_(std::move(heartbeatLogger)) {}

// The environment is consulted on each call and nothing is cached. An override that fails the
// check below is dropped without a message and the default is used.
std::string FIRInstallationsAPIService::baseURL() {
  auto override =
      platform::ProcessInfo::processInfo().environmentValue(kFIRInstallationsBaseURLVariable);
  if (override) {
    std::string url = *override;
    while (!url.empty() && url.back() == '/')
      url.pop_back();
    // Serves only as a URL parser and is never sent. A value such as "localhost:8080", with no
    // http or https scheme, is refused.
    platform::URLRequest probe;
    probe.url = url;
    const std::string scheme = probe.scheme();
    if ((scheme == "http" || scheme == "https") && !probe.host().empty()) return url;
  }
  return kFIRInstallationsDefaultBaseURL;
}

std::string FIRInstallationsAPIService::pathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned because a negative char, from 0x80 up, would give a negative
  // index into kHex after the shift.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F, so 2 and 15 give "%2F", and an ID
      // holding a slash cannot add a path segment.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string FIRInstallationsAPIService::SDKVersion() {
  return std::string("i:") + FIRZevevidiVersion();
}

std::string
FIRInstallationsAPIService::installationsURL(const std::optional<std::string>& FID) const {
  // The result ends in "/" with or without an ID, and refreshAuthTokenForInstallation relies on
  // that when it appends "authTokens:generate". Project "p" and ID "x" give
  // "/v1/projects/p/installations/x/" after the base URL.
  std::string url = baseURL() + "/v1/projects/" + pathSegment(projectID_) + "/installations/";
  if (FID) url += pathSegment(*FID) + "/";
  return url;
}

FIRInstallationsAPIService::RequestPromise::Ptr FIRInstallationsAPIService::requestWithURL(
    std::string URL, std::string HTTPMethod, ValueMap bodyDict,
    std::optional<std::string> refreshToken, platform::HTTPHeaders additionalHeaders) {
  // Keeps the service alive until the queue has run the builder, even if the caller has let go of
  // it by then.
  auto self = shared_from_this();
  return RequestPromise::onQueueDo(
      platform::globalQueue(platform::QueuePriority::Utility),
      [self, URL = std::move(URL), HTTPMethod = std::move(HTTPMethod),
       bodyDict = std::move(bodyDict), refreshToken = std::move(refreshToken),
       additionalHeaders = std::move(additionalHeaders)]() -> RequestPromise::Resolution {
        auto request = platform::URLRequest::withURL(URL);
        request.httpMethod = HTTPMethod;
        request.headers.set(kFIRInstallationsAPIKeyHeader, self->APIKey_);
        if (auto bundleID = platform::Bundle::main()->bundleIdentifier()) {
          request.headers.set(kFIRInstallationsBundleIdHeader, *bundleID);
        }
        request.headers.set("Content-Type", "application/json");
        // An empty map is written as "{}", so a DELETE carries that as its body.
        auto body = platform::dataWithJSONObject(Value(bodyDict));
        request.httpBody = body ? Bytes(body->begin(), body->end()) : Bytes();
        if (refreshToken) {
          request.headers.set(kFIRInstallationsAuthorizationHeader,
                              std::string(kAuthVersion) + " " + *refreshToken);
        }
        if (self->heartbeatLogger_) {
          // Asked for once per built request; a retry resends the same request and so repeats this
          // value.
          if (auto heartbeat = self->heartbeatLogger_->headerValue()) {
            request.headers.set(kFIRInstallationsHeartbeatHeader, *heartbeat);
          }
        }
        // Applied last, so an additional header has the final word over one of the same name set
        // above.
        for (const auto& [name, value] : additionalHeaders.entries()) {
          request.headers.set(name, value);
        }
        return request;
      });
}

FIRInstallationsAPIService::ResponsePromise::Ptr
FIRInstallationsAPIService::sendURLRequest(const platform::URLRequest& request) {
  auto self = shared_from_this();
  // Permits one more attempt after a wait of 1.0 s, and only for an error the predicate accepts. A
  // 500 followed by a 200 succeeds; a 503 or a transport failure is passed on at once.
  return ResponsePromise::onQueueAttempts(
      answerQueue(), 1, 1.0,
      [](std::int64_t, const ErrorPtr& error) {
        return FIRInstallationsErrorUtil::isAPIError(error, 500);
      },
      [self, request]() -> ResponsePromise::Resolution {
        return self->URLRequestPromise(request);
      });
}

FIRInstallationsAPIService::ResponsePromise::Ptr
FIRInstallationsAPIService::URLRequestPromise(const platform::URLRequest& request) {
  FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeSendAPIRequest,
              "Sending request: %s, body:%s, headers: %s.", describeRequest(request).c_str(),
              FIRInstallationsRedactedBody(request.httpBody).c_str(),
              FIRInstallationsRedactedHeaders(request.headers).c_str());
  // Bridges the session's callback to a promise. It has to be settled on each path, by the
  // callback or by the branch for a missing task, or the caller would wait for ever.
  auto exchange = ResponsePromise::pendingPromise();
  auto task = URLSession_->dataTaskWithRequest(
      request, [exchange, request](const Bytes& data, const platform::HTTPURLResponsePtr& response,
                                   ErrorPtr error) {
        // Neither an error nor a response is turned into an error here, because the later steps
        // read the response's status and URL without a null check.
        if (!error && !response) {
          error = platform::Error::withDescription(platform::kURLErrorDomain,
                                                   platform::kURLErrorBadServerResponse,
                                                   "The server gave no HTTP response.");
        }
        if (error) {
          FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeAPIRequestNetworkError,
                      "Request failed: %s, error: %s.", describeRequest(request).c_str(),
                      describeError(error).c_str());
          exchange->reject(std::move(error));
          return;
        }
        FIRLogDebug(kFIRLoggerInstallations, kFIRInstallationsMessageCodeAPIRequestResponse,
                    "Request response received: %s, error: %s, body: %s.",
                    describeRequest(request).c_str(), "(null)",
                    FIRInstallationsRedactedBody(data).c_str());
        exchange->fulfill(FIRInstallationsURLSessionResponse{response, data});
      });
  // Without a task the callback will not run, so the promise is rejected here and returned without
  // the status step.
  if (!task) {
    exchange->reject(platform::Error::withDescription(
        platform::kURLErrorDomain, platform::kURLErrorCancelled,
        "The installations service's URL session no longer takes requests."));
    return exchange;
  }
  // A data task starts out suspended; without this call nothing is sent and the promise stays
  // pending.
  task->resume();
  // The status check belongs inside this promise because sendURLRequest decides on a retry from
  // its rejection. Moved to a later step, a 500 would no longer be repeated.
  return exchange->onQueueThen(
      answerQueue(),
      [](const FIRInstallationsURLSessionResponse& response) -> ResponsePromise::Resolution {
        const int status = response.HTTPResponse->statusCode;
        // A 204 passes with empty data, while a 302 or 304 becomes an error that is built from the
        // response and its body.
        if (status >= 200 && status <= 299) return response;
        FIRLogDebug(kFIRLoggerInstallations,
                    kFIRInstallationsMessageCodeUnexpectedAPIRequestResponse,
                    "Unexpected API response: %s, body: %s.",
                    describeResponse(response.HTTPResponse).c_str(),
                    FIRInstallationsRedactedBody(response.data).c_str());
        return FIRInstallationsErrorUtil::APIErrorWithHTTPResponse(response.HTTPResponse,
                                                                   response.data);
      });
}

FIRInstallationsAPIService::ItemPromise::Ptr
FIRInstallationsAPIService::registerInstallation(const FIRInstallationsItem& installation) {
  ErrorPtr validationError;
  if (!installation.isValid(&validationError)) {
    return FIRInstallationsErrorUtil::rejectedPromiseWithError<FIRInstallationsItem>(
        validationError);
  }
  ValueMap body{
      {Value("fid"), Value(installation.zevevidiInstallationID.value_or(""))},
      {Value("authVersion"), Value(kAuthVersion)},
      {Value("appId"), Value(installation.appID.value_or(""))},
      {Value("sdkVersion"), Value(SDKVersion())},
  };
  platform::HTTPHeaders headers;
  if (installation.IIDDefaultToken) {
    headers.set(kFIRInstallationsIIDMigrationAuthHeader, *installation.IIDDefaultToken);
  }
  // Static, so the answer lambda can use it without a capture after this function has returned.
  static const ParseLog kLog{kFIRInstallationsMessageCodeAPIResponseParsingInstallationFailed,
                             "Failed to parse FIRInstallationsItem: ",
                             kFIRInstallationsMessageCodeAPIResponseParsingInstallationSucceed,
                             "FIRInstallationsItem parsed successfully."};
  // A registration posts to the collection URL with the ID in the body, and passes no refresh
  // token, so it has no Authorization header.
  return exchange(requestWithURL(installationsURL(std::nullopt), "POST", std::move(body),
                                 std::nullopt, std::move(headers)),
                  [installation](const FIRInstallationsURLSessionResponse& response) {
                    // Capturing by reference works here because parseResponse calls the parser
                    // before it returns. The enclosing lambda runs later, on another queue, and so
                    // holds its own copy of the installation.
                    return parseResponse(response, kLog, [&](platform::Date date, ErrorPtr* error) {
                      return installation.registeredInstallationWithJSONData(response.data, date,
                                                                             error);
                    });
                  });
}

FIRInstallationsAPIService::ItemPromise::Ptr
FIRInstallationsAPIService::refreshAuthTokenForInstallation(
    const FIRInstallationsItem& installation) {
  // The body is {"installation":{"sdkVersion":"i:..."}}; the ID travels in the URL and the refresh
  // token in the Authorization header.
  ValueMap body{
      {Value("installation"), Value(ValueMap{{Value("sdkVersion"), Value(SDKVersion())}})}};
  static const ParseLog kLog{kFIRInstallationsMessageCodeAPIResponseParsingAuthTokenFailed,
                             "Failed to parse FIRInstallationsStoredAuthToken: ",
                             kFIRInstallationsMessageCodeAPIResponseParsingAuthTokenSucceed,
                             "FIRInstallationsStoredAuthToken parsed successfully."};
  return exchange(
      requestWithURL(installationsURL(installation.zevevidiInstallationID.value_or("")) +
                         "authTokens:generate",
                     "POST", std::move(body), installation.refreshToken),
      [installation](const FIRInstallationsURLSessionResponse& response) {
        return parseResponse(
            response, kLog,
            [&](platform::Date date, ErrorPtr* error) -> std::optional<FIRInstallationsItem> {
              auto token = FIRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(
                  response.data, date, error);
              if (!token) return std::nullopt;
              // Only the auth token changes; the ID, refresh token and other fields are carried
              // over from the record the caller passed in.
              FIRInstallationsItem updated = installation;
              updated.authToken = std::move(token);
              return updated;
            });
      });
}

FIRInstallationsAPIService::ItemPromise::Ptr
FIRInstallationsAPIService::deleteInstallation(const FIRInstallationsItem& installation) {
  return exchange(
      requestWithURL(installationsURL(installation.zevevidiInstallationID.value_or("")), "DELETE",
                     ValueMap{}, installation.refreshToken),
      [installation](const FIRInstallationsURLSessionResponse&) -> ItemPromise::Resolution {
        // The answer's body is ignored, so an empty one is fine. The record comes back with its ID
        // and tokens still in it; removing any stored copy is up to the caller.
        return installation;
      });
}

FIRInstallationsAPIService::ItemPromise::Ptr FIRInstallationsAPIService::exchange(
    RequestPromise::Ptr request,
    std::function<ItemPromise::Resolution(const FIRInstallationsURLSessionResponse&)> answer) {
  auto self = shared_from_this();
  // The second step waits for the promise sendURLRequest returns, including its retry. A rejection
  // skips the steps after it, so the answer handler sees only 2xx responses and the error reaches
  // the caller unchanged.
  return request
      ->onQueueThen(
          answerQueue(),
          [self](const platform::URLRequest& built) { return self->sendURLRequest(built); })
      ->onQueueThen(answerQueue(), std::move(answer));
}
