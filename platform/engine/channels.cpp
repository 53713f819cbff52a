#include "platform/engine/channels.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/engine/engine_log.h"

namespace flutter {

namespace {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Encodes for a reply; an unencodable value is a programming error of the handler.
bool encodeReply(const std::string& channel, const std::function<platform::Bytes()>& encode,
                 platform::Bytes& out) {
  try {
    out = encode();
    return true;
  } catch (const std::exception& e) {
    platform::assertionFailure(
        __FILE__, __LINE__, "cannot encode the reply on channel \"" + channel + "\": " + e.what());
    return false;
  }
}

}  // namespace

// ---- Basic message channel ------------------------------------------------------------------

BasicMessageChannel::BasicMessageChannel(std::string name, BinaryMessengerPtr messenger,
                                         MessageCodecPtr codec)
    : name_(std::move(name)), messenger_(std::move(messenger)),
      codec_(codec ? std::move(codec) : StandardMessageCodec::sharedInstance()) {}

void BasicMessageChannel::setMessageHandler(MessageHandler handler) const {
  if (!messenger_) return;
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setMessageHandlerOnChannel(
      name_, [handler = std::move(handler), codec = codec_,
              name = name_](const platform::Bytes& message, BinaryReply reply) {
        std::string error;
        auto value = codec->decode(message, &error);
        if (!value) {
          engineLog("undecodable message on \"" + name + "\": " + error);
          reply({});
          return;
        }
        auto replied = std::make_shared<std::atomic<bool>>(false);
        MessageReply valueReply = [reply, codec, name, replied](const platform::Value& v) {
          replied->store(true);
          platform::Bytes bytes;
          if (!encodeReply(
                  name, [&] { return codec->encode(v); }, bytes))
            bytes.clear();
          reply(bytes);
        };
        try {
          handler(*value, valueReply);
        } catch (...) {
          engineLog("handler on \"" + name + "\" threw: " + describe(std::current_exception()));
          if (!replied->load()) reply({});
        }
      });
}

// ---- Method channel -------------------------------------------------------------------------

MethodChannel::MethodChannel(std::string name, BinaryMessengerPtr messenger, MethodCodecPtr codec)
    : name_(std::move(name)), messenger_(std::move(messenger)),
      codec_(codec ? std::move(codec) : StandardMethodCodec::sharedInstance()) {}

void MethodChannel::invokeMethod(const std::string& method, const platform::Value& arguments,
                                 MethodResult callback) const {
  if (!messenger_) return;
  platform::Bytes bytes;
  try {
    bytes = codec_->encodeMethodCall(MethodCall{method, arguments});
  } catch (const std::exception& e) {
    platform::assertionFailure(__FILE__, __LINE__,
                               "cannot encode a call of \"" + method + "\" on \"" + name_ +
                                   "\": " + e.what());
    if (callback) callback(Error{"invalid-arguments", e.what(), {}});
    return;
  }
  BinaryReply reply;
  if (callback) {
    reply = [callback, codec = codec_, name = name_](const platform::Bytes& data) {
      std::string error;
      auto response = codec->decodeEnvelope(data, &error);
      if (!response) {
        engineLog("undecodable result on \"" + name + "\": " + error);
        callback(Error{"invalid-reply", "undecodable result: " + error, {}});
        return;
      }
      callback(std::move(*response));
    };
  }
  messenger_->sendOnChannel(name_, bytes, std::move(reply));
}

namespace {

// The message handler of a method channel: decodes the call and hands it over to `handler`
// (which receives it as an rvalue), answering exactly once whatever the handler does.
// The lists under `keys` are left encoded (decodeMethodCallDeferring), in the message's own
// buffer.
// A reply longer than `maxReply` (what the messenger can deliver) is answered with the error
// "reply-too-large" in the channel's codec.
template <class Handler>
SharedMessageHandler methodMessageHandler(Handler handler, MethodCodecPtr codec, std::string name,
                                          std::vector<std::string> keys, std::size_t maxReply) {
  return [handler = std::move(handler), codec = std::move(codec), keys = std::move(keys),
          name = std::move(name),
          maxReply](std::shared_ptr<const platform::Bytes> message, BinaryReply reply) {
    std::string error;
    auto call = keys.empty() ? codec->decodeMethodCall(*message, &error)
                             : codec->decodeMethodCallDeferring(std::move(message), keys, &error);
    if (!call) {
      reply(codec->encodeErrorEnvelope(
          Error{"invalid-message", "undecodable method call: " + error, {}}));
      return;
    }
    // Kept apart from the call: a handler that takes the call over may have moved it away by
    // the time a failure is logged.
    const std::string method = call->method;
    auto replied = std::make_shared<std::atomic<bool>>(false);
    MethodResult result = [reply, codec, name, replied, method, maxReply](MethodResponse response) {
      if (replied->exchange(true)) {
        platform::assertionFailure(__FILE__, __LINE__,
                                   "result of \"" + method + "\" on \"" + name + "\" given twice");
        return;
      }
      auto send = [&](const platform::Bytes& envelope) {
        if (envelope.size() <= maxReply) return reply(envelope);
        const std::string why = "the reply to \"" + method + "\" takes " +
                                std::to_string(envelope.size()) + " bytes, more than the " +
                                std::to_string(maxReply) + " a reply can carry";
        engineError("on \"" + name + "\": " + why);
        reply(codec->encodeErrorEnvelope(Error{"reply-too-large", why, {}}));
      };
      platform::Bytes bytes;
      switch (response.kind()) {
      case MethodResponse::Kind::NotImplemented:
        break;
      case MethodResponse::Kind::Success:
        // Already written by this channel's own codec: sent as it is. Written by another
        // codec, it is decoded and encoded again like any value.
        if (const platform::Bytes* envelope = response.encodedEnvelopeFor(*codec)) {
          send(*envelope);
          return;
        }
        if (!encodeReply(
                name, [&] { return codec->encodeSuccessEnvelope(response.value()); }, bytes)) {
          bytes = codec->encodeErrorEnvelope(
              Error{"codec-error", "the result of \"" + method + "\" cannot be encoded", {}});
        }
        break;
      case MethodResponse::Kind::Error:
        if (!encodeReply(
                name, [&] { return codec->encodeErrorEnvelope(response.error()); }, bytes)) {
          bytes = codec->encodeErrorEnvelope(
              Error{response.error().code, response.error().message, {}});
        }
        break;
      }
      send(bytes);
    };
    try {
      handler(std::move(*call), result);
    } catch (...) {
      std::string what = describe(std::current_exception());
      engineLog("handler of \"" + method + "\" on \"" + name + "\" threw: " + what);
      if (!replied->load()) result(Error{"exception", what, {}});
    }
  };
}

}  // namespace

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!messenger_) return;
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setSharedMessageHandlerOnChannel(
      name_, methodMessageHandler(
                 [handler = std::move(handler)](MethodCall&& call, MethodResult result) {
                   handler(call, std::move(result));
                 },
                 codec_, name_, deferredKeys_, messenger_->maxReplyLength()));
}

