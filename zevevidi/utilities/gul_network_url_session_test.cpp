/*
 * Exercises the URL session wrapper from outside: expiry of old upload files, the weak map from
 * identifiers to objects, background completion handlers, and requests that fail, succeed or are
 * refused. The request tests hand over a handler that writes into a local record, run the main
 * loop until it is idle, and then read the record, since the completion arrives through that loop.
 * A fresh home folder, a fixed clock and a recording logger come with the fixture, so paths, ages
 * and message codes can be checked exactly. The map and the waiting handlers are shared by the
 * whole process, so the tests use different identifiers.
 */
#include "platform/foundation/environment.h"
#include "zevevidi/utilities/gul_network_url_session.h"
#include "zevevidi/utilities/testing/recording_network_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/url_error.h"

namespace {

using platform::Bytes;
using platform::ErrorPtr;
using platform::HTTPURLResponsePtr;
using platform::kURLErrorCancelled;
using platform::kURLErrorDomain;
using platform::MainLoop;
using platform::TestEnvironment;
using platform::URLRequest;
using platform::Value;
using platform::testing::LoopbackHTTPServer;
namespace fs = std::filesystem;

using zevevidi_testing::RecordingLogger;

// Keeps the last call's values and counts the calls, so a completion that runs twice shows in
// `calls`. `onMain` starts true and can only turn false, so it proves nothing until `calls` is
// above zero.
struct Completion {
  int calls = 0;
  HTTPURLResponsePtr response;
  ErrorPtr error;
  std::string sessionID;
  bool onMain = true;
};

// The handler keeps a reference to `c`, so the record must outlive the request; the tests hold it
// as a local and run the loop before leaving. The body is not recorded.
GULNetworkURLSessionCompletionHandler recordInto(Completion& c) {
  return [&c](const HTTPURLResponsePtr& r, const Bytes&, const std::string& id, const ErrorPtr& e) {
    if (!MainLoop::isMainThread()) c.onMain = false;
    ++c.calls;
    c.response = r;
    c.error = e;
    c.sessionID = id;
  };
}

class GULNetworkURLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "gul-url-session-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change. A
    // fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // Must be set before a session is created, because the session's folder is derived from this
    // variable.
    home_env_.emplace("LUMORA_HOME", home_);
    logger_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    home_env_.reset();
    // With an error code passed, a folder that cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Declared first and so destroyed last, after the other members are gone.
  TestEnvironment env_{1800000000.0};
  std::string home_;
  std::optional<platform::ScopedEnvironmentForTesting> home_env_;
  // The sessions hold their logger weakly, so this pointer is what keeps it alive during a test.
  std::shared_ptr<RecordingLogger> logger_;
};

// Sets access and write time to whole seconds; a fraction is cut off. The assertion leaves this
// helper only, not the test that called it.
void setWriteTime(const std::string& path, double secondsSince1970) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(GULNetworkURLSessionTest, TemporaryFilesExpireStrictlyAfterAnHour) {
  const double now = env_.now();
  auto session = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  const std::string dir = session->networkDirectoryURL();
  EXPECT_EQ(dir, home_ + "/Application Support/GUL/Network/GULNetworkTemporaryDirectory");
  // A missing folder is nothing to report.
  session->maybeRemoveTempFilesAtURL(dir, kGULNetworkTempFolderExpireTime);
  EXPECT_TRUE(logger_->lines.empty());

  // The folder must exist before the loop below, since opening a stream creates a file but no
  // folders.
  ASSERT_TRUE(session->ensureTemporaryDirectoryExists());
  struct Case {
    const char* name;
    double age;
    bool kept;
  };
  // Ages are in seconds before `now`. At 3600 the age equals the limit and the file stays; at 3601
  // it goes. An age of -3601 puts the write time 3601 seconds ahead of the clock, and the file
  // goes too, so the distance is what counts.
  const Case cases[] = {
      {"older", 3601, false},
      {"boundary", 3600, true},
      {"young", 10, true},
      {"future", -3601, false},  // a clock set back still expires files by distance
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    std::ofstream(path) << "x";
    setWriteTime(path, now - c.age);
  }
  session->maybeRemoveTempFilesAtURL(dir, kGULNetworkTempFolderExpireTime);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir + "/" + c.name), c.kept) << c.name;
  }
}

