/*
 * Runs HTTP GET and POST requests over a platform URL session and delivers each outcome to a
 * completion handler on the main queue. A start call builds the configuration, creates session and
 * task, stores request and handler under mutex_, registers the object in a process-wide map and
 * then resumes the task. The session's delegate relays events back, gathering the body in
 * downloadedData_ until completion passes it on, removes temporary files and retires the session.
 * The map holds weak references, so it keeps no object alive. Handlers supplied by the system for
 * background sessions wait in a second map, by session identifier, until taken out once.
 */
#include "zevevidi/utilities/gul_network_url_session.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include "platform/core/uuid.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "zevevidi/utilities/gul_logger.h"
#include "zevevidi/utilities/gul_service_url.h"

using platform::Bytes;
using platform::ErrorPtr;
using platform::HTTPURLResponsePtr;
using platform::URLRequest;
using platform::Value;

namespace {

// Weakly held transport objects by session identifier, with the identity of the registered
// object so that only its own entry is removed when it goes away.
struct FetcherEntry {
  std::weak_ptr<GULNetworkURLSession> session;
  // Compared, not dereferenced. By the time the destructor runs, the weak pointer has expired and
  // can no longer tell whose entry this is.
  const GULNetworkURLSession* identity = nullptr;
};

// The maps and their locks are made on first use and never destroyed: a session may be set or
// dropped on a queue's thread while the process ends and its static objects go.
std::mutex& fetcherMapLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}
std::map<std::string, FetcherEntry>& fetcherMap() {
  static auto* const map = new std::map<std::string, FetcherEntry>();
  return *map;
}

// Guards systemHandlers() alone. It is not held together with fetcherMapLock(), so the two have no
// locking order to respect.
std::mutex& systemHandlersLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}
std::map<std::string, GULNetworkSystemCompletionHandler>& systemHandlers() {
  static auto* const handlers = new std::map<std::string, GULNetworkSystemCompletionHandler>();
  return *handlers;
}

// At most one trust evaluation at a time, process-wide.
std::mutex& trustEvaluationLock() {
  static std::mutex lock;
  return lock;
}

ErrorPtr networkError(std::int64_t code, const char* context) {
  return platform::Error::make(kGULNetworkErrorDomain, code,
                               {{Value(kGULNetworkErrorContext), Value(context)}});
}

// Only composes the path. The folder itself is made by ensureTemporaryDirectoryExists() when a
// background POST first needs it, so other code must cope with its absence.
std::string networkDirectory() {
  std::string support = platform::FileManager::defaultManager().pathForDirectory(
      platform::SearchPathDirectory::ApplicationSupport);
  return platform::joinPath(platform::joinPath(support, kGULNetworkApplicationSupportSubdirectory),
                            kGULNetworkTempDirectoryName);
}

