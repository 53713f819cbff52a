#include "tests/fakes/scripted_http_service.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/testing/patience.h"

namespace lumora::fakes {

std::string ScriptedHTTPService::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

namespace {

// Where the pre-routing step puts a request's Content-Encoding ("<name as sent>\n<value>"), so
// the server library hands over the body as it was sent instead of inflating it without a bound.
constexpr const char* kEncodingAside = "X-Scripted-Service-Content-Encoding";
// The server's workers: more than a peer's plausible idle connections, each of which holds a
// worker until it is closed.
constexpr std::size_t kWorkers = 64;
// A connection with no request for this long is closed.
constexpr time_t kIdleSeconds = 2;
// The bound, in seconds of patience (platform/testing/patience.h), of the wait for the server's
// thread to listen.
constexpr double kStartPatienceSeconds = 60;

bool saysGzip(const std::string& encoding) {
  return strcasecmp(encoding.c_str(), "gzip") == 0;
}

// A request's body as it arrives: the bytes as sent are counted, a gzip body is inflated piece by
// piece, and both are held within the limit.
class BodyReader {
 public:
  BodyReader(bool gzip, std::size_t limit) : gzip_(gzip), limit_(limit) {
    if (gzip_ && inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) failed_ = true;
  }
  ~BodyReader() {
    if (gzip_) inflateEnd(&stream_);
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // False once more than the limit was sent: the rest is not read. A body that inflates beyond
  // the limit is refused too, but what was sent is still read (up to the limit, without inflating
  // it), so that the peer, still sending, reads the refusal.
  bool feed(const char* data, std::size_t size) {
    sent_ += size;
    if (sent_ > limit_) {
      refuse();
      return false;
    }
    if (tooLarge_) return true;
    if (!gzip_) {
      body_.append(data, size);
      return true;
    }
    // Bytes after the end of the stream are ignored, as a one-shot inflate would.
    if (failed_ || ended_) return true;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof chunk;
      const int code = inflate(&stream_, Z_NO_FLUSH);
      if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
        failed_ = true;
        return true;
      }
      const std::size_t made = sizeof chunk - stream_.avail_out;
      if (body_.size() + made > limit_) {
        refuse();
        return true;
      }
      body_.append(chunk, made);
      if (code == Z_STREAM_END) ended_ = true;
    } while (stream_.avail_out == 0 && !ended_);
    return true;
  }

  void refuse() {
    tooLarge_ = true;
    body_.clear();
    body_.shrink_to_fit();
  }

  void fill(ScriptedHTTPService::Request& request) {
    request.bodyBytesSent = sent_;
    request.bodyWasGzip = gzip_;
    request.bodyTooLarge = tooLarge_;
    request.bodyDecodeFailed = gzip_ && !tooLarge_ && (failed_ || !ended_);
    request.body = tooLarge_ ? std::string() : std::move(body_);
  }

 private:
  const bool gzip_;
  const std::size_t limit_;
  z_stream stream_{};
  std::string body_;
  std::size_t sent_ = 0;
  bool tooLarge_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace

struct ScriptedHTTPService::State {
  struct Queue {
    std::deque<Answer> answers;
    Answer fallback;
    Responder respond;
  };

  explicit State(Limits l) : limits(l) {}

  const Limits limits;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Queue> queues;  // one per route
  std::vector<Request> requests;

  // Records `in`, with the body `body` read, and takes the next answer of route `route`.
  Answer take(const httplib::Request& in, BodyReader& body, std::size_t route) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    request.target = in.target;
    for (const auto& [key, value] : in.params)
      request.query[key] = value;
    for (const auto& [key, value] : in.headers) {
      if (strcasecmp(key.c_str(), kEncodingAside) != 0) {
        request.headers.emplace(key, value);
      } else if (const auto newline = value.find('\n'); newline != std::string::npos) {
        request.headers.emplace(value.substr(0, newline), value.substr(newline + 1));
      }
    }
    body.fill(request);
    Responder respond;
    Answer answer;
    {
      std::lock_guard lock(mutex);
      if (limits.keptRequests > 0) {
        if (requests.size() >= limits.keptRequests)
          requests.erase(requests.begin(),
                         requests.begin() + static_cast<std::ptrdiff_t>(requests.size() -
                                                                        limits.keptRequests + 1));
        requests.push_back(request);
      }
      changed.notify_all();
      // A refused request uses up no scripted answer; a responder sees it (to report it).
      Queue& queue = queues[route];
      if (!request.bodyTooLarge && !queue.answers.empty()) {
        answer = std::move(queue.answers.front());
        queue.answers.pop_front();
      } else if (!queue.respond) {
        answer = queue.fallback;
      } else {
        respond = queue.respond;
      }
    }
    if (respond) answer = respond(request);
    if (request.bodyTooLarge) answer = Answer{413, {}, {{"Connection", "close"}}};
    return answer;
  }

