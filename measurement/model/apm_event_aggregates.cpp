/*
 * Builds a counter record once its name and counts pass, then steps the three counts through one
 * shared wrapping helper. The name is checked before the counts, so a bad name answers null
 * without a report from here even when a count is negative. Since creation refuses negatives and a
 * step stays between 0 and 2147483647, a record made by initWithName cannot come to hold a
 * negative count.
 */
#include "measurement/model/apm_event_aggregates.h"

#include <limits>

#include "measurement/model/apm_data_type_validator.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/core/value.h"

namespace {

// The limit is tested before adding because signed overflow is undefined in C++. The call that
// meets the limit is itself not counted: 2147483647 becomes 0, and the next call makes it 1.
void incrementWrapping(std::int32_t& counter, std::int64_t code, const char* message) {
  if (counter == std::numeric_limits<std::int32_t>::max()) {
    counter = 0;
    APMProcessMonitor()->logWithLevel(APMLogLevelWarningSampleOnly, code, message);
    return;
  }
  ++counter;
}

}  // namespace

std::shared_ptr<APMEventAggregates>
APMEventAggregates::initWithName(const std::string& name, std::int32_t lifetimeCount,
                                 std::int32_t currentBundleCount, std::int32_t currentSessionCount,
                                 double lastFireTimestamp) {
  if (!APMDataTypeValidator::isValidInternalEventName(platform::Value(name), nullptr)) {
    return nullptr;
  }
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningSampleOnly, 17000,
        "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  return std::make_shared<APMEventAggregates>(name, lifetimeCount, currentBundleCount,
                                              currentSessionCount, lastFireTimestamp);
}

void APMEventAggregates::incrementLifetimeCount() {
  incrementWrapping(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  incrementWrapping(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  incrementWrapping(currentSessionCount_, 17003,
                    "Session count overflow. Session count reset to 0.");
}
