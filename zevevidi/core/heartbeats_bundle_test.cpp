/*
 * Exercises the ring buffer and the heartbeat bundle built on it through their public fields,
 * which lets a test plant a damaged tail or a chosen cache date directly. The ring tests push
 * plain ints; the bundle tests mostly append heartbeats dated in whole days from one base date,
 * then compare slots, tail index, per-period dates, payload or JSON. Slot order and age order can
 * differ once the ring has wrapped, so each has its own helper.
 */
#include "zevevidi/core/heartbeats_bundle.h"

#include <gtest/gtest.h>

#include "platform/foundation/date_format.h"
#include "platform/foundation/json.h"

namespace {

using platform::Date;

constexpr double kDay = 86400;
// 2024-03-01 00:00:00 GMT.
constexpr double kBundleMarch1 = 1709251200;

Date day(int n) {
  return Date{kBundleMarch1 + n * kDay};
}
Heartbeat beat(const std::string& agent, int n) {
  return Heartbeat{agent, day(n), {TimePeriod::daily}, 0};
}

std::vector<std::string> agents(const HeartbeatsBundle& b) {
  std::vector<std::string> out;
  for (const auto& h : b.buffer.elements())
    out.push_back(h.agent);
  return out;
}

// The ring's heartbeats from oldest to newest (following the tail, not the slots).
std::vector<std::string> oldestToNewest(HeartbeatsBundle b) {
  std::vector<std::string> out;
  // The bundle is a by-value copy, so draining it leaves the caller's ring intact. Each heartbeat
  // taken out is older than the one before and so goes to the front; the loop ends at the first
  // empty slot.
  while (auto h = b.buffer.removeNewest())
    out.insert(out.begin(), h->agent);
  return out;
}

TEST(RingBufferTest, PushRemoveAndIterationFollowTheSlots) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<int> pushes;
    int removes;
    std::vector<int> expectedSlots;  // iteration after the operations
    std::int64_t expectedTail;
  };
  // In the wrapped case the fourth push finds the tail back at 0, replaces 1 there and leaves the
  // tail at 1. Two removals from that state step the tail to 0 and then 2, taking 4 and 3.
  // Removing from empty slots still moves the tail: 0 to 2, then to 1.
  const Case cases[] = {
      {"empty ring", 0, {1, 2}, 1, {}, 0},
      {"partly filled", 3, {1, 2}, 0, {1, 2}, 2},
      {"wrapped overwrites slot 0", 3, {1, 2, 3, 4}, 0, {4, 2, 3}, 1},
      {"remove newest steps the tail back", 3, {1, 2}, 1, {1}, 1},
      {"remove across the start", 3, {1, 2, 3, 4}, 2, {2}, 2},
      {"remove on empty slots yields nothing", 3, {}, 2, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer<int> ring(c.capacity);
    for (int v : c.pushes)
      ring.push(v);
    for (int i = 0; i < c.removes; ++i)
      ring.removeNewest();
    EXPECT_EQ(ring.elements(), c.expectedSlots);
    EXPECT_EQ(ring.tailIndex, c.expectedTail);
    EXPECT_EQ(ring.circularQueue.size(), c.capacity);
  }
}

