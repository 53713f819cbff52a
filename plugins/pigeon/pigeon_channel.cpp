/*
 * Carries generated interface calls over binary message channels in both directions, with encoded
 * lists as requests and replies. For incoming calls, setUpMethod installs a closure that decodes
 * the message, wraps the list in Arguments and runs the handler, whose answer goes back through a
 * Responder. Typed accessors report malformed input by throwing, and the closure turns whatever
 * the handler throws into an error reply if none was sent yet. For outgoing calls, callApplication
 * encodes the arguments and hands the decoded reply to judgeReply, which sorts it by length and
 * element kinds into a CallResult.
 */
#include "plugins/pigeon/pigeon_channel.h"

#include <atomic>

#include "platform/core/assertion.h"
#include "platform/log/log.h"

namespace pigeon {

namespace {

// Static storage lets Arguments::at return a reference for a missing position; a local value would
// dangle once the call returned.
const platform::Value& nullValue() {
  static const platform::Value v;
  return v;
}

// Builds the finished error reply for failures found before the handler runs, where nothing is
// thrown.
platform::Value invalidArguments(std::string message) {
  return wrapError(PigeonError::invalidArguments(std::move(message)));
}

}  // namespace

std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix) {
  std::string name = "dev.flutter.pigeon.";
  name.append(package).append(".").append(api).append(".").append(method);
  // The dot is added together with the suffix, so package "p", api "A", method "m" gives
  // "dev.flutter.pigeon.p.A.m", and suffix "x" makes it end in ".m.x" with no stray dot in the
  // first case.
  if (!suffix.empty()) name.append(".").append(suffix);
  return name;
}

// ---- Arguments ------------------------------------------------------------------------------

const platform::Value& Arguments::at(std::size_t i) const {
  return i < list_.size() ? list_[i] : nullValue();
}

void Arguments::requireCount(std::size_t count) const {
  if (list_.size() >= count) return;
  // Positions are contiguous from zero, so the list size is itself the first missing index: two
  // arguments where three are expected reports argument 2 as missing.
  throw PigeonError::invalidArguments(method_ + ": argument " + std::to_string(list_.size()) +
                                      " is missing (expected " + std::to_string(count) +
                                      " arguments, got " + std::to_string(list_.size()) + ")");
}

std::string Arguments::describe(std::size_t i, const std::string& expected) const {
  // This test must come first, since the kind lookup below indexes the list unchecked.
  if (i >= list_.size()) {
    return method_ + ": argument " + std::to_string(i) + " is missing (expected " + expected + ")";
  }
  return method_ + ": argument " + std::to_string(i) + " must be " + expected + ", not " +
         platform::valueKindName(list_[i].kind());
}

std::string Arguments::describeList(std::size_t i, const char* elements, bool nullable) const {
  std::string expected = std::string("a list of ") + elements + (nullable ? " or null" : "");
  // A missing position reads as null through at, so it also takes this branch and describe words
  // it as missing. Past this point the argument is a list, which leaves one of its elements as the
  // cause.
  if (!at(i).isList()) return describe(i, expected);
  return method_ + ": argument " + std::to_string(i) + " must be " + expected +
         "; an element is of another kind";
}

std::string Arguments::string(std::size_t i) const {
  return required<std::string>(i, "a string");
}
bool Arguments::boolean(std::size_t i) const {
  return required<bool>(i, "a boolean");
}
platform::Bytes Arguments::bytes(std::size_t i) const {
  return required<platform::Bytes>(i, "bytes");
}
std::int64_t Arguments::integer(std::size_t i) const {
  return required<std::int64_t>(i, "an integer");
}
double Arguments::number(std::size_t i) const {
  return required<double>(i, "a double");
}
bool Arguments::booleanOrFalse(std::size_t i) const {
  // The explicit bound separates a sent null from a missing position, which at would both show as
  // null. A missing one falls through to the strict accessor and is refused there.
  if (i < list_.size() && list_[i].isNull()) return false;
  return boolean(i);
}
std::int64_t Arguments::integerOrZero(std::size_t i) const {
  if (i < list_.size() && list_[i].isNull()) return 0;
  return integer(i);
}
double Arguments::numberOrZero(std::size_t i) const {
  if (i < list_.size() && list_[i].isNull()) return 0.0;
  return number(i);
}
platform::ValueList Arguments::list(std::size_t i) const {
  return required<platform::ValueList>(i, "a list");
}
platform::ValueMap Arguments::map(std::size_t i) const {
  return required<platform::ValueMap>(i, "a map");
}
platform::Value Arguments::value(std::size_t i) const {
  return required<platform::Value>(i, "a value");
}