// Searching backwards from position 0 can match only at index 0, so the rest of a long text is not
// scanned.
bool hasPrefix(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

// The URL session's delegate: forwards each event to the transport object it keeps alive.
class GULNetworkURLSession::Delegate : public platform::URLSessionDelegate {
 public:
  explicit Delegate(std::shared_ptr<GULNetworkURLSession> owner) : owner_(std::move(owner)) {}
  void didReceiveData(platform::URLSession&, platform::URLSessionTask&,
                      const Bytes& data) override {
    owner_->didReceiveData(data);
  }
  void didFinishDownloadingToURL(platform::URLSession&, platform::URLSessionTask&,
                                 const std::string& path) override {
    owner_->didFinishDownloadingToURL(path);
  }
  void didCompleteWithError(platform::URLSession&, platform::URLSessionTask& task,
                            const ErrorPtr& error) override {
    owner_->didCompleteWithError(task, error);
  }
  void didReceiveChallenge(platform::URLSession&, platform::URLSessionTask&,
                           const platform::URLAuthenticationChallenge& challenge,
                           platform::ChallengeCompletion completion) override {
    owner_->didReceiveChallenge(challenge, std::move(completion));
  }
  void willPerformHTTPRedirection(platform::URLSession&, platform::URLSessionTask&,
                                  const platform::HTTPURLResponse& response, const URLRequest& next,
                                  platform::RedirectCompletion completion) override {
    owner_->willPerformHTTPRedirection(response, next, std::move(completion));
  }

 private:
  // A strong reference: the fetcher map holds weak ones, so a caller may drop its own pointer and
  // events still reach a live object while this delegate exists.
  std::shared_ptr<GULNetworkURLSession> owner_;
};

// The identifier is the background prefix, a dash and a random UUID. The prefix must stay in
// front, since fetcherWithSessionIdentifier() and handleEventsForBackgroundURLSessionID()
// recognise identifiers by it.
GULNetworkURLSession::GULNetworkURLSession(std::weak_ptr<GULNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(std::string(kGULNetworkBackgroundSessionConfigIDPrefix) + "-" +
                 platform::UUID::random().string()),
      networkDirectoryURL_(networkDirectory()), loggerDelegate_(std::move(loggerDelegate)) {}

// Objects must be owned by a shared_ptr from the start: startTask() and didReceiveChallenge() call
// shared_from_this(), which throws std::bad_weak_ptr otherwise.
std::shared_ptr<GULNetworkURLSession> GULNetworkURLSession::initWithNetworkLoggerDelegate(
    std::weak_ptr<GULNetworkLoggerDelegate> loggerDelegate) {
  return std::shared_ptr<GULNetworkURLSession>(new GULNetworkURLSession(std::move(loggerDelegate)));
}

GULNetworkURLSession::~GULNetworkURLSession() {
  // The dealloc tracker's job: drop the map entry that is still this object's (it may be
  // registered under an identifier other than its own, see fetcherWithSessionIdentifier).
  std::lock_guard lock(fetcherMapLock());
  std::erase_if(fetcherMap(), [this](const auto& entry) { return entry.second.identity == this; });
}

std::string GULNetworkURLSession::debugDescription() const {
  // With a pointer printed as 0x and 16 digits, the text takes 23 + 18 + 1 characters and the
  // terminator, 43 of the 64 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "<GULNetworkURLSession: %p>", static_cast<const void*>(this));
  return text;
}

void GULNetworkURLSession::log(GULNetworkLogLevel level, GULNetworkMessageCode code,
                               const std::string& message, std::vector<Value> contexts) {
  // The weak delegate is locked for the length of the call, so it cannot go away midway. If it is
  // already gone, or was not given, the message is dropped.
  if (auto delegate = loggerDelegate_.lock()) {
    delegate->GULNetwork_logWithLevel_contexts(level, code, message, contexts);
  }
}

// ---------------------------------------------------------------------------------------------
// Starting requests

std::string
GULNetworkURLSession::sessionIDFromAsyncPOSTRequest(const URLRequest& request,
                                                    GULNetworkURLSessionCompletionHandler handler) {
  return startTask(request, std::move(handler), true);
}

std::string
GULNetworkURLSession::sessionIDFromAsyncGETRequest(const URLRequest& request,
                                                   GULNetworkURLSessionCompletionHandler handler) {
  return startTask(request, std::move(handler), false);
}

// Shared by GET, which becomes a download task, and POST, which becomes an upload task. Returns
// the session identifier once the task is resumed, or an empty string if session or task could not
// be made; in that case a non-null handler still receives an error.
std::string GULNetworkURLSession::startTask(const URLRequest& request,
                                            GULNetworkURLSessionCompletionHandler handler,
                                            bool isPOST) {
  using platform::URLSessionConfiguration;
  URLSessionConfiguration config;
  bool uploadFromFile = false;
  if (isPOST) {
    // The name carries the session identifier, so objects with different identifiers do not
    // overwrite each other's upload. The path is set even when no file gets written, which is
    // harmless because removing a missing file is silent.
    uploadingFileURL_ = platform::joinPath(networkDirectoryURL_, "GULUpload_temp_" + sessionID_);
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, kGULNetworkTempFolderExpireTime);
    // A background upload needs the body on disk. If the folder or the file cannot be made, config
    // stays the default one and uploadFromFile false, so the POST still goes out, from memory and
    // in the foreground.
    if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
      ErrorPtr error;
      // What is uploaded (the user's events, identifiers) is readable by its owner only.
      if (platform::FileManager::defaultManager().writeAtomically(uploadingFileURL_,
                                                                  request.httpBody, &error, 0600)) {
        excludeFromBackup(uploadingFileURL_);
        config = URLSessionConfiguration::backgroundSessionConfiguration(sessionID_);
        uploadFromFile = true;
      } else {
        log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession000,
            "Failed to write request data to file", {Value(error)});
      }
    }
  } else if (backgroundNetworkEnabled_) {
    config = URLSessionConfiguration::backgroundSessionConfiguration(sessionID_);
  }

  // These settings come after the choice of configuration, because
  // backgroundSessionConfiguration() replaces the whole object and would discard anything set
  // earlier.
  config.HTTPAdditionalHeaders = request.headers;
  config.keptResponseBytes = keptAnswerBytes_;
  config.timeoutIntervalForRequest = request.timeoutInterval;
  config.timeoutIntervalForResource = request.timeoutInterval;
  config.requestCachePolicy = request.cachePolicy;
  if (!isPOST) config.URLCacheEnabled = false;

  auto self = shared_from_this();
  auto session = platform::URLSession::sessionWithConfiguration(
      config, std::make_shared<Delegate>(self), platform::mainQueue());
  platform::URLSessionTaskPtr task;
  if (session) {
    if (isPOST) {
      Bytes body = request.httpBody;
      // The body travels separately, as a file or as bytes, so the request given to the upload
      // task carries only the address, headers and options.
      URLRequest withoutBody = request;
      withoutBody.httpBody.clear();
      task = uploadFromFile ? session->uploadTaskWithRequestFromFile(withoutBody, uploadingFileURL_)
                            : session->uploadTaskWithRequest(withoutBody, std::move(body));
    } else {
      task = session->downloadTaskWithRequest(request);
    }
  }
  if (!session || !task) {
    // Sessions are otherwise ended in didCompleteWithError(), and that event does not come for a
    // session without a task.
    if (session) session->invalidateAndCancel();
    callCompletionHandler(
        std::move(handler), nullptr, {},
        networkError(GULErrorCodeNetworkSessionTaskCreation, "Cannot create network session"));
    return {};
  }
  {
    // Everything the events read must be in place before resume(): completion takes its handler,
    // configuration and session from these fields, possibly on another thread before this method
    // returns.
    std::lock_guard lock(mutex_);
    sessionConfig_ = config;
    URLSession_ = session;
    request_ = request;
    completionHandler_ = std::move(handler);
  }
  // Also before resume(): completion of a background session erases this entry, and registering
  // afterwards would put back an entry for a finished session.
  setSessionInFetcherMap(self, sessionID_);
  task->resume();
  return sessionID_;
}