TEST(RingBufferTest, PushReturnsTheReplacedElementAndRefusesATailOutsideTheRing) {
  RingBuffer<int> ring(2);
  EXPECT_EQ(ring.push(1), std::nullopt);
  EXPECT_EQ(ring.push(2), std::nullopt);
  EXPECT_EQ(ring.push(3), std::optional<int>(1));

  for (std::int64_t tail : {-1, 2, 35}) {
    RingBuffer<int> damaged(2);
    damaged.tailIndex = tail;
    try {
      damaged.push(9);
      ADD_FAILURE() << "push at " << tail << " did not throw";
    } catch (const RingBufferError& e) {
      EXPECT_EQ(e.errorDescription(), "Out-of-bounds push at index " + std::to_string(tail) +
                                          " to ring buffer withend index of 2.");
    }
    // push checks the tail before it touches a slot, so nothing may have been stored when it
    // throws.
    EXPECT_EQ(damaged.circularQueue, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
  }
}

TEST(HeartbeatsBundleTest, The31stHeartbeatReplacesSlotZeroAndForgetsItsDateInTheCache) {
  HeartbeatsBundle bundle(30);
  // Thirty appends fill slots 0 to 29 and bring the tail back to 0, so the next one replaces the
  // heartbeat of day 0.
  for (int i = 0; i < 30; ++i)
    bundle.append(beat("a", i));
  // Make the cache point at the oldest heartbeat's date, as if it were the last one.
  bundle.lastAddedHeartbeatDates[TimePeriod::daily] = day(0);
  // With no time periods this heartbeat has no date to record; with daily, append would write day
  // 30 over the reset that the test looks for.
  Heartbeat replacedBy{"b", day(30), {}, 0};
  bundle.append(replacedBy);
  EXPECT_EQ(bundle.buffer.circularQueue[0]->agent, "b");
  EXPECT_EQ(bundle.lastAddedHeartbeatDates[TimePeriod::daily], distantPastDate());
  EXPECT_EQ(bundle.buffer.tailIndex, 1);
}

TEST(HeartbeatsBundleTest, AppendRecordsTheDateOfEachPeriodAndNothingAtCapacityZero) {
  HeartbeatsBundle bundle(30);
  EXPECT_EQ(bundle.lastAddedHeartbeatDates[TimePeriod::daily], distantPastDate());
  bundle.append(beat("a", 3));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates[TimePeriod::daily], day(3));

  HeartbeatsBundle none(0);
  none.append(beat("a", 1));
  EXPECT_TRUE(none.buffer.elements().empty());
  EXPECT_EQ(none.lastAddedHeartbeatDates[TimePeriod::daily], distantPastDate());
  EXPECT_EQ(none.removeHeartbeat(day(1)), std::nullopt);
  EXPECT_TRUE(none.makeHeartbeatsPayload().isEmpty());
}

TEST(HeartbeatsBundleTest, ADamagedTailResetsTheBundleAndLeavesADiagnosticHeartbeat) {
  HeartbeatsBundle bundle(30);
  bundle.append(beat("old", 0));
  bundle.buffer.tailIndex = 35;
  bundle.append(beat("agent", 5));
  // Only the diagnostic heartbeat is left: its agent is the appended one followed by the error
  // text with hyphens for spaces. It sits in slot 0 of the restarted ring, hence the tail of 1.
  ASSERT_EQ(agents(bundle).size(), 1u);
  EXPECT_EQ(agents(bundle)[0],
            "agent error/Out-of-bounds-push-at-index-35-to-ring-buffer-withend-index-of-30.");
  EXPECT_EQ(bundle.buffer.tailIndex, 1);
  EXPECT_EQ(bundle.lastAddedHeartbeatDates[TimePeriod::daily], day(5));
}

TEST(HeartbeatsBundleTest, RemoveByDateClosesTheGapAndKeepsTheOrder) {
  HeartbeatsBundle bundle(5);
  for (int i = 0; i < 4; ++i)
    bundle.append(beat("h" + std::to_string(i), i));
  auto cache = bundle.lastAddedHeartbeatDates;

  auto removed = bundle.removeHeartbeat(day(1));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->agent, "h1");
  EXPECT_EQ(agents(bundle), (std::vector<std::string>{"h0", "h2", "h3"}));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates, cache);

  // No match: every heartbeat goes out and back in, rotated in the slots, same ring order.
  EXPECT_EQ(bundle.removeHeartbeat(day(9)), std::nullopt);
  // After the first removal h0, h2 and h3 fill slots 0 to 2 with the tail at 3. Taking all three
  // out brings the tail to 0, and the last attempt, on an empty slot, moves it to 4. Pushed back,
  // h0 lands in slot 4, h2 in 0 and h3 in 1.
  EXPECT_EQ(agents(bundle), (std::vector<std::string>{"h2", "h3", "h0"}));
  EXPECT_EQ(oldestToNewest(bundle), (std::vector<std::string>{"h0", "h2", "h3"}));
}

