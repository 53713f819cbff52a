// lumora-peer: the application-side driver of the host. Connects to the host's engine socket,
// reads one JSON command per line on standard input, sends it, and writes what comes back (and
// whatever the host sends on its own) as JSON lines on standard output.
//
//   lumora-peer [--socket PATH] [--connect-timeout SECONDS]
//
// Commands run one at a time: the next line is read once the previous command's reply is in.
// A "send", "invoke" or "raw" command with "noWait": true does not hold the next line back (its
// reply is still printed when it comes), so calls can be in flight together. Messages from the host
// keep arriving meanwhile and are printed as they come. At the end of the input the peer waits for
// the last reply and exits 0; it exits 1 for a wrong command line (what was wrong, then the
// usage, on standard error), 2 when it cannot connect (also when the host refuses it
// because another peer is connected, or when what listens at the path runs as another user who
// is not root: the reason goes to standard error) and 3 when the host goes away first. A host that
// ends once it has answered everything asked, with no command left in the input, ends the session
// normally (0): the application asked it to close, say. When standard output fails (its reader went
// away, as in `| head -1`, or a write error) the peer closes its connection, so the host's one peer
// slot is free again, and exits 4.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/peer_connection.h"
#include "platform/log/console.h"
#include "tools/peer_json.h"