// ---------------------------------------------------------------------------------------------
// Session events

void GULNetworkURLSession::didReceiveData(const Bytes& data) {
  // Appends, so a body arriving as "ab" then "cd" ends up as "abcd". A finished download replaces
  // the buffer instead, see didFinishDownloadingToURL().
  std::lock_guard lock(mutex_);
  downloadedData_.insert(downloadedData_.end(), data.begin(), data.end());
}

// Loads the downloaded file into downloadedData_, replacing what was there. An empty path or an
// unreadable file leaves an empty body and a log entry; the error given to the handler comes from
// didCompleteWithError(), not from here.
void GULNetworkURLSession::didFinishDownloadingToURL(const std::string& path) {
  if (path.empty()) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession001,
        "Unable to read downloaded data from empty temp path");
    std::lock_guard lock(mutex_);
    downloadedData_.clear();
    return;
  }
  ErrorPtr error;
  auto contents = platform::FileManager::defaultManager().contentsAtPath(path, &error);
  if (!contents) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession002,
        "Cannot read the content of downloaded data", {Value(error)});
  }
  std::lock_guard lock(mutex_);
  downloadedData_ = contents ? std::move(*contents) : Bytes{};
}

void GULNetworkURLSession::didCompleteWithError(platform::URLSessionTask& task,
                                                const ErrorPtr& transportError) {
  GULNetworkURLSessionCompletionHandler handler;
  Bytes data;
  platform::URLSessionConfiguration config;
  std::shared_ptr<platform::URLSession> session;
  {
    // State is copied or moved out under the lock and used after it is released, because
    // callCompletionHandler() locks mutex_ itself.
    std::lock_guard lock(mutex_);
    handler = std::move(completionHandler_);
    // A moved-from callable may still hold something. Clearing it makes sure a repeated completion
    // event finds no handler to call again.
    completionHandler_ = nullptr;
    data = downloadedData_;
    config = sessionConfig_;
    session = URLSession_.lock();
  }
  // Three outcomes follow. Response without error is a finished exchange, whatever its status
  // code; response with error is a transfer that broke off; neither one gets the empty-response
  // error, so the handler is not left with both null.
  HTTPURLResponsePtr response = task.response();
  ErrorPtr error = transportError;
  // A transfer that broke after the headers keeps its error: the body is incomplete, and
  // handing over the response alone would pass a truncated body off as the answer.
  if (!response && !error) {
    error = networkError(GULErrorCodeNetworkEmptyResponse, "Network Error: Empty network response");
  }
  callCompletionHandler(std::move(handler), response, data, error);

  // The upload has ended, so its file is no longer needed. The path may be empty or the file
  // absent, as after a GET or an in-memory POST, and the call then does nothing.
  removeTempItemAtURL(uploadingFileURL_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kGULNetworkTempFolderExpireTime);

  if (session) session->finishTasksAndInvalidate();
  // Only a configuration with an identifier clears its entry here. Otherwise the entry stays until
  // the destructor removes it.
  if (!config.identifier.empty()) setSessionInFetcherMap(nullptr, config.identifier);
}

