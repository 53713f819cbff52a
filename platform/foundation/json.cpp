/*
 * Converts between JSON text and Value trees. Reading runs the library's event parser over the
 * text; its events drive a builder that keeps a stack of open containers and delivers one finished
 * root. Writing walks the tree recursively and appends to one string. On both sides a failing step
 * records its reason and returns false, which stops the work, and the entry point turns that
 * reason into an ErrorPtr, if the caller asked for one, and returns no value.
 */
#include "platform/foundation/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/core/utf8.h"
#include "platform/foundation/foundation_errors.h"

namespace platform {

namespace {

// Builds a Value from parser events, refusing nesting past the bound before it happens.
class ValueBuilder {
 public:
  using json = nlohmann::json;
  explicit ValueBuilder(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t v) { return put(Value(static_cast<std::int64_t>(v))); }
  // The parser reports non-negative integers here and negative ones through number_integer. Values
  // above INT64_MAX would turn negative in the cast, so they become doubles: 18446744073709551615
  // becomes 2^64, the nearest double.
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) {
      return put(Value(static_cast<double>(v)));
    }
    return put(Value(static_cast<std::int64_t>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // Infinity has no JSON form, so letting one in would give a Value that the writer below
    // refuses.
    if (!std::isfinite(v)) return fail("number out of range");
    return put(Value(static_cast<double>(v)));
  }
  bool string(json::string_t& s) { return put(Value(std::move(s))); }
  // JSON text has no binary values; the method is here because the parser's event interface
  // requires it.
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Value::emptyMap()); }
  // The key waits in key_ until its value arrives, either through put for a plain value or through
  // open for a container.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::emptyList()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return fail(std::string(e.what()) + " at byte " + std::to_string(position));
  }

  std::optional<Value> result() {
    // done_ is set only once a value has landed at the top level, so an unfinished document gives
    // no result. The root is moved out, so this can be called once.
    if (!done_ || !error_.empty()) return std::nullopt;
    return std::move(root_);
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value container;
    std::string pendingKey;  // key under which this container goes into its parent
    // An object's members, made its map when it closes: an object of many keys out of order
    // must not cost an insertion into the middle of the map per key.
    ValueMap::container_type entries;
  };

  // Keeps the first reason. The false it returns travels back through the event method and makes
  // the parser stop.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool put(Value v) {
    // An empty stack means the value is the document's root and not a member of a container.
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.isList())
      top.container.asList().push_back(std::move(v));
    else
      top.entries.emplace_back(Value(std::move(key_)), std::move(v));
    return true;
  }

  bool open(Value container) {
    // The size is taken before the push, so maxDepth_ is the number of containers that may be open
    // at once: with 10, the tenth finds 9 on the stack and is accepted, the eleventh finds 10 and
    // is refused.
    if (static_cast<int>(stack_.size()) >= maxDepth_) return fail("nesting deeper than the limit");
    // The container's own key is saved in its frame, because keys inside the container will
    // overwrite key_. In {"a":{"x":1}}, "a" waits in the frame while "x" is in key_.
    stack_.push_back({std::move(container), std::move(key_), {}});
    return true;
  }

  bool close() {
    // The frame must leave the stack before put runs, so that put sees the parent on top, or an
    // empty stack when this was the root.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A repeated key keeps its last value.
    if (f.container.isMap()) f.container = Value(ValueMap::fromEntries(std::move(f.entries)));
    // Restores the key saved by open, which put uses when the parent is an object. In a list
    // parent it is ignored.
    key_ = std::move(f.pendingKey);
    return put(std::move(f.container));
  }

  int maxDepth_;
  std::vector<Frame> stack_;
  std::string key_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

class Writer {
 public:
  // Only a reference to the options is kept, so they must outlive the writer.
  explicit Writer(const JSONWriteOptions& o) : o_(o) {}

