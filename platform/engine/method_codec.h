// Method calls and their result envelopes on top of a message codec.
//
// Call = method name followed by the arguments, as two consecutive values. Success envelope =
// byte 0 + value; error envelope = byte 1 + code + message + details; "not implemented" is the
// empty reply. Immutable and shareable between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/value.h"
#include "platform/engine/error.h"
#include "platform/engine/standard_codec.h"

namespace flutter {

struct MethodCall {
  std::string method;
  platform::Value arguments;

  static MethodCall methodCallWithMethodName(std::string method, platform::Value arguments = {}) {
    return MethodCall{std::move(method), std::move(arguments)};
  }
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// The "method not implemented" marker: answering a call with it sends the empty reply.
struct MethodNotImplementedTag {
  friend bool operator==(MethodNotImplementedTag, MethodNotImplementedTag) { return true; }
};
inline constexpr MethodNotImplementedTag MethodNotImplemented{};

class MethodCodec;

// What a method-call handler answers: a success value, an Error, or MethodNotImplemented.
class MethodResponse {
 public:
  enum class Kind { Success, Error, NotImplemented };

  MethodResponse() = default;  // success with null
  template <class T>
  requires std::is_constructible_v<platform::Value, T&&> MethodResponse(T&& value)
      : value_(std::forward<T>(value)) {}
  MethodResponse(Error error) : kind_(Kind::Error), error_(std::move(error)) {}
  MethodResponse(MethodNotImplementedTag) : kind_(Kind::NotImplemented) {}
  // A success whose envelope `codec` has already written (a large result written where it is
  // produced, instead of built as values and encoded later). A channel with that very codec
  // sends the bytes as they are; value() decodes them for everyone else.
  static MethodResponse encodedSuccess(std::shared_ptr<const MethodCodec> codec,
                                       platform::Bytes envelope);

  Kind kind() const { return kind_; }
  bool isSuccess() const { return kind_ == Kind::Success; }
  bool isError() const { return kind_ == Kind::Error; }
  bool isNotImplemented() const { return kind_ == Kind::NotImplemented; }
  // The success value (null unless isSuccess()). An encoded success is decoded on the first
  // call (so a response is read by one thread at a time, like any value it holds).
  const platform::Value& value() const {
    if (encoded_ && !decoded_) decodeEncoded();
    return value_;
  }
  // The success envelope when it was encoded by `codec` itself, else null.
  const platform::Bytes* encodedEnvelopeFor(const MethodCodec& codec) const;
  // The error (empty unless isError()).
  const Error& error() const { return error_; }

  std::string debugString() const;
  friend bool operator==(const MethodResponse& a, const MethodResponse& b) {
    return a.kind_ == b.kind_ && a.value() == b.value() && a.error_ == b.error_;
  }

 private:
  struct Encoded {
    std::shared_ptr<const MethodCodec> codec;
    platform::Bytes envelope;
  };
  void decodeEncoded() const;

  Kind kind_ = Kind::Success;
  mutable platform::Value value_;
  Error error_;
  // Shared by copies: the bytes never change once written.
  std::shared_ptr<const Encoded> encoded_;
  mutable bool decoded_ = false;
};

// The result callback of a method call. Must be called exactly once (a second call is a
// programming error reported to the assertion handler and otherwise ignored); may be called
// later and from any thread: the reply is always sent from the main loop.
using MethodResult = std::function<void(MethodResponse response)>;

class MethodCodec {
 public:
  virtual ~MethodCodec() = default;
  virtual platform::Bytes encodeMethodCall(const MethodCall& call) const = 0;
  virtual std::optional<MethodCall> decodeMethodCall(const platform::Bytes& message,
                                                     std::string* error = nullptr) const = 0;
  // decodeMethodCall, except that the lists under `deferredKeys` of a map of arguments may be
  // left encoded: checked as decoding would check them (a call refused by decodeMethodCall is
  // refused here too) and handed over as EncodedValue objects, which keep `message` (not null)
  // rather than a copy. A codec that cannot leave values encoded decodes them as
  // decodeMethodCall does.
  virtual std::optional<MethodCall>
  decodeMethodCallDeferring(std::shared_ptr<const platform::Bytes> message,
                            const std::vector<std::string>& deferredKeys,
                            std::string* error = nullptr) const {
    (void)deferredKeys;
    return decodeMethodCall(*message, error);
  }
  virtual platform::Bytes encodeSuccessEnvelope(const platform::Value& result) const = 0;
  virtual platform::Bytes encodeErrorEnvelope(const Error& error) const = 0;
  // Empty message -> NotImplemented; malformed -> nullopt.
  virtual std::optional<MethodResponse> decodeEnvelope(const platform::Bytes& envelope,
                                                       std::string* error = nullptr) const = 0;
};
using MethodCodecPtr = std::shared_ptr<const MethodCodec>;

class StandardMethodCodec : public MethodCodec {
 public:
  explicit StandardMethodCodec(std::shared_ptr<const StandardMessageCodec> messageCodec);

  static std::shared_ptr<const StandardMethodCodec> sharedInstance();
  static std::shared_ptr<const StandardMethodCodec>
  codecWithReaderWriter(std::shared_ptr<const StandardReaderWriter> readerWriter);

  platform::Bytes encodeMethodCall(const MethodCall& call) const override;
  std::optional<MethodCall> decodeMethodCall(const platform::Bytes& message,
                                             std::string* error = nullptr) const override;
  std::optional<MethodCall>
  decodeMethodCallDeferring(std::shared_ptr<const platform::Bytes> message,
                            const std::vector<std::string>& deferredKeys,
                            std::string* error = nullptr) const override;
  platform::Bytes encodeSuccessEnvelope(const platform::Value& result) const override;
  platform::Bytes encodeErrorEnvelope(const Error& error) const override;
  std::optional<MethodResponse> decodeEnvelope(const platform::Bytes& envelope,
                                               std::string* error = nullptr) const override;

  // Starts a success envelope in `data` (empty): writes its flag and returns the writer with
  // which the caller writes the result, one value or piece by piece. Alignment counts from the
  // start of `data`, as in encodeSuccessEnvelope, so the bytes are the same.
  std::unique_ptr<StandardWriter> successEnvelopeWriter(platform::Bytes& data) const;

 private:
  std::shared_ptr<const StandardMessageCodec> messageCodec_;
};

}  // namespace flutter