void MethodChannel::setOwningMethodCallHandler(OwningMethodCallHandler handler) const {
  if (!messenger_) return;
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setSharedMessageHandlerOnChannel(
      name_, methodMessageHandler(std::move(handler), codec_, name_, deferredKeys_,
                                  messenger_->maxReplyLength()));
}

// ---- Event channel --------------------------------------------------------------------------

namespace {

// The state of one event channel, shared by its message handler and the sinks it hands out.
struct EventStreamState {
  std::mutex mutex;
  // Bumped by every listen and cancel; a sink only delivers while its generation is current.
  std::uint64_t generation = 0;
  bool active = false;
  // While "listen" is not answered yet, the current stream's events wait here: the answer goes
  // first, so the application always learns that its stream started before it hears from it,
  // whether the handler sends at once (events it kept for its listener) or a moment later.
  bool answering = false;
  std::vector<StreamEvent> held;
};

// Sends one event of the current stream. Caller holds state.mutex, so events keep their order
// and none follows a cancel.
void sendEventLocked(EventStreamState& state, BinaryMessenger& messenger, const MethodCodec& codec,
                     const std::string& name, const StreamEvent& event) {
  platform::Bytes bytes;
  switch (event.kind()) {
  case StreamEvent::Kind::Event:
    if (!encodeReply(
            name, [&] { return codec.encodeSuccessEnvelope(event.value()); }, bytes)) {
      return;
    }
    break;
  case StreamEvent::Kind::Error:
    if (!encodeReply(
            name, [&] { return codec.encodeErrorEnvelope(event.error()); }, bytes)) {
      return;
    }
    break;
  case StreamEvent::Kind::End:
    state.active = false;
    break;
  }
  messenger.sendOnChannel(name, bytes, nullptr);
}

}  // namespace

