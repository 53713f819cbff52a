// APMQueuedBundleKey: what tells one queued bundle (a row of the upload queue) from the row of a
// later database that took the same row number: the number, the row's end timestamp and the
// size of its stored (compressed) data. Kept for bundles the service took whose delete failed,
// outside the database, and matched in full before such a row is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/core/value.h"

struct APMQueuedBundleKey {
  std::int64_t rowID = 0;
  double endTimestamp = 0;
  std::int64_t storedSize = 0;

  bool operator==(const APMQueuedBundleKey&) const = default;
};

// As a property list (a list of {"row", "end", "size"} maps) and back. A stored list is
// untrusted: an entry of another shape is left out, and so is a key met before. Past `maxKeys`
// distinct keys the rest are left out too and counted in *leftOut (when given).
platform::Value APMQueuedBundleKeysToValue(const std::vector<APMQueuedBundleKey>& keys);
std::vector<APMQueuedBundleKey>
APMQueuedBundleKeysFromValue(const platform::Value& value,
                             std::size_t maxKeys = std::numeric_limits<std::size_t>::max(),
                             std::size_t* leftOut = nullptr);
