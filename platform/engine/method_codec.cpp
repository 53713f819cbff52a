/*
 * Turns method calls and their results into bytes and back, and lets a response carry a success
 * that is already encoded. A call is written as two values, a result as a flag byte with values
 * after it, both through the reader-writer of the message codec. Decoding failures travel inside
 * as exceptions and leave the decode methods as nullopt plus an optional text. An encoded success
 * stays as bytes until its value is asked for, and then goes through the decodeEnvelope of the
 * codec stored beside it.
 */
#include "platform/engine/method_codec.h"

#include <typeinfo>

#include "platform/core/assertion.h"

namespace flutter {

// Goes through value(), so printing an encoded success decodes it and fills the cached value.
std::string MethodResponse::debugString() const {
  switch (kind_) {
  case Kind::Success:
    return "success(" + value().debugString() + ")";
  case Kind::Error:
    return "error(" + error_.code + ", " +
           (error_.message ? "\"" + *error_.message + "\"" : std::string("null")) + ", " +
           error_.details.debugString() + ")";
  case Kind::NotImplemented:
    return "notImplemented";
  }
  return "?";
}

// The envelope is not checked here: the kind is Success by default, and a wrong envelope only
// shows up when value() first decodes it.
MethodResponse MethodResponse::encodedSuccess(std::shared_ptr<const MethodCodec> codec,
                                              platform::Bytes envelope) {
  MethodResponse response;
  response.encoded_ =
      std::make_shared<const Encoded>(Encoded{std::move(codec), std::move(envelope)});
  return response;
}

// Codecs are compared by address, not by type or behaviour. Another StandardMethodCodec instance
// gets nullptr even if it would write the same bytes.
const platform::Bytes* MethodResponse::encodedEnvelopeFor(const MethodCodec& codec) const {
  return encoded_ && encoded_->codec.get() == &codec ? &encoded_->envelope : nullptr;
}

void MethodResponse::decodeEncoded() const {
  // Set before the attempt, so a failed decode is reported once for this object and value() then
  // keeps returning null instead of trying again.
  decoded_ = true;
  std::string error;
  auto response = encoded_->codec->decodeEnvelope(encoded_->envelope, &error);
  // Parsing is not enough: an empty envelope decodes as NotImplemented and one with flag 1 as an
  // error. In both cases the error text stays empty.
  if (!response || !response->isSuccess()) {
    platform::assertionFailure(__FILE__, __LINE__,
                               "an encoded success envelope does not decode as one: " + error);
    return;
  }
  value_ = std::move(response->value_);
}

StandardMethodCodec::StandardMethodCodec(std::shared_ptr<const StandardMessageCodec> messageCodec)
    : messageCodec_(messageCodec ? std::move(messageCodec)
                                 : StandardMessageCodec::sharedInstance()) {}

std::shared_ptr<const StandardMethodCodec> StandardMethodCodec::sharedInstance() {
  // Built once, on the first call. Callers get the same object each time, which the address
  // comparison in encodedEnvelopeFor relies on.
  static const auto codec =
      std::make_shared<const StandardMethodCodec>(StandardMessageCodec::sharedInstance());
  return codec;
}

std::shared_ptr<const StandardMethodCodec> StandardMethodCodec::codecWithReaderWriter(
    std::shared_ptr<const StandardReaderWriter> readerWriter) {
  return std::make_shared<const StandardMethodCodec>(
      StandardMessageCodec::codecWithReaderWriter(std::move(readerWriter)));
}

platform::Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) const {
  return encodeStaged(messageCodec_->readerWriter(), [&](StandardWriter& writer) {
    // The name goes out as an ordinary string value, type included, so decoding can read any value
    // and then reject one that is not a string.
    writer.writeValue(platform::Value(call.method));
    writer.writeValue(call.arguments);
  });
}

