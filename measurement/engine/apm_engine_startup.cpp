#include "measurement/engine/apm_engine_startup.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/script/apmp_script_event_editing.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop.h"
#include "platform/foundation/file_manager.h"
#include "platform/log/log.h"

namespace {

constexpr double kUnloadWaitSeconds = kAPMExitBoundSeconds;
// How long the exit waits at a time (real time) before it serves the main queue again.
constexpr std::chrono::milliseconds kMainQueueTurn{2};
// How long (clock time) a round serves the main queue for an upload's answer.
constexpr double kUploadAnswerPauseSeconds = 0.02;

// Uptime on the clock in force: the exit's bound is clock time, so a test moves past it.
double uptime() {
  return platform::Clock::current().uptime();
}

// Waits for `future` until the clock's uptime reaches `deadline`, or `givesUp` holds, serving
// the main queue meanwhile: the main loop has stopped by now, and network answers (a
// configuration fetch, an upload) reach their handlers through it.
template <class Future>
bool waitServingMainQueue(Future& future, double deadline,
                          const std::function<bool()>& givesUp = nullptr) {
  for (;;) {
    if (platform::MainLoop::isMainThread()) platform::MainLoop::instance().drain();
    if (future.wait_for(kMainQueueTurn) == std::future_status::ready) return true;
    if (uptime() >= deadline || (givesUp && givesUp())) return false;
  }
}

// True once `queue` has run every task queued before this call, false at `deadline`.
bool runQueuedWork(const platform::QueuePtr& queue, double deadline) {
  if (!queue) return true;
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  queue->async([reached] { reached->set_value(); });
  return waitServingMainQueue(future, deadline);
}

// How long (clock time) the exit waits for its write-down of the bundles the service took, when
// the bound has passed by then: a write of one small file.
constexpr double kTakenWriteDownFloorSeconds = 0.25;

// "0.5 s": a span of seconds as the exit's lines say it.
std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

// "queued bundle 7 was" or "queued bundles 7, 9 were".
std::string queuedBundlesText(const std::vector<std::int64_t>& bundles) {
  std::string rows;
  for (const std::int64_t row : bundles)
    rows += (rows.empty() ? "" : ", ") + std::to_string(row);
  return bundles.size() == 1 ? "queued bundle " + rows + " was"
                             : "queued bundles " + rows + " were";
}

// What the exit line says of an upload whose answer did not come: the service may have taken
// its bundles, which are still queued and go out again at the next start.
std::string unansweredUploadText(const std::vector<std::int64_t>& bundles) {
  if (bundles.empty()) return "the upload in flight will be sent again at the next start";
  return queuedBundlesText(bundles) +
         " sent with no answer before exit and may be sent again at the next start";
}

// What the exit line says of the accepted events it leaves: those it did not store (none when the
// bound came before the worker could count them), and those of a write whose commit it cut short.
// The process ends inside that commit, which then normally never completes: the next start rolls
// its journal back, and only a write the file system finished on its own lands. The user property
// and user ID changes the application gave that were not stored are named beside the events, and
// so are those of the write cut short.
std::string notStoredText(std::optional<std::int64_t> notStored, std::int64_t cutShort,
                          std::int64_t changesNotStored, std::int64_t changesCutShort) {
  const auto changesText = [](std::int64_t count) {
    return count == 0 ? std::string()
                      : std::to_string(count) +
                            (count == 1 ? " user property change" : " user property changes");
  };
  const std::string changes = changesText(changesNotStored);
  const auto events = [](std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " accepted event" : " accepted events");
  };
  const std::string write = " in a write the exit cut short, which the next start undoes unless "
                            "it completed";
  std::string lost;
  if (!notStored) {
    lost = "accepted events still queued" + (changes.empty() ? "" : " and " + changes) +
           " were not stored";
    if (changesCutShort == 0) return lost;
    return lost + ", and " + changesText(changesCutShort) + write;
  }
  if (*notStored > 0 && !changes.empty()) {
    lost = events(*notStored) + " and " + changes + " were not stored";
  } else if (*notStored > 0 || !changes.empty()) {
    const std::int64_t count = *notStored > 0 ? *notStored : changesNotStored;
    lost = (*notStored > 0 ? events(*notStored) : changes) + (count == 1 ? " was" : " were") +
           " not stored";
  }
  // What the write cut short held: its events, then its changes.
  std::string cut;
  if (cutShort > 0) {
    cut = lost.empty() ? events(cutShort)
                       : std::to_string(cutShort) + (*notStored > 0 ? " more" : " events");
  }
  if (changesCutShort > 0) cut += (cut.empty() ? "" : " and ") + changesText(changesCutShort);
  if (cut.empty()) return lost;
  if (lost.empty()) return cut + write;
  return lost + ", and " + cut + write;
}

