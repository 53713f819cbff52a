// APMEventsAwaitingDatabase: the one place where logged events wait for the measurement database
// when another process holds it: those logged while the start waits for the lock to go (they
// have not been through the event road yet, which needs the started components), and those whose
// write met the lock (the road ran; only the write is owed). One queue, in the order the events
// were logged, so a replay never writes a later event before an earlier one, and a data reset
// forgets them all at once.
//
// Bounded: past `limit` events are refused and counted, and the count is taken once, by whoever
// reports it. The count of waiting events and of refused ones is readable from any thread (the
// exit drain reads them); everything else belongs to the worker queue, as the core that owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class APMEvent;

class APMEventsAwaitingDatabase {
 public:
  // How far an event got before it had to wait.
  enum class Stage {
    Road,   // logged while the start waited: the whole road runs when it is replayed
    Write,  // its write met the lock: only the write is owed
  };
  struct Entry {
    std::shared_ptr<APMEvent> event;
    Stage stage = Stage::Write;
  };

  static constexpr std::size_t kDefaultLimit = 10000;

  explicit APMEventsAwaitingDatabase(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Keeps `event` behind the others; false when the bound refused it (it is counted).
  bool keep(std::shared_ptr<APMEvent> event, Stage stage);
  // Puts entries taken for a replay back in front, in their order (a write met the lock again).
  void putBackInFront(std::deque<Entry> entries);
  // The oldest entry; the queue must not be empty.
  Entry takeFront();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Whether an event kept before its road still waits: a newer event must wait behind it
  // before its own road too, or the roads would run out of order.
  bool holdsEventsBeforeTheirRoad() const { return roadEntries_ > 0; }

  // Events refused past the bound since the last take, handed to whoever reports them.
  std::int64_t takeRefused() { return refused_.exchange(0); }
  // Forgets every event and the refused count; answers how many that was in all.
  std::int64_t forget();

  // Any thread: the events waiting, and those refused and not reported yet.
  std::int64_t waitingCount() const { return count_.load(); }
  std::int64_t refusedCount() const { return refused_.load(); }

  // Test support: another bound (before any event is kept).
  void setLimit(std::size_t limit) { limit_ = limit; }

 private:
  std::deque<Entry> entries_;
  std::size_t roadEntries_ = 0;
  std::size_t limit_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> refused_{0};
};
