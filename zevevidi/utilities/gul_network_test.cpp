/*
 * Drives a real client against a loopback HTTP server, while a reachability double stands in for
 * the platform's network state. The server's handlers copy what they receive into seen_, and
 * recordInto copies what the caller receives into an Answer. A test starts a request, lets waitFor
 * settle the queues, and only then reads both sides. LUMORA_HOME points to a new directory for
 * each test, so temporary upload files can be planted, watched and checked without touching real
 * data.
 */
#include "platform/foundation/environment.h"
#include "zevevidi/utilities/gul_network.h"
#include "zevevidi/utilities/testing/recording_network_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/log/log.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/url_error.h"
#include "zevevidi/utilities/gul_gzip.h"
#include "zevevidi/utilities/gul_logger.h"
#include "zevevidi/utilities/gul_network_url_session.h"
#include "zevevidi/utilities/gul_service_url.h"

namespace {

using platform::Bytes;
using platform::ErrorPtr;
using platform::HTTPHeaders;
using platform::HTTPURLResponsePtr;
using platform::kReachabilityFlagsConnectionRequired;
using platform::kReachabilityFlagsReachable;
using platform::kURLErrorDomain;
using platform::kURLErrorNetworkConnectionLost;
using platform::MainLoop;
using platform::makeSerialQueue;
using platform::QueuePtr;
using platform::ReachabilityTestDouble;
using platform::ScopedLogCapture;
using platform::Value;
using platform::testing::LoopbackHTTPServer;
namespace fs = std::filesystem;

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Owns copies of the request's parts, because httplib's request object is gone once the handler
// returns.
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  // True when a temporary upload file of a real session lay on disk while the server was handling
  // this request.
  bool tempFileWhileUploading = false;
};

// One answer as the caller sees it, with a check that it arrives on the caller's queue.
struct Answer {
  // The counter and the flag are atomic because the completion runs on the caller's queue. The
  // plain fields below may be read only after waitFor.
  std::atomic<int> calls{0};
  std::atomic<bool> onCallerQueue{true};
  HTTPURLResponsePtr response;
  Bytes data;
  ErrorPtr error;
};

// Keeps a reference to the answer, so the Answer must outlive the request; a test has to settle
// its transfers before it returns.
GULNetworkCompletionHandler recordInto(Answer& answer, QueuePtr queue) {
  return [&answer, queue](const HTTPURLResponsePtr& r, const Bytes& d, const ErrorPtr& e) {
    // A wrong queue is only noted here and is reported later by waitFor, on the test's own thread.
    if (!queue->isCurrent()) answer.onCallerQueue = false;
    answer.response = r;
    answer.data = d;
    answer.error = e;
    // Raised last, so a count of 1 means that the other fields are already filled.
    ++answer.calls;
  };
}

class GULNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "gul-network-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer, which then
    // holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // Set before the client is made and kept until TearDown, so the client works inside this
    // directory for its whole life.
    home_env_.emplace("LUMORA_HOME", home_);
    // Spells out the path built from the two directory constants, so a change to either constant
    // has to be made here too.
    tempDir_ = home_ + "/Application Support/GUL/Network/GULNetworkTemporaryDirectory";

    auto& s = server_.server();
    auto record = [this](const httplib::Request& req) {
      SeenRequest seen{req.method, req.path, req.headers, req.body, false};
      // Looked up during the request, because the file is removed again once the upload is over.
      if (fs::is_directory(tempDir_)) {
        for (const auto& entry : fs::directory_iterator(tempDir_)) {
          // Session identifiers begin with "com.gul", so this prefix matches a real upload file
          // but not the "stale" and "fresh" files that a test plants beside it.
          if (entry.path().filename().string().rfind("GULUpload_temp_com.gul", 0) == 0) {
            seen.tempFileWhileUploading = true;
          }
        }
      }
      // Handlers run on the server's threads while the test reads seen_ from its own. The lock is
      // taken only after the directory scan, so it is held briefly.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    };
    s.Post("/upload", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("stored", "text/plain");
    });
    s.Get("/download", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("payload", "application/octet-stream");
    });
    // Both answers point to /target, which is registered for GET only. A followed redirect
    // therefore reaches "landed" only if the POST has been turned into a GET.
    for (int code : {301, 303}) {
      s.Post("/r" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_header("Location", "/target");
        res.set_content("moved", "text/plain");
      });
    }
    s.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("landed", "text/plain");
    });
    // An answer far beyond the session's maximum (64 MiB), streamed.
    s.Post("/huge-answer", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // 96 MiB against a maximum of 64 MiB. It is produced in pieces of at most 65536 bytes, so
      // the server never holds the whole body in memory.
      res.set_content_provider(std::size_t{96} << 20, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string chunk(std::min<size_t>(length, 1 << 16), 'a');
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                               });
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // Promises 100 bytes, sends 10 and then gives up. The client thus gets a complete header
      // with status 200 and a body that breaks off.
      res.set_content_provider(100, "text/plain",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write("0123456789", 10);
                                   return true;
                                 }
                                 return false;
                               });
    });
    ASSERT_TRUE(server_.start());

    // The double supplies all reachability, so the host name is only a label that is accepted as
    // non-empty.
    network_ = GULNetwork::initWithReachabilityHost("collect.invalid", &reachability_.api());
    ASSERT_NE(network_, nullptr);
    callerQueue_ = makeSerialQueue("gul.network.test.caller");
  }

  void TearDown() override {
    // The client goes first, while the server and the reachability double it uses still exist. The
    // directory is deleted last, when nothing should write to it any more.
    network_.reset();
    server_.stop();
    home_env_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Settles every transfer and queue: a second delivery would have arrived by then too.
  void waitFor(Answer& answer) {
    env_.runUntilIdle();
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_TRUE(answer.onCallerQueue.load());
  }

  std::vector<SeenRequest> seen() {
    // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Starts at the real time: the temporary files' ages are measured against the files' own
  // (real) write times.
  platform::TestEnvironment env_{static_cast<double>(std::time(nullptr))};
  std::string home_;
  std::optional<platform::ScopedEnvironmentForTesting> home_env_;
  std::string tempDir_;
  LoopbackHTTPServer server_;
  // Declared before network_ and so destroyed after it, as the client requires of the table it is
  // given.
  ReachabilityTestDouble reachability_;
  std::shared_ptr<GULNetwork> network_;
  QueuePtr callerQueue_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

TEST(GULNetworkServiceURLTest, OnlyHostsUnderTheReservedInvalidDomainAreUnconfigured) {
  // Letter case, a port, a user name or a final dot do not hide the reserved domain. It counts
  // only as the last label of the host: "notinvalid" is another label, and the word in a path, in
  // a query or further left in the host has no effect.
  const std::pair<const char*, bool> cases[] = {
      {"https://measurement.lumora.invalid", true},
      {"https://experiments.lumora.invalid/v1/fetch?x=1", true},
      {"https://search-ads.invalid:8443/api", true},
      {"HTTPS://ADS.LUMORA.INVALID./x", true},
      {"https://user@installations.zevevidi.invalid", true},
      {"http://invalid", true},
      {"http://127.0.0.1:9", false},
      {"https://notinvalid/x", false},
      {"https://measurement.example.com/invalid", false},
      {"https://invalid.example.com", false},
      {"https://example.com?next=a.invalid", false},
      {"measurement.lumora.invalid", false},  // no scheme: not a URL
      {"", false},
  };
  for (const auto& [url, unconfigured] : cases)
    EXPECT_EQ(GULIsUnconfiguredServiceURL(url), unconfigured) << url;
}

TEST_F(GULNetworkTest, PostArrivesCompressedWithTheClientsHeaders) {
  // The caller's Content-Type is there to be overwritten, while X-Caller shows that unrelated
  // headers survive.
  HTTPHeaders headers{{"Content-Type", "text/plain"}, {"X-Caller", "yes"}};
  Answer answer;
  std::string id = network_->postURL(server_.url("/upload"), headers, bytes("hello measurement"),
                                     callerQueue_, false, recordInto(answer, callerQueue_));
  // Foreground requests carry this prefix too, so the identifier does not tell which kind of
  // session ran.
  EXPECT_EQ(id.rfind("com.gul.network.background-upload-", 0), 0u) << id;
  EXPECT_TRUE(network_->hasUploadInProgress());
  waitFor(answer);
  // The entry is removed in the same block that runs the handler, so a settled answer also means
  // an empty table.
  EXPECT_FALSE(network_->hasUploadInProgress());
  ASSERT_EQ(answer.error, nullptr);
  ASSERT_NE(answer.response, nullptr);
  EXPECT_EQ(answer.response->statusCode, 200);
  EXPECT_EQ(text(answer.data), "stored");

  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header("Content-Encoding"), "gzip");
  EXPECT_EQ(header("X-Caller"), "yes");
  // The test server inflates gzip bodies itself, so the body it hands over is the payload; the
  // length on the wire is that of the compressed form.
  EXPECT_EQ(req.body, "hello measurement");
  const Bytes payload = bytes("hello measurement");
  // Compresses the same payload again to learn the expected length, which relies on equal input
  // giving output of equal size.
  auto compressed = GULGzip::gul_dataByGzippingData(payload, nullptr);
  ASSERT_TRUE(compressed.has_value());
  EXPECT_EQ(header("Content-Length"), std::to_string(compressed->size()));
}

TEST_F(GULNetworkTest, EmptyPayloadPostsAnEmptyBody) {
  Answer answer;
  network_->postURL(server_.url("/upload"), Bytes{}, callerQueue_, false,
                    recordInto(answer, callerQueue_));
  waitFor(answer);
  ASSERT_EQ(answer.error, nullptr);
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body.empty());
  // Proves that no gzip header is sent for an empty payload, since even an empty gzip stream has a
  // length above 0.
  EXPECT_EQ(requests[0].headers.find("Content-Length")->second, "0");
}