// What the exit line says of a configuration fetch whose answer did not come: the ending made it
// in place of its upload, so nothing was sent and the events stay stored for the next start.
constexpr const char* kUnansweredFetchText = "the configuration fetch in flight had no answer "
                                             "before exit, and the stored events will be sent at "
                                             "the next start";

// The whole of what the exit line says it left: the accepted events, then the unanswered request
// (`uploadPending`): the configuration fetch (`fetchPending`), or the upload of the bundles
// `sent`. With no accepted event left, the request alone; with neither, nothing (none: the exit
// left nothing it has to name).
std::optional<std::string> exitBoundText(std::optional<std::int64_t> notStored,
                                         std::int64_t cutShort, std::int64_t changesNotStored,
                                         std::int64_t changesCutShort, bool uploadPending,
                                         bool fetchPending, const std::vector<std::int64_t>& sent) {
  const bool eventsLeft =
      notStored != 0 || cutShort != 0 || changesNotStored != 0 || changesCutShort != 0;
  if (!uploadPending) {
    if (!eventsLeft) return std::nullopt;
    return notStoredText(notStored, cutShort, changesNotStored, changesCutShort);
  }
  const std::string unanswered = fetchPending ? kUnansweredFetchText : unansweredUploadText(sent);
  if (!eventsLeft) return unanswered;
  return notStoredText(notStored, cutShort, changesNotStored, changesCutShort) + "; " + unanswered;
}

}  // namespace

void APMEngineLoad() {
  // The script runtime offers the event model its editing objects.
  APMPScriptEventEditingLoad();
  APMAnalytics::load();
  ZEVOveverizuru::load();
}

