#include "platform/engine/peer_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/engine/channels.h"
#include "platform/engine/engine.h"
#include "platform/log/log.h"
#include "platform/testing/patience.h"

namespace flutter {
namespace {

using platform::Bytes;
using platform::MainLoop;
using platform::Value;

// How long a quiet machine waits for something that is due: a reply, a connection, a drained
// loop. Each wait ends as soon as its event comes, so the bound is only reached on a fault; it is
// wide because a 70 MiB reply takes many seconds, the more on a loaded machine or under a
// sanitizer (the patience's factor).
constexpr double kPatienceSeconds = 60;

Bytes frameBytes(PeerFrameKind kind, std::uint32_t id, const std::string& channel,
                 const Bytes& payload) {
  Bytes out;
  encodePeerFrame(PeerFrame{kind, id, channel, payload}, out);
  return out;
}

TEST(PeerFrameTest, EncodesTheWireLayout) {
  Bytes bytes = frameBytes(PeerFrameKind::Message, 0x01020304, "ab", Bytes{9});
  const Bytes expected = {10, 0, 0, 0, 1, 4, 3, 2, 1, 2, 0, 'a', 'b', 9};
  EXPECT_EQ(bytes, expected);
}

TEST(PeerFrameTest, ParsesCompletePartialAndMalformedFrames) {
  Bytes good = frameBytes(PeerFrameKind::Reply, 7, "", Bytes{1, 2});
  struct Case {
    const char* name;
    Bytes bytes;
    PeerFrameParse expected;
  };
  const Case cases[] = {
      {"complete reply", good, PeerFrameParse::Complete},
      {"length only", Bytes(good.begin(), good.begin() + 4), PeerFrameParse::NeedMore},
      {"missing payload byte", Bytes(good.begin(), good.end() - 1), PeerFrameParse::NeedMore},
      {"length shorter than the header", Bytes{6, 0, 0, 0, 1, 0, 0, 0, 0, 0},
       PeerFrameParse::Malformed},
      {"length beyond the limit", Bytes{0xff, 0xff, 0xff, 0x7f, 1}, PeerFrameParse::Malformed},
      {"unknown kind", Bytes{7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, PeerFrameParse::Malformed},
      {"name longer than the frame", Bytes{7, 0, 0, 0, 1, 0, 0, 0, 0, 5, 0},
       PeerFrameParse::Malformed},
      {"reply with a name", frameBytes(PeerFrameKind::Reply, 1, "x", {}),
       PeerFrameParse::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFrame frame;
    std::size_t consumed = 0;
    EXPECT_EQ(parsePeerFrame(c.bytes.data(), c.bytes.size(), frame, consumed), c.expected);
  }
  PeerFrame frame;
  std::size_t consumed = 0;
  Bytes two = good;
  two.insert(two.end(), good.begin(), good.end());
  ASSERT_EQ(parsePeerFrame(two.data(), two.size(), frame, consumed), PeerFrameParse::Complete);
  EXPECT_EQ(consumed, good.size());
  EXPECT_EQ(frame.id, 7u);
  EXPECT_EQ(frame.payload, (Bytes{1, 2}));
}

// The writer refuses what the frame cannot carry: a name whose length does not fit its u16
// (it would wrap and name another channel) or a frame longer than the reader accepts.
TEST(PeerFrameTest, RefusesLengthsTheFrameCannotCarry) {
  const std::size_t limitPayload = kMaxPeerFrameLength - (1 + 4 + 2) - 2;
  struct Case {
    const char* name;
    std::size_t channelLength;
    std::size_t payloadLength;
    bool written;
  };
  const Case cases[] = {
      {"longest name", 65535, 1, true},
      {"name of 65,536 bytes", 65536, 1, false},
      {"name of 70,000 bytes", 70000, 1, false},
      {"frame at the limit", 2, limitPayload, true},
      {"frame one byte past the limit", 2, limitPayload + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerFrame frame{PeerFrameKind::Message, 3, std::string(c.channelLength, 'c'),
                          Bytes(c.payloadLength, 7)};
    Bytes out{42};
    EXPECT_EQ(encodePeerFrame(frame, out), c.written);
    EXPECT_EQ(peerFrameRefusal(c.channelLength, c.payloadLength).empty(), c.written);
    if (!c.written) {
      EXPECT_EQ(out, Bytes{42});
      continue;
    }
    PeerFrame parsed;
    std::size_t consumed = 0;
    ASSERT_EQ(parsePeerFrame(out.data() + 1, out.size() - 1, parsed, consumed),
              PeerFrameParse::Complete);
    EXPECT_EQ(consumed, out.size() - 1);
    EXPECT_EQ(parsed.channel.size(), c.channelLength);
    EXPECT_EQ(parsed.payload.size(), c.payloadLength);
  }
}

// A raw client of the engine socket; pumps the main loop while it waits, since the host's
// handlers run there.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void write(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // Takes about `bytes` more bytes from the socket into the frame buffer, pumping the main loop
  // meanwhile; false when the host closed the connection or nothing came in time.
  bool take(std::size_t bytes) {
    auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    std::size_t got = 0;
    while (got < bytes && std::chrono::steady_clock::now() < deadline) {
      MainLoop::instance().drain();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      std::uint8_t chunk[65536];
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, bytes - got), 0);
      if (n <= 0) return false;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
      got += static_cast<std::size_t>(n);
    }
    return got >= bytes;
  }
  // The next frame, or nullopt when the host closed the connection or nothing came in time.
  std::optional<PeerFrame> read(bool* closed = nullptr) {
    auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      PeerFrame frame;
      std::size_t consumed = 0;
      if (parsePeerFrame(buffer_.data(), buffer_.size(), frame, consumed) ==
          PeerFrameParse::Complete) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + consumed);
        return frame;
      }
      MainLoop::instance().drain();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return std::nullopt;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Bytes buffer_;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        std::filesystem::temp_directory_path() / ("lumora-peer-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "engine.sock").string();
    engine = Engine::create(DartProject({"lumora", "--engine-socket", path}));
    ASSERT_TRUE(engine->run());
    BasicMessageChannel("echo", engine)
        .setMessageHandler([](const Value& message, MessageReply reply) { reply(message); });
  }
  void TearDown() override {
    engine->shutDown();
    MainLoop::instance().drain();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::string path;
  EnginePtr engine;
};

TEST_F(PeerConnectionTest, RelaysMessagesAndRepliesBothWays) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  auto codec = StandardMessageCodec::sharedInstance();
  peer.write(frameBytes(PeerFrameKind::Message, 41, "echo", codec->encode(Value("hi"))));
  peer.write(frameBytes(PeerFrameKind::Message, 42, "unhandled", Bytes{1}));
  auto first = peer.read();
  auto second = peer.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, PeerFrameKind::Reply);
  EXPECT_EQ(first->id, 41u);
  EXPECT_EQ(codec->decode(first->payload), Value("hi"));
  EXPECT_EQ(second->id, 42u);
  EXPECT_TRUE(second->payload.empty());

