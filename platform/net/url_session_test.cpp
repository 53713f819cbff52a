/*
 * Runs the URL session against HTTP and HTTPS servers on the loopback interface and checks what
 * reaches the server and what comes back. A test typically builds a session on the main queue,
 * resumes a task and calls runUntilIdle on the test environment, which runs the queued callbacks,
 * so results may be read only after it returns. Results arrive through a scripted delegate that
 * records events, or through a Result filled by a completion block. Server handlers run beside the
 * test, so the flags and counters they share with it are atomic. The plain fixture serves the
 * common routes, some tests add their own, and a second fixture does the same over TLS with a
 * fresh self-signed certificate.
 */
#include "platform/net/url_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

using platform::testing::LoopbackHTTPServer;

// Copies by range, so a zero byte in a body does not cut the text short.
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
// Adds no terminator: bytes("payload") is 7 bytes long, which the length checks below count on.
Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Records every delegate event, checks each runs on the main thread, and answers redirects and
// challenges as scripted.
class RecordingDelegate : public URLSessionDelegate {
 public:
  std::mutex mutex;
  // Chunks joined in arrival order. Nothing clears it, so a delegate reused for a second task
  // would hold both bodies.
  Bytes data;
  // A count rather than a flag, so that a second completion shows as 2.
  int completions = 0;
  ErrorPtr error;
  // Sticky: one event off the main thread sets it and nothing resets it.
  bool offMainThread = false;
  std::vector<int> redirectStatuses;
  // Script for the redirect answer; set it before the task is resumed.
  bool followRedirects = true;
  // Copies of the trusts, so a test can read them after the challenge itself is gone.
  std::vector<ServerTrust> challenges;
  // Script for the challenge answer. It is read when the challenge arrives, so a test may change
  // it between two tasks of one session.
  URLSessionAuthChallengeDisposition challengeAnswer =
      URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  std::string downloadedText;
  std::string downloadedPath;

  // Sessions under test get mainQueue() as their delegate queue, so an event on another thread
  // means it bypassed that queue.
  void note() {
    if (!MainLoop::isMainThread()) offMainThread = true;
  }
  // Appends because a body may come in several pieces.
  void didReceiveData(URLSession&, URLSessionTask&, const Bytes& chunk) override {
    note();
    data.insert(data.end(), chunk.begin(), chunk.end());
  }
  // Reads the file here because it is gone once this returns. The path is kept so that a test can
  // check the removal afterwards.
  void didFinishDownloadingToURL(URLSession&, URLSessionTask&, const std::string& path) override {
    note();
    downloadedPath = path;
    std::ifstream in(path);
    downloadedText.assign(std::istreambuf_iterator<char>(in), {});
  }
  void didCompleteWithError(URLSession&, URLSessionTask&, const ErrorPtr& e) override {
    note();
    ++completions;
    error = e;
  }
  // The status is recorded before the answer is given, so a refused redirect is counted too.
  // Answering std::nullopt ends the task with the redirect response itself.
  void willPerformHTTPRedirection(URLSession&, URLSessionTask&, const HTTPURLResponse& response,
                                  const URLRequest& next, RedirectCompletion done) override {
    note();
    redirectStatuses.push_back(response.statusCode);
    if (followRedirects) {
      done(next);
    } else {
      done(std::nullopt);
    }
  }
  // Dereferences the trust without a check, which holds for server-trust challenges. A credential
  // goes along with any answer, so the UseCredential script needs no extra step.
  void didReceiveChallenge(URLSession&, URLSessionTask&, const URLAuthenticationChallenge& c,
                           ChallengeCompletion done) override {
    note();
    challenges.push_back(*c.serverTrust);
    done(challengeAnswer, URLCredential::credentialForTrust(c.serverTrust));
  }
};

class URLSessionTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, so no request can meet a half-built table.
  void SetUp() override {
    auto& s = server_.server();
    // Prints one "name=value" line per field. A field the request lacks gives an empty value, so
    // its absence is visible in the text.
    s.Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      for (const auto& name : {"X-Caller", "X-Session", "User-Agent"}) {
        out += std::string(name) + "=" + req.get_header_value(name) + "\n";
      }
      res.set_content(out, "text/plain");
    });
    // Answers "method:length:body", for example "POST:7:payload", which shows the announced length
    // beside the bytes that really came.
    s.Post("/echo-body", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.get_header_value("Content-Length") + ":" + req.body,
                      "text/plain");
    });
    // An error status with a body, to tell an HTTP answer from a transport failure.
    s.Delete("/item", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      res.set_content(req.method, "text/plain");
    });
    // One route per redirect status, for POST. The body "moved" tells a refused redirect from one
    // that reached /target. The status is captured by value because the handler outlives the loop
    // variable.
    for (int code : {301, 302, 303, 307, 308}) {
      s.Post("/r" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_header("Location", "/target");
        res.set_content("moved", "text/plain");
      });
    }
    // Appends the request body, so a body wrongly carried over to the GET would show up after "GET
    // target".
    s.Get("/target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("GET target" + req.body, "text/plain");
    });
    s.Post("/target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("POST target " + req.body, "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes, sends 10, then drops the connection.
      res.set_content_provider(100, "text/plain",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, sends 10 bytes. The next call
                                 // comes with offset 10 and returns false, which makes httplib
                                 // give up on the remaining 90.
                                 if (offset == 0) {
                                   sink.write("0123456789", 10);
                                   return true;
                                 }
                                 return false;
                               });
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // A slow server: while it thinks, only the transfer thread has anything in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      res.set_content("late", "text/plain");
    });
    // 4096 bytes: over the 1000-byte maximum of the oversize test, and a known content for the
    // download test.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // A server that says nothing, and one that sends a byte every 20 ms, until the test ends
    // (as long as the test's own waits at most: a test still waiting on them then has failed
    // anyway).
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can tell that the request is in before it moves the
      // clock.
      ++arrived_;
      // The deadline is on the steady clock, not the environment's mock clock, so moving the
      // latter does not end the wait.
      for (const auto until =
               platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
           !release_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        for (const auto until =
                 platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
             !release_ && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // A failed write means that the client has gone; returning false ends the handler
          // instead of looping until the deadline.
          if (!sink.write("x", 1)) return false;
        }
        // Ends the chunked body properly, for a client that is still reading.
        sink.done();
        return true;
      });
    });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its server.
    ASSERT_TRUE(server_.start());
  }
  // Runs before the members are destroyed, so a handler still waiting in /stall or /trickle leaves
  // its loop before server_ goes.
  ~URLSessionTest() override { release_ = true; }

  // Declared first, so it is built before the server and destroyed after it.
  TestEnvironment env_;
  std::atomic<bool> release_{false};
  std::atomic<int> arrived_{0};  // requests the slow handlers took
  // Declared last, hence destroyed first: release_ and arrived_, which the handlers use, outlive
  // it.
  LoopbackHTTPServer server_;
};