TEST_F(GULNetworkTest, GetKeepsTheCallersHeaders) {
  HTTPHeaders headers{{"Content-Type", "text/plain"}, {"If-None-Match", "\"v1\""}};
  Answer answer;
  std::string id = network_->getURL(server_.url("/download"), headers, callerQueue_, false,
                                    recordInto(answer, callerQueue_));
  EXPECT_FALSE(id.empty());
  waitFor(answer);
  ASSERT_EQ(answer.error, nullptr);
  EXPECT_EQ(text(answer.data), "payload");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "text/plain");
  EXPECT_EQ(requests[0].headers.find("If-None-Match")->second, "\"v1\"");
  // The header would announce a compressed body, and a GET has none.
  EXPECT_EQ(requests[0].headers.count("Content-Encoding"), 0u);
}

TEST_F(GULNetworkTest, MovedPermanentlyIsNotFollowedSeeOtherIs) {
  Answer refused;
  network_->postURL(server_.url("/r301"), bytes("x"), callerQueue_, false,
                    recordInto(refused, callerQueue_));
  waitFor(refused);
  ASSERT_NE(refused.response, nullptr);
  EXPECT_EQ(refused.response->statusCode, 301);
  // A status such as 301 is an answer, not a failure, so the error stays null and the caller has
  // to look at the status itself.
  EXPECT_EQ(refused.error, nullptr);

  Answer followed;
  network_->postURL(server_.url("/r303"), bytes("x"), callerQueue_, false,
                    recordInto(followed, callerQueue_));
  waitFor(followed);
  ASSERT_NE(followed.response, nullptr);
  EXPECT_EQ(followed.response->statusCode, 200);
  // The text can only come from the GET handler of /target, so the redirect was followed and the
  // method changed.
  EXPECT_EQ(text(followed.data), "landed");
}