TEST_F(GULNetworkURLSessionTest, FetcherMapHoldsWeaklyAndDiscardsReplacedSessions) {
  const std::string id = std::string(kGULNetworkBackgroundSessionConfigIDPrefix) + "-map";
  auto first = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  GULNetworkURLSession::setSessionInFetcherMap(first, id);
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(id), first);

  // The second object gets no logger, so the one line recorded below can only have come through
  // the first, which is being replaced.
  auto second = GULNetworkURLSession::initWithNetworkLoggerDelegate({});
  GULNetworkURLSession::setSessionInFetcherMap(second, id);
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);
  ASSERT_EQ(logger_->lines.size(), 1u);
  EXPECT_EQ(logger_->lines[0].first, 901019);
  EXPECT_EQ(logger_->lines[0].second, "Discarding session: " + first->debugDescription());

  // The discarded object going away leaves the new entry alone; the new one takes its own.
  first.reset();
  // The pointer returned by a lookup dies with its statement, so the reset above dropped the last
  // owner and the first object's destructor has run by now.
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);
  second.reset();
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(id), nullptr);
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(""), nullptr);
}

TEST_F(GULNetworkURLSessionTest, BackgroundEventsOnlyForOurIdentifiers) {
  int ran = 0;
  // Adds 1 if it ever runs. The final total of 10 shows that this refused handler did not.
  GULNetworkURLSession::handleEventsForBackgroundURLSessionID("com.other.session", [&] { ++ran; });
  EXPECT_FALSE(GULNetworkURLSession::hasSystemCompletionHandlerForTesting("com.other.session"));
  EXPECT_EQ(GULNetworkURLSession::fetcherWithSessionIdentifier("com.other.session"), nullptr);

  const std::string id = std::string(kGULNetworkBackgroundSessionConfigIDPrefix) + "-relaunch";
  GULNetworkURLSession::handleEventsForBackgroundURLSessionID(id, [&] { ++ran; });
  EXPECT_TRUE(GULNetworkURLSession::hasSystemCompletionHandlerForTesting(id));

  // The test made no object for this identifier, yet the call returns one that carries it, which
  // is how events find an owner after a relaunch.
  auto fetcher = GULNetworkURLSession::fetcherWithSessionIdentifier(id);
  ASSERT_NE(fetcher, nullptr);
  EXPECT_EQ(fetcher->sessionID(), id);
  // The fetcher was not made with the fixture's logger, so it must be attached before the calls
  // whose codes are checked.
  fetcher->setLoggerDelegate(logger_);
  // Adds 10 where the handler it replaces adds 1, so the total tells them apart: 10 means this one
  // alone, 11 both, 1 the old one.
  fetcher->addSystemCompletionHandler([&] { ran += 10; }, id);
  EXPECT_TRUE(logger_->has(901011));
  // A null handler is logged and leaves the waiting one in place, as the total of 10 shows at the
  // end.
  fetcher->addSystemCompletionHandler(nullptr, id);
  EXPECT_TRUE(logger_->has(901009));
  fetcher->addSystemCompletionHandler([] {}, "");
  EXPECT_TRUE(logger_->has(901010));

  fetcher->callSystemCompletionHandler(id);
  // The entry is gone before the handler has run, so a second call would find nothing to run.
  EXPECT_FALSE(GULNetworkURLSession::hasSystemCompletionHandlerForTesting(id));
  EXPECT_EQ(ran, 0) << "the handler runs on the main queue";
  MainLoop::instance().drain();
  EXPECT_EQ(ran, 10) << "only the replacing handler runs";
}

TEST_F(GULNetworkURLSessionTest, SessionThatCannotBeMadeReportsCodeTwoOnce) {
  auto session = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  session->setSessionID("");  // a background configuration needs an identifier
  session->setBackgroundNetworkEnabled(true);
  Completion c;
  EXPECT_EQ(session->sessionIDFromAsyncGETRequest(URLRequest::withURL("http://127.0.0.1:9/"),
                                                  recordInto(c)),
            "");
  env_.runUntilIdle();
  // Stops here if the completion never came, while a second call still lets the error be examined.
  ASSERT_TRUE(c.calls > 0);
  EXPECT_EQ(c.calls, 1);
  ASSERT_NE(c.error, nullptr);
  EXPECT_EQ(c.error->domain, kGULNetworkErrorDomain);
  EXPECT_EQ(c.error->code, 2);
  EXPECT_EQ(c.error->userInfo.at(Value("Context")), Value("Cannot create network session"));
  EXPECT_TRUE(logger_->has(901017));
}