// What a completion block reported. The block holds it by reference, so it must outlive the task.
struct Result {
  bool done = false;
  int calls = 0;
  Bytes data;
  HTTPURLResponsePtr response;
  ErrorPtr error;
  bool offMain = false;
};

// Runs one data task to its end and returns it, or null when the session refused to make it. The
// caller's Result is filled while runUntilIdle runs, so it is ready on return. Use a fresh Result
// per call, since calls counts up and is not reset here.
URLSessionTaskPtr runDataTask(TestEnvironment& env, const URLSessionPtr& session,
                              const URLRequest& request, Result& result) {
  auto task = session->dataTaskWithRequest(
      request, [&result](const Bytes& d, const HTTPURLResponsePtr& r, ErrorPtr e) {
        if (!MainLoop::isMainThread()) result.offMain = true;
        ++result.calls;
        result.done = true;
        result.data = d;
        result.response = r;
        result.error = e;
      });
  // With no task nothing sets done, and the expectation below reports the refusal.
  if (task) task->resume();
  // Every completion, a second one included, has arrived once the environment is idle.
  env.runUntilIdle();
  EXPECT_TRUE(result.done);
  return task;
}

// The handler sleeps 200 ms, during which no callback is queued. runUntilIdle must count the
// transfer itself as work; otherwise it would return early with calls still 0.
TEST_F(URLSessionTest, RunUntilIdleWaitsForATransferInFlight) {
  auto session = URLSession::sessionWithConfiguration({}, nullptr, mainQueue());
  Result r;
  runDataTask(env_, session, URLRequest::withURL(server_.url("/slow")), r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(text(r.data), "late");
}

TEST_F(URLSessionTest, HeadersFromRequestWinOverSessionHeaders) {
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  // Set in the session alone, so it must reach the server unchanged.
  config.HTTPAdditionalHeaders.set("X-Session", "session");
  // Set in the session and in the request; the request's value has to win.
  config.HTTPAdditionalHeaders.set("X-Caller", "session-value");
  auto session = URLSession::sessionWithConfiguration(config, nullptr, mainQueue());
  auto request = URLRequest::withURL(server_.url("/echo-headers"));
  // Spelled in lower case on purpose: field names match without regard to case, so this replaces
  // the session's X-Caller instead of adding a second one.
  request.headers.set("x-caller", "mine");
  // A value that would split the request is never sent.
  request.headers.set("X-Injected", "a\r\nX-Evil: 1");
  Result r;
  runDataTask(env_, session, request, r);
  // The unusable X-Injected value does not fail the task; the rest of the request still goes out.
  ASSERT_EQ(r.error, nullptr);
  ASSERT_NE(r.response, nullptr);
  EXPECT_EQ(r.response->statusCode, 200);
  // The newline in the pattern pins the whole value: a joined "mine, session-value" would not
  // match.
  EXPECT_NE(text(r.data).find("X-Caller=mine\n"), std::string::npos) << text(r.data);
  EXPECT_NE(text(r.data).find("X-Session=session\n"), std::string::npos);
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(r.offMain);
}

TEST_F(URLSessionTest, BodiesAndMethodsReachTheServer) {
  auto session = URLSession::sessionWithConfiguration({}, nullptr, mainQueue());
  auto post = URLRequest::withURL(server_.url("/echo-body"));
  post.httpMethod = "POST";
  post.httpBody = bytes("payload");
  // A wrong length from the caller must not corrupt the framing.
  post.headers.set("Content-Length", "999");
  Result r;
  runDataTask(env_, session, post, r);
  ASSERT_EQ(r.error, nullptr);
  // 7 is the length of "payload": the length sent comes from the body and not from the caller's
  // 999.
  EXPECT_EQ(text(r.data), "POST:7:payload");

  auto del = URLRequest::withURL(server_.url("/item"));
  del.httpMethod = "DELETE";
  Result d;
  runDataTask(env_, session, del, d);
  ASSERT_EQ(d.error, nullptr) << "an HTTP error status is an answer, not a transport error";
  EXPECT_EQ(d.response->statusCode, 404);
  EXPECT_EQ(text(d.data), "DELETE");
}

// Sends a POST upload into a redirect and compares the delegate's answer with where the task ends.
// The body text shows both the final method and whether the upload was sent again.
TEST_F(URLSessionTest, RedirectsAreDecidedByTheDelegate) {
  struct Case {
    int status;
    bool follow;
    int wantStatus;
    std::string wantBody;
  };
  // A refused redirect keeps its own status and the body "moved". When followed, 301 and 303 turn
  // the POST into a GET without a body, while 307 repeats the method and the body, giving "POST
  // target body".
  const Case cases[] = {
      {301, false, 301, "moved"},     {301, true, 200, "GET target"},
      {303, true, 200, "GET target"}, {307, true, 200, "POST target body"},
      {308, false, 308, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->followRedirects = c.follow;
    auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
    auto request = URLRequest::withURL(server_.url("/r" + std::to_string(c.status)));
    request.httpMethod = "POST";
    auto task = session->uploadTaskWithRequest(request, bytes("body"));
    task->resume();
    env_.runUntilIdle();
    ASSERT_TRUE(delegate->completions > 0);
    EXPECT_EQ(delegate->error, nullptr);
    // Exactly one entry: the delegate is asked once, and not again at the target.
    EXPECT_EQ(delegate->redirectStatuses, std::vector<int>{c.status});
    ASSERT_NE(task->response(), nullptr);
    // After a followed redirect the task's response is the last one, so 301 with follow set reads
    // 200 here.
    EXPECT_EQ(task->response()->statusCode, c.wantStatus);
    EXPECT_EQ(text(delegate->data), c.wantBody);
    EXPECT_FALSE(delegate->offMainThread);
    // Lets the session drop its delegate; the next case starts with new ones.
    session->finishTasksAndInvalidate();
  }
}

// Credentials go to the server they were meant for and to no other: a redirect of any kind to
// another scheme, host or port keeps the other fields and drops the authorization, cookie and
// key fields, the request's own and the session configuration's alike (a client may put the same
// fields in both), for that hop and every later one.
TEST_F(URLSessionTest, RedirectsToAnotherOriginDropTheCredentials) {
  // Lists the fields in a fixed order, with an empty value for an absent one, so the whole text
  // can be compared with the strings below.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string out;
    for (const auto& name : {"Authorization", "Cookie", "X-Vozo-Api-Key", "x-refresh-token",
                             "Proxy-Authorization", "X-Caller", "X-Session"})
      out += std::string(name) + "=" + req.get_header_value(name) + "\n";
    res.set_content(out, "text/plain");
  };
  server_.server().Get("/credentials", echo);
  // A redirect whose status and target come from the query. The status falls back to 302, which
  // the second hop of "another host, then back" uses because its URL names none.
  server_.server().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  // Same host as the main server but a port of its own, so only the port differs.
  LoopbackHTTPServer other;
  other.server().Get("/credentials", echo);
  ASSERT_TRUE(other.start());
  ScratchDirForTesting scratch;
  // The certificate serves the HTTPS target and is also given to the session as a trust anchor.
  // Without that, the hop would end in a trust error before any field could be compared.
  const std::string cert = scratch / "cert.pem";
  const std::string key = scratch / "key.pem";
  ASSERT_TRUE(testing::writeSelfSignedCertificate(cert, key));
  LoopbackHTTPServer secure(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  secure.server().Get("/credentials", echo);
  ASSERT_TRUE(secure.start());

  const std::string port = std::to_string(server_.port());
  const std::string all = "Authorization=Bearer t\nCookie=c=1\nX-Vozo-Api-Key=key\n"
                          "x-refresh-token=r\nProxy-Authorization=Basic p\nX-Caller=me\n"
                          "X-Session=s\n";
  // X-Caller and X-Session keep their values: ordinary fields still travel to the other origin.
  const std::string none = "Authorization=\nCookie=\nX-Vozo-Api-Key=\nx-refresh-token=\n"
                           "Proxy-Authorization=\nX-Caller=me\nX-Session=s\n";
  struct Case {
    const char* what;
    std::string target;
    std::string want;
  } cases[] = {
      {"the same server", server_.url("/credentials"), all},
      {"the same server, named alike", "HTTP://127.0.0.1:" + port + "/credentials", all},
      {"another host, same port", "http://localhost:" + port + "/credentials", none},
      {"another port, same host", other.url("/credentials"), none},
      {"another scheme, same host", secure.url("/credentials", "https"), none},
      {"another host, then back",
       "http://localhost:" + port + "/go?to=" + URL::percentEncode(server_.url("/credentials")),
       none},
  };
  // The session's fields, as a client that copies the request's into its configuration has them,
  // with one that only the configuration carries.
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  // Also set on the request below. Removing just the request's copy would let this one fill the
  // gap on the next hop, and the test would see "Bearer t" again.
  config.HTTPAdditionalHeaders.set("Authorization", "Bearer t");
  config.HTTPAdditionalHeaders.set("X-Vozo-Api-Key", "key");
  config.HTTPAdditionalHeaders.set("X-Session", "s");
  config.additionalTrustedCertificatesFile = cert;
  // Runs without a delegate, where redirects are followed by default, and with one that answers
  // with the proposed request. The outcome must be the same. That makes 2 x 5 x 6 = 60 tasks.
  for (bool withDelegate : {false, true}) {
    auto delegate = withDelegate ? std::make_shared<RecordingDelegate>() : nullptr;
    auto session = URLSession::sessionWithConfiguration(config, delegate, mainQueue());
    for (int status : {301, 302, 303, 307, 308}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(status) +
                     (withDelegate ? " (delegate)" : ""));
        // The target is percent-encoded so that its own "?", "&" and "=" stay inside the "to"
        // parameter. In the two-hop case the final URL is encoded twice, and each /go handler
        // takes off one layer.
        auto request = URLRequest::withURL(server_.url("/go?status=" + std::to_string(status) +
                                                       "&to=" + URL::percentEncode(c.target)));
        request.headers.set("Authorization", "Bearer t");
        request.headers.set("Cookie", "c=1");
        request.headers.set("x-refresh-token", "r");
        request.headers.set("Proxy-Authorization", "Basic p");
        request.headers.set("X-Caller", "me");
        Result r;
        runDataTask(env_, session, request, r);
        ASSERT_EQ(r.error, nullptr);
        ASSERT_NE(r.response, nullptr);
        // The target's status, which shows that the chain was followed to its end and the text
        // below is the echo.
        EXPECT_EQ(r.response->statusCode, 200);
        EXPECT_EQ(text(r.data), c.want);
      }
    }
  }
}

