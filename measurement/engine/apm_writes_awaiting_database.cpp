#include "measurement/engine/apm_writes_awaiting_database.h"

#include <utility>

void APMWritesAwaitingDatabase::counted(const Entry& entry, int delta) {
  if (entry.stage == Stage::Road) roadEntries_ = delta > 0 ? roadEntries_ + 1 : roadEntries_ - 1;
  (entry.isEvent() ? events_ : changes_) += delta;
}

bool APMWritesAwaitingDatabase::keep(Entry entry) {
  if (entry.isEvent() ? events_.load() >= static_cast<std::int64_t>(limit_)
                      : changes_.load() >= static_cast<std::int64_t>(changeLimit_)) {
    ++(entry.isEvent() ? refusedEvents_ : refusedChanges_);
    return false;
  }
  counted(entry, 1);
  entries_.push_back(std::move(entry));
  return true;
}

void APMWritesAwaitingDatabase::putBackInFront(std::deque<Entry> entries) {
  // Given back, not newly kept: the bound does not apply to what already waited.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    counted(*it, 1);
    entries_.push_front(std::move(*it));
  }
}

APMWritesAwaitingDatabase::Entry APMWritesAwaitingDatabase::takeFront() {
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  counted(entry, -1);
  return entry;
}

APMWritesAwaitingDatabase::Refused APMWritesAwaitingDatabase::takeRefused() {
  return {refusedEvents_.exchange(0), refusedChanges_.exchange(0)};
}

APMWritesAwaitingDatabase::Refused APMWritesAwaitingDatabase::forget() {
  Refused all = takeRefused();
  all.events += events_.exchange(0);
  all.userAttributeChanges += changes_.exchange(0);
  entries_.clear();
  roadEntries_ = 0;
  return all;
}
