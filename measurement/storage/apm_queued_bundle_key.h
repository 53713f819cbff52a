// APMQueuedBundleKey: what tells one queued bundle (a row of the upload queue) from the row of a
// later database that took the same row number: the number, the row's end timestamp and the
// size of its stored (compressed) data. Kept for bundles the service took whose delete failed,
// outside the database (in the persisted configuration), and matched in full before such a row
// is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/core/value.h"

struct APMQueuedBundleKey {
  std::int64_t rowID = 0;
  double endTimestamp = 0;
  std::int64_t storedSize = 0;

  bool operator==(const APMQueuedBundleKey&) const = default;
};

// The most bundles one upload carries (the upper bound of the configuration's
// uploadMaxBundlesLimit): a record of bundles the service took names no more than that, so a
// stored record is read no further.
inline constexpr std::size_t APMQueuedBundleKeysMaxRead = 10000;

// Reads the entries of a stored list one at a time, as APMQueuedBundleKeysFromValue reads a
// whole list: for a list read as it is parsed, never kept whole.
class APMQueuedBundleKeysReader {
 public:
  explicit APMQueuedBundleKeysReader(std::size_t maxKeys) : maxKeys_(maxKeys) {}
  // Reads one entry; answers whether it gave a key (of the shape written, not met before). Not
  // to be called once full().
  bool read(const platform::Value& entry);
  // `maxKeys` keys are read: the reader wants no more entries.
  bool full() const { return keys_.size() >= maxKeys_; }
  const std::vector<APMQueuedBundleKey>& keys() const { return keys_; }
  std::vector<APMQueuedBundleKey> takeKeys() { return std::move(keys_); }

 private:
  const std::size_t maxKeys_;
  std::vector<APMQueuedBundleKey> keys_;
  // A set, not a scan of the keys taken: a long list must not cost its square.
  std::set<std::tuple<std::int64_t, double, std::int64_t>> seen_;
};

// As a property list (a list of {"row", "end", "size"} maps) and back. A stored list is
// untrusted: an entry of another shape is left out, and so is a key met before. Reading stops
// once `maxKeys` distinct keys are read: the entries after that one are neither read nor
// checked, only counted in *leftOut (when given), so a long list costs no more than its bound.
platform::Value APMQueuedBundleKeyToValue(const APMQueuedBundleKey& key);  // one entry
platform::Value APMQueuedBundleKeysToValue(const std::vector<APMQueuedBundleKey>& keys);
std::vector<APMQueuedBundleKey>
APMQueuedBundleKeysFromValue(const platform::Value& value,
                             std::size_t maxKeys = std::numeric_limits<std::size_t>::max(),
                             std::size_t* leftOut = nullptr);
