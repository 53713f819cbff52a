#include "measurement/model/apm_queued_bundle_key.h"

namespace {

constexpr const char* kRow = "row";
constexpr const char* kEnd = "end";
constexpr const char* kSize = "size";

}  // namespace

platform::Value APMQueuedBundleKeysToValue(const std::vector<APMQueuedBundleKey>& keys) {
  platform::ValueList list;
  list.reserve(keys.size());
  for (const auto& key : keys) {
    list.push_back(
        platform::Value::map({{platform::Value(kRow), platform::Value(key.rowID)},
                              {platform::Value(kEnd), platform::Value(key.endTimestamp)},
                              {platform::Value(kSize), platform::Value(key.storedSize)}}));
  }
  return platform::Value(std::move(list));
}

std::vector<APMQueuedBundleKey> APMQueuedBundleKeysFromValue(const platform::Value& value) {
  std::vector<APMQueuedBundleKey> keys;
  const auto* list = value.ifList();
  if (!list) return keys;
  for (const auto& item : *list) {
    const auto* row = item.findString(kRow);
    const auto* end = item.findString(kEnd);
    const auto* size = item.findString(kSize);
    // Exactly the kinds written: a number of another kind could match a row it never named.
    if (!row || !row->ifInt() || !end || !end->ifDouble() || !size || !size->ifInt()) continue;
    keys.push_back({*row->ifInt(), *end->ifDouble(), *size->ifInt()});
  }
  return keys;
}
