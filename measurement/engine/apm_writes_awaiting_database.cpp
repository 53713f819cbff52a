#include "measurement/engine/apm_writes_awaiting_database.h"

#include <set>
#include <string>
#include <utility>

#include "measurement/model/apm_user_attribute.h"

namespace {

// A change whose replay makes events, or an event: no change folds across it.
bool foldsNothingAcross(const APMWritesAwaitingDatabase::Entry& entry) {
  return entry.isEvent() || entry.conditional;
}

}  // namespace

void APMWritesAwaitingDatabase::counted(const Entry& entry, int delta) {
  if (entry.stage == Stage::Road) roadEntries_ = delta > 0 ? roadEntries_ + 1 : roadEntries_ - 1;
  (entry.isEvent() ? events_ : changes_) += delta;
}

bool APMWritesAwaitingDatabase::keep(Entry entry) {
  if (entry.isEvent()) {
    if (refusingEvents_) {
      ++refusedAfterChange_;
      ++refusedEvents_;
      return false;
    }
    if (events_.load() >= static_cast<std::int64_t>(limit_)) {
      ++refusedEvents_;
      return false;
    }
  } else if (changes_.load() >= static_cast<std::int64_t>(changeLimit_)) {
    foldChanges(entry);
    if (changes_.load() >= static_cast<std::int64_t>(changeLimit_)) {
      ++refusedChanges_;
      refusingEvents_ = true;
      return false;
    }
  }
  counted(entry, 1);
  entries_.push_back(std::move(entry));
  return true;
}

void APMWritesAwaitingDatabase::foldChanges(const Entry& newest) {
  // From the newest back: a change whose name a later one (or `newest`) changes again before the
  // next event goes. Past an event (or a conditional change) the names start afresh.
  std::set<std::string> changedLater;
  if (!foldsNothingAcross(newest)) changedLater.insert(newest.attribute->name());
  std::deque<Entry> kept;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (foldsNothingAcross(*it)) {
      changedLater.clear();
    } else if (!changedLater.insert(it->attribute->name()).second) {
      counted(*it, -1);
      ++folded_;
      continue;
    }
    kept.push_front(std::move(*it));
  }
  entries_ = std::move(kept);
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
  // The waiting ended (or all was forgotten): an event given from now on follows every change.
  refusingEvents_ = false;
  return {refusedEvents_.exchange(0), refusedChanges_.exchange(0), folded_.exchange(0),
          std::exchange(refusedAfterChange_, 0)};
}

APMWritesAwaitingDatabase::Refused APMWritesAwaitingDatabase::forget() {
  Refused all = takeRefused();
  all.events += events_.exchange(0);
  all.userAttributeChanges += changes_.exchange(0);
  entries_.clear();
  roadEntries_ = 0;
  return all;
}