  // Host to application: the peer's reply reaches the sender's callback.
  while (!engine->isPeerConnected())
    MainLoop::instance().drain();
  std::optional<Bytes> hostGot;
  engine->sendOnChannel("to.app", Bytes{5}, [&](const Bytes& reply) { hostGot = reply; });
  auto incoming = peer.read();
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->kind, PeerFrameKind::Message);
  EXPECT_EQ(incoming->channel, "to.app");
  EXPECT_EQ(incoming->payload, Bytes{5});
  peer.write(frameBytes(PeerFrameKind::Reply, incoming->id, "", Bytes{6}));
  auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!hostGot && std::chrono::steady_clock::now() < deadline)
    MainLoop::instance().drain();
  EXPECT_EQ(hostGot, Bytes{6});
}

TEST_F(PeerConnectionTest, MalformedFrameClosesOnlyThatConnection) {
  {
    RawPeer bad(path);
    ASSERT_TRUE(bad.connected());
    bad.write(Bytes{7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0});
    bool closed = false;
    EXPECT_FALSE(bad.read(&closed).has_value());
    EXPECT_TRUE(closed);
  }
  RawPeer good(path);
  ASSERT_TRUE(good.connected());
  good.write(frameBytes(PeerFrameKind::Message, 1, "echo",
                        StandardMessageCodec::sharedInstance()->encode(Value(1))));
  auto reply = good.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 1u);
}

