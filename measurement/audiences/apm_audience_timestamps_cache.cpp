/*
 * Holds, per audience, the times at which filters were found true, and converts them between
 * stored result messages and doubles. Two maps keyed by audience identifier carry the state: one
 * time per dynamic or session-scoped filter, and a list of times per sequence filter.
 * populateCachedTimestamps has to run for an audience before addEvaluationTimestamp; otherwise new
 * dynamic times are dropped and a new sequence cache keeps the stored times from being loaded. The
 * getters build fresh messages and leave the maps unchanged.
 */
#include "measurement/audiences/apm_audience_timestamps_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

namespace ResultField = apmpb_field::ResultData;
namespace DynamicField = apmpb_field::DynamicFilterResultTimestamp;
namespace SequenceField = apmpb_field::SequenceFilterResultTimestamp;

void report(std::int64_t level, std::int64_t code, std::string_view message) {
  APMProcessMonitor()->logWithLevel(level, code, message, {});
}

}  // namespace

std::int64_t APMAudienceWholeSeconds(double seconds) {
  // Tested first because a NaN fails both range comparisons below and would reach the integer
  // cast, where its conversion is undefined behaviour.
  if (std::isnan(seconds)) return 0;
  // 2^63 is exact as a double; anything at or past it saturates.
  if (seconds >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(seconds));
}

// --- APMSequenceTimestampsCache ---

std::shared_ptr<APMSequenceTimestampsCache>
APMSequenceTimestampsCache::initWithAudienceID(std::optional<std::int32_t> audienceID) {
  if (!audienceID) return nullptr;
  return std::make_shared<APMSequenceTimestampsCache>(*audienceID);
}

void APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp,
                                                         std::optional<std::int32_t> filterID) {
  if (!filterID) return;
  // operator[] creates the list on first use; the code below then adds a time to any new list, so
  // no filter is left with an empty one.
  auto& list = allSequenceTimestampsByFilterID_[*filterID];
  // The full doubles are compared here, the whole seconds only below. After 100.7, a time of 100.2
  // is reported and then not added, as both are second 100; 99.9 is reported and added, which
  // leaves the list out of order.
  if (!list.empty() && timestamp < list.back()) {
    report(APMLogLevelWarningSampleOnly, 42000,
           "Adding a sequence timestamp less than the last added timestamp");
  }
  // One time per whole second: a second true evaluation within the same second adds nothing.
  if (!list.empty() && APMAudienceWholeSeconds(list.back()) == APMAudienceWholeSeconds(timestamp)) {
    return;
  }
  list.push_back(timestamp);
}

void APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp,
                                                          std::optional<std::int32_t> filterID) {
  if (!filterID) return;
  auto& list = allSequenceTimestampsByFilterID_[*filterID];
  if (!list.empty() && timestamp < list.back()) {
    report(APMLogLevelWarningSampleOnly, 42001,
           "Setting a sequence timestamp less than the last set timestamp");
  }
  list.assign(1, timestamp);
}

std::optional<std::vector<double>>
APMSequenceTimestampsCache::sequenceTimestampsForFilterID(std::int32_t filterID) const {
  const auto found = allSequenceTimestampsByFilterID_.find(filterID);
  if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> out;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto message = APMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(message.get(), SequenceField::kFilterId, filterID);
    if (!times.empty()) {
      // Sorted in a copy: the stored list stays in arrival order, because addEventFilterTimestamp
      // compares a new time with the last one added, not with the largest.
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      platform::ValueList values;
      values.reserve(sorted.size());
      // Truncation never reverses an order, so the whole seconds of sorted times are ascending
      // too: 99.9 and 100.7 become 99 and 100.
      for (const double time : sorted)
        values.emplace_back(APMAudienceWholeSeconds(time));
      NANOSetArray(message.get(), SequenceField::kEvalTimestamps, &values);
    }
    out.push_back(std::move(message));
  }
  return out;
}

// --- APMAudienceTimestampsCache ---