// A caller that keeps only the start of an answer gets that start, and the rest of a body far
// larger than the session's maximum is dropped as it arrives instead of failing the task.
TEST_F(URLSessionTest, KeptResponseBytesDropTheRestOfALargeAnswer) {
  // 16 MiB, sixteen times the maximum set below, so an answer that counted toward the maximum
  // would surely fail.
  constexpr std::size_t kSize = 16u << 20;
  server_.server().Post("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 64 KiB a call; httplib calls again with a higher offset
                               // until kSize is reached. The letter depends on the offset: 'a' at
                               // 0, and 'q' at 65536, since 65536 % 26 is 16.
                               std::string chunk(std::min<size_t>(length, 65536),
                                                 static_cast<char>('a' + offset % 26));
                               sink.write(chunk.data(), chunk.size());
                               return true;
                             });
  });
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  config.maximumResponseBytes = 1u << 20;
  config.keptResponseBytes = 4096;
  for (bool withDelegate : {false, true}) {
    SCOPED_TRACE(withDelegate ? "delegate" : "completion");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(config, withDelegate ? delegate : nullptr,
                                                        mainQueue());
    auto request = URLRequest::withURL(server_.url("/huge"));
    request.httpMethod = "POST";
    request.httpBody = bytes("batch");
    // Filled from either reporting path, so one set of checks below serves both.
    Bytes data;
    ErrorPtr error;
    HTTPURLResponsePtr response;
    if (withDelegate) {
      // An upload task has no completion block, so its body arrives through the delegate.
      auto task = session->uploadTaskWithRequest(request, bytes("batch"));
      task->resume();
      env_.runUntilIdle();
      ASSERT_EQ(delegate->completions, 1);
      data = delegate->data;
      error = delegate->error;
      response = task->response();
    } else {
      Result r;
      runDataTask(env_, session, request, r);
      data = r.data;
      error = r.error;
      response = r.response;
    }
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(data.size(), 4096u);
    // The first 4096 bytes lie within the first chunk, which is all 'a'. A later part of the body,
    // such as the second chunk of 'q', would not match.
    EXPECT_EQ(text(data).substr(0, 4), "aaaa");
  }
  // Without it, the maximum still holds.
  config.keptResponseBytes.reset();
  // A new session is needed: the configuration is passed by value when a session is made, so the
  // reset above does not reach the earlier ones.
  auto bounded = URLSession::sessionWithConfiguration(config, nullptr, mainQueue());
  auto request = URLRequest::withURL(server_.url("/huge"));
  request.httpMethod = "POST";
  request.httpBody = bytes("batch");
  Result r;
  runDataTask(env_, bounded, request, r);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->code, kURLErrorDataLengthExceedsMaximum);
}