TEST_F(GULNetworkTest, BackgroundPostUploadsFromATemporaryFileAndCleansUp) {
  // Made by the test so that old files are already there when the upload starts.
  fs::create_directories(tempDir_);
  const std::string stale = tempDir_ + "/GULUpload_temp_stale";
  const std::string fresh = tempDir_ + "/GULUpload_temp_fresh";
  for (const auto& path : {stale, fresh})
    std::ofstream(path) << "old";
  // Two hours are 7200 seconds, past the 3600 after which a temporary file expires. The fresh file
  // keeps its present write time and must survive the same sweep.
  fs::last_write_time(stale, fs::last_write_time(stale) - std::chrono::hours(2));

  Answer answer;
  std::string id = network_->postURL(server_.url("/upload"), bytes("background body"), callerQueue_,
                                     true, recordInto(answer, callerQueue_));
  ASSERT_FALSE(id.empty());
  waitFor(answer);
  ASSERT_EQ(answer.error, nullptr);
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tempFileWhileUploading);
  // The upload file is named after the session identifier; it existed during the request, as the
  // check above shows, and has to be gone now.
  EXPECT_FALSE(fs::exists(tempDir_ + "/GULUpload_temp_" + id));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(requests[0].body, "background body");
  EXPECT_EQ(requests[0].headers.find("Content-Encoding")->second, "gzip");
}

TEST_F(GULNetworkTest, BackgroundPostWithoutTemporaryDirectoryUploadsFromMemory) {
  // A file where the directory should be: the directory cannot be made.
  fs::create_directories(fs::path(tempDir_).parent_path());
  // A plain file under the directory's name blocks its creation even when the tests run with full
  // rights, which a permission change would not.
  std::ofstream(tempDir_) << "in the way";
  Answer answer;
  network_->postURL(server_.url("/upload"), bytes("fallback"), callerQueue_, true,
                    recordInto(answer, callerQueue_));
  waitFor(answer);
  // Losing the temporary directory costs the caller nothing: the background request still
  // succeeds, with its body taken from memory.
  ASSERT_EQ(answer.error, nullptr);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_FALSE(seen()[0].tempFileWhileUploading);
}

// A caller that keeps only the start of the answer (the measurement upload) succeeds with that
// start, however large the body; without that, the session's maximum fails the request.
TEST_F(GULNetworkTest, AnAnswerKeptToItsStartSucceedsWhateverItsSize) {
  Answer kept;
  network_->postURL(server_.url("/huge-answer"), std::nullopt, bytes("batch"), callerQueue_, false,
                    recordInto(kept, callerQueue_), 4096);
  waitFor(kept);
  EXPECT_EQ(kept.error, nullptr);
  ASSERT_NE(kept.response, nullptr);
  EXPECT_EQ(kept.response->statusCode, 200);
  // Exactly the first 4096 of the 96 MiB are kept, and the cut is not reported as an error.
  EXPECT_EQ(kept.data, Bytes(4096, 'a'));

  // The same address without a limit, so the size of the answer is the only thing left that can
  // fail it.
  Answer whole;
  network_->postURL(server_.url("/huge-answer"), bytes("batch"), callerQueue_, false,
                    recordInto(whole, callerQueue_));
  waitFor(whole);
  ASSERT_NE(whole.error, nullptr);
  EXPECT_EQ(whole.error->code, platform::kURLErrorDataLengthExceedsMaximum);
  // The handler records before it streams, so this shows that the second request also reached the
  // server and failed on its answer.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(GULNetworkTest, ConnectionResetMidBodyReportsTheError) {
  Answer answer;
  network_->getURL(server_.url("/broken"), std::nullopt, callerQueue_, false,
                   recordInto(answer, callerQueue_));
  waitFor(answer);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_EQ(answer.error->domain, kURLErrorDomain);
  EXPECT_EQ(answer.error->code, kURLErrorNetworkConnectionLost);
  // The header had arrived before the break, so the response comes along with the error; a caller
  // must test the error first and not take a response for success.
  ASSERT_NE(answer.response, nullptr);
  EXPECT_EQ(answer.response->statusCode, 200);
}

