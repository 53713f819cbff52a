/*
 * Holds an app's bundle and delivery indexes and its per-day event counts, with arithmetic that
 * stays inside int32. The indexes wrap to the low end of their range and log a warning, whereas
 * the daily counts stop at the maximum. Each daily increment is given the current day and clears
 * all counts first if the stored day differs, so callers need no separate reset at midnight. The
 * free functions turn times and loosely typed values into int32, giving none where the result
 * would not fit.
 */
#include "measurement/model/apm_app_metadata.h"

#include <cmath>
#include <limits>

#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

// Kept as 64-bit values so that wider sums can be compared before they are narrowed.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// a + n, held at the int32 range.
std::int32_t saturatingAdd(std::int32_t a, std::int64_t n) {
  // Widening first avoids signed overflow: 2147483647 + 1 is computed exactly, then held at
  // 2147483647.
  const std::int64_t sum = static_cast<std::int64_t>(a) + n;
  if (sum > kInt32Max) return static_cast<std::int32_t>(kInt32Max);
  if (sum < kInt32Min) return static_cast<std::int32_t>(kInt32Min);
  return static_cast<std::int32_t>(sum);
}

}  // namespace

std::optional<std::int32_t> APMDayNumber(double now, double midnightOffset) {
  // floor rounds towards minus infinity, so one second before the epoch is day -1, not 0. With
  // offset 0, 1765000000 / 86400 is about 20428.24, giving day 20428.
  const double day = std::floor((now - midnightOffset) / 86400.0);
  if (!std::isfinite(day) || day < static_cast<double>(kInt32Min) ||
      day > static_cast<double>(kInt32Max)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(day);
}

std::optional<std::int32_t> APMInt32FromValue(const platform::Value& value) {
  if (value.isInt()) {
    const std::int64_t n = value.asInt();
    if (n < kInt32Min || n > kInt32Max) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (value.isDouble()) {
    const double d = value.asDouble();
    // Only whole numbers pass: 5.0 gives 5, 5.5 gives none. The range test must precede the cast,
    // which is undefined for a double outside int32.
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(kInt32Min) ||
        d > static_cast<double>(kInt32Max)) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(d);
  }
  return std::nullopt;
}

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    std::int32_t lastBundleIndex, std::int32_t lastDeliveryIndex, double lastBundleStartTimestamp,
    double lastBundleEndTimestamp) {
  // Only the bundle index is checked; the delivery index and the timestamps are stored as given.
  // Callers must handle the null result.
  if (lastBundleIndex < 0) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorSampleOnly, 4000,
        "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  return std::make_shared<APMAppMetadata>(lastBundleIndex, lastDeliveryIndex,
                                          lastBundleStartTimestamp, lastBundleEndTimestamp);
}

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    std::int32_t lastBundleIndex, double lastBundleStartTimestamp, double lastBundleEndTimestamp) {
  return initWithLastBundleIndex(lastBundleIndex, 0, lastBundleStartTimestamp,
                                 lastBundleEndTimestamp);
}

void APMAppMetadata::increaseLastBundleIndex(std::int64_t n) {
  const std::int64_t sum = static_cast<std::int64_t>(lastBundleIndex_) + n;
  if (sum >= 0 && sum <= kInt32Max) {
    lastBundleIndex_ = static_cast<std::int32_t>(sum);
    return;
  }
  APMProcessMonitor()->logWithLevel(APMLogLevelWarningSampleOnly, 4001,
                                    "Bundle index overflow. Bundle index wraparound.");
  // n - 1 counts the events past the wrap from 0; an n that could not be an event count keeps
  // the index in its range all the same.
  const std::int64_t wrapped = n - 1;
  // From index 2147483647, n = 1 gives 0 and n = 5 gives 4. A negative n that would take the index
  // below 0 also lands here and gives 0.
  lastBundleIndex_ = wrapped >= 0 && wrapped <= kInt32Max ? static_cast<std::int32_t>(wrapped) : 0;
}

void APMAppMetadata::incrementLastDeliveryIndex() {
  // The maximum is tested before adding, because incrementing it would be signed overflow.
  lastDeliveryIndex_ = lastDeliveryIndex_ == kInt32Max ? 0 : lastDeliveryIndex_ + 1;
  if (lastDeliveryIndex_ == 0) {
    APMProcessMonitor()->logWithLevel(APMLogLevelWarningSampleOnly, 4002,
                                      "Delivery index overflow. Delivery index reset to 0.");
  }
}

// All seven parameters have the same type, so swapped arguments compile without complaint; keep to
// the declared order.
std::shared_ptr<APMDailyCounts>
APMDailyCounts::initWithDay(std::int32_t day, std::int32_t conversionsCount,
                            std::int32_t allEventsCount, std::int32_t publicEventsCount,
                            std::int32_t errorEventsCount, std::int32_t realtimeCount,
                            std::int32_t dcuRealtimeCount) {
  auto counts = std::make_shared<APMDailyCounts>();
  counts->day_ = day;
  counts->conversionsCount_ = conversionsCount;
  counts->allEventsCount_ = allEventsCount;
  counts->publicEventsCount_ = publicEventsCount;
  counts->errorEventsCount_ = errorEventsCount;
  counts->realtimeCount_ = realtimeCount;
  counts->dcuRealtimeCount_ = dcuRealtimeCount;
  return counts;
}

// The day and the counts change together, since the counts mean nothing without the day they
// belong to.
void APMDailyCounts::resetWithNewDay(std::int32_t day) {
  day_ = day;
  conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = realtimeCount_ =
      dcuRealtimeCount_ = 0;
}

void APMDailyCounts::incrementCountsForCurrentDay(std::int32_t currentDay, bool isPublicEvent,
                                                  bool isConversion,
                                                  std::int32_t byEffectiveEventCount) {
  // The reset must come before the additions or this event would be wiped out. Any different day
  // triggers it, an earlier one included.
  if (currentDay != day_) resetWithNewDay(currentDay);
  // A conversion adds 1 whatever the effective count: a public conversion with count 3 adds 1 to
  // conversions and 3 to both all and public events.
  if (isConversion) conversionsCount_ = saturatingAdd(conversionsCount_, 1);
  allEventsCount_ = saturatingAdd(allEventsCount_, byEffectiveEventCount);
  if (isPublicEvent) publicEventsCount_ = saturatingAdd(publicEventsCount_, byEffectiveEventCount);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(std::int32_t currentDay) {
  if (currentDay != day_) resetWithNewDay(currentDay);
  // An error event counts towards the total as well as towards its own count.
  allEventsCount_ = saturatingAdd(allEventsCount_, 1);
  errorEventsCount_ = saturatingAdd(errorEventsCount_, 1);
}

// Leaves the all-events count alone, so a realtime event has to be counted there by a separate
// call.
void APMDailyCounts::incrementRealtimeCountsForCurrentDay(std::int32_t currentDay) {
  if (currentDay != day_) resetWithNewDay(currentDay);
  realtimeCount_ = saturatingAdd(realtimeCount_, 1);
}

void APMDailyCounts::incrementDCURealtimeCountsForCurrentDay(std::int32_t currentDay) {
  if (currentDay != day_) resetWithNewDay(currentDay);
  dcuRealtimeCount_ = saturatingAdd(dcuRealtimeCount_, 1);
}

// Takes no day and so never resets: it lowers the stored day's total, stopping at 0, and leaves
// the other counts as they are.
void APMDailyCounts::decrementAllEventsCount() {
  allEventsCount_ = allEventsCount_ <= 1 ? 0 : allEventsCount_ - 1;
}