// The server answers 200 and promises 100 bytes but stops after 10. The task must report both
// facts: the response that came and the error that followed.
TEST_F(URLSessionTest, ConnectionLostMidBodyReportsResponseAndError) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
  auto task = session->dataTaskWithRequest(URLRequest::withURL(server_.url("/broken")));
  task->resume();
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  ASSERT_NE(delegate->error, nullptr);
  EXPECT_EQ(delegate->error->domain, kURLErrorDomain);
  EXPECT_EQ(delegate->error->code, kURLErrorNetworkConnectionLost);
  ASSERT_NE(task->response(), nullptr);
  EXPECT_EQ(task->response()->statusCode, 200);
  // Taken from the announced length, not from the 10 bytes that arrived.
  EXPECT_EQ(task->response()->expectedContentLength, 100);
  EXPECT_EQ(delegate->completions, 1);

  // Same session, now with a completion block, which gets the response and the error but no
  // partial body.
  Result r;
  runDataTask(env_, session, URLRequest::withURL(server_.url("/broken")), r);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->code, kURLErrorNetworkConnectionLost);
  ASSERT_NE(r.response, nullptr);
  EXPECT_TRUE(r.data.empty()) << "a truncated body is never handed over as the answer";
}

TEST_F(URLSessionTest, TransportFailuresUseThePlatformCodes) {
  // The port is read before the server stops. With nobody listening there any more, connecting to
  // it is refused.
  int closedPort = server_.port();
  server_.stop();
  struct Case {
    std::string url;
    std::int64_t code;
  };
  // Three stages of failure: connecting, a scheme the session does not run, and text that is no
  // URL. Even the last one yields a task that reports through its completion, not a null task.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", kURLErrorCannotConnectToHost},
      {"ftp://127.0.0.1/file", kURLErrorUnsupportedURL},
      {"not a url", kURLErrorBadURL},
  };
  auto session = URLSession::sessionWithConfiguration({}, nullptr, mainQueue());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result r;
    runDataTask(env_, session, URLRequest::withURL(c.url), r);
    ASSERT_NE(r.error, nullptr);
    EXPECT_EQ(r.error->domain, kURLErrorDomain);
    EXPECT_EQ(r.error->code, c.code);
    // No response headers ever arrived, so there is nothing to hand over beside the error.
    EXPECT_EQ(r.response, nullptr);
    EXPECT_EQ(r.calls, 1);
  }
}

