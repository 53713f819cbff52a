/*
 * Holds the logic of a heartbeat bundle: a ring of recent heartbeats plus, for each time period,
 * the date one was last added. append() keeps the ring and the cache in step, removeHeartbeat()
 * takes one heartbeat out of the ring, and makeHeartbeatsPayload() groups what is left by agent.
 * encode() and decode() convert the bundle to and from the stored form and must change together. A
 * ring whose tail index is out of range can come from disk, and both mutating methods recover from
 * it by starting over.
 */
#include "zevevidi/core/heartbeats_bundle.h"

#include <algorithm>

#include "platform/foundation/date_format.h"

using platform::Date;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// Marks a period with no heartbeat on record, as a date earlier than any that gets logged.
Date distantPastDate() {
  // 0001-01-01 00:00:00 GMT is this many seconds before the reference date.
  return platform::dateWithTimeIntervalSinceReferenceDate(-63114076800.0);
}

// append() puts this text into an agent string that the controller test compares in full, so
// rewording it changes what is sent.
RingBufferError::RingBufferError(std::int64_t pushIndex, std::int64_t endIndex)
    : description_("Out-of-bounds push at index " + std::to_string(pushIndex) +
                   " to ring buffer with" + "end index of " + std::to_string(endIndex) + ".") {}

// The 2 is the payload's version, the same as for a whole bundle; the heartbeat's own version
// field is not used.
HeartbeatsPayload Heartbeat::makeHeartbeatsPayload() const {
  return HeartbeatsPayload{{{agent, {date}}}, 2};
}

// Every period needs an entry: a bundle stored without one for the daily period gets no heartbeat
// at all, as the controller test for an empty cache shows.
HeartbeatsBundle::Cache HeartbeatsBundle::defaultCache() {
  Cache cache;
  for (TimePeriod p : kAllTimePeriods)
    cache[p] = distantPastDate();
  return cache;
}

// Clamping comes before the cast because a negative capacity would otherwise become a huge slot
// count. With -5 the ring gets 0 slots, and append() returns at once.
HeartbeatsBundle::HeartbeatsBundle(std::int64_t theCapacity, Cache cache)
    : capacity(theCapacity), lastAddedHeartbeatDates(std::move(cache)),
      buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(theCapacity, 0, kMaxCapacity))) {}

void HeartbeatsBundle::append(const Heartbeat& heartbeat) {
  if (capacity <= 0) return;
  try {
    auto replaced = buffer.push(heartbeat);
    // A full ring gives up an old heartbeat. Cache entries with its date are reset, since that
    // heartbeat is no longer held. This must come before the new dates are set: with a capacity of
    // 1 and two heartbeats of the same date, the reverse order would wipe the entry just written.
    if (replaced) {
      for (auto& [period, date] : lastAddedHeartbeatDates) {
        if (date == replaced->date) date = distantPastDate();
      }
    }
    for (TimePeriod p : heartbeat.timePeriods)
      lastAddedHeartbeatDates[p] = heartbeat.date;
  } catch (const RingBufferError& error) {
    // A damaged ring: start over, and leave a heartbeat that names the failure so the next
    // flush reports it.
    *this = HeartbeatsBundle(capacity);
    std::string message = error.errorDescription();
    // Hyphens keep the message a single token in an agent string whose parts are separated by
    // spaces.
    std::replace(message.begin(), message.end(), ' ', '-');
    Heartbeat diagnostic{heartbeat.agent + " error/" + message, heartbeat.date,
                         heartbeat.timePeriods, 0};
    // If even the fresh ring refuses the push, the heartbeat is dropped and nothing is thrown to
    // the caller.
    try {
      buffer.push(diagnostic);
      for (TimePeriod p : diagnostic.timePeriods)
        lastAddedHeartbeatDates[p] = diagnostic.date;
    } catch (const RingBufferError&) {
    }
  }
}

// Takes heartbeats off the newest end until one matches, then puts the others back. With days 1, 2
// and 3 stored and day 2 wanted, 3 and 2 come off and 3 is pushed again, leaving 1 and 3. On a
// match the cache is not changed, so the day still counts as logged.
std::optional<Heartbeat> HeartbeatsBundle::removeHeartbeat(Date date) {
  if (!buffer.circularQueue.empty() && !buffer.tailInRange()) {
    // A damaged ring read from disk: nothing in it can be trusted or reached safely.
    *this = HeartbeatsBundle(capacity);
    return std::nullopt;
  }
  std::vector<Heartbeat> taken;
  std::optional<Heartbeat> match;
  while (auto newest = buffer.removeNewest()) {
    // Dates must be equal to the second, so the caller has to pass the date in the form it was
    // stored.
    if (newest->date == date) {
      match = std::move(newest);
      break;
    }
    taken.push_back(std::move(*newest));
  }
  // Reverse order pushes the oldest of the removed heartbeats first, which restores the original
  // sequence.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    try {
      buffer.push(*it);
    } catch (const RingBufferError&) {
    }
  }
  return match;
}

HeartbeatsPayload HeartbeatsBundle::makeHeartbeatsPayload() const {
  // A std::map orders the payloads by agent name, not by time. Two days with the same agent become
  // one entry with two dates.
  std::map<std::string, std::vector<Date>> byAgent;
  for (const auto& heartbeat : buffer.elements()) {
    byAgent[heartbeat.agent].push_back(heartbeat.date);
  }
  HeartbeatsPayload payload;
  payload.version = 2;
  for (auto& [agent, dates] : byAgent)
    payload.userAgentPayloads.push_back({agent, dates});
  return payload;
}