// Logs a failure even when there is no handler. Must be called without mutex_ held, since it locks
// it to read the URL.
void GULNetworkURLSession::callCompletionHandler(GULNetworkURLSessionCompletionHandler handler,
                                                 const HTTPURLResponsePtr& response,
                                                 const Bytes& data, const ErrorPtr& error) {
  if (error) {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      url = request_.url;
    }
    // A service nobody configured fails every time: expected, so not an error.
    log(GULIsUnconfiguredServiceURL(url) ? kGULNetworkLogLevelDebug : kGULNetworkLogLevelError,
        kGULNetworkMessageCodeURLSession017, "Encounter network error. Code, error",
        {Value(error->code), Value(error)});
  }
  if (!handler) return;
  // Posting means the handler does not run inside this call, nor under a lock of the caller. The
  // block copies all it needs, including the identifier, and not this, so it works even if the
  // object is gone by then.
  platform::mainQueue()->async([handler = std::move(handler), response, data,
                                sessionID = sessionID_,
                                error] { handler(response, data, sessionID, error); });
}

// Answers only server trust challenges itself and leaves other authentication methods to the
// platform. Each path calls completion exactly once; a path that did not would leave the
// connection waiting.
void GULNetworkURLSession::didReceiveChallenge(
    const platform::URLAuthenticationChallenge& challenge,
    platform::ChallengeCompletion completion) {
  using platform::URLSessionAuthChallengeDisposition;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    url = request_.url;
  }
  if (challenge.authenticationMethod != platform::kURLAuthenticationMethodServerTrust) {
    completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  if (!challenge.serverTrust) {
    log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession004,
        "Received empty server trust for host. Host", {Value(url)});
    completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  auto credential = platform::URLCredential::credentialForTrust(challenge.serverTrust);
  if (!credential) {
    log(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeURLSession005,
        "Unable to verify server identity. Host", {Value(url)});
    completion(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    return;
  }
  log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession006,
      "Received SSL challenge for host. Host", {Value(url)});
  // Delegate events arrive on the main queue, and the evaluation may wait for
  // trustEvaluationLock(), so it moves to a global queue. Capturing self keeps the object and its
  // logger reference alive until the block ends.
  auto self = shared_from_this();
  auto trust = challenge.serverTrust;
  platform::globalQueue(platform::QueuePriority::Default)
      ->async([self, trust, credential, completion, url] {
        bool trusted = false;
        {
          std::lock_guard lock(trustEvaluationLock());
          ErrorPtr error;
          // The return value alone decides between credential and cancellation; the error serves
          // the log. The lock is released before completion is called, so other evaluations need
          // not wait for it.
          trusted = platform::evaluateServerTrust(*trust, &error);
          if (error) {
            self->log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession008,
                      "Cannot evaluate server trust. Error, host",
                      {Value(error->code), Value(url)});
          }
        }
        if (trusted) {
          completion(URLSessionAuthChallengeDisposition::UseCredential, credential);
        } else {
          self->log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession007,
                    "Cancelling authentication challenge for host. Host", {Value(url)});
          completion(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
        }
      });
}