// A host under the reserved ".invalid" domain never resolves: a request to one, or a redirect
// that leads to one, fails at once with "cannot find host" and never reaches the resolver. Names
// that only contain the label still go out (to the loopback server here).
TEST_F(URLSessionTest, ReservedInvalidHostsFailWithoutANameLookup) {
  // Mixed case in the target, since host names compare without regard to case, also when they come
  // from a redirect.
  server_.server().Get("/to-invalid", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://Service.Lumora.INVALID/next");
  });
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    // Only the loopback hosts below reach the resolver (one lookup per request).
    std::uint64_t lookups;
    std::int64_t code;       // 0: answered by the server
    std::string failingURL;  // where the request failed
  };
  const Case cases[] = {
      {"http://svc.invalid/", 0, kURLErrorCannotFindHost, "http://svc.invalid/"},
      {"https://Installations.Zevevidi.INVALID/v1/x", 0, kURLErrorCannotFindHost,
       "https://Installations.Zevevidi.INVALID/v1/x"},
      {"http://svc.invalid./p", 0, kURLErrorCannotFindHost, "http://svc.invalid./p"},
      {"http://invalid/", 0, kURLErrorCannotFindHost, "http://invalid/"},
      {"https://a.b.invalid:8443/p?q=1", 0, kURLErrorCannotFindHost,
       "https://a.b.invalid:8443/p?q=1"},
      {"http://user@svc.invalid/", 0, kURLErrorCannotFindHost, "http://user@svc.invalid/"},
      // The name as it would be looked up, escapes decoded.
      {"http://svc.inv%61lid/", 0, kURLErrorCannotFindHost, "http://svc.inv%61lid/"},
      // The first hop is looked up; the one it leads to is not.
      {server_.url("/to-invalid"), 1, kURLErrorCannotFindHost,
       "https://Service.Lumora.INVALID/next"},
      {"http://127.0.0.1:" + port + "/target", 1, 0, ""},
      {"http://invalid@127.0.0.1:" + port + "/target", 1, 0, ""},
  };
  for (bool withDelegate : {false, true}) {
    auto delegate = withDelegate ? std::make_shared<RecordingDelegate>() : nullptr;
    auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url + (withDelegate ? " (delegate)" : ""));
      // The counter covers the whole process and does not start at 0 here, so the test compares
      // the difference. This works because a single task runs between the two readings.
      const std::uint64_t before = URLSession::hostLookupsStarted();
      Result r;
      runDataTask(env_, session, URLRequest::withURL(c.url), r);
      EXPECT_EQ(URLSession::hostLookupsStarted() - before, c.lookups);
      EXPECT_EQ(r.calls, 1);
      EXPECT_FALSE(r.offMain);
      if (c.code == 0) {
        EXPECT_EQ(r.error, nullptr);
        ASSERT_NE(r.response, nullptr);
        EXPECT_EQ(r.response->statusCode, 200);
        continue;
      }
      ASSERT_NE(r.error, nullptr);
      EXPECT_EQ(r.error->domain, kURLErrorDomain);
      EXPECT_EQ(r.error->code, c.code);
      // The URL is reported as it was written, with capitals and escapes kept. For the redirect it
      // names the target, not the URL first asked for.
      EXPECT_EQ(r.error->userInfo.at(Value(kURLErrorFailingURLStringKey)), Value(c.failingURL));
      // Holds for the redirect case too: the 302 that led to the failing host is not handed over
      // as the response.
      EXPECT_EQ(r.response, nullptr);
    }
  }
}

