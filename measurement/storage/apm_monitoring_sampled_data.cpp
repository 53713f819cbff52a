/*
 * Holds one optional record that moves between memory, a stored list and an upload text. Offers
 * create the record or draw against it, and a due dispatch turns it into text and clears it. A
 * stored list comes in through the constructor or a merge, both of which pass the same validation,
 * and sampledData() writes that layout back out. Times come from the platform clock, in seconds.
 */
#include "measurement/storage/apm_monitoring_sampled_data.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/core/random.h"
#include "platform/dispatch/clock.h"

APMMonitoringSampledData::APMMonitoringSampledData(const platform::Value& array) {
  if (!isValidUserDefaultsArrayEntry(array)) return;
  const auto& items = array.asList();
  // The narrowing cast cannot lose bits, because validation has already limited the number to the
  // 32-bit range.
  record_ = Record{items[0].asString(), static_cast<std::int32_t>(items[1].asInt()),
                   items[2].asString(), items[3].asDate().secondsSince1970};
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
  if (!record_) {
    record_ = Record{encodedContext, 1, key, platform::Clock::current().now()};
    return;
  }
  // A stored population at the top of the range stays there rather than wrapping negative.
  if (record_->population < std::numeric_limits<std::int32_t>::max()) ++record_->population;
  // The count already includes this report, which keeps the choice even: the second replaces the
  // first with chance 1/2, the third replaces the kept one with 1/3, leaving each earlier one 1/2
  // * 2/3 = 1/3. The start time is not touched, so replacements never postpone the dispatch.
  if (platform::randomUniform(static_cast<std::uint32_t>(record_->population)) == 0) {
    record_->key = key;
    record_->context = encodedContext;
  }
}

std::optional<std::string>
APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                    double lastSampledTimestamp) {
  const double now = platform::Clock::current().now();
  if (record_) {
    // Strictly older: with a start of 1000 and a period of 3600, the record is still held at 4600
    // and goes out only after it.
    if (record_->startTime < now - samplePeriod) {
      std::string text =
          monitoringURLParamWithKey(record_->key, record_->population, record_->context);
      // Cleared only after the text is built from it. From here sampledData() returns null, so a
      // caller that may need to merge the record back must take it beforehand.
      record_.reset();
      return text;
    }
    return std::nullopt;
  }
  // The absolute difference also catches a last dispatch more than a period in the future, as
  // after the clock is set back. A timestamp of zero or less yields nothing.
  if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) {
    return std::string("0:");
  }
  return std::nullopt;
}

void APMMonitoringSampledData::mergeSampledData(const platform::Value& array) {
  const APMMonitoringSampledData returned(array);
  if (!returned.record_) return;
  const Record& back = *returned.record_;
  if (!record_) {
    record_ = back;
    return;
  }
  // Summed in 64 bits, as two 32-bit populations can exceed that range. When both are positive the
  // sum is at most 4294967294, which still fits the unsigned draw below. With 3 here and 1
  // returned, the returned report wins on a draw of 0 out of 4.
  const std::int64_t total = std::int64_t{record_->population} + back.population;
  if (back.population > 0 && record_->population > 0 &&
      platform::randomUniform(static_cast<std::uint32_t>(total)) <
          static_cast<std::uint32_t>(back.population)) {
    record_->key = back.key;
    record_->context = back.context;
  } else if (record_->population <= 0) {
    record_->key = back.key;
    record_->context = back.context;
  }
  record_->population = static_cast<std::int32_t>(
      std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  record_->startTime = std::min(record_->startTime, back.startTime);
}

platform::Value APMMonitoringSampledData::sampledData() const {
  if (!record_) return {};
  return sampledDataEntryWithKey(record_->key, record_->startTime, record_->context,
                                 record_->population);
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const platform::Value& array) {
  const platform::ValueList* items = array.ifList();
  if (!items || items->size() != 4) return false;
  const platform::Value& population = (*items)[1];
  // The type is checked before the value is read.
  const bool populationFits = population.isInt() &&
                              population.asInt() >= std::numeric_limits<std::int32_t>::min() &&
                              population.asInt() <= std::numeric_limits<std::int32_t>::max();
  return (*items)[0].isString() && populationFits && (*items)[2].isString() && (*items)[3].isDate();
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key,
                                                                std::int32_t population,
                                                                const std::string& context) {
  std::string text = std::to_string(population);
  text.append(":").append(key);
  if (!context.empty()) text.append(":").append(context);
  return text;
}

platform::Value APMMonitoringSampledData::sampledDataEntryWithKey(const std::string& key,
                                                                  double timestamp,
                                                                  const std::string& context,
                                                                  std::int32_t population) {
  // The order must match the indexes used by the constructor and the validator.
  return platform::Value::list({platform::Value(context), platform::Value(population),
                                platform::Value(key), platform::Value::date(timestamp)});
}