// For the listed statuses the completion gets no request, so the redirect is not followed and the
// redirect response itself becomes the answer. Any other status continues with the proposed
// request unchanged.
void GULNetworkURLSession::willPerformHTTPRedirection(const platform::HTTPURLResponse& response,
                                                      const URLRequest& next,
                                                      platform::RedirectCompletion completion) {
  switch (response.statusCode) {
  case kGULNetworkHTTPStatusCodeMultipleChoices:
  case kGULNetworkHTTPStatusCodeMovedPermanently:
  case kGULNetworkHTTPStatusCodeFound:
  case kGULNetworkHTTPStatusCodeMovedTemporarily:
    completion(std::nullopt);
    return;
  default:
    completion(next);
  }
}

// ---------------------------------------------------------------------------------------------
// Temporary files

bool GULNetworkURLSession::ensureTemporaryDirectoryExists() {
  auto& files = platform::FileManager::defaultManager();
  bool isDirectory = false;
  // A plain file at this path does not count as present; the code then goes on to
  // createDirectory(), whose failure makes startTask() send the body from memory.
  if (files.fileExists(networkDirectoryURL_, &isDirectory) && isDirectory) return true;
  ErrorPtr error;
  // It holds what uploads send: the user's alone, as every state folder.
  if (!files.createDirectory(networkDirectoryURL_, true, &error, 0700)) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession015,
        "Cannot create temporary directory. Error", {Value(error)});
    return false;
  }
  excludeFromBackup(networkDirectoryURL_);
  return true;
}

void GULNetworkURLSession::excludeFromBackup(const std::string& path) {
  if (path.empty()) return;
  // Failure is only logged: the file or folder stays usable and the upload goes ahead.
  if (!platform::FileManager::defaultManager().setExcludedFromBackup(path, true)) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession016,
        "Cannot exclude temporary folder from iTunes backup");
  }
}

// Sweeps the whole folder, which objects of this class share, so files left by other sessions or
// earlier runs go too. The expiry must therefore be longer than an upload may still need its file.
void GULNetworkURLSession::maybeRemoveTempFilesAtURL(const std::string& directory,
                                                     double expiringTime) {
  if (directory.empty()) return;
  auto& files = platform::FileManager::defaultManager();
  ErrorPtr error;
  auto entries = files.contentsOfDirectory(directory, &error);
  if (!entries) {
    // A missing folder is normal before the first background upload, so it is not logged.
    if (error && error->code != platform::kFileReadNoSuchFileError &&
        error->code != platform::kFileNoSuchFileError) {
      log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeURLSession012,
          "Cannot get files from the temporary network folder. Error", {Value(error)});
    }
    return;
  }
  const double now = platform::Clock::current().now();
  for (const auto& name : *entries) {
    const std::string path = platform::joinPath(directory, name);
    // Files here are written once and never changed, so their write time is their creation
    // time; unlike a birth time it is also kept by every file system.
    auto attributes = files.attributesOfItem(path);
    // An entry may vanish between listing and lookup, for instance when another session finishes
    // and removes its file.
    if (!attributes) continue;
    // The distance counts in both directions, so a file dated in the future after a clock change
    // does not stay for good. With an expiry of 3600 and now at 10000, files dated 6000 or 14000
    // are removed, while 7000, or exactly 6400, stays.
    if (std::fabs(now - attributes->modificationDate.secondsSince1970) > expiringTime) {
      removeTempItemAtURL(path);
    }
  }
}

