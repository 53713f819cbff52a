// Stands in for the platform's property-list serialisation: XML and binary ("bplist00")
// property lists to and from platform::Value.
//
// Property-list kinds map onto Value kinds: dictionary = Map with string keys, array = List,
// string = String, integer = Int, real = Double, boolean = Bool, date = Date, data = Bytes.
// Nothing else (null, typed lists, errors, objects, non-string keys, text that is not UTF-8) can
// be written; such a value is refused with kPropertyListWriteInvalidError. Reading accepts both
// formats, checks every offset, reference, length and nesting level, bounds the memory the
// decoded value may take by the size of its input, and reports anything that is not a well-formed
// property list (or would outgrow that bound) as kPropertyListReadCorruptError, never a crash.
// XML keeps dates to the whole second (as its text form does); binary keeps them exactly.
//
// Stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace platform {

struct FileStatus;

enum class PropertyListFormat { Xml, Binary };

// Deepest nesting of arrays and dictionaries read or written.
inline constexpr int kPropertyListMaxDepth = 256;

// A binary list may share one object among many references, and each reference is read as a
// copy. Reading stops with kPropertyListReadCorruptError once the decoded value would take
// roughly more than this many times the input's size (but never less than the minimum), so a
// small file cannot expand into gigabytes.
inline constexpr std::uint64_t kPropertyListExpansionFactor = 64;
inline constexpr std::uint64_t kPropertyListMinimumExpansionBudget = 8u << 20;

// Empty when `value` can be stored in a property list, else the reason it cannot.
std::string propertyListProblem(const Value& value);
inline bool isPropertyListValue(const Value& value) {
  return propertyListProblem(value).empty();
}

// One array of a file that a hostile or damaged writer may have made long, read only as far as
// its reader needs: the array under the root dictionary's `key`. Each item read is added to the
// kept items, which are then handed to `more`: it may take that item back out (one its reader
// has no use for) and answers whether to keep the next. The items after that are still read
// and checked (the file is as well-formed or as damaged as before) but not kept: `leftOut`
// counts them. A long array then costs little beyond the reading of its text. A key the root
// holds more than once has each of its values read so, each from its own `start`; the last is
// the one kept, as for any repeated key, and `leftOut` is that one's.
struct PropertyListPartialArray {
  std::string key;
  std::function<bool(ValueList& kept)> more;
  // Called as each reading of a value under the key begins (may be empty): a file may be read
  // more than once, and a key met more than once.
  std::function<void()> start = nullptr;
  std::size_t leftOut = 0;
};

std::optional<Value> propertyListFromData(const Bytes& data, ErrorPtr* error = nullptr,
                                          PropertyListFormat* format = nullptr,
                                          PropertyListPartialArray* partial = nullptr);
std::optional<Bytes> dataFromPropertyList(const Value& value, PropertyListFormat format,
                                          ErrorPtr* error = nullptr);

// File forms; writing replaces the file atomically, with `mode` (less the umask) as
// FileManager::writeAtomically gives it. `read` (may be null) gets the status of the file read
// (FileManager::contentsAtPath).
std::optional<Value> readPropertyListFile(const std::string& path, ErrorPtr* error = nullptr,
                                          PropertyListFormat* format = nullptr,
                                          FileStatus* read = nullptr,
                                          PropertyListPartialArray* partial = nullptr);
bool writePropertyListFile(const std::string& path, const Value& value, PropertyListFormat format,
                           ErrorPtr* error = nullptr, std::uint32_t mode = 0644);

}  // namespace platform