TEST(HeartbeatsBundleTest, RemoveByDateOnADamagedRingNeverLeavesTheRing) {
  for (std::int64_t tail : {-7, 31, 1000000}) {
    SCOPED_TRACE(tail);
    HeartbeatsBundle bundle(30);
    bundle.append(beat("a", 0));
    bundle.buffer.tailIndex = tail;
    EXPECT_EQ(bundle.removeHeartbeat(day(0)), std::nullopt);
    // Equality covers the ring, the tail and the cache, so the stored heartbeat and its recorded
    // date must both be gone.
    EXPECT_EQ(bundle, HeartbeatsBundle(30));
  }
}

TEST(HeartbeatsBundleTest, PayloadGroupsDatesByAgentSortedByAgent) {
  HeartbeatsBundle bundle(30);
  bundle.append(beat("b", 0));
  bundle.append(beat("a", 1));
  bundle.append(beat("b", 2));
  HeartbeatsPayload payload = bundle.makeHeartbeatsPayload();
  ASSERT_EQ(payload.userAgentPayloads.size(), 2u);
  EXPECT_EQ(payload.userAgentPayloads[0], (HeartbeatsPayload::UserAgentPayload{"a", {day(1)}}));
  EXPECT_EQ(payload.userAgentPayloads[1],
            (HeartbeatsPayload::UserAgentPayload{"b", {day(0), day(2)}}));
  EXPECT_EQ(payload.version, 2);
  EXPECT_EQ(HeartbeatsBundle(30).makeHeartbeatsPayload(), HeartbeatsPayload::emptyPayload());
}

TEST(HeartbeatsBundleTest, EncodedFormOfANewBundle) {
  auto json = platform::dataWithJSONObject(HeartbeatsBundle(30).encode());
  ASSERT_TRUE(json.has_value());
  std::string nulls;
  for (int i = 0; i < 30; ++i)
    nulls += i ? ",null" : "null";
  // The date map is written as one flat list of period and date: 1 is the raw value of daily,
  // followed by the distant past in seconds since 2001.
  EXPECT_EQ(*json, "{\"buffer\":{\"circularQueue\":[" + nulls +
                       "],\"tailIndex\":0},\"capacity\":30,\"lastAddedHeartbeatDates\":[1,"
                       "-63114076800.0]}");
}

TEST(HeartbeatsBundleTest, DecodingRoundTripsAndRefusesMalformedForms) {
  HeartbeatsBundle bundle(3);
  bundle.append(beat("a/b", 0));
  bundle.append(beat("c", 1));
  auto text = platform::dataWithJSONObject(bundle.encode());
  ASSERT_TRUE(text);
  auto back = HeartbeatsBundle::decode(*platform::JSONObjectWithData(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bundle);

  // In order: no buffer, capacity as a string, an unknown period, a period without its date, a
  // heartbeat lacking fields, a capacity above kMaxCapacity, and a list instead of an object.
  const char* malformed[] = {
      R"({"capacity":30,"lastAddedHeartbeatDates":[1,0]})",
      R"({"capacity":"30","lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"({"capacity":30,"lastAddedHeartbeatDates":[2,0],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"({"capacity":30,"lastAddedHeartbeatDates":[1],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"({"capacity":30,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[{"agent":"a"}],"tailIndex":0}})",
      R"({"capacity":99999999999,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":0}})",
      R"([1,2,3])",
  };
  for (const char* m : malformed) {
    SCOPED_TRACE(m);
    auto value = platform::JSONObjectWithData(m);
    // Each text must parse as JSON, so that the refusal below comes from decode and not from the
    // parser.
    ASSERT_TRUE(value);
    EXPECT_FALSE(HeartbeatsBundle::decode(*value).has_value());
  }
  // A tail outside the ring is accepted as stored; append repairs it later.
  auto odd = platform::JSONObjectWithData(
      R"({"capacity":2,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null,null],"tailIndex":35}})");
  auto decoded = HeartbeatsBundle::decode(*odd);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->buffer.tailIndex, 35);
  EXPECT_TRUE(decoded->lastAddedHeartbeatDates.empty());
}

}  // namespace