TEST_F(GULNetworkTest, EmptyURLFailsOnceWithCodeOne) {
  ScopedLogCapture capture;
  Answer post;
  // The call itself returns an empty identifier, and the error follows separately through the
  // queue.
  EXPECT_EQ(network_->postURL("", bytes("x"), callerQueue_, false, recordInto(post, callerQueue_)),
            "");
  waitFor(post);
  ASSERT_NE(post.error, nullptr);
  EXPECT_EQ(post.error->domain, kGULNetworkErrorDomain);
  EXPECT_EQ(post.error->code, 1);
  EXPECT_EQ(post.error->userInfo.at(Value("Context")), Value("Failed to create network request"));
  EXPECT_EQ(post.response, nullptr);

  Answer get;
  EXPECT_EQ(network_->getURL("", std::nullopt, callerQueue_, false, recordInto(get, callerQueue_)),
            "");
  waitFor(get);
  EXPECT_EQ(get.error->code, 1);
  // Lets the utility logger finish before counting. Two failed calls, each written to two outputs,
  // make the four lines expected below.
  GULLoggerFlushForTesting();
  // Each warning is written to the console and through the utility logger.
  EXPECT_EQ(capture.count("Failed to create network request. Code, error"), 4u);
}

TEST_F(GULNetworkTest, AnswerForAClientThatIsGoneIsDropped) {
  Answer answer;
  std::string id = network_->postURL(server_.url("/upload"), bytes("late"), callerQueue_, false,
                                     recordInto(answer, callerQueue_));
  ASSERT_FALSE(id.empty());
  // Drops the only owner while the request is under way, so the completion finds its weak pointer
  // empty and never queues the handler.
  network_.reset();
  // The transport lets go of itself (and its map entry) once its answer has been handled.
  env_.runUntilIdle();
  EXPECT_EQ(GULNetworkURLSession::sessionFromFetcherMapForSessionID(id), nullptr);
  EXPECT_EQ(answer.calls.load(), 0);
  // The request still reached the server: losing the client drops the answer but does not cancel
  // the transfer.
  EXPECT_EQ(seen().size(), 1u);
}

class CountingReachabilityDelegate : public GULNetworkReachabilityDelegate {
 public:
  // A plain int is enough, because changes are reported on the main thread and the test drains the
  // main loop itself.
  int changes = 0;
  void reachabilityDidChange() override { ++changes; }
};

TEST_F(GULNetworkTest, ReachabilityFlagsDriveTheConnectedState) {
  auto delegate = std::make_shared<CountingReachabilityDelegate>();
  // The first report from SetUp still waits in the main loop, so a delegate set now receives it as
  // change 1.
  network_->setReachabilityDelegate(delegate);
  // The double reports "reachable" as soon as the checker schedules itself.
  MainLoop::instance().drain();
  EXPECT_TRUE(network_->isNetworkConnected());
  EXPECT_EQ(delegate->changes, 1);

  // No flags at all means unreachable, which is change 2.
  reachability_.setFlags(0);
  MainLoop::instance().drain();
  EXPECT_FALSE(network_->isNetworkConnected());
  // Delivers the same flags again. The status is equal to the last one, so the delegate hears
  // nothing and the count stays at 2.
  reachability_.deliverAgain();
  MainLoop::instance().drain();
  EXPECT_EQ(delegate->changes, 2);

  // Reachable only after a connection is made counts as not connected. That equals the present
  // status, so again there is no new change.
  reachability_.setFlags(kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired);
  MainLoop::instance().drain();
  EXPECT_FALSE(network_->isNetworkConnected()) << "a connection still has to be made";
  EXPECT_EQ(delegate->changes, 2);
  // Without the extra flag the host is reachable at once, which gives change 3.
  reachability_.setFlags(kReachabilityFlagsReachable);
  MainLoop::instance().drain();
  EXPECT_TRUE(network_->isNetworkConnected());
  EXPECT_EQ(delegate->changes, 3);

  network_.reset();
  // Destroying the client must also release the platform handle its checker had opened.
  EXPECT_EQ(reachability_.liveHandles(), 0);
}