namespace {

// Passes the queues until the core owes nothing, until the clock's uptime reaches `deadline`;
// false when the deadline came first, or the exit stopped waiting for another process's lock
// (what it left is logged).
bool drainMeasurementWork(double deadline) {
  // Work moves from the facade's operation queue to its serial queue (whose start block makes
  // the core) and on to the worker, and one step can queue the next (a logged event's write, the
  // upload asked for when the application resigns active, the handling of that upload's answer).
  // So the queues are passed in that order, round after round, until a round finds the core owing
  // nothing: no event waiting to be written and no upload waiting for its answer.
  // The count of events still owed is only known once the worker has answered in this round:
  // when the bound ends a round before that, events may still sit in the facade's queues.
  std::optional<std::int64_t> waitingEvents;
  // Of those, the events of a write batch whose commit had not ended when the exit stopped
  // waiting for it.
  std::int64_t cutShort = 0;
  // The user property and user ID changes given and not stored, counted from the facade's
  // hand-off (those still in its queues, then those handed to the worker as events are), and
  // those of a write the exit cut short.
  std::int64_t changesNotStored = 0;
  std::int64_t changesCutShort = 0;
  // Events another process keeps out of the database are waited for within the exit's bound
  // while it is at work (its writes and this host's take the lock in turn), but no longer than the
  // short bound of every wait for another process once they have stopped moving while it is
  // stopped (a host stopped in the middle of its own write holds the lock until it goes on); an
  // upload's answer is waited for all the same. Past it, with no request in flight, event writes
  // stop and the exit names what is left.
  const auto lockOutlastedTheWait = [](const ZEVOveverizuru& engine) {
    return engine.secondsSinceAwaitingEventsMoved() >= platform::kFileLockWaitSeconds &&
           engine.databaseHeldByAStoppedProcess();
  };
  bool heldElsewhere = false;
  bool uploadPending = false;
  // Whether the request awaited is the configuration fetch (no upload was made).
  bool fetchPending = false;
  // The queue rows of the bundles sent in the upload whose answer is awaited.
  std::vector<std::int64_t> sentBundles;
  std::shared_ptr<ZEVOveverizuru> core;
  const auto stopEventWrites = [&](double until) {
    // The worker goes on while the process ends: it stores nothing the line counts as not
    // stored. The facade's queues are read first: a change they hand on meanwhile is then
    // counted twice, never missed (the socket is closed, so none is given any more).
    const std::int64_t atFacade = APMAnalytics::changesNotHandedToEngine();
    const auto left = core->stopEventWritesForExit(until);
    waitingEvents = left.notStored;
    cutShort = left.mayYetBeStored;
    changesNotStored = atFacade + left.userAttributeChangesNotStored;
    changesCutShort = left.userAttributeChangesMayYetBeStored;
  };
  // The worker may not answer meanwhile (a statement of its own waiting for that lock, a commit):
  // the exit then stops waiting for it from its own thread.
  const std::function<bool()> waitedForLock = [&] {
    return core->eventsAwaitingAnotherProcess() > 0 && lockOutlastedTheWait(*core) &&
           !core->isNetworkRequestPendingNow();
  };
  // The core whose timers were ended, once a round found nothing owed.
  std::shared_ptr<ZEVOveverizuru> timersEndedOn;
  // Calls held behind a waiting call (a reset after an on-device conversion call) run now.
  APMAnalytics::releaseHeldCallsForExit();
  for (int round = 0;; ++round) {
    waitingEvents.reset();
    auto operations = APMAnalytics::queuedOperationsDone();
    if (!waitServingMainQueue(operations, deadline)) break;
    if (!runQueuedWork(APMAnalytics::queue(), deadline)) break;
    core = ZEVOveverizuru::hasSharedInstance() ? ZEVOveverizuru::sharedInstance() : nullptr;
    if (core) core->beginExit(deadline);
    const auto worker = core && core->scheduler() ? core->scheduler()->workerQueue() : nullptr;
    if (!worker) {
      if (round >= 2) return true;
      continue;
    }
    // Past the short bound, the worker itself stops the writes of the events another process
    // holds when it answers, between its tasks, so no write of theirs is under way as they are
    // counted.
    using Owed = std::tuple<bool, bool, std::vector<std::int64_t>, bool>;
    auto owed = std::make_shared<std::promise<Owed>>();
    auto answer = owed->get_future();
    worker->async([core, owed, lockOutlastedTheWait] {
      const bool pending = core->isNetworkRequestPending();
      const bool stopped =
          !pending && lockOutlastedTheWait(*core) && core->stopEventWritesHeldElsewhereForExit();
      owed->set_value({pending, core->isConfigFetchPending(), core->uploadingBundleIDs(), stopped});
    });
    if (!waitServingMainQueue(answer, deadline, waitedForLock)) {
      heldElsewhere = uptime() < deadline;
      stopEventWrites(heldElsewhere ? uptime() : deadline);
      break;
    }
    std::tie(uploadPending, fetchPending, sentBundles, heldElsewhere) = answer.get();
    if (heldElsewhere) {
      stopEventWrites(uptime());
      break;
    }
    waitingEvents = core->eventsNotStoredYet();
    changesNotStored = core->userAttributeChangesNotStoredYet();
    if (round >= 2 && !uploadPending && *waitingEvents == 0 && changesNotStored == 0) {
      if (timersEndedOn == core) return true;
      // The static objects go once the exit returns: no timer may start work then (an upload
      // due a moment from now). One more round waits for a firing already queued, and for what
      // it started.
      core->endTimersForExit();
      timersEndedOn = core;
      continue;
    }
    // An upload's answer comes from the network, through the main queue, and events waiting for
    // another connection's lock are tried again on a timer: serve the main queue a while before
    // the next round.
    if (uploadPending || *waitingEvents > 0 || changesNotStored > 0) {
      std::promise<void> never;
      auto pause = never.get_future();
      const double pauseEnds = std::min(deadline, uptime() + kUploadAnswerPauseSeconds);
      // A wait of its own on the clock, beside the exit's: a test knows the exit has its round's
      // answer and pauses for the next.
      const platform::ClockWaiter pausing;
      waitServingMainQueue(pause, pauseEnds);
    }
    if (uptime() >= deadline) {
      stopEventWrites(deadline);
      break;
    }
  }
  // The bound came before the worker counted what is left: the changes are counted as the writes
  // stop, those still in the facade's queues with those handed to the worker (the events are
  // named without their number, some may still be in the facade's queues), on the core the
  // facade made even when the bound came before this exit reached it. With no core yet (the
  // bound came before the facade's start block made it), every change given is still in the
  // facade's queues.
  if (!waitingEvents) {
    const auto counted = core                                  ? core
                         : ZEVOveverizuru::hasSharedInstance() ? ZEVOveverizuru::sharedInstance()
                                                               : nullptr;
    const std::int64_t atFacade = APMAnalytics::changesNotHandedToEngine();
    changesNotStored = atFacade;
    if (counted) {
      // Stopped as at every other end of the wait, so that what the line names stays not stored.
      const auto left = counted->stopEventWritesForExit(deadline);
      changesNotStored += left.userAttributeChangesNotStored;
      changesCutShort = left.userAttributeChangesMayYetBeStored;
    }
  }
  // The request awaited in the last round the worker answered may have had its answer since
  // (the worker may still be handling it, deleting what the service took): then it is no longer
  // one sent with no answer, and what the service took is named apart (see APMEngineUnload).
  if (uploadPending && core &&
      (!core->isNetworkRequestPendingNow() || (!fetchPending && core->uploadAnswerCame()))) {
    uploadPending = false;
  }
  // An upload sent after that round (the one the ending asks for), whose answer has not come.
  if (!uploadPending && core) {
    if (auto sent = core->uploadAwaitingAnswer(); !sent.empty()) {
      uploadPending = true;
      fetchPending = false;
      sentBundles = std::move(sent);
    }
  }
  const std::string reached =
      heldElsewhere ? "measurement work was still waiting for another process, which stopped "
                      "while it held the measurement database, past the exit's wait of " +
                          secondsText(platform::kFileLockWaitSeconds) + " for it"
                    : "measurement work was still running when the exit bound of " +
                          std::to_string(static_cast<int>(kUnloadWaitSeconds)) + " s was reached";
  const auto left = exitBoundText(waitingEvents, cutShort, changesNotStored, changesCutShort,
                                  uploadPending, fetchPending, sentBundles);
  if (!left) {
    // Nothing accepted was left unstored and no request is without its answer: no loss to say.
    platform::Log::cached("com.lumora.measurement", "exit")
        ->info(reached + "; every accepted event was stored");
    return false;
  }
  // Ahead of the lines still waiting for the console (a line per event in debug mode), which the
  // exit may have to give up on: this one says what the exit lost.
  platform::Log::cached("com.lumora.measurement", "exit")->errorAhead(reached + ": " + *left);
  return false;
}

}  // namespace