// What an upload sends (the user's events, identifiers) waits in its temporary file readable by
// its owner only, whatever the umask, in folders made for the user alone; the file goes once
// the answer is in.
TEST_F(GULNetworkURLSessionTest, AnUploadsTemporaryFileIsTheUsersAlone) {
  LoopbackHTTPServer server;
  std::mutex mutex;
  std::string uploadPath;  // guarded by mutex
  // Stays -1 if the server was never asked and becomes 0 if the file could not be found, so
  // neither passes for 0600.
  int modeWhileServed = -1;
  std::string bodyServed;
  server.server().Post("/a", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    struct stat st {};
    // The mode has to be read while the request is being served, because the file is gone once it
    // completes. The mask drops the file type bits.
    modeWhileServed =
        ::stat(uploadPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0;
    bodyServed = req.body;
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.start());

  auto session = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  // Background mode is what makes the body go through a temporary file instead of memory.
  session->setBackgroundNetworkEnabled(true);
  {
    // The handler runs on a server thread, so the path is set under the lock before the request
    // starts. The block releases the lock, which the handler needs while the loop runs.
    std::lock_guard lock(mutex);
    uploadPath = session->networkDirectoryURL() + "/GULUpload_temp_" + session->sessionID();
  }
  URLRequest request = URLRequest::withURL(server.url("/a"));
  request.httpMethod = "POST";
  request.httpBody = Bytes{'e', 'v', 'e', 'n', 't', 's'};
  Completion c;
  session->sessionIDFromAsyncPOSTRequest(request, recordInto(c));
  env_.runUntilIdle();
  ASSERT_EQ(c.calls, 1);
  // The streamed message is evaluated only if the check fails, so a null error is not dereferenced
  // on success.
  EXPECT_EQ(c.error, nullptr) << c.error->localizedDescription();
  std::lock_guard lock(mutex);
  EXPECT_EQ(bodyServed, "events");
  EXPECT_EQ(modeWhileServed, 0600);
  EXPECT_FALSE(fs::exists(uploadPath));
  // Climbs from the temporary folder through `Network` and `GUL` and stops before `Application
  // Support`, so three folders are checked.
  for (fs::path folder = session->networkDirectoryURL(); folder != home_ + "/Application Support";
       folder = folder.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(GULNetworkURLSessionTest, UntrustedServerCancelsTheRequest) {
  const std::string cert = home_ + "/cert.pem";
  const std::string key = home_ + "/key.pem";
  // Nothing vouches for a self-signed certificate, so the server-trust challenge cannot succeed.
  ASSERT_TRUE(platform::testing::writeSelfSignedCertificate(cert, key));
  LoopbackHTTPServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  // Atomic because a server thread writes it and the test thread reads it.
  std::atomic<bool> served{false};
  server.server().Post("/a", [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.start());

  auto session = GULNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  URLRequest request = URLRequest::withURL(server.url("/a", "https"));
  request.httpMethod = "POST";
  request.httpBody = Bytes{1, 2, 3};
  Completion c;
  std::string id = session->sessionIDFromAsyncPOSTRequest(request, recordInto(c));
  EXPECT_EQ(id, session->sessionID());
  env_.runUntilIdle();
  ASSERT_TRUE(c.calls > 0);
  ASSERT_NE(c.error, nullptr);
  // The refusal surfaces as the URL session's own cancellation, not as an error in the network
  // client's domain.
  EXPECT_EQ(c.error->domain, kURLErrorDomain);
  EXPECT_EQ(c.error->code, kURLErrorCancelled);
  EXPECT_EQ(c.sessionID, id);
  EXPECT_TRUE(c.onMain);
  // The connection was given up during the trust check, before the POST reached the handler.
  EXPECT_FALSE(served);
  EXPECT_TRUE(logger_->has(901006));  // challenge received
  EXPECT_TRUE(logger_->has(901007));  // and cancelled
}

}  // namespace