  bool write(const Value& v, int depth) {
    // The root is at depth 0, so values at depth 512 are still written. The bound also ends the
    // recursion before very deep trees can exhaust the call stack.
    if (depth > 512) return fail("nesting too deep");
    switch (v.kind()) {
    case ValueKind::Null:
      out_ += "null";
      return true;
    case ValueKind::Bool:
      out_ += v.asBool() ? "true" : "false";
      return true;
    case ValueKind::Int:
      out_ += std::to_string(v.asInt());
      return true;
    case ValueKind::Double:
      return number(v.asDouble());
    case ValueKind::String:
      return string(v.asString());
    case ValueKind::List: {
      const auto& list = v.asList();
      out_ += '[';
      bool first = true;
      for (const Value& item : list) {
        if (!first) out_ += ',';
        first = false;
        newline(depth + 1);
        if (!write(item, depth + 1)) return false;
      }
      // An empty list skips this line break, so it stays "[]" in pretty output too.
      if (!list.empty()) newline(depth);
      out_ += ']';
      return true;
    }
    case ValueKind::Map: {
      const auto& map = v.asMap();
      out_ += '{';
      bool first = true;
      for (const auto& [key, item] : map) {
        // Map keys are Values and may be of other kinds, but JSON allows only strings as keys.
        if (!key.isString()) return fail("an object key is not a string");
        if (!first) out_ += ',';
        first = false;
        newline(depth + 1);
        if (!string(key.asString())) return false;
        out_ += o_.prettyPrinted ? " : " : ":";
        if (!write(item, depth + 1)) return false;
      }
      if (!map.empty()) newline(depth);
      out_ += '}';
      return true;
    }
    default:
      return fail(std::string("a value of kind ") + valueKindName(v.kind()) + " has no JSON form");
    }
  }

  std::string take() { return std::move(out_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  void newline(int depth) {
    if (!o_.prettyPrinted) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // The shortest text that reads back as the same double, and as a double: a number written
  // without a fraction or an exponent reads back as an integer, so an integral double (1.0,
  // -0.0, 2^53) gets ".0" ("1.0", "-0.0", "9007199254740992.0"), which also keeps the sign of
  // negative zero.
  bool number(double d) {
    // This must come before to_chars, which would write "inf" or "nan" without failing.
    if (!std::isfinite(d)) return fail("NaN or infinite number");
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out_ += text;
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return true;
  }

  bool string(const std::string& s) {
    // The check covers the whole string first, so the loop can copy bytes of 0x80 and above
    // unchanged.
    if (!isValidUtf8(s)) return fail("a string is not valid UTF-8");
    out_ += '"';
    for (char ch : s) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass the test for being
      // below 0x20; the unsigned copy prevents that.
      auto c = static_cast<unsigned char>(ch);
      switch (ch) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '/':
        out_ += o_.escapeSlashes ? "\\/" : "/";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out_ += buf;
        } else {
          out_ += ch;
        }
      }
    }
    out_ += '"';
    return true;
  }

  const JSONWriteOptions& o_;
  std::string out_;
  std::string error_;
};

}  // namespace

std::optional<Value> JSONObjectWithData(std::string_view text, ErrorPtr* error,
                                        const JSONReadOptions& options) {
  auto refuse = [&](const std::string& why) -> std::optional<Value> {
    if (error)
      *error = foundationError(kPropertyListReadCorruptError, "The data is not valid JSON: " + why);
    return std::nullopt;
  };
  // Tested before parsing, so oversized input costs no work. Text of exactly maxBytes is accepted.
  if (text.size() > options.maxBytes) return refuse("input larger than the limit");
  ValueBuilder builder(options.maxDepth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  auto v = ok ? builder.result() : std::nullopt;
  if (!v) return refuse(builder.error().empty() ? "malformed input" : builder.error());
  // Tested after parsing, so malformed text is reported as such even when it does not begin with a
  // bracket.
  if (!options.allowFragments && !v->isMap() && !v->isList()) {
    return refuse("the top level is not an object or an array");
  }
  return v;
}

std::optional<std::string> dataWithJSONObject(const Value& value, ErrorPtr* error,
                                              const JSONWriteOptions& options) {
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    if (error) {
      *error = foundationError(kPropertyListWriteInvalidError,
                               "The value cannot be written as JSON: " + why);
    }
    return std::nullopt;
  };
  if (!options.allowFragments && !value.isMap() && !value.isList()) {
    return refuse("the top level is not an object or an array");
  }
  Writer writer(options);
  // A failed write leaves partial text in the writer; it is dropped here and never reaches the
  // caller.
  if (!writer.write(value, 0)) return refuse(writer.error());
  return writer.take();
}

bool isValidJSONObject(const Value& value) {
  // This does the full serialisation and throws the text away, so a caller that needs the text
  // should call dataWithJSONObject once and check its result.
  return dataWithJSONObject(value).has_value();
}

}  // namespace platform
