/*
 * Saves a tree of values and objects as a binary property list and rebuilds it. Each map or object
 * is written as a small map with a class name under "$class" and its members under "$fields";
 * lists and plain values stay as they are. Reading checks the outer header, then walks down from
 * the root and calls the decode function of the matching allowed class, which fetches its fields
 * through the unarchiver it is given. Both directions note a failure in error_ and return empty
 * values from then on, so the entry points must check error_ before using a result.
 */
#include "platform/foundation/keyed_archive.h"

#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"

namespace platform {

namespace {

constexpr const char* kArchiverName = "LumoraKeyedArchiver";
constexpr const char* kClassKey = "$class";
constexpr const char* kFieldsKey = "$fields";
constexpr const char* kMapClass = "$map";
// Shared by both directions, which count levels alike: the root is 0, and a list item, map member
// or object field is one deeper than its holder. Depth 64 passes and 65 fails.
constexpr int kMaxDepth = 64;

ErrorPtr readError(const std::string& why) {
  return foundationError(kCoderReadCorruptError, "The archive could not be read: " + why);
}

ErrorPtr writeError(const std::string& why) {
  return foundationError(kCoderInvalidValueError, "The value could not be archived: " + why);
}

}  // namespace

// Reaches the private encode/decode steps from the static entry points.
class KeyedArchiveAccess {
 public:
  static Value encode(KeyedArchiver& a, const Value& v) { return a.encode(v, 0); }
  static ErrorPtr archiverError(const KeyedArchiver& a) { return a.error_; }
  static Value decode(KeyedUnarchiver& u, const Value& v) { return u.decode(v, 0); }
  static KeyedUnarchiver make(const std::vector<ArchiveClass>* allowed,
                              const std::map<std::string, std::string>* renames) {
    return KeyedUnarchiver(allowed, renames);
  }
};

// ---------------------------------------------------------------------------------------------

Value KeyedArchiver::encode(const Value& v, int depth) {
  // After a failure the empty values returned here may end up in half-built containers;
  // archivedDataWithRootObject discards those when it sees the error.
  if (error_) return Value();
  if (depth > kMaxDepth) {
    error_ = writeError("nesting is too deep");
    return Value();
  }
  switch (v.kind()) {
  case ValueKind::Bool:
  case ValueKind::Int:
  case ValueKind::Double:
  case ValueKind::String:
  case ValueKind::Bytes:
  case ValueKind::Date:
    return v;
  case ValueKind::List: {
    ValueList out;
    for (const Value& item : v.asList()) {
      // A null in a list is refused and not dropped, because dropping it would shift the items
      // after it.
      if (item.isNull()) {
        error_ = writeError("a list holds a null value");
        return Value();
      }
      out.push_back(encode(item, depth + 1));
    }
    return Value(std::move(out));
  }
  case ValueKind::Map: {
    ValueMap fields;
    for (const auto& [key, item] : v.asMap()) {
      if (!key.isString()) {
        error_ = writeError("a map key is not a string");
        return Value();
      }
      // A null member is left out: {"a": null, "b": 1} is stored with only "b", and "a" reads back
      // as missing.
      if (!item.isNull()) fields[key] = encode(item, depth + 1);
    }
    // Wrapping plain maps too keeps their keys apart from the archive's own. A map {"$class": "x"}
    // is stored with that entry inside "$fields", so it cannot be taken for an object of class x.
    return Value::map({{kClassKey, kMapClass}, {kFieldsKey, Value(std::move(fields))}});
  }
  case ValueKind::Object: {
    // The cast gives null both for an object that is not archivable and for an empty object
    // pointer, so the message below tests the pointer before asking for a class name.
    auto object = std::dynamic_pointer_cast<ArchivableObject>(v.asObject());
    if (!object) {
      std::string name = v.asObject() ? v.asObject()->className() : "null";
      error_ = writeError("class " + name + " cannot be archived");
      return Value();
    }
    // Each object writes into its own archiver, so equal keys in an outer and an inner object do
    // not collide. encodeWithCoder only records raw values there; the loop below encodes them at
    // the next depth. An object that reaches itself therefore runs into the depth bound and does
    // not recurse for ever.
    KeyedArchiver nested;
    object->encodeWithCoder(nested);
    if (nested.error_) {
      error_ = nested.error_;
      return Value();
    }
    ValueMap fields;
    for (const auto& [key, item] : nested.fields_)
      fields[key] = encode(item, depth + 1);
    // An object is written in full wherever it occurs, so one referenced twice is stored twice and
    // reads back as two objects.
    return Value::map({{kClassKey, object->className()}, {kFieldsKey, Value(std::move(fields))}});
  }
  default:
    error_ = writeError(std::string("a value of kind ") + valueKindName(v.kind()) +
                        " cannot be archived");
    return Value();
  }
}

void KeyedArchiver::encodeObject(const Value& value, std::string_view key) {
  // Skipping null loses nothing for the reader, since decodeObjectForKey returns null for a
  // missing key.
  if (!value.isNull()) fields_[Value(key)] = value;
}

std::optional<Bytes> KeyedArchiver::archivedDataWithRootObject(const Value& root, ErrorPtr* error) {
  if (root.isNull()) {
    if (error) *error = writeError("the root is null");
    return std::nullopt;
  }
  KeyedArchiver archiver;
  Value encoded = KeyedArchiveAccess::encode(archiver, root);
  if (auto e = KeyedArchiveAccess::archiverError(archiver)) {
    if (error) *error = e;
    return std::nullopt;
  }
  Value archive = Value::map(
      {{"$archiver", kArchiverName}, {"$version", 1}, {"$top", Value::map({{"root", encoded}})}});
  // A local error receives the property-list failure, so its text can be passed on under the
  // archive's own code, and so it is there even when the caller gave no error pointer.
  ErrorPtr plistError;
  auto data = dataFromPropertyList(archive, PropertyListFormat::Binary, &plistError);
  if (!data && error) *error = writeError(plistError->localizedDescription());
  return data;
}

// ---------------------------------------------------------------------------------------------

std::optional<Value>
KeyedUnarchiver::unarchivedValue(const Bytes& data, const std::vector<ArchiveClass>& allowed,
                                 ErrorPtr* error,
                                 const std::map<std::string, std::string>& renames) {
  auto fail = [&](ErrorPtr e) -> std::optional<Value> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  ErrorPtr plistError;
  auto archive = propertyListFromData(data, &plistError);
  if (!archive) return fail(readError(plistError->localizedDescription()));
  const Value* archiver = archive->find("$archiver");
  const Value* top = archive->find("$top");
  if (!archiver || *archiver != Value(kArchiverName) || !top || !top->isMap()) {
    return fail(readError("not a keyed archive"));
  }
  const Value* root = top->find("root");
  // A sound header without a root gets its own code (4865), which lets callers tell it from data
  // that is no archive.
  if (!root)
    return fail(foundationError(kCoderValueNotFoundError, "The archive has no root object"));
  // The unarchiver keeps pointers to both arguments; they remain valid because it lives only
  // within this call.
  KeyedUnarchiver unarchiver = KeyedArchiveAccess::make(&allowed, &renames);
  Value decoded = KeyedArchiveAccess::decode(unarchiver, *root);
  if (unarchiver.error_) return fail(unarchiver.error_);
  return decoded;
}

Value KeyedUnarchiver::decode(const Value& encoded, int depth) {
  if (error_) return Value();
  if (depth > kMaxDepth) {
    failWithError(readError("nesting is too deep"));
    return Value();
  }
  if (encoded.isList()) {
    ValueList out;
    for (const Value& item : encoded.asList()) {
      out.push_back(decode(item, depth + 1));
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  if (!encoded.isMap()) return encoded;  // plain property-list value
  const Value* cls = encoded.find(kClassKey);
  const Value* fields = encoded.find(kFieldsKey);
  // The writer wraps every map, so a map without a class name and a field map did not come from
  // it.
  if (!cls || !cls->isString() || !fields || !fields->isMap()) {
    failWithError(readError("an entry has no class"));
    return Value();
  }
  // Tested before renames and the allowed list, so plain maps need no entry in the list and a
  // rename cannot redirect them.
  if (cls->asString() == kMapClass) {
    ValueMap out;
    for (const auto& [key, item] : fields->asMap()) {
      out[key] = decode(item, depth + 1);
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  std::string name = cls->asString();
  // Renames take one step only: with A to B and B to C, an archived A becomes B. The allowed list
  // must hold the new name, while the message below reports the archived one.
  if (auto it = renames_->find(name); it != renames_->end()) name = it->second;
  const ArchiveClass* allowedClass = nullptr;
  for (const auto& c : *allowed_) {
    // The search does not stop at a match, so if a name is listed twice the last entry is used.
    if (c.name == name) allowedClass = &c;
  }
  if (!allowedClass || !allowedClass->decode) {
    failWithError(readError("class " + cls->asString() + " is not allowed"));
    return Value();
  }
  // Decode the object's own fields with a nested view over them.
  const ValueMap* savedFields = fields_;
  int savedDepth = depth_;
  fields_ = &fields->asMap();
  depth_ = depth;
  ObjectPtr object;
  // An exception becomes an ordinary read error, and control still reaches the lines that restore
  // the outer view.
  try {
    object = allowedClass->decode(*this);
  } catch (const std::exception& e) {
    failWithError(readError(std::string("decoding ") + name + " threw: " + e.what()));
  }
  fields_ = savedFields;
  depth_ = savedDepth;
  // A typed getter can record an error and still return a default such as 0, so the function may
  // have built an object from it. That object is dropped here.
  if (error_) return Value();
  if (!object) {
    failWithError(readError("class " + name + " refused its fields"));
    return Value();
  }
  return Value(object);
}

// Null can mean a missing key, no object being decoded, or an earlier failure. A decode function
// need not tell them apart, since a recorded error fails the whole archive anyway.
Value KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  if (!fields_ || error_) return Value();
  auto it = fields_->find(Value(key));
  if (it == fields_->end()) return Value();
  return decode(it->second, depth_ + 1);
}

void KeyedUnarchiver::failKind(std::string_view key) {
  failWithError(readError("the value for \"" + std::string(key) + "\" is of the wrong kind"));
}

// Writes straight to the caller's pointer and leaves error_ alone.
void KeyedUnarchiver::failRoot(ErrorPtr* error) {
  if (error) *error = readError("the root object is not of the expected class");
}

void KeyedUnarchiver::failWithError(ErrorPtr error) {
  // The first error is kept, as later ones are often only its consequences.
  if (!error_) error_ = std::move(error);
}

// Returns nothing both for a missing value and for one of the wrong kind, but only the wrong kind
// records an error. Optional fields can thus be absent without failing the archive. The date and
// bytes getters below follow the same rule.
std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return std::nullopt;
  if (!v.isString()) {
    failKind(key);
    return std::nullopt;
  }
  return v.asString();
}

std::optional<Date> KeyedUnarchiver::decodeDateForKey(std::string_view key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return std::nullopt;
  if (!v.isDate()) {
    failKind(key);
    return std::nullopt;
  }
  return v.asDate();
}

std::optional<Bytes> KeyedUnarchiver::decodeBytesForKey(std::string_view key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return std::nullopt;
  if (!v.isBytes()) {
    failKind(key);
    return std::nullopt;
  }
  return v.asBytes();
}

std::int64_t KeyedUnarchiver::decodeIntegerForKey(std::string_view key) {
  Value v = decodeObjectForKey(key);
  // A missing key reads as 0, just like a stored 0; a class that must tell them apart can use
  // decodeObjectForKey.
  if (v.isNull()) return 0;
  if (auto i = v.ifInt()) return *i;
  // A stored bool is accepted as 1 or 0.
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  failKind(key);
  return 0;
}

}  // namespace platform
