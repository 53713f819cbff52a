#include "measurement/storage/apm_queued_bundle_key.h"

#include <cmath>

namespace {

constexpr const char* kRow = "row";
constexpr const char* kEnd = "end";
constexpr const char* kSize = "size";

}  // namespace

platform::Value APMQueuedBundleKeyToValue(const APMQueuedBundleKey& key) {
  return platform::Value::map({{platform::Value(kRow), platform::Value(key.rowID)},
                               {platform::Value(kEnd), platform::Value(key.endTimestamp)},
                               {platform::Value(kSize), platform::Value(key.storedSize)}});
}

platform::Value APMQueuedBundleKeysToValue(const std::vector<APMQueuedBundleKey>& keys) {
  platform::ValueList list;
  list.reserve(keys.size());
  for (const auto& key : keys)
    list.push_back(APMQueuedBundleKeyToValue(key));
  return platform::Value(std::move(list));
}

bool APMQueuedBundleKeysReader::read(const platform::Value& entry) {
  const auto* row = entry.findString(kRow);
  const auto* end = entry.findString(kEnd);
  const auto* size = entry.findString(kSize);
  // Exactly the kinds written: a number of another kind could match a row it never named.
  if (!row || !row->ifInt() || !end || !end->ifDouble() || !size || !size->ifInt()) return false;
  const APMQueuedBundleKey key{*row->ifInt(), *end->ifDouble(), *size->ifInt()};
  // SQLite stores no NaN (it reads back as NULL): such a key names no row, and it would not
  // order in the set.
  if (std::isnan(key.endTimestamp)) return false;
  if (!seen_.emplace(key.rowID, key.endTimestamp, key.storedSize).second) return false;
  keys_.push_back(key);
  return true;
}

std::vector<APMQueuedBundleKey> APMQueuedBundleKeysFromValue(const platform::Value& value,
                                                             std::size_t maxKeys,
                                                             std::size_t* leftOut) {
  if (leftOut) *leftOut = 0;
  const auto* list = value.ifList();
  if (!list) return {};
  APMQueuedBundleKeysReader reader(maxKeys);
  for (std::size_t at = 0; at < list->size(); ++at) {
    if (reader.full()) {
      if (leftOut) *leftOut = list->size() - at;
      break;
    }
    reader.read((*list)[at]);
  }
  return reader.takeKeys();
}