EventChannel::EventChannel(std::string name, BinaryMessengerPtr messenger, MethodCodecPtr codec)
    : name_(std::move(name)), messenger_(std::move(messenger)),
      codec_(codec ? std::move(codec) : StandardMethodCodec::sharedInstance()) {}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> streamHandler) const {
  if (!messenger_) return;
  if (!streamHandler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  auto state = std::make_shared<EventStreamState>();
  // The sink holds the messenger weakly: the messenger owns this handler.
  std::weak_ptr<BinaryMessenger> weakMessenger = messenger_;
  messenger_->setMessageHandlerOnChannel(name_, [streamHandler, state, weakMessenger,
                                                 codec = codec_,
                                                 name = name_](const platform::Bytes& message,
                                                               BinaryReply reply) {
    std::string error;
    auto call = codec->decodeMethodCall(message, &error);
    if (!call) {
      reply(codec->encodeErrorEnvelope(
          Error{"invalid-message", "undecodable method call: " + error, {}}));
      return;
    }
    auto callHandler = [&](auto&& fn) -> std::optional<Error> {
      try {
        return fn();
      } catch (...) {
        std::string what = describe(std::current_exception());
        engineLog("stream handler on \"" + name + "\" threw: " + what);
        return Error{"exception", what, {}};
      }
    };
    if (call->method == "listen") {
      std::uint64_t generation;
      bool wasActive;
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        wasActive = state->active;
        generation = ++state->generation;
        state->active = true;
        state->answering = true;
        state->held.clear();
      }
      if (wasActive) {
        // A second listen replaces the first stream.
        auto e = callHandler([&] { return streamHandler->onCancelWithArguments({}); });
        if (e) engineLog("cancelling the previous stream on \"" + name + "\" failed");
      }
      EventSink sink = [state, generation, weakMessenger, codec, name](StreamEvent event) {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->generation != generation || !state->active) return;
        if (state->answering) {
          state->held.push_back(std::move(event));
          return;
        }
        if (auto messenger = weakMessenger.lock())
          sendEventLocked(*state, *messenger, *codec, name, event);
      };
      auto e =
          callHandler([&] { return streamHandler->onListenWithArguments(call->arguments, sink); });
      if (e) {
        {
          std::lock_guard<std::mutex> guard(state->mutex);
          if (state->generation == generation) {
            // No stream started: what the handler sent before refusing goes nowhere.
            state->active = false;
            state->answering = false;
            state->held.clear();
          }
        }
        reply(codec->encodeErrorEnvelope(*e));
        return;
      }
      // The answer is handed to the messenger before any event of the stream: frames to the
      // application go out in the order they are handed over.
      reply(codec->encodeSuccessEnvelope(platform::Value()));
      std::lock_guard<std::mutex> guard(state->mutex);
      if (state->generation != generation) return;
      state->answering = false;
      auto held = std::move(state->held);
      state->held.clear();
      auto messenger = weakMessenger.lock();
      for (const auto& event : held) {
        // An end of stream among them ends it: what follows it is dropped, as it would be live.
        if (!state->active || !messenger) break;
        sendEventLocked(*state, *messenger, *codec, name, event);
      }
      return;
    }
    if (call->method == "cancel") {
      bool wasActive;
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        wasActive = state->active;
        ++state->generation;
        state->active = false;
        state->answering = false;
        state->held.clear();
      }
      if (!wasActive) {
        reply(codec->encodeErrorEnvelope(Error{"error", "No active stream to cancel", {}}));
        return;
      }
      auto e = callHandler([&] { return streamHandler->onCancelWithArguments(call->arguments); });
      reply(e ? codec->encodeErrorEnvelope(*e) : codec->encodeSuccessEnvelope(platform::Value()));
      return;
    }
    reply({});
  });
}

}  // namespace flutter