std::optional<std::string> Arguments::optionalString(std::size_t i) const {
  // optionalOf tests for null first and otherwise runs the strict accessor, so a value of the
  // wrong kind still throws instead of reading as absent.
  return optionalOf<std::string>(i, &Arguments::string);
}
std::optional<platform::Bytes> Arguments::optionalBytes(std::size_t i) const {
  return optionalOf<platform::Bytes>(i, &Arguments::bytes);
}
std::optional<bool> Arguments::optionalBoolean(std::size_t i) const {
  return optionalOf<bool>(i, &Arguments::boolean);
}
std::optional<std::int64_t> Arguments::optionalInteger(std::size_t i) const {
  return optionalOf<std::int64_t>(i, &Arguments::integer);
}
std::optional<double> Arguments::optionalNumber(std::size_t i) const {
  return optionalOf<double>(i, &Arguments::number);
}
std::optional<platform::ValueList> Arguments::optionalList(std::size_t i) const {
  return optionalOf<platform::ValueList>(i, &Arguments::list);
}
std::optional<platform::ValueMap> Arguments::optionalMap(std::size_t i) const {
  return optionalOf<platform::ValueMap>(i, &Arguments::map);
}

// ---- Responder ------------------------------------------------------------------------------

struct Responder::State {
  std::function<void(const platform::Value&)> send;
  // Lives in the shared state rather than in Responder, so an answer through one copy is seen by
  // the others. It is atomic because copies may answer from different threads.
  std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(const platform::Value&)> send)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::send(const platform::Value& reply) const {
  // The exchange tests and sets in one step: of two threads answering together, one reads false
  // and sends, the other reads true and is turned away. A separate load and store could let both
  // through.
  if (state_->answered.exchange(true)) {
    platform::assertionFailure(__FILE__, __LINE__, "generated interface answered twice");
    return;
  }
  state_->send(reply);
}

void Responder::success(const platform::Value& result) const {
  // The single element is what marks success, as errors carry three; a null result is still
  // wrapped, giving a list of one rather than an empty list.
  send(platform::Value::list({result}));
}
void Responder::failure(const PigeonError& error) const {
  send(wrapError(error));
}
void Responder::failure(const flutter::Error& error) const {
  send(wrapError(error));
}
void Responder::failure(const std::exception_ptr& error) const {
  send(wrapError(error));
}
void Responder::complete(const platform::Value& result,
                         const std::optional<flutter::Error>& error) const {
  send(wrapResult(result, error));
}
bool Responder::hasAnswered() const {
  // A false result is only a snapshot, since another thread may answer right after it; send makes
  // the final decision.
  return state_->answered.load();
}

// ---- Set-up ---------------------------------------------------------------------------------

void setUpMethod(const std::shared_ptr<flutter::BinaryMessenger>& messenger,
                 const flutter::MessageCodecPtr& codec, const std::string& channel,
                 const std::string& method, MethodHandler handler) {
  if (!messenger) return;
  // Checked before wrapping, because the closure below is never empty itself: it would be
  // installed and then fail on each message when calling the empty handler.
  if (!handler) {
    messenger->setMessageHandlerOnChannel(channel, nullptr);
    return;
  }
  messenger->setMessageHandlerOnChannel(
      channel, [codec, method, handler = std::move(handler)](const platform::Bytes& message,
                                                             flutter::BinaryReply reply) {
        // Captures by value because a handler may keep its Responder and answer after the message
        // closure has returned.
        auto encodeAndSend = [codec, reply, method](const platform::Value& list) {
          platform::Bytes bytes;
          try {
            bytes = codec->encode(list);
          } catch (const PigeonError& refusal) {
            // A writer refused a value on purpose and named the failure to answer with.
            bytes = codec->encode(wrapError(refusal));
          } catch (const std::exception& e) {
            // The implementation returned a value this codec cannot carry: answer with an
            // error the codec can carry, never with an invented success.
            platform::assertionFailure(__FILE__, __LINE__,
                                       method + ": reply cannot be encoded: " + e.what());
            // Built from fixed text and a null only, so nothing of the value that failed to encode
            // gets into this second attempt.
            bytes = codec->encode(platform::Value::list(
                {"encoding-error", method + ": the reply cannot be encoded", platform::Value()}));
          }
          reply(bytes);
        };
        // Created before decoding so that refusals of the request and the handler's own answers
        // share one answered flag.
        Responder responder(encodeAndSend);
        std::string error;
        auto decoded = codec->decode(message, &error);
        if (!decoded) {
          responder.send(invalidArguments(method + ": the request cannot be decoded: " + error));
          return;
        }
        // A method without arguments ignores its message; any other gets a list.
        platform::ValueList list;
        if (auto l = decoded->ifList()) {
          // A null message skips both branches and leaves the list empty, so a handler that
          // requires argument 0 then reports it as missing.
          list = std::move(*l);
        } else if (!decoded->isNull()) {
          responder.send(invalidArguments(method + ": the request must be a list of arguments"));
          return;
        }
        // A malformed argument arrives here as PigeonError::invalidArguments, like any failure
        // the implementation chose: wrapError gives its reply.
        try {
          // The Arguments object is a temporary that ends with this call. A handler that answers
          // later must copy what it needs from it, while the Responder is passed by value and may
          // be kept.
          handler(Arguments(method, std::move(list)), responder);
        } catch (...) {
          // Covers only what is thrown before the handler returns. If the reply is already spent,
          // the exception can no longer reach the caller and is just logged.
          if (!responder.hasAnswered()) {
            responder.failure(std::current_exception());
          } else {
            platform::Log::cached("com.lumora.pigeon", "channel")
                ->error(method + ": implementation failed after answering");
          }
        }
      });
}