void APMAudienceTimestampsCache::populateCachedTimestamps(
    const std::shared_ptr<APMFilterResult>& result, std::int32_t audienceID) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // The maps are checked separately because addTimestamp can create an audience's sequence cache
  // before any load. In that case just the dynamic times are loaded here and the stored sequence
  // times are left out.
  const bool needDynamic = !cachedDynamicFilterEvaluationTimestamps_.count(audienceID);
  const bool needSequence = !cachedSequenceEvaluationTimestamps_.count(audienceID);
  if (!needDynamic && !needSequence) return;
  std::shared_ptr<APMPBResultData> data;
  if (result && !result->currentResults().empty()) {
    data = APMPBResultData::initWithBuffer(result->currentResults());
  }
  if (needDynamic) {
    // Creates the audience's entry even when nothing is stored. addTimestamp looks for this entry
    // and ignores dynamic times of an audience that lacks it.
    auto& byFilter = cachedDynamicFilterEvaluationTimestamps_[audienceID];
    const auto entries = data ? NANOGetArray(data.get(), ResultField::kDynamicFilterTimestamps,
                                             APMPBDynamicFilterResultTimestamp::classObject())
                              : std::nullopt;
    for (const auto& entry : entries.value_or(platform::ValueList{})) {
      const auto message = entry.asObjectOf<APMPBDynamicFilterResultTimestamp>();
      if (!message) continue;
      byFilter[NANOGetInt32(message.get(), DynamicField::kFilterId)] =
          static_cast<double>(NANOGetInt64(message.get(), DynamicField::kEvalTimestamp));
    }
  }
  if (needSequence) {
    auto cache = std::make_shared<APMSequenceTimestampsCache>(audienceID);
    const auto entries = data ? NANOGetArray(data.get(), ResultField::kSequenceFilterTimestamps,
                                             APMPBSequenceFilterResultTimestamp::classObject())
                              : std::nullopt;
    for (const auto& entry : entries.value_or(platform::ValueList{})) {
      const auto message = entry.asObjectOf<APMPBSequenceFilterResultTimestamp>();
      if (!message) continue;
      // sequenceFilterResultTimestamps writes the times in ascending order, which makes the last
      // element the newest. If that element is not an integer, the filter's entry is skipped
      // whole.
      const auto times = NANOGetArray(message.get(), SequenceField::kEvalTimestamps);
      // Only the newest stored time of each filter is carried on.
      if (!times || times->empty() || !times->back().isInt()) continue;
      // Event and property filters both come in this way: for a filter new to this cache,
      // appending to its empty list gives the same single time as setUserPropertyTimestamp would.
      cache->addEventFilterTimestamp(static_cast<double>(times->back().asInt()),
                                     NANOGetInt32(message.get(), SequenceField::kFilterId));
    }
    cachedSequenceEvaluationTimestamps_[audienceID] = std::move(cache);
  }
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const APMEventFilter& filter) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  addTimestamp(timestamp, filter.audienceID(), filter.filterID(), filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped(), true);
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const APMPropertyFilter& filter) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  addTimestamp(timestamp, filter.audienceID(), filter.filterID(), filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped(), false);
}

void APMAudienceTimestampsCache::addTimestamp(double timestamp, std::int32_t audienceID,
                                              std::int32_t filterID, bool sequence,
                                              bool dynamicOrSessionScoped, bool isEventFilter) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // Sequence is decided first: a filter that is both sequence and dynamic gets its time in the
  // sequence cache and none in the dynamic map.
  if (sequence) {
    auto& cache = cachedSequenceEvaluationTimestamps_[audienceID];
    if (!cache) cache = std::make_shared<APMSequenceTimestampsCache>(audienceID);
    if (isEventFilter) {
      cache->addEventFilterTimestamp(timestamp, filterID);
    } else {
      cache->setUserPropertyTimestamp(timestamp, filterID);
    }
    return;
  }
  if (!dynamicOrSessionScoped) return;
  // Unlike the sequence branch, this one does not create the audience's entry; without an earlier
  // populateCachedTimestamps the time is dropped with no report.
  const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  const auto stored = audience->second.find(filterID);
  // A filter without a stored time counts as 0, so its first time must be above 0 to be taken.
  // With 500 cached, 501 replaces it, while 500 again or 499 leaves it in place and is reported.
  const double current = stored == audience->second.end() ? 0.0 : stored->second;
  if (timestamp > current) {
    audience->second[filterID] = timestamp;
  } else {
    report(APMLogLevelWarningSampleOnly, 6037,
           "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
  }
}

std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>
APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> out;
  const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return out;
  for (const auto& [filterID, time] : audience->second) {
    auto message = APMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(message.get(), DynamicField::kFilterId, filterID);
    NANOSetInt64(message.get(), DynamicField::kEvalTimestamp, APMAudienceWholeSeconds(time));
    out.push_back(std::move(message));
  }
  return out;
}

std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto found = cachedSequenceEvaluationTimestamps_.find(audienceID);
  // None means there is no cache; an audience loaded without stored sequence times does have one
  // and gives an empty list instead.
  if (found == cachedSequenceEvaluationTimestamps_.end() || !found->second) return std::nullopt;
  return found->second->sequenceFilterResultTimestamps();
}
