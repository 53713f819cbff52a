// The engine's binary messenger: a map from channel name to message handler, and the way to
// send messages to the application's code.
//
// Every handler is entered on the main loop. The reply of a handler must be given exactly once
// (a second reply goes to the assertion handler and is dropped); a reply dropped without being
// called sends the empty reply, so the sender is never left waiting. A message to a channel
// without a handler gets the empty reply. Methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/value.h"

namespace flutter {

// Reply to one message; an empty payload is the null ("no") reply.
using BinaryReply = std::function<void(const platform::Bytes& reply)>;
// Handles one incoming message; `reply` must eventually be called once.
using BinaryMessageHandler = std::function<void(const platform::Bytes& message, BinaryReply reply)>;
// The same, for a handler that may keep the message (or values left encoded in it) past its
// call: the message comes in the shared buffer the messenger holds it in, never null.
using SharedMessageHandler =
    std::function<void(std::shared_ptr<const platform::Bytes> message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message to the application's code. `callback` (may be empty) runs on the main loop
  // with the reply; with no application connected it gets the empty reply at once.
  virtual void sendOnChannel(const std::string& channel, const platform::Bytes& message,
                             BinaryReply callback = nullptr) = 0;
  // Installs `handler` for `channel`, replacing any previous one; an empty handler detaches.
  virtual void setMessageHandlerOnChannel(const std::string& channel,
                                          BinaryMessageHandler handler) = 0;
  // The same for a handler that takes the message's shared buffer.
  virtual void setSharedMessageHandlerOnChannel(const std::string& channel,
                                                SharedMessageHandler handler) = 0;
  // The largest reply the application's code can receive. A channel whose codec has an error
  // form answers a larger reply with that error, so the caller learns why; a larger reply
  // handed to the messenger reaches the application as the empty reply.
  virtual std::size_t maxReplyLength() const { return SIZE_MAX; }
};

}  // namespace flutter