namespace {

// Dates are stored as seconds since 2001-01-01 GMT: 2024-03-01 is 1709251200 - 978307200 =
// 730944000.
Value dateValue(Date d) {
  return Value(platform::timeIntervalSinceReferenceDate(d));
}

std::optional<Date> readDate(const Value& v) {
  double seconds = 0;
  if (!v.isNumber() || !v.toDouble(&seconds)) return std::nullopt;
  return platform::dateWithTimeIntervalSinceReferenceDate(seconds);
}

// Accepts the daily period alone. Another period would have to be added here as well, or decode()
// would reject every bundle that contains it.
std::optional<TimePeriod> readPeriod(const Value& v) {
  if (!v.isInt() || v.asInt() != static_cast<std::int64_t>(TimePeriod::daily)) return std::nullopt;
  return TimePeriod::daily;
}

// Answers null both for a missing name and for a value that is not a map, so callers need one
// check. The pointer refers into the given object and must not outlive it.
const Value* key(const Value& object, const char* name) {
  return object.isMap() ? object.find(Value(name)) : nullptr;
}

Value encodeHeartbeat(const Heartbeat& h) {
  ValueList periods;
  for (TimePeriod p : h.timePeriods)
    periods.emplace_back(static_cast<std::int64_t>(p));
  ValueMap m;
  m[Value("agent")] = Value(h.agent);
  m[Value("date")] = dateValue(h.date);
  m[Value("version")] = Value(h.version);
  m[Value("timePeriods")] = Value(std::move(periods));
  return Value(std::move(m));
}

// One missing or mistyped field rejects the heartbeat, and with it the whole bundle in decode().
std::optional<Heartbeat> decodeHeartbeat(const Value& v) {
  const Value* agent = key(v, "agent");
  const Value* date = key(v, "date");
  const Value* version = key(v, "version");
  const Value* periods = key(v, "timePeriods");
  if (!agent || !agent->isString() || !date || !version || !version->isInt() || !periods ||
      !periods->isList()) {
    return std::nullopt;
  }
  auto d = readDate(*date);
  if (!d) return std::nullopt;
  Heartbeat h{agent->asString(), *d, {}, static_cast<int>(version->asInt())};
  for (const Value& p : periods->asList()) {
    auto period = readPeriod(p);
    if (!period) return std::nullopt;
    h.timePeriods.push_back(*period);
  }
  return h;
}

}  // namespace

Value HeartbeatsBundle::encode() const {
  ValueList cache;
  for (const auto& [period, date] : lastAddedHeartbeatDates) {
    cache.emplace_back(static_cast<std::int64_t>(period));
    cache.push_back(dateValue(date));
  }
  ValueList slots;
  for (const auto& slot : buffer.circularQueue) {
    // Empty slots are written as null to keep positions, because tailIndex refers to them.
    slots.push_back(slot ? encodeHeartbeat(*slot) : Value());
  }
  ValueMap ring;
  ring[Value("circularQueue")] = Value(std::move(slots));
  ring[Value("tailIndex")] = Value(buffer.tailIndex);
  ValueMap m;
  m[Value("capacity")] = Value(capacity);
  m[Value("lastAddedHeartbeatDates")] = Value(std::move(cache));
  m[Value("buffer")] = Value(std::move(ring));
  return Value(std::move(m));
}

std::optional<HeartbeatsBundle> HeartbeatsBundle::decode(const Value& value) {
  const Value* cap = key(value, "capacity");
  const Value* cache = key(value, "lastAddedHeartbeatDates");
  const Value* ring = key(value, "buffer");
  if (!cap || !cap->isInt() || !cache || !cache->isList() || !ring) return std::nullopt;
  if (cap->asInt() < 0 || cap->asInt() > kMaxCapacity) return std::nullopt;
  const Value* slots = key(*ring, "circularQueue");
  const Value* tail = key(*ring, "tailIndex");
  if (!slots || !slots->isList() || !tail || !tail->isInt()) return std::nullopt;
  const ValueList& pairs = cache->asList();
  // The loop below reads pairs[i + 1], so an odd length would run past the end.
  if (pairs.size() % 2 != 0) return std::nullopt;

  // Starts with no slots, so the ring holds exactly the stored ones; building it with the real
  // capacity would put empty slots in front of them.
  HeartbeatsBundle bundle(0, {});
  bundle.capacity = cap->asInt();
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    auto period = readPeriod(pairs[i]);
    auto date = readDate(pairs[i + 1]);
    if (!period || !date) return std::nullopt;
    bundle.lastAddedHeartbeatDates[*period] = *date;
  }
  for (const Value& slot : slots->asList()) {
    if (slot.isNull()) {
      bundle.buffer.circularQueue.emplace_back();
      continue;
    }
    auto h = decodeHeartbeat(slot);
    if (!h) return std::nullopt;
    bundle.buffer.circularQueue.emplace_back(std::move(*h));
  }
  // Taken without a range check, so a tail of 35 on 30 slots still decodes. append() can then
  // report the damage in the agent string, where a rejected bundle would simply vanish.
  bundle.buffer.tailIndex = tail->asInt();
  return bundle;
}
