/*
 * Each change to entries_ also updates roadEntries_ and the atomic count_, so other threads can
 * read the count without touching the deque.
 */
#include "measurement/engine/apm_events_awaiting_database.h"

#include <utility>

bool APMEventsAwaitingDatabase::keep(std::shared_ptr<APMEvent> event, Stage stage) {
  // Entries put back can take the size past limit_, hence >= rather than ==.
  if (entries_.size() >= limit_) {
    ++refused_;
    return false;
  }
  if (stage == Stage::Road) ++roadEntries_;
  entries_.push_back({std::move(event), stage});
  ++count_;
  return true;
}

void APMEventsAwaitingDatabase::putBackInFront(std::deque<Entry> entries) {
  // Given back, not newly kept: the bound does not apply to what already waited.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->stage == Stage::Road) ++roadEntries_;
    // Walking backwards keeps the order: with C waiting, pushing B then A gives A, B, C.
    entries_.push_front(std::move(*it));
    ++count_;
  }
}

APMEventsAwaitingDatabase::Entry APMEventsAwaitingDatabase::takeFront() {
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  if (entry.stage == Stage::Road) --roadEntries_;
  --count_;
  return entry;
}

std::int64_t APMEventsAwaitingDatabase::forget() {
  // Read before clear() empties the queue.
  const auto waiting = static_cast<std::int64_t>(entries_.size());
  entries_.clear();
  roadEntries_ = 0;
  count_ = 0;
  return waiting + refused_.exchange(0);
}
