/*
 * Extends Flutter's standard message codec with registered types, each written as its type byte
 * followed by the value it converts to. The builder's entries are copied into one constant table,
 * which the reader-writer shares with each writer and reader it creates, so both directions follow
 * the same mapping.
 */
#include "plugins/pigeon/pigeon_codec.h"

namespace pigeon {

namespace {

using Entries = std::shared_ptr<const std::vector<CodecEntry>>;

class PigeonWriter : public flutter::StandardWriter {
 public:
  PigeonWriter(platform::Bytes& data, Entries entries)
      : StandardWriter(data), entries_(std::move(entries)) {}
  void writeValue(const platform::Value& value) override {
    if (value.isObject() || value.isDate() || value.isError()) {
      for (const auto& entry : *entries_) {
        // The first match wins, so entry order matters when two accept the same value; with no
        // match the standard writer takes over.
        if (entry.matches(value)) {
          writeByte(entry.typeByte);
          // Recursion lets the converted value hold further registered types. It must not match
          // its own entry again, or this would never end.
          writeValue(entry.toWire(value));
          return;
        }
      }
    }
    StandardWriter::writeValue(value);
  }

 private:
  Entries entries_;
};

class PigeonReader : public flutter::StandardReader {
 public:
  PigeonReader(const platform::Bytes& data, Entries entries)
      : StandardReader(data.data(), data.size()), entries_(std::move(entries)) {}
  platform::Value readValueOfType(std::uint8_t type) override {
    for (const auto& entry : *entries_) {
      // Mirrors the writer: the payload after the type byte is read as a full value, nested types
      // included, then converted back.
      if (entry.typeByte == type) return entry.fromWire(readValue());
    }
    return StandardReader::readValueOfType(type);
  }

 private:
  Entries entries_;
};

class PigeonReaderWriter : public flutter::StandardReaderWriter {
 public:
  explicit PigeonReaderWriter(Entries entries) : entries_(std::move(entries)) {}
  std::unique_ptr<flutter::StandardWriter> writerWithData(platform::Bytes& data) const override {
    return std::make_unique<PigeonWriter>(data, entries_);
  }
  std::unique_ptr<flutter::StandardReader>
  readerWithData(const platform::Bytes& data) const override {
    return std::make_unique<PigeonReader>(data, entries_);
  }

 private:
  Entries entries_;
};

}  // namespace

std::shared_ptr<const flutter::StandardReaderWriter> PigeonCodecBuilder::buildReaderWriter() const {
  // Copies the entries, so later changes to the builder leave codecs already built untouched.
  return std::make_shared<PigeonReaderWriter>(
      std::make_shared<const std::vector<CodecEntry>>(entries_));
}

std::shared_ptr<const flutter::StandardMessageCodec> PigeonCodecBuilder::build() const {
  return flutter::StandardMessageCodec::codecWithReaderWriter(buildReaderWriter());
}

}  // namespace pigeon
