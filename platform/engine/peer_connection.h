// The engine's end of the peer socket: listens on a Unix stream socket, serves one application
// peer at a time and relays frames between it and the engine.
//
// Frame, both directions, little-endian:
//   u32 length of the rest | u8 kind (1 message, 2 reply) | u32 id | u16 name length | name |
//   payload
// A reply carries its message's id and an empty name; an empty payload is the null reply. A
// malformed frame closes that connection only; the listener keeps accepting. When the peer goes
// away every message it has not answered gets the empty reply.
//
// A peer that connects while another is served gets one message on kPeerRefusedChannel (its
// payload the reason, UTF-8) and is closed; the served peer keeps its session.
//
// Frames for the peer go into an outgoing buffer that the I/O thread writes as the peer reads,
// so no sender ever blocks on a peer. A peer that takes nothing for kPeerStallSeconds while
// frames wait (kPeerBacklogIdleSeconds while more than kPeerBacklogFrames wait), or lets more
// than kPeerOutgoingLimit pile up, is disconnected (logged at error level); reading its messages
// never waits for the buffer.
//
// Nothing is written that the frame cannot carry (a name longer than a u16 counts, a frame
// longer than kMaxPeerFrameLength): a message too large for the peer gets the empty reply at
// once, and a reply too large goes as the empty reply; both are logged at error level.
//
// The socket file belongs to the connection that bound it: start refuses a folder where another
// user could take the socket's place (peerSocketFolderRefusal), a path where a live host answers,
// and replaces only a stale socket; stop removes the file only while it is still
// the one this connection bound (same device and inode). Before it closes the peer, stop still
// hands over the frames already queued for it (answers given before the host ended) while the
// peer keeps reading them.
//
// One I/O thread of its own accepts, reads and writes; frames are queued from any thread under
// the connection's one lock (a leaf: nothing is called out while it is held). Host-to-
// application messages awaiting their reply hold a platform::PendingWork, so
// TestEnvironment::runUntilIdle waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/value.h"
#include "platform/engine/binary_messenger.h"
#include "platform/engine/engine.h"

namespace flutter {

// Frames larger than this (the length field's value) are refused as malformed, and never
// written.
inline constexpr std::uint32_t kMaxPeerFrameLength = 64u << 20;
// The longest channel name a frame carries (its length is a u16).
inline constexpr std::size_t kMaxPeerChannelNameLength = 0xffff;
// The largest reply payload a frame carries (a reply has no name).
inline constexpr std::size_t kMaxPeerReplyLength = kMaxPeerFrameLength - (1 + 4 + 2);

// A peer is not reading when frames wait for it and it has taken none of their bytes for this
// long (platform::Clock uptime): it is judged by its progress, not by how much waits, so a
// large frame followed by others does not cut a peer that reads it.
inline constexpr double kPeerStallSeconds = 10.0;
// Many frames are judged by progress too, only sooner: a peer that has taken nothing for
// kPeerBacklogIdleSeconds while more than kPeerBacklogFrames wait is not reading. A peer that
// keeps taking frames is never cut for their number.
inline constexpr std::size_t kPeerBacklogFrames = 4096;
inline constexpr double kPeerBacklogIdleSeconds = 2.0;
// What may wait for a peer at all, whatever its progress, so memory stays bounded: the bytes of
// the waiting frames plus a fixed cost per frame (many small frames cost more than their bytes).
// A single frame larger than this still goes when nothing else is waiting.
inline constexpr std::size_t kPeerOutgoingLimit = 4 * std::size_t{kMaxPeerFrameLength};

// The channel of the one message a refused peer receives before the host closes it.
inline constexpr const char* kPeerRefusedChannel = "lumora/peer-refused";

enum class PeerFrameKind : std::uint8_t { Message = 1, Reply = 2 };

struct PeerFrame {
  PeerFrameKind kind = PeerFrameKind::Message;
  std::uint32_t id = 0;
  std::string channel;
  platform::Bytes payload;
};

// Why a frame with a channel name and a payload of these lengths cannot be written (its name or
// its whole length does not fit), or the empty string when it can.
std::string peerFrameRefusal(std::size_t channelLength, std::size_t payloadLength);

// The folder the socket file at `socketPath` goes into: "." for a bare name.
std::string peerSocketFolder(const std::string& socketPath);

// Why `folder` cannot hold the engine socket, or the empty string when it can. Whoever may
// remove the socket there may put a listener of their own in its place and read what the
// application sends: the owner of a folder who is neither this user nor root (whatever its
// rights say: its owner may change them), or anyone at all in a folder everyone may write in
// without the sticky bit. A sticky folder of this user's or root's, such as /tmp, is fine: only
// the socket's owner may remove it there. A folder that cannot be looked at (missing, say) is
// left to the bind, which says why it fails.
std::string peerSocketFolderRefusal(const std::string& folder);

// Appends the encoded frame to `out`; false, with `out` untouched, for a frame that cannot be
// written (see peerFrameRefusal).
bool encodePeerFrame(const PeerFrame& frame, platform::Bytes& out);

// Result of trying to take one frame from the front of a buffer.
enum class PeerFrameParse { Complete, NeedMore, Malformed };
// On Complete, `frame` is filled and `consumed` bytes may be dropped from the buffer.
PeerFrameParse parsePeerFrame(const std::uint8_t* data, std::size_t length, PeerFrame& frame,
                              std::size_t& consumed);

class PeerConnection : public ApplicationEndpoint,
                       public std::enable_shared_from_this<PeerConnection> {
 public:
  // Handles a message from the peer; `reply` is called once from any thread.
  using MessageSink =
      std::function<void(std::string channel, platform::Bytes message, BinaryReply reply)>;

  PeerConnection(std::string socketPath, MessageSink sink);
  ~PeerConnection() override;

  // Binds and listens (replacing a stale socket file); false when that fails, with the reason
  // logged at error level and kept in failureReason().
  bool start();
  const std::string& failureReason() const;
  // Hands the peer what is already queued for it (while it keeps reading), then closes the
  // connection and the listener, answers pending messages with the empty reply and removes the
  // socket file. Idempotent.
  void stop();
  bool isConnected() const;

  bool deliverToApplication(const std::string& channel, const platform::Bytes& message,
                            BinaryReply reply) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace flutter
