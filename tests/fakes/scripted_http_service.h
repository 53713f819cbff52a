// A loopback HTTP server for the end-to-end tests and tools/collector: each route (a method and a
// path pattern) answers from its own scripted queue, then from its responder or its fallback, and
// the newest requests are kept with their query, headers and body (gunzipped when the request said
// "Content-Encoding: gzip").
//
// What a peer sends is bounded: a body above Limits::maxBodyBytes, as sent or once inflated, is
// refused with 413 (the route still sees the request, with no body and bodyTooLarge set), and a
// connection idle for a few seconds is closed. The server serves many connections at once, so a
// few dozen idle ones do not keep it from answering.
//
// The server runs on a thread of its own from construction to destruction; every method may be
// called from any thread (one mutex guards the scripts and the record).
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumora::fakes {

class ScriptedHTTPService {
 public:
  struct Answer {
    int status = 204;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  struct Request {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent, escapes kept
    std::map<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names as the client sent them
    std::string body;                                 // gunzipped when it was gzip-encoded
    std::size_t bodyBytesSent = 0;                    // the body's size as it was sent
    bool bodyWasGzip = false;
    bool bodyDecodeFailed = false;
    bool bodyTooLarge = false;  // refused with 413: above the limit as sent or once inflated
    std::string header(const std::string& name) const;  // "" when absent (any case)
  };
  struct Route {
    std::string method;   // "GET" or "POST"
    std::string pattern;  // the path, as a regular expression
    Answer fallback;
  };

  struct Limits {
    // The largest body taken, as sent and once inflated; above it the answer is 413. An upload
    // of the host is a few bundles of at most a few MiB.
    std::size_t maxBodyBytes = std::size_t{64} << 20;
    // The newest requests kept for requests() and waitFor(); older ones are dropped.
    std::size_t keptRequests = std::numeric_limits<std::size_t>::max();
  };

  // Listens on 127.0.0.1: on `port`, or on a free port when it is 0.
  explicit ScriptedHTTPService(std::vector<Route> routes, int port = 0);
  ScriptedHTTPService(std::vector<Route> routes, int port, Limits limits);
  ~ScriptedHTTPService();
  ScriptedHTTPService(const ScriptedHTTPService&) = delete;
  ScriptedHTTPService& operator=(const ScriptedHTTPService&) = delete;

  // "http://127.0.0.1:<port>"; empty when the server could not listen.
  std::string baseURL() const;
  // Answers of route `route` (its index), used in order; once used up, `fallback` answers.
  void script(std::size_t route, std::vector<Answer> answers, Answer fallback);
  // Once route `route`'s scripted answers are used up, `respond` answers in place of the fallback
  // (called on a server thread, with no lock held; it must not throw).
  using Responder = std::function<Answer(const Request&)>;
  void respondWith(std::size_t route, Responder respond);

  std::vector<Request> requests() const;
  // Waits up to `timeoutSeconds` of patience (platform/testing/patience.h) until `done` holds for
  // the requests seen so far.
  bool waitFor(const std::function<bool(const std::vector<Request>&)>& done,
               double timeoutSeconds) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumora::fakes