// The request's idle bound and the task's resource bound are clock time: under the mock clock a
// silent or trickling server holds the task however long that takes in real time, until the clock
// passes the bound; then the task ends with "timed out".
TEST_F(URLSessionTest, TimeOutsPassOnTheClock) {
  struct Case {
    std::string path;
    double idle;
    double resource;
  };
  // /stall sends nothing, so its idle bound of 30 applies; its resource value of 0 sets no bound.
  // /trickle keeps making progress and could go on past any idle bound, so its resource bound of
  // 20 must end it.
  const Case cases[] = {{"/stall", 30, 0}, {"/trickle", 30, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.timeoutIntervalForResource = c.resource;
    auto session = URLSession::sessionWithConfiguration(config, nullptr, mainQueue());
    auto request = URLRequest::withURL(server_.url(c.path));
    request.timeoutInterval = c.idle;
    Result r;
    auto task = session->dataTaskWithRequest(
        request, [&r](const Bytes& d, const HTTPURLResponsePtr&, ErrorPtr e) {
          r.done = true;
          r.data = d;
          r.error = e;
        });
    // The counter keeps its value from the previous case, so arrival is judged against this
    // snapshot and not against 0.
    const int arrivedBefore = arrived_;
    task->resume();
    // The bounds count from the transfer's start: the clock moves once the request is in.
    for (const auto until =
             platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
         arrived_ == arrivedBefore && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without the request on the server, moving the clock would prove nothing, so the test stops
    // here.
    ASSERT_GT(arrived_, arrivedBefore);
    // The bound that should fire: 30 for /stall and 20 for /trickle. The clock first moves to one
    // second before it, 29 or 19, and then by the last second.
    const double bound = c.resource > 0 ? c.resource : c.idle;
    // The transfer keeps the environment busy: the clock is moved as a sleeping thread moves it.
    Clock::current().sleep(bound - 1);
    // libcurl looks in about once a second while nothing moves: give it two chances.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // One second short of the bound the task must still run, which shows that it ends neither
    // early nor by real time.
    EXPECT_EQ(task->state(), URLSessionTask::State::Running);
    // Reaches the bound exactly, which must be enough.
    Clock::current().sleep(1);
    env_.runUntilIdle();
    ASSERT_TRUE(r.done);
    ASSERT_NE(r.error, nullptr);
    EXPECT_EQ(r.error->domain, kURLErrorDomain);
    EXPECT_EQ(r.error->code, kURLErrorTimedOut);
  }
}

TEST_F(URLSessionTest, OversizedBodyIsRefused) {
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  // Below the 4096 bytes of /big. keptResponseBytes stays unset, so the excess fails the task
  // instead of being dropped.
  config.maximumResponseBytes = 1000;
  auto session = URLSession::sessionWithConfiguration(config, nullptr, mainQueue());
  Result r;
  runDataTask(env_, session, URLRequest::withURL(server_.url("/big")), r);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->code, kURLErrorDataLengthExceedsMaximum);
}

TEST_F(URLSessionTest, CancelCompletesOnceWithCancelled) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
  auto task = session->dataTaskWithRequest(URLRequest::withURL(server_.url("/big")));
  task->cancel();  // before it ever ran
  // Neither this second cancel nor the resume after it may bring another completion.
  task->cancel();
  task->resume();
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  EXPECT_EQ(delegate->completions, 1);
  ASSERT_NE(delegate->error, nullptr);
  // A task that never started still reports its cancellation, through the same delegate call as a
  // running one.
  EXPECT_EQ(delegate->error->code, kURLErrorCancelled);
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
}

// Downloads go to the state root's temporary folder and leave nothing there, whether they
// succeed or fail; what a process that is gone left behind is removed, another's file is not.
TEST_F(URLSessionTest, DownloadHandsOverAFileThatIsRemovedAfterwards) {
  ScratchDirForTesting home;
  // Points the state root at the scratch folder for this scope, so the real one is not touched.
  ScopedEnvironmentForTesting root("LUMORA_HOME", home.path());
  const std::string tmp = home / "tmp";
  // Made by hand so that files can be planted before the download below, which is the folder's
  // first use and triggers the removal.
  std::filesystem::create_directories(tmp);
  // Yields the id of a process that is surely gone. The child must also be waited for: until then
  // it stays a zombie and its id still counts as existing.
  const pid_t gone = ::fork();
  // _exit, not exit: the child must not run the parent's exit handlers or flush its copied output
  // buffers.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The owner's process id is part of the name, which is how a leftover is matched to a process.
  const std::string stale = tmp + "/lumora-download-" + std::to_string(gone) + "-AbCdEf";
  // The parent process runs for as long as this test, so its file must be left alone.
  const std::string othersLive = tmp + "/lumora-download-" + std::to_string(::getppid()) + "-x";
  for (const auto& path : {stale, othersLive})
    std::ofstream(path) << "left";

  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
  auto task = session->downloadTaskWithRequest(URLRequest::withURL(server_.url("/big")));
  task->resume();
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  EXPECT_EQ(delegate->error, nullptr);
  EXPECT_EQ(delegate->downloadedText, std::string(4096, 'x'));
  // A download's body goes to the file and not through didReceiveData.
  EXPECT_TRUE(delegate->data.empty());
  ASSERT_FALSE(delegate->downloadedPath.empty());
  EXPECT_EQ(std::filesystem::path(delegate->downloadedPath).parent_path(), tmp);
  // access returns nonzero when the path no longer exists.
  EXPECT_NE(::access(delegate->downloadedPath.c_str(), F_OK), 0);

  // A download the connection drops in the middle leaves no file either.
  auto failing = URLSession::sessionWithConfiguration({}, nullptr, mainQueue());
  auto broken = failing->downloadTaskWithRequest(URLRequest::withURL(server_.url("/broken")));
  broken->resume();
  env_.runUntilIdle();
  // This session has no delegate and the task no completion block, so the error is read from the
  // task itself.
  ASSERT_NE(broken->error(), nullptr);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp))
    left.push_back(entry.path().string());
  // One comparison covers three removals, the dead process's file and both downloads, and the
  // survival of the live process's file.
  EXPECT_EQ(left, std::vector<std::string>{othersLive});
}