namespace {

using lumora::peer::fromHex;
using lumora::peer::fromJson;
using lumora::peer::peerCodec;
using lumora::peer::peerMethodCodec;
using lumora::peer::toHex;
using lumora::peer::toJson;
using nlohmann::json;
using platform::Bytes;
using Clock = std::chrono::steady_clock;
// How long a peer whose host ended after answering everything waits for the end of its input.
constexpr int kInputEndGraceMs = 500;
// The exit status once standard output has failed.
constexpr int kOutputFailedStatus = 4;

// Throws std::invalid_argument as toJson does.
json errorFields(const flutter::Error& e) {
  return json{{"code", toJson(platform::Value(e.code))},
              {"message", e.message ? toJson(platform::Value(*e.message)) : json(nullptr)},
              {"details", toJson(e.details)}};
}

// Lines that carry a reply, an event or a message the peer cannot show as JSON text (a
// string that is not UTF-8) are built as for a payload that does not decode: "hex" and
// "decodeError".
void markUndecodable(json& line, const Bytes& payload, const std::string& error) {
  line["hex"] = toHex(payload);
  line["decodeError"] = error;
}

// A frame the host could not take (a name or a length that does not fit) is refused before it
// is written, as a bad command.
void checkFrame(const std::string& channel, std::size_t payloadLength) {
  const std::string refusal = flutter::peerFrameRefusal(channel.size(), payloadLength);
  if (!refusal.empty()) throw std::invalid_argument(refusal);
}

// A connection to the engine socket at `path`, or -1 with `why` saying what stood in the way.
int connectTo(const std::string& path, double timeoutSeconds, std::string& why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    why = "the path is too long for a socket (" + std::to_string(path.size()) + " bytes, at most " +
          std::to_string(sizeof(address.sun_path) - 1) + ")";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  auto deadline = Clock::now() + std::chrono::milliseconds(int(timeoutSeconds * 1000));
  while (true) {
    // Not blocking: a listener that does not accept (a host stopped with Ctrl-Z, or wedged) and
    // whose queue of connections is full would otherwise hold the connect past the deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      return -1;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      error = errno;
      // A connect still under way is waited for until the deadline, no longer.
      if (error == EINPROGRESS || error == EINTR) {
        pollfd watched{fd, POLLOUT, 0};
        int ready;
        do {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        socklen_t length = sizeof error;
        if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = EAGAIN;
        }
      }
    }
    if (error == 0) {
      // The session itself reads and writes as a blocking socket.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      why = std::strerror(errno);
      ::close(fd);
      return -1;
    }
    ::close(fd);
    // No start of the host lifts a refusal of this user's rights: said at once.
    if (error == EACCES || error == EPERM) {
      why = "permission denied: this user may not use the socket, or may not enter a folder on "
            "its path";
      return -1;
    }
    // The host may still be starting (its socket appears once it listens), or busy: a full
    // queue of connections (EAGAIN) is tried again as a refused connection is.
    if (Clock::now() >= deadline) {
      std::ostringstream tried;
      if (error == EAGAIN) {
        tried << "the host did not accept the connection within " << timeoutSeconds
              << " s (its queue of connections stayed full: it may be stopped or busy)";
      } else {
        tried << std::strerror(error) << " (tried for " << timeoutSeconds << " s)";
      }
      why = tried.str();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Why the listener at the other end of the connected socket `fd` is not to be talked to, or the
// empty string when it is this user's or root's. Whoever listens at the path hears every command:
// a process of another user there (in a folder that user may write in) would read what the
// application sends and answer in the host's place.
std::string listenerRefusal(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::string("cannot tell which user it runs as: ") + std::strerror(errno);
  }
  if (credentials.uid == ::geteuid() || credentials.uid == 0) return {};
  return "it runs as another user (uid " + std::to_string(credentials.uid) + ")";
}

class Peer {
 public:
  // Standard output is watched while the peer waits unless it is not open (or is the
  // connection itself, which took its number).
  explicit Peer(int fd)
      : fd_(fd), watchOutput_(fd != STDOUT_FILENO && ::fcntl(STDOUT_FILENO, F_GETFD) != -1) {}

  // The error that ended standard output (EPIPE when its reader went away); 0 while it works.
  int outputError() const { return outputError_; }

  int run() {
    std::string input;
    bool inputOpen = true;
    while (true) {
      // Nobody reads what the peer would write any more: the session ends here.
      if (outputError_) return endStatus();
      // Read and run commands while nothing holds the input back.
      checkAwait();
      while (inputOpen && !awaiting_ && !await_ && Clock::now() >= sleepUntil_) {
        auto newline = input.find('\n');
        if (newline == std::string::npos) break;
        std::string line = input.substr(0, newline);
        input.erase(0, newline + 1);
        runLine(line);
        if (closed_ || outputError_) return endStatus();
      }
      if (!inputOpen && !awaiting_ && !await_ && Clock::now() >= sleepUntil_) {
        if (input.empty() && !pending_.empty()) {
          // Replies of "noWait" commands are still owed.
          awaiting_ = true;
          continue;
        }
        if (!input.empty()) {
          runLine(input);
          input.clear();
          if (closed_ || outputError_) return endStatus();
          continue;
        }
        return 0;
      }
      pollfd fds[3];
      int count = 0;
      bool wantInput = inputOpen && !awaiting_ && !await_ && Clock::now() >= sleepUntil_;
      fds[count++] = {fd_, POLLIN, 0};
      const int inputIndex = wantInput ? count++ : -1;
      if (wantInput) fds[inputIndex] = {0, POLLIN, 0};
      // A reader that goes away while the peer waits (on its input, a reply, an "await") shows
      // as an error on standard output: the peer ends then rather than at its next line, which
      // may never come.
      const int outputIndex = watchOutput_ ? count++ : -1;
      if (watchOutput_) fds[outputIndex] = {STDOUT_FILENO, 0, 0};
      int timeout = -1;
      if (Clock::now() < sleepUntil_) {
        timeout =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(sleepUntil_ - Clock::now())
                    .count()) +
            1;
      }
      if (await_) {
        auto left = int(std::chrono::duration_cast<std::chrono::milliseconds>(await_->deadline -
                                                                              Clock::now())
                            .count()) +
                    1;
        timeout = timeout < 0 ? std::max(left, 0) : std::min(timeout, std::max(left, 0));
      }
      int n = ::poll(fds, count, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 3;
      }
      if (outputIndex >= 0 && (fds[outputIndex].revents & (POLLERR | POLLHUP))) {
        outputError_ = EPIPE;
        return endStatus();
      }
      if (fds[0].revents) {
        const bool open = readSocket();
        if (!open || closed_) {
          // An answer to the host failed (closed_) because it has ended: what it sent before
          // that, replies included, is still to be read.
          while (open && !refused_ && readSocket(MSG_DONTWAIT)) {
          }
          if (!refused_) emit(json{{"op", "disconnected"}});
          return hostEnded(input, inputOpen);
        }
      }
      if (inputIndex >= 0 && fds[inputIndex].revents) {
        char chunk[4096];
        ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) {
          inputOpen = false;
        } else {
          input.append(chunk, static_cast<std::size_t>(got));
        }
      }
    }
  }