namespace {

// A method call's envelope, read by the reader `makeReader` makes: its name, then its arguments
// as `readArguments` reads them, and nothing after. A malformed message yields nullopt and, when
// `error` is given, what was wrong.
template <class MakeReader, class ReadArguments>
std::optional<MethodCall> readMethodCall(MakeReader makeReader, ReadArguments readArguments,
                                         std::string* error) {
  // Making the reader is inside the try as well, so an exception thrown there also becomes
  // nullopt.
  try {
    std::unique_ptr<StandardReader> reader = makeReader();
    platform::Value method = reader->readValue();
    if (!method.isString()) throw CodecError("method name is not a string");
    platform::Value arguments = readArguments(*reader);
    if (reader->hasMore()) throw CodecError("trailing bytes after the method call");
    return MethodCall{method.asString(), std::move(arguments)};
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<MethodCall> StandardMethodCodec::decodeMethodCall(const platform::Bytes& message,
                                                                std::string* error) const {
  return readMethodCall([&] { return messageCodec_->readerWriter().readerWithData(message); },
                        [](StandardReader& reader) { return reader.readValue(); }, error);
}

std::optional<MethodCall>
StandardMethodCodec::decodeMethodCallDeferring(std::shared_ptr<const platform::Bytes> message,
                                               const std::vector<std::string>& deferredKeys,
                                               std::string* error) const {
  // A plugin's reader may read its own type bytes anywhere: only the standard reader (made by the
  // standard reader-writer itself) can pass over a value unbuilt.
  const StandardReaderWriter& readerWriter = messageCodec_->readerWriter();
  // typeid compares the exact dynamic type, so even a subclass that overrides nothing takes the
  // full decode.
  if (deferredKeys.empty() || typeid(readerWriter) != typeid(StandardReaderWriter))
    return decodeMethodCall(*message, error);
  // Each deferred value shares ownership of the message and notes its range in it, so the bytes
  // outlive this call.
  auto defer = [&](std::size_t begin, std::size_t end) {
    return platform::Value(std::make_shared<EncodedValue>(message, begin, end));
  };
  return readMethodCall(
      [&] { return readerWriter.readerWithData(*message); },
      [&](StandardReader& reader) { return reader.readValueDeferring(deferredKeys, defer); },
      error);
}

platform::Bytes StandardMethodCodec::encodeSuccessEnvelope(const platform::Value& result) const {
  return encodeStaged(messageCodec_->readerWriter(), [&](StandardWriter& writer) {
    // A bare byte, not a typed value; decodeEnvelope takes it back with readByte before it reads
    // any value.
    writer.writeByte(0);
    writer.writeValue(result);
  });
}

std::unique_ptr<StandardWriter>
StandardMethodCodec::successEnvelopeWriter(platform::Bytes& data) const {
  auto writer = messageCodec_->readerWriter().writerWithData(data);
  writer->writeByte(0);
  return writer;
}

platform::Bytes StandardMethodCodec::encodeErrorEnvelope(const Error& error) const {
  return encodeStaged(messageCodec_->readerWriter(), [&](StandardWriter& writer) {
    writer.writeByte(1);
    writer.writeValue(platform::Value(error.code));
    // A missing message is written as null, so three values always follow the flag. An empty
    // message stays a string and remains distinct from a missing one.
    writer.writeValue(error.message ? platform::Value(*error.message) : platform::Value());
    writer.writeValue(error.details);
  });
}

std::optional<MethodResponse> StandardMethodCodec::decodeEnvelope(const platform::Bytes& envelope,
                                                                  std::string* error) const {
  // Handled before a reader exists, since an empty reply has no flag byte to read.
  if (envelope.empty()) return MethodResponse(MethodNotImplemented);
  try {
    auto reader = messageCodec_->readerWriter().readerWithData(envelope);
    std::uint8_t flag = reader->readByte();
    if (flag == 0) {
      platform::Value result = reader->readValue();
      if (reader->hasMore()) throw CodecError("trailing bytes after the result");
      return MethodResponse(std::move(result));
    }
    if (flag == 1) {
      // Read in the order encodeErrorEnvelope writes them; types are checked only after all three
      // are read and nothing is left over.
      platform::Value code = reader->readValue();
      platform::Value message = reader->readValue();
      platform::Value details = reader->readValue();
      if (reader->hasMore()) throw CodecError("trailing bytes after the error");
      if (!code.isString()) throw CodecError("error code is not a string");
      if (!message.isNull() && !message.isString())
        throw CodecError("error message is not a string");
      Error e{code.asString(), std::nullopt, std::move(details)};
      if (message.isString()) e.message = message.asString();
      return MethodResponse(std::move(e));
    }
    // A first byte of 2, for example, ends as nullopt with the text "unknown envelope flag 2".
    throw CodecError("unknown envelope flag " + std::to_string(flag));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace flutter