TEST_F(GULNetworkTest, ClientFailsWhenReachabilityCannotStart) {
  // Affects only checkers started from here on; the fixture's own client has been running since
  // SetUp.
  reachability_.setFailSchedule(true);
  EXPECT_EQ(GULNetwork::initWithReachabilityHost("collect.invalid", &reachability_.api()), nullptr);
  EXPECT_EQ(GULNetwork::initWithReachabilityHost("", &reachability_.api()), nullptr);
}

using zevevidi_testing::RecordingLogger;

TEST_F(GULNetworkTest, LogLinesGoToTheDelegateOrTheFilteredFallback) {
  GULResetLoggerForTesting();
  // Opens the utility logger to debug lines, so that a missing line can only be the work of the
  // client's own filter.
  GULSetLoggerLevel(GULLoggerLevelDebug);
  {
    ScopedLogCapture capture;
    network_->GULNetwork_logWithLevel_context(kGULNetworkLogLevelDebug,
                                              kGULNetworkMessageCodeNetwork000,
                                              "Uploading data. Host", Value("http://h/"));
    GULLoggerFlushForTesting();
    EXPECT_EQ(capture.count("Uploading data. Host"), 0u) << "debug lines need debug mode";

    network_->setIsDebugModeEnabled(true);
    network_->GULNetwork_logWithLevel_context(kGULNetworkLogLevelDebug,
                                              kGULNetworkMessageCodeNetwork000,
                                              "Uploading data. Host", Value("http://h/"));
    // An empty message and a null in the list exercise both placeholders of the fallback text at
    // once.
    network_->GULNetwork_logWithLevel_contexts(
        kGULNetworkLogLevelError, kGULNetworkMessageCodeURLSession017, "", {Value(-1005), Value()});
    GULLoggerFlushForTesting();
    EXPECT_EQ(capture.count("<Ziriza/Utilities/Network/DEBUG> Uploading data. Host: http://h/"), 2u)
        << "once on the console, once through the utility logger";
    // The bracketed code is added by the utility logger alone, so this longer text is found once,
    // where the line without it is found twice.
    EXPECT_EQ(capture.count("[I-NET900000] <Ziriza/Utilities/Network/DEBUG> Uploading data."), 1u);
    EXPECT_EQ(capture.count("<Ziriza/Utilities/Network/ERROR> (Message was empty): -1005, (nil)"),
              2u);

    network_->setLoggerDelegate(nullptr);
    GULLoggerFlushForTesting();
    // One line rather than two, because the refusal skips the console.
    EXPECT_EQ(capture.count("Cannot set the network logger delegate"), 1u);
  }
  auto logger = std::make_shared<RecordingLogger>();
  // From here on lines go to the recorder and no longer to the fallback output.
  network_->setLoggerDelegate(logger);
  Answer answer;
  network_->getURL(server_.url("/download"), std::nullopt, callerQueue_, false,
                   recordInto(answer, callerQueue_));
  waitFor(answer);
  // Lines may be recorded on other threads, so the list is read under the logger's own mutex.
  std::lock_guard lock(logger->mutex);
  // A successful GET logs exactly one line, from client and transport together; any extra line
  // would fail the comparison.
  EXPECT_EQ(logger->lines,
            (std::vector<std::pair<int, std::string>>{{900001, "Downloading data. Host"}}));
  // The level set above is shared by the whole process and would otherwise carry over into later
  // tests.
  GULResetLoggerForTesting();
}

}  // namespace