TEST_F(URLSessionTest, BackgroundSessionUploadsFromFileOnly) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(
      URLSessionConfiguration::backgroundSessionConfiguration("bg-1"), delegate, mainQueue());
  auto request = URLRequest::withURL(server_.url("/echo-body"));
  request.httpMethod = "POST";
  // A body in memory is refused, as is a plain data task; both give null rather than a task that
  // fails later.
  EXPECT_EQ(session->uploadTaskWithRequest(request, bytes("x")), nullptr);
  EXPECT_EQ(session->dataTaskWithRequest(request), nullptr);
  // A background session needs an identifier; with an empty one no session is made.
  EXPECT_EQ(URLSession::sessionWithConfiguration(
                URLSessionConfiguration::backgroundSessionConfiguration(""), nullptr, nullptr),
            nullptr);

  // mkstemp writes the chosen name over the X's in place, which is why it gets path.data() and the
  // string is then used as the real path.
  std::string path =
      (std::filesystem::temp_directory_path() / "lumora-upload-test-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // 9 is the length of "from file", and comes back as the Content-Length in the echoed answer.
  ASSERT_EQ(::write(fd, "from file", 9), 9);
  ::close(fd);
  auto task = session->uploadTaskWithRequestFromFile(request, path);
  ASSERT_NE(task, nullptr);
  task->resume();
  // The file is unlinked after this returns, so it exists for the whole transfer.
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  ::unlink(path.c_str());
  EXPECT_EQ(delegate->error, nullptr);
  EXPECT_EQ(text(delegate->data), "POST:9:from file");
}

TEST_F(URLSessionTest, InvalidatedSessionMakesNoTasksAndReleasesItsDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
  auto task = session->dataTaskWithRequest(URLRequest::withURL(server_.url("/big")));
  task->resume();
  // Called while the task is still unfinished: it closes the session to new tasks but lets this
  // one end normally.
  session->finishTasksAndInvalidate();
  EXPECT_EQ(session->dataTaskWithRequest(URLRequest::withURL(server_.url("/big"))), nullptr);
  EXPECT_NE(session->delegate(), nullptr) << "a running task still reports to the delegate";
  env_.runUntilIdle();
  // Readable after the session lets go, because the test holds its own reference to the delegate.
  ASSERT_TRUE(delegate->completions > 0);
  EXPECT_EQ(delegate->error, nullptr);
  // The last task has finished, so the session has dropped its reference.
  EXPECT_EQ(session->delegate(), nullptr);
}

// A delegate call or a completion that throws is stopped on the delegate queue: the task still
// finishes (a downloaded file is still removed), and one error line says what was dropped.
class ThrowingDelegate : public URLSessionDelegate {
 public:
  // An empty value makes no method throw; the completion block does it in that case.
  std::string throwIn;  // "data", "download" or "complete"
  std::string downloadedPath;
  // /target answers with a non-empty body, so this is called and the "data" case does throw.
  void didReceiveData(URLSession&, URLSessionTask&, const Bytes&) override {
    if (throwIn == "data") throw std::runtime_error("data refused");
  }
  void didFinishDownloadingToURL(URLSession&, URLSessionTask&, const std::string& path) override {
    // Noted before the throw, so the test can still check that the file was removed.
    downloadedPath = path;
    if (throwIn == "download") throw std::runtime_error("file refused");
  }
  void didCompleteWithError(URLSession&, URLSessionTask&, const ErrorPtr&) override {
    if (throwIn == "complete") throw std::runtime_error("end refused");
  }
};

