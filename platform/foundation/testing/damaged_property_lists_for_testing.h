// Test helper: stored property lists that are damaged in the ways a reader meets them (one
// malformed or overflowing number, nesting past the reader's limit, a file cut short, garbage
// after a binary header, a root of the wrong kind), each with a part of the reason the reader
// gives. Every reader of a stored property list runs through the same table, so that each keeps
// the file aside and says why in the same way.
#pragma once

#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/expanding_property_list_for_testing.h"

namespace platform {

struct DamagedPropertyListForTesting {
  const char* name;
  Bytes bytes;
  // Found in the reason the reader gives.
  std::string reason;
};

// `rootKey` names the value the damage sits in (inside a dictionary, as a preferences file holds
// it); `rootKind` is the kind of root the reader expects, "dict" or "array", so that the wrong
// kind of root counts as damage too.
inline std::vector<DamagedPropertyListForTesting>
damagedPropertyListsForTesting(const std::string& rootKey, const std::string& rootKind = "dict") {
  const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  const auto inRoot = [&](const std::string& value) {
    return head +
           (rootKind == "dict" ? "<dict><key>" + rootKey + "</key>" + value + "</dict>"
                               : "<array>" + value + "</array>") +
           "</plist>\n";
  };
  std::string deep;
  for (int i = 0; i <= kPropertyListMaxDepth; ++i)
    deep += "<array>";
  for (int i = 0; i <= kPropertyListMaxDepth; ++i)
    deep += "</array>";
  const std::string whole = inRoot("<string>a value well inside the file</string>");
  Bytes garbage = bytes("bplist00");
  for (int i = 0; i < 64; ++i)
    garbage.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return {
      {"a malformed integer", bytes(inRoot("<integer>12abc</integer>")), "bad <integer>"},
      {"an integer past 64 bits", bytes(inRoot("<integer>99999999999999999999</integer>")),
       "<integer> out of range"},
      {"an integer past the signed range", bytes(inRoot("<integer>9223372036854775808</integer>")),
       "<integer> out of range"},
      {"nesting past the reader's limit", bytes(inRoot(deep)), "nesting is too deep"},
      {"XML cut short", bytes(whole.substr(0, whole.size() / 2)), "not a property list"},
      {"garbage after a binary header", garbage, "not a property list"},
      {"a binary list that would expand past its bound",
       expandingPropertyListForTesting(rootKind == "dict" ? rootKey : ""), "not a property list"},
      {"the wrong kind of root",
       bytes(head + (rootKind == "dict" ? "<array/>" : "<dict/>") + "</plist>\n"), "root"},
  };
}

}  // namespace platform