bool APMEngineUnload() {
  // One bound for all of the exit's waits: the drain, then the monitor's flush in what is left.
  const double deadline = uptime() + kUnloadWaitSeconds;
  // From here the exit waits for the clock to reach its bound: a test moves the clock once this
  // thread is counted, not after a guess at how long the thread takes to begin.
  const platform::ClockWaiter waitingForTheBound;
  const bool drained = drainMeasurementWork(deadline);
  bool takenWrittenDown = true;
  // An upload's answer still on the main queue is taken first; then the bundles of an upload the
  // service took whose answer the worker has not settled are written down for their delete,
  // whatever the worker reached (begun already when the answer came close to the bound), while
  // the flushes below run.
  std::shared_future<ZEVOveverizuru::TakenBundles> writeDown;
  if (ZEVOveverizuru::hasSharedInstance()) {
    if (platform::MainLoop::isMainThread()) platform::MainLoop::instance().drain();
    writeDown = ZEVOveverizuru::sharedInstance()->writeDownTakenUploadForExit();
  }
  // The monitor's last counts reach its file while its queue and the preferences still run. A
  // backlog of reports on its queue may outlast the bound: the flush then gives up at the
  // deadline, saying what was left unwritten, and work is still running.
  const bool flushed = APMFlushProcessMonitor(deadline);
  // The measurement's own state changed within the last second (upload times, session numbers)
  // reaches its file now, by the same bound: cut short, the process ends without its exit
  // handlers, and a file system that stops taking writes must not hold the exit past its bound.
  bool written = true;
  if (ZEVOveverizuru::hasSharedInstance()) {
    if (const auto& config = ZEVOveverizuru::sharedInstance()->persistedConfig()) {
      written = config->flushPendingChanges(deadline);
      if (!written) {
        platform::Log::cached("com.lumora.measurement", "exit")
            ->error("the measurement's preferences file was still being written when the exit "
                    "bound was reached: its changes of the last second (upload times, session "
                    "numbers) may not be stored");
      }
    }
  }
  if (ZEVOveverizuru::hasSharedInstance() && writeDown.valid()) {
    const auto core = ZEVOveverizuru::sharedInstance();
    // The write-down has the bound, or a moment past it: a write of one small file.
    ZEVOveverizuru::TakenBundles byExit;
    std::vector<std::int64_t> beingWrittenDown;
    if (waitServingMainQueue(writeDown,
                             std::max(deadline, uptime() + kTakenWriteDownFloorSeconds))) {
      byExit = writeDown.get();
    } else {
      takenWrittenDown = false;
      beingWrittenDown = core->takenUploadNotSettled();
    }
    // The bundles the service took that are still stored (another process held the database when
    // they were to be deleted), as the worker last knew them: it may still be handling the
    // answer. Those the worker has not settled are as the exit left them.
    auto taken = core->takenBundlesNotDeleted();
    const auto unsettled = core->takenUploadNotSettled();
    const auto has = [](const std::vector<std::int64_t>& rows, std::int64_t row) {
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    };
    // Written down by the exit: so named while the worker has not settled them, or has handled
    // the answer but not deleted them yet (it may even have failed to write them down itself).
    for (const std::int64_t row : byExit.writtenDown) {
      if (!has(unsettled, row) && !has(taken.notWrittenDown, row)) continue;
      if (!has(taken.writtenDown, row)) taken.writtenDown.push_back(row);
      std::erase(taken.notWrittenDown, row);
    }
    for (const std::int64_t row : byExit.notWrittenDown) {
      if (has(unsettled, row) && !has(taken.writtenDown, row) && !has(taken.notWrittenDown, row))
        taken.notWrittenDown.push_back(row);
    }
    // Rows whose write-down is still under way: the process ends inside it, and the record is
    // replaced whole or not at all.
    std::erase_if(beingWrittenDown, [&](std::int64_t row) {
      return !has(unsettled, row) || has(taken.writtenDown, row);
    });
    for (const std::int64_t row : beingWrittenDown)
      std::erase(taken.notWrittenDown, row);
    const auto log = platform::Log::cached("com.lumora.measurement", "exit");
    // Written down for their delete: not sent again, but still in the database until then.
    if (!taken.writtenDown.empty()) {
      log->info(queuedBundlesText(taken.writtenDown) +
                " taken by the service and not deleted yet; written down for their delete, "
                "they are deleted before the next upload and not sent again");
    }
    // Said whatever else the ending says: these may go out again, and only a line here tells.
    if (!beingWrittenDown.empty()) {
      log->error(queuedBundlesText(beingWrittenDown) +
                 " taken by the service and still being written down for their delete when the "
                 "exit ended: sent again at the next start unless that write completed");
    }
    if (!taken.notWrittenDown.empty()) {
      log->error(queuedBundlesText(taken.notWrittenDown) +
                 " taken by the service but still stored; sent again at the next start");
    }
  }
  return drained && takenWrittenDown && flushed && written;
}