TEST_F(URLSessionTest, ExceptionsFromDelegatesAndCompletionsAreLoggedAndTheTaskFinishes) {
  struct Case {
    std::string throwIn;  // empty: the data task's completion throws
    bool download;
    std::string logged;
  };
  // The text in parentheses is what() for a std::exception. The last case throws an int, which has
  // no message, so it is logged as unknown.
  const Case cases[] = {
      {"data", false, "a delegate call threw (data refused)"},
      {"download", true, "the delegate's didFinishDownloadingToURL threw (file refused)"},
      {"complete", false, "the delegate's didCompleteWithError threw (end refused)"},
      {"", false, "the completion threw (unknown exception)"},
  };
  // The download's folder lies under the state root: a scratch one, gone with the test.
  ScratchDirForTesting home;
  ScopedEnvironmentForTesting root("LUMORA_HOME", home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throwIn.empty() ? "completion" : c.throwIn);
    // A new capture per case, so one case's error line is not counted in the next.
    ScopedLogCapture capture;
    auto delegate = std::make_shared<ThrowingDelegate>();
    delegate->throwIn = c.throwIn;
    auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
    const auto request = URLRequest::withURL(server_.url("/target"));
    URLSessionTaskPtr task;
    // The three ways to make the task: a download, a data task whose block throws 7, and a data
    // task that reports to the throwing delegate.
    if (c.download) {
      task = session->downloadTaskWithRequest(request);
    } else if (c.throwIn.empty()) {
      task = session->dataTaskWithRequest(
          request, [](const Bytes&, const HTTPURLResponsePtr&, ErrorPtr) { throw 7; });
    } else {
      task = session->dataTaskWithRequest(request);
    }
    ASSERT_NE(task, nullptr);
    task->resume();
    env_.runUntilIdle();
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    // The transfer itself succeeded: an exception from a callback does not become the task's
    // error.
    EXPECT_EQ(task->error(), nullptr);
    if (c.download) {
      ASSERT_FALSE(delegate->downloadedPath.empty());
      EXPECT_NE(::access(delegate->downloadedPath.c_str(), F_OK), 0);
    }
    // Lines of other levels may be logged as well, so the count is taken over errors alone.
    std::vector<LogLine> errors;
    for (const auto& line : capture.lines()) {
      if (line.type == LogType::Error) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    // The line names the task and the call that threw, for example "URL session task 5: the
    // completion threw (unknown exception); the exception was dropped" for a task with identifier
    // 5.
    EXPECT_EQ(errors[0].message, "URL session task " + std::to_string(task->taskIdentifier()) +
                                     ": " + c.logged + "; the exception was dropped");
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Serves one route over HTTPS with a self-signed certificate made for each test. A session does
// not trust it unless cert_ is added to its configuration. The handler sets served_, so a test can
// tell whether a request got past the TLS stage at all.
class URLSessionTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-tls-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Copied after mkdtemp, which has by then replaced the X's with the real name.
    dir_ = pattern;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    ASSERT_TRUE(testing::writeSelfSignedCertificate(cert_, key_));
    // The TLS server reads both files when it is constructed, so they must have been written
    // before this.
    server_ = std::make_unique<LoopbackHTTPServer>(
        std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str()));
    server_->server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      served_ = true;
      res.set_content("secret", "text/plain");
    });
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    // The server goes first: served_ is declared after server_ and would otherwise be destroyed
    // while the handler that writes it still existed. The files follow, and the folder last, since
    // rmdir needs it empty.
    server_.reset();
    ::unlink(cert_.c_str());
    ::unlink(key_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_, cert_, key_;
  TestEnvironment env_;
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::atomic<bool> served_{false};
};

TEST_F(URLSessionTLSTest, UntrustedServerIsNeverTalkedTo) {
  struct Case {
    URLSessionAuthChallengeDisposition answer;
    std::int64_t code;
  };
  // The answer changes the error but not the outcome: cancelling reports a cancelled task, and the
  // other two report the untrusted certificate.
  const Case cases[] = {
      {URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, kURLErrorCancelled},
      {URLSessionAuthChallengeDisposition::PerformDefaultHandling,
       kURLErrorServerCertificateUntrusted},
      // Vouching for an untrusted server does not make it trusted.
      {URLSessionAuthChallengeDisposition::UseCredential, kURLErrorServerCertificateUntrusted},
  };
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->challengeAnswer = c.answer;
    auto session = URLSession::sessionWithConfiguration({}, delegate, mainQueue());
    // The returned pointer is not kept: the session holds the task until it has completed.
    session->dataTaskWithRequest(URLRequest::withURL(server_->url("/secret", "https")))->resume();
    env_.runUntilIdle();
    ASSERT_TRUE(delegate->completions > 0);
    ASSERT_NE(delegate->error, nullptr);
    EXPECT_EQ(delegate->error->code, c.code);
    // A single challenge for the task, carrying the failed verdict, so the delegate learns of it
    // before the task ends.
    ASSERT_EQ(delegate->challenges.size(), 1u);
    EXPECT_FALSE(delegate->challenges[0].trusted);
    EXPECT_EQ(delegate->challenges[0].host, "127.0.0.1");
    EXPECT_TRUE(delegate->data.empty());
  }
  // Checked after the loop, so it covers all three answers: no request reached the handler.
  EXPECT_FALSE(served_);
}

TEST_F(URLSessionTLSTest, TrustedServerIsAskedAboutAndCanStillBeRefused) {
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  // A self-signed certificate is its own issuer, so adding it as a trust anchor makes the
  // verification succeed.
  config.additionalTrustedCertificatesFile = cert_;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(config, delegate, mainQueue());
  session->dataTaskWithRequest(URLRequest::withURL(server_->url("/secret", "https")))->resume();
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  EXPECT_EQ(delegate->error, nullptr);
  EXPECT_EQ(text(delegate->data), "secret");
  // The delegate is asked about a trusted server too, with the good verdict in the challenge.
  ASSERT_EQ(delegate->challenges.size(), 1u);
  EXPECT_TRUE(delegate->challenges[0].trusted);

  // served_ and completions are cleared so that the checks below speak of the second task alone.
  served_ = false;
  // Same session and same trusted server; just the delegate's answer differs, so the refusal must
  // come from that.
  delegate->challengeAnswer = URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  delegate->completions = 0;
  session->dataTaskWithRequest(URLRequest::withURL(server_->url("/secret", "https")))->resume();
  env_.runUntilIdle();
  ASSERT_TRUE(delegate->completions > 0);
  ASSERT_NE(delegate->error, nullptr);
  EXPECT_EQ(delegate->error->code, kURLErrorCancelled);
  EXPECT_FALSE(served_) << "a cancelled challenge stops the request before it is sent";
}

}  // namespace
}  // namespace platform