  // The encoding the request named (set aside before routing).
  static bool isGzip(const httplib::Request& in) {
    const std::string aside = in.get_header_value(kEncodingAside);
    const auto newline = aside.find('\n');
    return newline != std::string::npos && saysGzip(aside.substr(newline + 1));
  }

  static void answer(const Answer& a, httplib::Response& response) {
    response.status = a.status;
    for (const auto& [key, value] : a.headers)
      response.set_header(key, value);
    if (!a.body.empty()) response.set_content(a.body, "application/octet-stream");
  }
};

ScriptedHTTPService::ScriptedHTTPService(std::vector<Route> routes, int port)
    : ScriptedHTTPService(std::move(routes), port, Limits{}) {}

ScriptedHTTPService::ScriptedHTTPService(std::vector<Route> routes, int port, Limits limits)
    : state_(std::make_unique<State>(limits)) {
  State* s = state_.get();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    s->queues.push_back(State::Queue{{}, routes[i].fallback, {}});
    if (routes[i].method == "GET") {
      // The library has read the body (within the payload limit below), if there was one.
      s->server.Get(routes[i].pattern, [s, i](const httplib::Request& in, httplib::Response& out) {
        BodyReader body(State::isGzip(in), s->limits.maxBodyBytes);
        body.feed(in.body.data(), in.body.size());
        State::answer(s->take(in, body, i), out);
      });
    } else {
      // The body is read here, piece by piece, so that neither what is sent nor what it inflates
      // to is held beyond the limit.
      s->server.Post(routes[i].pattern, [s, i](const httplib::Request& in, httplib::Response& out,
                                               const httplib::ContentReader& reader) {
        BodyReader body(State::isGzip(in), s->limits.maxBodyBytes);
        bool refused = false;
        bool read = false;
        // A length above the limit is refused before any of the body is read.
        const std::string length = in.get_header_value("Content-Length");
        if (!length.empty() &&
            std::strtoull(length.c_str(), nullptr, 10) > s->limits.maxBodyBytes) {
          body.refuse();
          refused = true;
        } else {
          read = reader([&](const char* data, std::size_t size) {
            refused = !body.feed(data, size);
            return !refused;
          });
        }
        if (!read && !refused) {
          // The peer went away or sent a broken body: there is no request to answer.
          out.status = 400;
          out.set_header("Connection", "close");
          return;
        }
        State::answer(s->take(in, body, i), out);
      });
    }
  }
  // The body arrives as sent: Content-Encoding is set aside before the library reads the body, so
  // it does not inflate it (with no bound on what a small body inflates to); the routes inflate
  // it within the limit. The request is not const to the server, which made it for this call.
  s->server.set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
    auto& request = const_cast<httplib::Request&>(in);
    auto [first, last] = request.headers.equal_range("Content-Encoding");
    std::vector<std::string> aside;
    for (auto it = first; it != last; ++it)
      aside.push_back(it->first + "\n" + it->second);
    request.headers.erase(first, last);
    for (auto& value : aside)
      request.headers.emplace(kEncodingAside, std::move(value));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s->server.set_payload_max_length(s->limits.maxBodyBytes);
  s->server.set_keep_alive_timeout(kIdleSeconds);
  s->server.set_read_timeout(kIdleSeconds, 0);
  s->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // The library's default shares the port with any other listener (SO_REUSEPORT): a second server
  // on a port in use must fail instead, so only a closing socket's address is reused.
  s->server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    s->port = s->server.bind_to_any_port("127.0.0.1");
  } else {
    s->port = s->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (s->port > 0) {
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // The listening thread starts within a moment, many seconds later on a loaded machine.
    const auto until = platform::testing::patienceDeadline(kStartPatienceSeconds);
    while (!s->server.is_running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedHTTPService::~ScriptedHTTPService() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string ScriptedHTTPService::baseURL() const {
  if (state_->port <= 0) return {};
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void ScriptedHTTPService::script(std::size_t route, std::vector<Answer> answers, Answer fallback) {
  std::lock_guard lock(state_->mutex);
  State::Queue& queue = state_->queues.at(route);
  queue.answers.assign(std::make_move_iterator(answers.begin()),
                       std::make_move_iterator(answers.end()));
  queue.fallback = std::move(fallback);
}

void ScriptedHTTPService::respondWith(std::size_t route, Responder respond) {
  std::lock_guard lock(state_->mutex);
  state_->queues.at(route).respond = std::move(respond);
}

std::vector<ScriptedHTTPService::Request> ScriptedHTTPService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ScriptedHTTPService::waitFor(const std::function<bool(const std::vector<Request>&)>& done,
                                  double timeoutSeconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, platform::testing::patience(std::chrono::duration<double>(timeoutSeconds)),
      [&] { return done(state_->requests); });
}

}  // namespace lumora::fakes