// ---- Calls into the application's code ------------------------------------------------------

CallResult judgeReply(const std::optional<platform::Value>& reply, const std::string& channel,
                      bool resultRequired,
                      const std::function<bool(const platform::Value&)>& hasExpectedType) {
  auto invalid = [&](const std::string& what) {
    return CallResult{
        PigeonError("invalid-reply", what + " on channel: '" + channel + "'.", platform::Value("")),
        {}};
  };
  // Folds "no reply" and "not a list" into one null pointer; otherwise it points into reply and
  // copies nothing.
  const platform::ValueList* list = reply ? reply->ifList() : nullptr;
  if (!list) {
    return CallResult{PigeonError("channel-error",
                                  "Unable to establish connection on channel: '" + channel + "'.",
                                  platform::Value("")),
                      {}};
  }
  if (list->size() >= 3) {
    const platform::Value& code = (*list)[0];
    const platform::Value& message = (*list)[1];
    // Kinds are checked before the string reads below. ["code", null, details] passes and yields
    // an error without text, while [5, "text", null] is refused as malformed. Elements after the
    // third are ignored.
    if (!code.isString() || !(message.isNull() || message.isString())) {
      return invalid("Malformed error reply");
    }
    std::optional<std::string> text;
    if (message.isString()) text = message.asString();
    return CallResult{PigeonError(code.asString(), text, (*list)[2]), {}};
  }
  // Only lengths zero, one and two get this far, so an empty list or a pair is refused here.
  if (list->size() != 1) {
    return invalid("Reply of " + std::to_string(list->size()) + " elements");
  }
  const platform::Value& result = (*list)[0];
  // Null is settled before the type check, so hasExpectedType never has to deal with it.
  if (result.isNull()) {
    if (resultRequired) {
      return CallResult{PigeonError("null-error",
                                    "Flutter api returned null value for non-null return value.",
                                    platform::Value("")),
                        {}};
    }
    return CallResult{std::nullopt, {}};
  }
  if (hasExpectedType && !hasExpectedType(result)) {
    return invalid("Result of unexpected type " +
                   std::string(platform::valueKindName(result.kind())));
  }
  return CallResult{std::nullopt, result};
}

// With no messenger or a failed encoding, completion runs before this function returns; otherwise
// it runs when the reply arrives. Callers must be ready for both orders.
void callApplication(const std::shared_ptr<flutter::BinaryMessenger>& messenger,
                     const flutter::MessageCodecPtr& codec, const std::string& channel,
                     platform::ValueList arguments, bool resultRequired,
                     std::function<void(const CallResult&)> completion,
                     std::function<bool(const platform::Value&)> hasExpectedType) {
  if (!messenger) {
    if (completion) completion(judgeReply(std::nullopt, channel, resultRequired));
    return;
  }
  platform::Bytes message;
  try {
    message = codec->encode(platform::Value(std::move(arguments)));
  } catch (const PigeonError& refusal) {
    // A writer refused an argument on purpose: the failure it named is the outcome.
    if (completion) completion(CallResult{refusal, {}});
    return;
  } catch (const std::exception& e) {
    // Reported even when there is no completion, as the caller would otherwise get no sign that
    // the message was not sent.
    platform::assertionFailure(__FILE__, __LINE__,
                               channel + ": arguments cannot be encoded: " + e.what());
    if (completion) {
      completion(CallResult{PigeonError("encoding-error", std::string(e.what()), {}), {}});
    }
    return;
  }
  if (!completion) {
    // Nothing waits for the outcome (an announcement, a release): the reply has nowhere to go,
    // so it is not carried back to the main loop at all.
    messenger->sendOnChannel(channel, message, nullptr);
    return;
  }
  messenger->sendOnChannel(
      channel, message,
      [codec, channel, resultRequired, completion = std::move(completion),
       hasExpectedType = std::move(hasExpectedType)](const platform::Bytes& bytes) {
        std::optional<platform::Value> reply;
        // The empty reply is "no reply"; an undecodable one is no usable reply either.
        if (!bytes.empty()) reply = codec->decode(bytes);
        // If reply is still unset, judgeReply reports "channel-error", the same outcome as a
        // missing messenger.
        completion(judgeReply(reply, channel, resultRequired, hasExpectedType));
      });
}

}  // namespace pigeon