 private:
  struct Pending {
    std::string op;
    std::string channel;
    std::string method;
    json id;
    bool wait = true;
  };
  struct Answer {
    bool empty = true;
    Bytes payload;
    // "replies": used in turn, the last one for every later message.
    std::vector<Bytes> replies;
    std::size_t used = 0;
    // "hold": no answer on arrival; a "reply" command answers later.
    bool hold = false;
  };
  struct Await {
    std::string channel;  // exact name, or empty when `prefix` is used
    std::string prefix;
    std::int64_t count = 0;
    Clock::time_point deadline;
    json id;
  };

  int endStatus() const {
    if (outputError_) return kOutputFailedStatus;
    return refused_ ? 2 : 3;
  }

  // Values are checked before they reach a line (toJson); text the peer only passes on (a
  // channel name from the host, a parser's message quoting the input) is written with each
  // invalid UTF-8 sequence replaced, so no line ever makes the writer throw. Once a write has
  // failed nothing more is written, and the run loop ends the session at its next turn.
  void emit(const json& line) {
    if (outputError_) return;
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A standard output left non-blocking by whoever started the peer: wait until it
        // takes more.
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      if (n <= 0) {
        outputError_ = n < 0 ? errno : EIO;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // The status when the host went away while the peer was reading: a normal end (0) when every
  // reply asked for had come and the input holds no further command (its end is waited for a
  // moment: the host may end on the last command's answer before the end of the input is read);
  // otherwise the host went away first (3), or refused the peer (2).
  int hostEnded(std::string& input, bool inputOpen) {
    if (refused_) return 2;
    if (awaiting_ || await_ || std::any_of(pending_.begin(), pending_.end(), [](const auto& entry) {
          return entry.second.wait;
        }))
      return 3;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kInputEndGraceMs);
    while (inputOpen && Clock::now() < deadline) {
      pollfd in{0, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int n = ::poll(&in, 1, static_cast<int>(std::max<long long>(left, 0)) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char chunk[4096];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        inputOpen = false;
      } else {
        input.append(chunk, static_cast<std::size_t>(got));
      }
    }
    const bool moreCommands = input.find_first_not_of(" \t\r\n") != std::string::npos;
    return inputOpen || moreCommands ? 3 : 0;
  }

  json withId(json line, const json& id) {
    if (!id.is_null()) line["id"] = id;
    return line;
  }

  void inputError(const std::string& message, const json& id = nullptr) {
    emit(withId(json{{"op", "inputError"}, {"message", message}}, id));
  }

  void runLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    if (!lumora::peer::jsonNestingWithin(line, lumora::peer::kMaxJsonNestingDepth)) {
      return inputError("the command nests arrays or objects deeper than " +
                        std::to_string(lumora::peer::kMaxJsonNestingDepth) + " levels");
    }
    json command;
    try {
      command = json::parse(line);
    } catch (const std::exception& e) {
      return inputError(std::string("not JSON: ") + e.what());
    }
    json id = command.is_object() && command.contains("id") ? command["id"] : json(nullptr);
    try {
      runCommand(command, id);
    } catch (const std::exception& e) {
      inputError(e.what(), id);
    }
  }

  static std::string field(const json& command, const char* name) {
    if (!command.contains(name) || !command[name].is_string()) {
      throw std::invalid_argument(std::string("\"") + name + "\" must be a string");
    }
    return command[name].get<std::string>();
  }

  static platform::Value valueField(const json& command, const char* name) {
    return command.contains(name) ? fromJson(command[name]) : platform::Value();
  }

  void runCommand(const json& command, const json& id) {
    if (!command.is_object()) throw std::invalid_argument("a command is a JSON object");
    std::string op = field(command, "op");
    const bool wait = !(command.contains("noWait") && command["noWait"] == true);
    if (op == "send") {
      std::string channel = field(command, "channel");
      send(channel, peerCodec()->encode(valueField(command, "message")),
           Pending{"send", channel, "", id, wait});
    } else if (op == "invoke" || op == "listen" || op == "cancel") {
      std::string channel = field(command, "channel");
      std::string method = op == "invoke" ? field(command, "method") : op;
      if (op == "listen") listening_.insert(channel);
      Bytes call = peerMethodCodec()->encodeMethodCall({method, valueField(command, "args")});
      send(channel, call, Pending{op, channel, method, id, wait});
    } else if (op == "raw") {
      std::string channel = field(command, "channel");
      auto payload = fromHex(field(command, "hex"));
      if (!payload) throw std::invalid_argument("\"hex\" is not a hex string");
      send(channel, *payload, Pending{"raw", channel, "", id, wait});
    } else if (op == "answer") {
      const bool byPrefix = command.contains("prefix");
      std::string key = byPrefix ? field(command, "prefix") : field(command, "channel");
      Answer answer;
      if (command.contains("hex")) {
        auto payload = fromHex(field(command, "hex"));
        if (!payload) throw std::invalid_argument("\"hex\" is not a hex string");
        answer.payload = *payload;
        answer.empty = answer.payload.empty();
      } else if (command.contains("reply")) {
        answer.payload = peerCodec()->encode(fromJson(command["reply"]));
        answer.empty = false;
      }
      if (command.contains("replies")) {
        if (!command["replies"].is_array() || command["replies"].empty()) {
          throw std::invalid_argument("\"replies\" must be a non-empty array");
        }
        for (const auto& reply : command["replies"]) {
          answer.replies.push_back(peerCodec()->encode(fromJson(reply)));
        }
      }
      checkFrame({}, answer.payload.size());
      for (const auto& reply : answer.replies)
        checkFrame({}, reply.size());
      answer.hold = command.contains("hold") && command["hold"] == true;
      (byPrefix ? prefixAnswers_ : answers_)[key] = answer;
    } else if (op == "reply") {
      if (!command.contains("incomingId") || !command["incomingId"].is_number_integer()) {
        throw std::invalid_argument("\"incomingId\" must be an integer");
      }
      auto held = held_.find(command["incomingId"].get<std::uint32_t>());
      if (held == held_.end()) throw std::invalid_argument("no held message with that incomingId");
      Bytes reply;
      if (command.contains("hex")) {
        auto payload = fromHex(field(command, "hex"));
        if (!payload) throw std::invalid_argument("\"hex\" is not a hex string");
        reply = *payload;
      } else if (command.contains("reply")) {
        reply = peerCodec()->encode(fromJson(command["reply"]));
      }
      checkFrame({}, reply.size());
      held_.erase(held);
      Bytes out;
      flutter::encodePeerFrame(
          {flutter::PeerFrameKind::Reply, command["incomingId"].get<std::uint32_t>(), "", reply},
          out);
      write(out);
    } else if (op == "await") {
      Await await;
      if (command.contains("prefix")) {
        await.prefix = field(command, "prefix");
      } else {
        await.channel = field(command, "channel");
      }
      if (!command.contains("count") || !command["count"].is_number_integer()) {
        throw std::invalid_argument("\"count\" must be an integer");
      }
      await.count = command["count"].get<std::int64_t>();
      std::int64_t ms = command.contains("timeoutMs") && command["timeoutMs"].is_number()
                            ? command["timeoutMs"].get<std::int64_t>()
                            : 10000;
      await.deadline = Clock::now() + std::chrono::milliseconds(ms);
      await.id = id;
      await_ = await;
      checkAwait();
    } else if (op == "sleep") {
      if (!command.contains("ms") || !command["ms"].is_number()) {
        throw std::invalid_argument("\"ms\" must be a number");
      }
      sleepUntil_ = Clock::now() + std::chrono::milliseconds(command["ms"].get<std::int64_t>());
    } else {
      throw std::invalid_argument("unknown op \"" + op + "\"");
    }
  }

  void send(const std::string& channel, const Bytes& payload, Pending pending) {
    checkFrame(channel, payload.size());
    std::uint32_t id = nextId_++;
    Bytes frame;
    flutter::encodePeerFrame({flutter::PeerFrameKind::Message, id, channel, payload}, frame);
    if (!write(frame)) return;
    if (pending.wait) awaiting_ = true;
    pending_[id] = std::move(pending);
  }

  bool write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        // While a read is under way (answering a message from the host), that read goes on with
        // what it holds, and the run loop takes the rest and says the host is gone: a nested
        // read would move the buffer under it.
        if (reading_) return false;
        // A refusing host closes right after saying why; what it said is still to be read.
        while (!refused_ && readSocket(MSG_DONTWAIT)) {
        }
        if (!refused_) emit(json{{"op", "disconnected"}});
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // False when the connection is over (closed, failed, refused, or nothing more to read with
  // MSG_DONTWAIT).
  bool readSocket(int flags = 0) {
    struct Reading {
      bool& flag;
      explicit Reading(bool& f) : flag(f) { flag = true; }
      ~Reading() { flag = false; }
    } reading(reading_);
    std::uint8_t chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    std::size_t offset = 0;
    while (true) {
      flutter::PeerFrame frame;
      std::size_t consumed = 0;
      auto result = flutter::parsePeerFrame(buffer_.data() + offset, buffer_.size() - offset, frame,
                                            consumed);
      if (result == flutter::PeerFrameParse::NeedMore) break;
      if (result == flutter::PeerFrameParse::Malformed) {
        emit(json{{"op", "protocolError"}, {"message", "malformed frame from the host"}});
        return false;
      }
      offset += consumed;
      if (frame.kind == flutter::PeerFrameKind::Reply) {
        onReply(frame);
      } else if (frame.channel == flutter::kPeerRefusedChannel) {
        onRefused(frame);
        return false;
      } else {
        onMessage(frame);
      }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }

  void onReply(const flutter::PeerFrame& frame) {
    auto it = pending_.find(frame.id);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    pending_.erase(it);
    awaiting_ = false;
    for (const auto& entry : pending_) {
      if (entry.second.wait) awaiting_ = true;
    }
    // Events sent before the host took the cancel still count as events.
    if (p.op == "cancel") listening_.erase(p.channel);
    json line{{"channel", p.channel}};
    if (p.op == "raw") {
      line["op"] = "rawReply";
      line["hex"] = toHex(frame.payload);
    } else if (p.op == "send") {
      line["op"] = "reply";
      std::string error;
      auto value = peerCodec()->decode(frame.payload, &error);
      if (frame.payload.empty()) line["empty"] = true;
      try {
        if (!value) throw std::invalid_argument(error);
        line["reply"] = toJson(*value);
      } catch (const std::invalid_argument& e) {
        markUndecodable(line, frame.payload, e.what());
      }
    } else {
      line["method"] = p.method;
      std::string error;
      auto response = peerMethodCodec()->decodeEnvelope(frame.payload, &error);
      try {
        if (!response) throw std::invalid_argument(error);
        if (response->isNotImplemented()) {
          line["op"] = "notImplemented";
        } else if (response->isError()) {
          line.update(errorFields(response->error()));
          line["op"] = "error";
        } else {
          line["result"] = toJson(response->value());
          line["op"] = "result";
        }
      } catch (const std::invalid_argument& e) {
        line = json{{"channel", p.channel}, {"method", p.method}, {"op", "badEnvelope"}};
        markUndecodable(line, frame.payload, e.what());
      }
    }
    emit(withId(line, p.id));
  }

  void onRefused(const flutter::PeerFrame& frame) {
    std::string reason(frame.payload.begin(), frame.payload.end());
    std::cerr << "lumora-peer: the host refused the connection: " << reason << "\n";
    emit(json{{"op", "refused"}, {"reason", reason}});
    refused_ = true;
  }

  void onMessage(const flutter::PeerFrame& frame) {
    if (listening_.count(frame.channel)) {
      json line{{"channel", frame.channel}};
      std::string error;
      if (frame.payload.empty()) {
        line["op"] = "endOfStream";
      } else if (auto response = peerMethodCodec()->decodeEnvelope(frame.payload, &error)) {
        try {
          if (response->isError()) {
            line.update(errorFields(response->error()));
            line["op"] = "eventError";
          } else {
            line["event"] = toJson(response->value());
            line["op"] = "event";
          }
        } catch (const std::invalid_argument& e) {
          line = json{{"channel", frame.channel}, {"op", "badEvent"}};
          markUndecodable(line, frame.payload, e.what());
        }
      } else {
        line["op"] = "badEvent";
        markUndecodable(line, frame.payload, error);
      }
      emit(line);
    } else {
      json line{{"op", "incoming"}, {"channel", frame.channel}, {"incomingId", frame.id}};
      std::string error;
      auto value = peerCodec()->decode(frame.payload, &error);
      try {
        if (value) {
          line["message"] = toJson(*value);
        } else if (auto call = peerMethodCodec()->decodeMethodCall(frame.payload)) {
          // A method call from the host (a hand-written channel calling back).
          line["method"] = toJson(platform::Value(call->method));
          line["args"] = toJson(call->arguments);
        } else {
          line["hex"] = toHex(frame.payload);
        }
      } catch (const std::invalid_argument& e) {
        line = json{{"op", "incoming"}, {"channel", frame.channel}, {"incomingId", frame.id}};
        markUndecodable(line, frame.payload, e.what());
      }
      emit(line);
    }
    arrived_.push_back(frame.channel);
    checkAwait();
    Bytes reply;
    if (Answer* answer = answerFor(frame.channel)) {
      if (answer->hold) {
        held_.insert(frame.id);
        return;
      }
      if (!answer->replies.empty()) {
        reply = answer->replies[std::min(answer->used, answer->replies.size() - 1)];
        ++answer->used;
      } else if (!answer->empty) {
        reply = answer->payload;
      }
    }
    Bytes out;
    flutter::encodePeerFrame({flutter::PeerFrameKind::Reply, frame.id, "", reply}, out);
    write(out);
  }

  // The answer for `channel`: an exact name wins over the longest matching prefix.
  Answer* answerFor(const std::string& channel) {
    if (auto it = answers_.find(channel); it != answers_.end()) return &it->second;
    Answer* best = nullptr;
    std::size_t bestLength = 0;
    for (auto& [prefix, answer] : prefixAnswers_) {
      if (channel.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > bestLength)) {
        best = &answer;
        bestLength = prefix.size();
      }
    }
    return best;
  }

  // Ends an "await" once enough messages arrived (counted since the start), or at its deadline.
  void checkAwait() {
    if (!await_) return;
    std::int64_t seen = 0;
    for (const auto& channel : arrived_) {
      if (await_->channel.empty() ? channel.compare(0, await_->prefix.size(), await_->prefix) == 0
                                  : channel == await_->channel) {
        ++seen;
      }
    }
    json line;
    if (seen >= await_->count) {
      line = json{{"op", "awaited"}, {"count", seen}};
    } else if (Clock::now() >= await_->deadline) {
      line = json{{"op", "timeout"}, {"count", seen}};
    } else {
      return;
    }
    if (!await_->channel.empty()) line["channel"] = await_->channel;
    if (!await_->prefix.empty()) line["prefix"] = await_->prefix;
    emit(withId(line, await_->id));
    await_.reset();
  }

  int fd_;
  const bool watchOutput_;
  int outputError_ = 0;
  Bytes buffer_;
  std::map<std::string, Answer> prefixAnswers_;
  std::set<std::uint32_t> held_;
  std::vector<std::string> arrived_;
  std::optional<Await> await_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, Pending> pending_;
  std::map<std::string, Answer> answers_;
  std::set<std::string> listening_;
  bool awaiting_ = false;
  bool closed_ = false;
  bool refused_ = false;
  bool reading_ = false;  // inside readSocket
  Clock::time_point sleepUntil_{};
};

constexpr const char* kUsage =
    "usage: lumora-peer [--socket PATH] [--connect-timeout SECONDS]\n"
    "\n"
    "Connects to the host's engine socket (PATH defaults to $LUMORA_ENGINE_SOCKET; connecting is\n"
    "retried for SECONDS, default 10), reads one JSON command per line on standard input and\n"
    "writes one JSON line per reply, event or message from the host on standard output.\n"
    "\n"
    "Commands (\"op\"; any command may carry \"id\", echoed back, and \"noWait\": true):\n"
    "  send     {channel, message}         a basic message with the standard codec\n"
    "  invoke   {channel, method, args}    a method call\n"
    "  listen   {channel, args}            start an event channel\n"
    "  cancel   {channel, args}            stop an event channel\n"
    "  raw      {channel, hex}             raw payload bytes\n"
    "  answer   {channel or prefix, reply or hex or replies, hold}\n"
    "                                      script the answers to messages from the host\n"
    "  reply    {incomingId, reply or hex} answer a held message once\n"
    "  await    {channel or prefix, count, timeoutMs}\n"
    "                                      wait until that many messages have arrived there\n"
    "  sleep    {ms}                       hold the next command back\n"
    "\n"
    "Output (\"op\"): reply, result, error, notImplemented, badEnvelope, event, eventError,\n"
    "endOfStream, rawReply, incoming, awaited, timeout, inputError, refused, disconnected.\n"
    "\n"
    "Exit status: 0 at the end of the input (also when the host ends after answering every\n"
    "command), 1 for a wrong command line, 2 when it cannot connect, the host refuses it, or\n"
    "what listens at PATH runs as another user (not root; nothing is sent to it), 3 when the\n"
    "host goes away first, 4 when standard output fails (its reader went away, as in\n"
    "`| head -1`, or a write error): the peer then closes its connection at once.\n"
    "\n"
    "  -h, --help   print this help and exit\n";

// A wrong command line: what was wrong in one line, then the usage, on standard error; status 1.
int usage(const std::string& wrong) {
  std::cerr << "lumora-peer: " << wrong << "\n\n" << kUsage;
  return 1;
}

// The end by a failed standard output: said on standard error unless its reader went away (no
// news to whoever ended it, as with a SIGPIPE).
int outputFailed(int error) {
  if (error != EPIPE) {
    std::cerr << "lumora-peer: cannot write standard output: " << std::strerror(error) << "\n";
  }
  return kOutputFailedStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Its output read by a program that quits early (`| head`) fails the next write instead of
  // ending the process by a signal: the peer closes its connection and exits with its own status.
  platform::ignoreBrokenPipes();
  std::string socketPath;
  if (const char* env = std::getenv("LUMORA_ENGINE_SOCKET")) socketPath = env;
  double timeout = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      errno = 0;
      std::cout << kUsage << std::flush;
      return std::cout ? 0 : outputFailed(errno ? errno : EIO);
    }
    if ((arg == "--socket" || arg == "--connect-timeout") && i + 1 >= argc) {
      return usage(arg + " needs a value");
    }
    if (arg == "--socket") {
      socketPath = argv[++i];
      if (socketPath.empty()) return usage("--socket names an empty path");
    } else if (arg == "--connect-timeout") {
      const std::string value = argv[++i];
      char* end = nullptr;
      timeout = std::strtod(value.c_str(), &end);
      // At most a day: the retry deadline is counted in milliseconds.
      if (value.empty() || !end || *end || !(timeout >= 0 && timeout <= 86400)) {
        return usage("--connect-timeout takes seconds from 0 to 86400, not \"" + value + "\"");
      }
    } else {
      return usage("unknown argument \"" + arg + "\"");
    }
  }
  if (socketPath.empty()) {
    return usage("no engine socket given: name it with --socket PATH or LUMORA_ENGINE_SOCKET");
  }
  std::string why;
  int fd = connectTo(socketPath, timeout, why);
  if (fd < 0) {
    std::cerr << "lumora-peer: cannot connect to " << socketPath << ": " << why << "\n";
    return 2;
  }
  // Before anything is sent.
  if (const std::string refusal = listenerRefusal(fd); !refusal.empty()) {
    ::close(fd);
    std::cerr << "lumora-peer: refusing what listens on " << socketPath << ": " << refusal << "\n";
    return 2;
  }
  Peer peer(fd);
  const int status = peer.run();
  // The host's one peer slot is free again as soon as the connection closes.
  ::close(fd);
  if (const int error = peer.outputError()) return outputFailed(error);
  return status;
}