void GULNetworkURLSession::removeTempItemAtURL(const std::string& path) {
  if (path.empty()) return;
  ErrorPtr error;
  if (!platform::FileManager::defaultManager().removeItem(path, &error)) {
    if (error && error->code != platform::kFileNoSuchFileError &&
        error->code != platform::kFileReadNoSuchFileError) {
      log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession013,
          "Failed to remove temporary uploading data file. Error",
          {Value(error->localizedDescription())});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fetcher map and background events

void GULNetworkURLSession::setSessionInFetcherMap(
    const std::shared_ptr<GULNetworkURLSession>& fetcher, const std::string& sessionID) {
  if (sessionID.empty()) return;
  // Declared outside the locked block because the destructor takes fetcherMapLock(). Were this the
  // last reference, releasing it under the lock would deadlock.
  std::shared_ptr<GULNetworkURLSession> discarded;
  {
    std::lock_guard lock(fetcherMapLock());
    auto& map = fetcherMap();
    auto it = map.find(sessionID);
    if (it != map.end()) {
      auto existing = it->second.session.lock();
      if (existing && fetcher && existing != fetcher) discarded = existing;
    }
    if (fetcher) {
      map[sessionID] = FetcherEntry{fetcher, fetcher.get()};
    } else if (it != map.end()) {
      map.erase(it);
    }
  }
  if (discarded) {
    // Outside the lock: the old object's logger and session may call back into the map.
    discarded->log(kGULNetworkLogLevelInfo, kGULNetworkMessageCodeURLSession019,
                   "Discarding session: " + discarded->debugDescription());
    std::shared_ptr<platform::URLSession> old;
    {
      std::lock_guard lock(discarded->mutex_);
      old = discarded->URLSession_.lock();
    }
    // Finishing rather than cancelling lets tasks already running in the replaced session
    // complete.
    if (old) old->finishTasksAndInvalidate();
  }
}

std::shared_ptr<GULNetworkURLSession>
GULNetworkURLSession::sessionFromFetcherMapForSessionID(const std::string& sessionID) {
  if (sessionID.empty()) return nullptr;
  std::lock_guard lock(fetcherMapLock());
  auto& map = fetcherMap();
  auto it = map.find(sessionID);
  // The result can be null although the entry exists: the last owner may be gone while the
  // destructor is still waiting to erase it.
  return it == map.end() ? nullptr : it->second.session.lock();
}

std::shared_ptr<GULNetworkURLSession>
GULNetworkURLSession::fetcherWithSessionIdentifier(const std::string& sessionID) {
  auto fetcher = sessionFromFetcherMapForSessionID(sessionID);
  // After a relaunch the map is empty, but the prefix shows that the identifier was made by this
  // class, so a new object is registered for it. It has no logger delegate, so its messages are
  // dropped, and only the caller's pointer keeps it alive. Identifiers without the prefix give
  // null.
  if (!fetcher && hasPrefix(sessionID, kGULNetworkBackgroundSessionConfigIDPrefix)) {
    fetcher = initWithNetworkLoggerDelegate({});
    fetcher->setSessionID(sessionID);
    setSessionInFetcherMap(fetcher, sessionID);
  }
  return fetcher;
}

void GULNetworkURLSession::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, GULNetworkSystemCompletionHandler handler) {
  // Sessions created by other code are left alone: their handler is neither stored nor called
  // here.
  if (!hasPrefix(sessionID, kGULNetworkBackgroundSessionConfigIDPrefix)) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (fetcher) {
    // The handler goes into the process-wide map, not into the fetcher, so it remains available
    // after this local pointer is released.
    fetcher->addSystemCompletionHandler(std::move(handler), sessionID);
    return;
  }
  const std::string text =
      "Failed to retrieve background session with ID " + sessionID + " after app is relaunched.";
  GULOSLogBasic(GULLoggerLevelError, kGULLogSubsystem, kGULLoggerNetwork, false, "I-NET900003",
                text.c_str(), nullptr);
}

void GULNetworkURLSession::addSystemCompletionHandler(GULNetworkSystemCompletionHandler handler,
                                                      const std::string& sessionID) {
  if (!handler) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession009,
        "Cannot store nil system completion handler in network");
    return;
  }
  if (sessionID.empty()) {
    log(kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  // Noted under the lock but logged after it, so the logger delegate does not run while the
  // handler map is locked.
  bool replaced = false;
  {
    std::lock_guard lock(systemHandlersLock());
    replaced = systemHandlers().count(sessionID) > 0;
    // The latest handler wins: storing A and then B under one identifier drops A without calling
    // it.
    systemHandlers()[sessionID] = std::move(handler);
  }
  if (replaced) {
    log(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeURLSession011,
        "Got multiple system handlers for a single session ID", {Value(sessionID)});
  }
}

// Takes the handler out of the map under the lock before posting it, so it runs at most once: a
// second call for the same identifier finds nothing and returns. Because it runs later on the main
// queue, without the lock, the handler may itself store a new one.
void GULNetworkURLSession::callSystemCompletionHandler(const std::string& sessionID) {
  GULNetworkSystemCompletionHandler handler;
  {
    std::lock_guard lock(systemHandlersLock());
    auto it = systemHandlers().find(sessionID);
    if (it == systemHandlers().end()) return;
    handler = std::move(it->second);
    systemHandlers().erase(it);
  }
  if (handler) platform::mainQueue()->async(std::move(handler));
}

bool GULNetworkURLSession::hasSystemCompletionHandlerForTesting(const std::string& sessionID) {
  std::lock_guard lock(systemHandlersLock());
  return systemHandlers().count(sessionID) > 0;
}
