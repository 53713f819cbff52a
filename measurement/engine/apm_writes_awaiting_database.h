// APMWritesAwaitingDatabase: the one place where what was given to be stored waits for the
// measurement database when another process holds it: logged events, and the user properties
// and user ID set or removed (the application's and the engine's own, the conditional user
// properties set or cleared among them). Those given while the
// start waits for the lock to go (an event has not been through the event road yet, which needs
// the started components), and those whose write met the lock (the road ran; only the write is
// owed). One queue, in the order they were given, so a replay never writes a later change before
// an earlier one (an event stored after a property carries it), and a data reset forgets them
// all at once.
//
// Bounded, events and changes each by a bound of their own: past it an event is refused and
// counted, and each count is taken once, by whoever reports it. Changes are few per name and each
// replaces the last, so the events' bound never refuses one: a removal or a later value given
// after the events filled theirs still waits, in its place, and wins over the earlier value.
// Below their own bound (kDefaultChangeLimit, far past what an application changes while one lock
// lasts) they are not merged per name: an event stored between two changes of a name carries the
// first, so each keeps its place in the order. Past it they are folded, but never across an
// event: an event's user properties are read from the file when it is written, so a change that
// went in favour of a later one of its name on the far side of an event would leave that event
// with a value the application had replaced or removed before it logged it. Between two events
// only the newest change of each name waits, in its own place (the new change counting as the
// newest), and the number folded is counted for a warning. A conditional user property's change
// is never folded and folds nothing: its replay makes events (its activation, its clear event),
// and its set and clear each make their own, so it stands between changes as an event does.
// When the bound is still full after the fold, the change is refused and counted, and so is every
// event given after it until the refused counts are taken (the waiting ended) or all is
// forgotten: such an event would be stored without the change the application made before it.
// The changes given meanwhile have no event between them, so they fold freely. What waits thus
// never has an event stored with a value taken back before it was logged, and ends in the newest
// change of each name that could be kept. The counts of waiting and of refused entries are
// readable from any thread (the exit drain reads them); everything else belongs to the worker
// queue, as the core that owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class APMConditionalUserProperty;
class APMEvent;
class APMUserAttribute;

class APMWritesAwaitingDatabase {
 public:
  // How far an entry got before it had to wait, and what is owed of it.
  enum class Stage {
    Road,      // an event logged while the start waited: the whole road runs when it is replayed
    Triggers,  // an event whose conditional user property step met the lock: that step and the
               // write are owed
    Write,     // an event whose write met the lock: only the write is owed
    SetUserAttribute,               // a user property (or the user ID) to store
    RemoveUserAttribute,            // a user property (or the user ID) to remove
    SetConditionalUserProperty,     // a conditional user property to set (and its user property)
    RemoveConditionalUserProperty,  // a conditional user property to clear (and its user property)
  };
  struct Entry {
    Stage stage = Stage::Write;
    std::shared_ptr<APMEvent> event;                          // the event stages
    std::shared_ptr<APMUserAttribute> attribute;              // the user-attribute stages
    std::shared_ptr<APMConditionalUserProperty> conditional;  // the conditional stages
    // Anything else is a user property change, bounded and counted as one.
    bool isEvent() const { return !attribute && !conditional; }
  };
  // Counts of what was refused past the bound, and of the changes folded into a later change of
  // their name.
  struct Refused {
    std::int64_t events = 0;
    std::int64_t userAttributeChanges = 0;
    std::int64_t foldedUserAttributeChanges = 0;
    // Of `events`, those refused because a change given before them was refused.
    std::int64_t eventsAfterRefusedChange = 0;
    bool any() const { return events > 0 || userAttributeChanges > 0; }
  };

  // The bounds on waiting events, and on waiting user property and user ID changes.
  static constexpr std::size_t kDefaultLimit = 10000;
  static constexpr std::size_t kDefaultChangeLimit = 1000;

  explicit APMWritesAwaitingDatabase(std::size_t limit = kDefaultLimit,
                                     std::size_t changeLimit = kDefaultChangeLimit)
      : limit_(limit), changeLimit_(changeLimit) {}

  // Keeps `entry` behind the others; false when it was refused (it is counted): past a bound, or
  // an event after a refused change. A change past the changes' bound first folds the waiting
  // changes (see above).
  bool keep(Entry entry);
  // Puts entries taken for a replay back in front, in their order (a write met the lock again).
  void putBackInFront(std::deque<Entry> entries);
  // The oldest entry; the queue must not be empty.
  Entry takeFront();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Whether an event kept before its road still waits: a newer event must wait behind it
  // before its own road too, or the roads would run out of order.
  bool holdsEventsBeforeTheirRoad() const { return roadEntries_ > 0; }

  // Entries refused past the bound, and changes folded, since the last take, handed to whoever
  // reports them.
  Refused takeRefused();
  // Forgets every entry and the refused and folded counts; answers how many that was in all.
  Refused forget();

  // Any thread: the entries waiting (all, and of each kind), and those refused and not reported
  // yet.
  std::int64_t waitingCount() const { return waitingEvents() + waitingUserAttributeChanges(); }
  std::int64_t waitingEvents() const { return events_.load(); }
  std::int64_t waitingUserAttributeChanges() const { return changes_.load(); }
  std::int64_t refusedEvents() const { return refusedEvents_.load(); }
  std::int64_t refusedUserAttributeChanges() const { return refusedChanges_.load(); }
  bool holdsRefused() const {
    return refusedEvents() > 0 || refusedUserAttributeChanges() > 0 || folded_.load() > 0;
  }

  // Test support: other bounds on events and on changes (before anything is kept).
  void setLimit(std::size_t limit) { limit_ = limit; }
  void setChangeLimit(std::size_t limit) { changeLimit_ = limit; }

 private:
  void counted(const Entry& entry, int delta);
  // Between two events (or conditional changes) leaves of each name only its newest waiting
  // change, `newest` counting as newer than those after the last of them.
  void foldChanges(const Entry& newest);

  std::deque<Entry> entries_;
  std::size_t roadEntries_ = 0;
  std::size_t limit_;
  std::size_t changeLimit_;
  std::atomic<std::int64_t> events_{0};
  std::atomic<std::int64_t> changes_{0};
  std::atomic<std::int64_t> refusedEvents_{0};
  std::atomic<std::int64_t> refusedChanges_{0};
  std::atomic<std::int64_t> folded_{0};
  std::int64_t refusedAfterChange_ = 0;
  // A change was refused: events are refused until the refused counts are taken.
  bool refusingEvents_ = false;
};
