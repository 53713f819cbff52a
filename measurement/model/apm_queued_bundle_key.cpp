#include "measurement/model/apm_queued_bundle_key.h"

#include <cmath>
#include <set>
#include <tuple>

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

std::vector<APMQueuedBundleKey> APMQueuedBundleKeysFromValue(const platform::Value& value,
                                                             std::size_t maxKeys,
                                                             std::size_t* leftOut) {
  if (leftOut) *leftOut = 0;
  std::vector<APMQueuedBundleKey> keys;
  const auto* list = value.ifList();
  if (!list) return keys;
  // A set, not a scan of the keys taken: a long list must not cost its square.
  std::set<std::tuple<std::int64_t, double, std::int64_t>> seen;
  for (const auto& item : *list) {
    const auto* row = item.findString(kRow);
    const auto* end = item.findString(kEnd);
    const auto* size = item.findString(kSize);
    // Exactly the kinds written: a number of another kind could match a row it never named.
    if (!row || !row->ifInt() || !end || !end->ifDouble() || !size || !size->ifInt()) continue;
    const APMQueuedBundleKey key{*row->ifInt(), *end->ifDouble(), *size->ifInt()};
    // SQLite stores no NaN (it reads back as NULL): such a key names no row, and it would not
    // order in the set.
    if (std::isnan(key.endTimestamp)) continue;
    if (!seen.emplace(key.rowID, key.endTimestamp, key.storedSize).second) continue;
    if (keys.size() == maxKeys) {
      if (leftOut) ++*leftOut;
      continue;
    }
    keys.push_back(key);
  }
  return keys;
}