TEST_F(PeerConnectionTest, PendingHostMessagesGetTheEmptyReplyWhenThePeerLeaves) {
  std::optional<Bytes> hostGot;
  {
    RawPeer peer(path);
    ASSERT_TRUE(peer.connected());
    while (!engine->isPeerConnected())
      MainLoop::instance().drain();
    engine->sendOnChannel("to.app", Bytes{5}, [&](const Bytes& reply) { hostGot = reply; });
    ASSERT_TRUE(peer.read());
  }
  auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!hostGot && std::chrono::steady_clock::now() < deadline)
    MainLoop::instance().drain();
  ASSERT_TRUE(hostGot.has_value());
  EXPECT_TRUE(hostGot->empty());

  // And with nobody connected the empty reply comes at once.
  std::optional<Bytes> noPeer;
  while (engine->isPeerConnected())
    MainLoop::instance().drain();
  engine->sendOnChannel("to.app", Bytes{5}, [&](const Bytes& reply) { noPeer = reply; });
  MainLoop::instance().drain();
  ASSERT_TRUE(noPeer.has_value());
  EXPECT_TRUE(noPeer->empty());
}

TEST_F(PeerConnectionTest, RefusesToReplaceAFileThatIsNotASocket) {
  std::string plain = (dir / "plain").string();
  {
    std::FILE* f = std::fopen(plain.c_str(), "w");
    std::fclose(f);
  }
  PeerConnection connection(plain, [](std::string, Bytes, BinaryReply reply) { reply({}); });
  EXPECT_FALSE(connection.start());
  EXPECT_EQ(connection.failureReason(), "the path exists and is not a socket");
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// The socket's folder must be one where no other user can put a listener of their own in the
// host's place: not another user's, who is not root (whatever its rights say: its owner may
// change them), nor one anyone may write in without the sticky bit. The user's own folders, a
// sticky one open to all (as /tmp) and root's are used. A refused folder gets no socket file.
TEST_F(PeerConnectionTest, RefusesASocketFolderWhereAnotherUserCouldTakeTheSocketsPlace) {
  auto sink = [](std::string, Bytes, BinaryReply reply) { reply({}); };
  const std::string anotherUser = "it belongs to another user (uid 65534)";
  struct Case {
    const char* name;
    mode_t mode;
    // The folder's owner when it is not this user (that needs root to set up).
    std::optional<uid_t> owner;
    // The reason the folder is refused; empty when the host listens there.
    std::string refused;
  };
  const Case cases[] = {
      {"the user's own, closed to others", 0700, std::nullopt, ""},
      {"the user's own, open to its group", 0770, std::nullopt, ""},
      {"sticky and open to all, as /tmp", 01777, std::nullopt, ""},
      {"open to all without the sticky bit", 0777, std::nullopt,
       "anyone may write in it, and without the sticky bit (mode 0777) anyone may replace the "
       "socket"},
      {"another user's, closed to others", 0700, 65534, anotherUser},
      {"another user's, sticky and open to all", 01777, 65534, anotherUser},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) {
      GTEST_SKIP() << "another user's folder needs root to make";
    }
    const std::string folder = (dir / ("folder-" + std::to_string(++index))).string();
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.owner) {
      ASSERT_EQ(::chown(folder.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::string socket = folder + "/engine.sock";
    EXPECT_EQ(peerSocketFolder(socket), folder);
    PeerConnection connection(socket, sink);
    if (c.refused.empty()) {
      ASSERT_TRUE(connection.start()) << connection.failureReason();
      RawPeer peer(socket);
      EXPECT_TRUE(peer.connected());
    } else {
      EXPECT_FALSE(connection.start());
      EXPECT_EQ(connection.failureReason(),
                "its folder \"" + folder + "\" cannot be used: " + c.refused);
      EXPECT_FALSE(std::filesystem::exists(socket));
    }
    connection.stop();
  }
  // The folder the socket really lands in is judged: a link to another user's folder is no way
  // round the rule.
  const std::string link = (dir / "link").string();
  std::filesystem::create_directory_symlink(dir / "folder-5", link);
  EXPECT_EQ(peerSocketFolderRefusal(link), anotherUser);
}

bool waitUntil(const std::function<bool()>& condition) {
  auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MainLoop::instance().drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes `bytes` to the socket from a thread of its own, as a peer that does not wait for
// replies; the host's reading lets the writes complete (or it cuts the peer off).
std::thread writeInBackground(int fd, const Bytes& bytes) {
  return std::thread([fd, &bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
}

// Sends one echo request and checks its answer.
void expectServed(RawPeer& peer, std::uint32_t id) {
  auto codec = StandardMessageCodec::sharedInstance();
  peer.write(frameBytes(PeerFrameKind::Message, id, "echo", codec->encode(Value("ping"))));
  auto reply = peer.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, PeerFrameKind::Reply);
  EXPECT_EQ(reply->id, id);
  EXPECT_EQ(codec->decode(reply->payload), Value("ping"));
}

TEST_F(PeerConnectionTest, ASecondPeerIsRefusedWithAReasonAndTheFirstKeepsItsSession) {
  platform::ScopedLogCapture log;
  RawPeer first(path);
  ASSERT_TRUE(first.connected());
  expectServed(first, 1);

  RawPeer second(path);
  ASSERT_TRUE(second.connected());
  auto refusal = second.read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, PeerFrameKind::Message);
  EXPECT_EQ(refusal->channel, kPeerRefusedChannel);
  EXPECT_EQ(std::string(refusal->payload.begin(), refusal->payload.end()),
            "another peer is connected to this host");
  bool closed = false;
  EXPECT_FALSE(second.read(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(log.count("refused a second peer"), 1u);

  expectServed(first, 2);
}

TEST_F(PeerConnectionTest, SocketFileOwnership) {
  auto sink = [](std::string, Bytes, BinaryReply reply) { reply({}); };
  {
    SCOPED_TRACE("a live host's path is refused and that host keeps serving");
    PeerConnection intruder(path, sink);
    EXPECT_FALSE(intruder.start());
    EXPECT_EQ(intruder.failureReason(), "another host is listening there");
    intruder.stop();
    EXPECT_TRUE(std::filesystem::exists(path));
    RawPeer peer(path);
    ASSERT_TRUE(peer.connected());
    expectServed(peer, 1);
  }
  std::string stalePath = (dir / "stale.sock").string();
  {
    SCOPED_TRACE("a stale socket is replaced");
    // A socket file whose listener is gone, as a killed host leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", stalePath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    PeerConnection connection(stalePath, sink);
    ASSERT_TRUE(connection.start()) << connection.failureReason();
    RawPeer peer(stalePath);
    EXPECT_TRUE(peer.connected());
  }
  {
    SCOPED_TRACE("at stop the file is removed only while it is still ours");
    PeerConnection mine(stalePath, sink);
    ASSERT_TRUE(mine.start());
    // Someone else's socket now stands at the path.
    std::filesystem::remove(stalePath);
    PeerConnection theirs(stalePath, sink);
    ASSERT_TRUE(theirs.start());
    mine.stop();
    EXPECT_TRUE(std::filesystem::exists(stalePath));
    theirs.stop();
    EXPECT_FALSE(std::filesystem::exists(stalePath));
  }
}

// A peer is judged by its progress: one that takes nothing while replies wait is cut once the
// stall interval has passed on the clock, however little waits.
TEST_F(PeerConnectionTest, APeerThatDoesNotReadIsCutOffWithoutStallingTheHost) {
  platform::ScopedLogCapture log;
  {
    platform::TestEnvironment env;
    RawPeer idle(path);
    ASSERT_TRUE(idle.connected());
    // Echo replies far beyond what the socket holds; the peer reads none of them. The host
    // reads every request meanwhile, so these writes complete.
    auto codec = StandardMessageCodec::sharedInstance();
    const Bytes request =
        frameBytes(PeerFrameKind::Message, 0, "echo", codec->encode(Value(std::string(8192, 'x'))));
    const std::size_t count = (4u << 20) / request.size();
    Bytes all;
    for (std::size_t i = 0; i < count; ++i)
      all.insert(all.end(), request.begin(), request.end());
    std::thread writer = writeInBackground(idle.fd(), all);
    // The main loop answers every request and never blocks on the peer; nothing is cut before
    // the interval has passed.
    EXPECT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
    writer.join();
    EXPECT_TRUE(waitUntil([&] { return MainLoop::instance().drain() == 0; }));
    env.advance(kPeerStallSeconds / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(engine->isPeerConnected());
    env.advance(kPeerStallSeconds / 2 + 1);
    EXPECT_TRUE(waitUntil([&] { return !engine->isPeerConnected(); }));
  }
  EXPECT_EQ(log.count("peer disconnected: the peer is not reading"), 1u);
  RawPeer next(path);
  ASSERT_TRUE(next.connected());
  expectServed(next, 7);
}

// A reply far larger than the socket takes, followed by others, does not cut a peer that reads
// it: each interval it takes some bytes, and every reply arrives, however long it all lasts.
TEST_F(PeerConnectionTest, APeerReadingALargeReplyWithOthersBehindItIsServed) {
  platform::ScopedLogCapture log;
  platform::TestEnvironment env;
  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
  auto codec = StandardMessageCodec::sharedInstance();
  const std::string large(20u << 20, 'L');
  peer.write(frameBytes(PeerFrameKind::Message, 1, "echo", codec->encode(Value(large))));
  for (std::uint32_t id = 2; id <= 6; ++id)
    peer.write(frameBytes(PeerFrameKind::Message, id, "echo", codec->encode(Value("small"))));
  // A megabyte per half interval: 20 intervals pass while replies wait behind the large one.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(peer.take(1u << 20)) << "cut after " << i << " MiB";
    env.advance(kPeerStallSeconds / 2);
  }
  auto first = peer.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(codec->decode(first->payload), Value(large));
  for (std::uint32_t id = 2; id <= 6; ++id) {
    auto reply = peer.read();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(codec->decode(reply->payload), Value("small"));
  }
  EXPECT_TRUE(engine->isPeerConnected());
  EXPECT_EQ(log.count("not reading"), 0u);
}

// An answer the host gave before it ended reaches a peer that reads it, even when the socket
// could not take it all before the end: the host writes what waits before it closes.
TEST_F(PeerConnectionTest, AnAnswerGivenBeforeTheHostEndsIsNotDropped) {
  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
  auto codec = StandardMessageCodec::sharedInstance();
  // Far more than the socket buffers hold: most of the answer waits in the host.
  const std::string large(8u << 20, 'A');
  peer.write(frameBytes(PeerFrameKind::Message, 7, "echo", codec->encode(Value(large))));
  // The answer is given (its first bytes are readable) before the host ends.
  ASSERT_TRUE(waitUntil([&] {
    MainLoop::instance().drain();
    pollfd p{peer.fd(), POLLIN, 0};
    return ::poll(&p, 1, 1) > 0;
  }));
  // The peer reads everything until the host closes, starting once the host is ending.
  auto received = std::async(std::launch::async, [fd = peer.fd()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes all;
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.insert(all.end(), chunk, chunk + n);
    }
  });
  engine->shutDown();
  ASSERT_EQ(received.wait_for(
                platform::testing::patience(std::chrono::duration<double>(kPatienceSeconds))),
            std::future_status::ready);
  const Bytes all = received.get();
  PeerFrame frame;
  std::size_t consumed = 0;
  ASSERT_EQ(parsePeerFrame(all.data(), all.size(), frame, consumed), PeerFrameParse::Complete)
      << all.size() << " bytes arrived";
  EXPECT_EQ(frame.id, 7u);
  EXPECT_EQ(codec->decode(frame.payload), Value(large));
}

TEST_F(PeerConnectionTest, RunUntilIdleWaitsForAHostMessageThePeerHasNotAnswered) {
  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
  platform::TestEnvironment env;
  std::optional<Bytes> hostGot;
  engine->sendOnChannel("to.app", Bytes{5}, [&](const Bytes& reply) { hostGot = reply; });
  // A slow application: it answers a while after the message came in.
  std::thread app([&] {
    Bytes buffer(64);
    ssize_t n = ::recv(peer.fd(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    PeerFrame frame;
    std::size_t consumed = 0;
    ASSERT_EQ(parsePeerFrame(buffer.data(), std::size_t(n), frame, consumed),
              PeerFrameParse::Complete);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.write(frameBytes(PeerFrameKind::Reply, frame.id, "", Bytes{6}));
  });
  env.runUntilIdle();
  EXPECT_EQ(hostGot, Bytes{6});
  app.join();
}

// The number of queued frames is judged by progress, as the stall is: a peer behind 20,000
// small replies that keeps taking them receives every one however long it takes on the clock;
// one that takes nothing is cut once it made no progress for the backlog interval, long before
// the stall interval.
TEST_F(PeerConnectionTest, ManyWaitingFramesCutOnlyAPeerThatMakesNoProgress) {
  constexpr std::uint32_t kFrames = 20000;
  auto codec = StandardMessageCodec::sharedInstance();
  const Bytes message = codec->encode(Value(std::string(100, 'm')));
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a reading peer" : "a peer that reads nothing");
    platform::ScopedLogCapture log;
    {
      platform::TestEnvironment env;
      RawPeer peer(path);
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
      Bytes all;
      for (std::uint32_t id = 1; id <= kFrames; ++id) {
        const Bytes request = frameBytes(PeerFrameKind::Message, id, "echo", message);
        all.insert(all.end(), request.begin(), request.end());
      }
      // The host reads every request while the peer reads nothing yet; the replies pile up.
      writeInBackground(peer.fd(), all).join();
      EXPECT_TRUE(waitUntil([&] { return MainLoop::instance().drain() == 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      MainLoop::instance().drain();
      EXPECT_TRUE(engine->isPeerConnected());
      if (reads) {
        // Half the backlog interval passes for every thousand replies taken: twenty intervals
        // in all, past the stall interval too.
        for (std::uint32_t id = 1; id <= kFrames; ++id) {
          auto reply = peer.read();
          ASSERT_TRUE(reply) << "cut before reply " << id;
          ASSERT_EQ(reply->id, id);
          ASSERT_EQ(reply->payload, message);
          if (id % 1000 == 0) env.advance(kPeerBacklogIdleSeconds / 2);
        }
        expectServed(peer, kFrames + 1);
        EXPECT_TRUE(engine->isPeerConnected());
      } else {
        env.advance(kPeerBacklogIdleSeconds + 0.5);
        ASSERT_LT(kPeerBacklogIdleSeconds + 0.5, kPeerStallSeconds);
        EXPECT_TRUE(waitUntil([&] { return !engine->isPeerConnected(); }));
      }
    }
    EXPECT_EQ(log.count("not reading"), reads ? 0u : 1u);
  }
}

// A reply longer than a frame carries is not written (the peer would take it for garbage and
// the connection would end): a method channel answers with its codec's error, anything else
// with the empty reply, and the next call is served.
TEST_F(PeerConnectionTest, AReplyTooLargeForAFrameIsAnsweredWithAnErrorAndTheNextCallServed) {
  const Value huge(Bytes(70u << 20, 1));
  MethodChannel("big.method", engine).setMethodCallHandler([&](const MethodCall&, MethodResult r) {
    r(huge);
  });
  engine->setMessageHandlerOnChannel(
      "big.binary", [](const Bytes&, BinaryReply reply) { reply(Bytes(70u << 20, 2)); });
  auto methodCodec = StandardMethodCodec::sharedInstance();
  const Bytes call = methodCodec->encodeMethodCall(MethodCall{"query", Value()});
  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  struct Case {
    const char* channel;
    // The error code of the reply's error envelope; none for the empty reply.
    std::optional<std::string> errorCode;
  };
  const Case cases[] = {
      {"big.method", "reply-too-large"},
      {"big.binary", std::nullopt},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    platform::ScopedLogCapture log;
    peer.write(frameBytes(PeerFrameKind::Message, id, c.channel, call));
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, id);
    if (c.errorCode) {
      auto response = methodCodec->decodeEnvelope(reply->payload);
      ASSERT_TRUE(response && response->isError());
      EXPECT_EQ(response->error().code, *c.errorCode);
      ASSERT_TRUE(response->error().message);
      EXPECT_NE(response->error().message->find("more than the"), std::string::npos);
    } else {
      EXPECT_TRUE(reply->payload.empty());
    }
    EXPECT_EQ(log.count("more than the"), 1u);
    expectServed(peer, ++id);
    ++id;
  }
  EXPECT_TRUE(engine->isPeerConnected());
}

// A host message whose channel name the frame cannot carry is not sent (its length would wrap
// and the application would get it on another channel): its sender gets the empty reply at once
// and the connection goes on.
TEST_F(PeerConnectionTest, AHostMessageWithANameTooLongForAFrameIsRefused) {
  RawPeer peer(path);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(waitUntil([&] { return engine->isPeerConnected(); }));
  for (const std::size_t length : {std::size_t{65536}, std::size_t{70000}}) {
    SCOPED_TRACE(length);
    platform::ScopedLogCapture log;
    std::optional<Bytes> refused;
    engine->sendOnChannel(std::string(length, 'n'), Bytes{5},
                          [&](const Bytes& reply) { refused = reply; });
    ASSERT_TRUE(waitUntil([&] { return refused.has_value(); }));
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(log.count("the channel name is " + std::to_string(length) + " bytes long"), 1u);
    // The next message arrives, and first: nothing went out under a wrapped name.
    std::optional<Bytes> answered;
    engine->sendOnChannel("to.app", Bytes{6}, [&](const Bytes& reply) { answered = reply; });
    auto incoming = peer.read();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->channel, "to.app");
    EXPECT_EQ(incoming->payload, Bytes{6});
    peer.write(frameBytes(PeerFrameKind::Reply, incoming->id, "", Bytes{7}));
    ASSERT_TRUE(waitUntil([&] { return answered.has_value(); }));
    EXPECT_EQ(answered, Bytes{7});
  }
}

}  // namespace
}  // namespace flutter
