// Category Event: the road of an event on the worker queue (collection gate, allow list,
// background session, subscription and rollout de-duplication, session start, event editing,
// block list) and the write path: one exclusive transaction per event that counts it against
// the daily limits, classes it real-time or not, and stores it as a raw event under the
// fingerprint of its metadata.
//
// The lifetime-value recorder does not exist yet and recognises no purchase. The conditional user
// properties a written event times out, expires or triggers add their events.
#include <algorithm>
#include <limits>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_bundle_signals.h"
#include "measurement/engine/apm_conditional_user_property_controller.h"
#include "measurement/engine/apm_engine_neighbours.h"
#include "measurement/engine/apm_on_device_conversion.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_app_metadata.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_environment_info.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_event_normalization.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/model/apmp_event_editing.h"
#include "measurement/reporters/apm_search_ad_reporter.h"
#include "measurement/storage/apm_aeu.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/foundation/file_system.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;

constexpr std::int32_t kProtocolVersion = 1;  // ZEVOveverizuruProtocolVersion
constexpr const char* kPlatform = "macos";    // ZEVOveverizuruPlatform
constexpr const char* kManualInstall = "manual_install";
constexpr std::int64_t kEventMaxNameLength = 40;  // APMDataTypeEventMaxNameLength

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

std::string errorText(const platform::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("(none)");
}

platform::Value errorContext(const platform::ErrorPtr& error) {
  return platform::Value(errorText(error));
}

// The event's parameters as a report's context. The description is costly and most reports
// naming it are debug ones nobody sees: it is only built when a report at `level` is seen.
platform::Value parametersContext(const APMEvent& event, std::int64_t level) {
  if (!APMProcessMonitor()->isReportedLevel(level)) return platform::Value();
  return platform::Value(APMFormattedParametersDescription(platform::Value(event.parameters())));
}

// A difference of two 32-bit counters, computed in 64 bits.
std::int64_t over(std::int64_t count, std::int64_t limit) {
  return count - limit;
}

}  // namespace

// ---- The metadata of raw events ----

// Plain values, compared as they are; user attributes by identity (the database hands out the
// same objects while their table is unchanged, and the memo keeps them alive).
struct ZEVOveverizuru::RawEventMetadataInputs {
  bool hasIdentity = false;
  std::optional<std::string> appID;
  bool isFAS = false;
  std::optional<std::string> appVersion;
  std::optional<std::string> duzAppID;
  std::int64_t libraryVersion = 0;
  std::optional<std::string> installationID;
  std::optional<std::string> sessionStitchingToken;
  std::optional<std::int64_t> versionMajor;
  std::optional<std::int64_t> versionMinor;
  std::optional<std::int64_t> versionRelease;
  std::string consentSignals;
  bool gateIDFA = false;
  APMBundleIdentityValues identityValues;
  bool hasRemoteConfig = false;
  std::string consentDiagnostics;
  bool adUserDataDenied = false;
  APMDMASettings dmaSettings;
  std::string deviceModel;
  std::string osVersion;
  std::int64_t timeZoneOffsetMinutes = 0;
  std::optional<std::string> userDefaultLanguage;
  std::vector<std::shared_ptr<APMUserAttribute>> userAttributes;
  std::shared_ptr<APMUserAttribute> npaUserAttribute;
  platform::Value adCampaignInfoBuffer;
  // The on-device-measurement rows by field of OnDeviceMeasurementInfo.
  std::vector<std::pair<int32_t, APMSqliteRecord>> odmValues;
  std::int32_t capabilities = 0;

  bool operator==(const RawEventMetadataInputs&) const = default;
};

struct ZEVOveverizuru::RawEventMetadataMemo {
  RawEventMetadataInputs inputs;
  platform::Bytes bytes;
  std::int64_t fingerprint = 0;
  bool hasResettableDeviceID = false;
};

// ---- The road ----

void ZEVOveverizuru::handleInternalEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!event) return;
  if (APMEventAllowsDefaultEventParameters(event->name())) {
    auto defaults = persistedConfig_ ? persistedConfig_->defaultEventParameters() : std::nullopt;
    if (defaults && !defaults->empty()) {
      if (event->name() == "_cmp") *defaults = APMParametersWithoutZADParams(*defaults);
      event->applyParameters(*defaults, true);
    }
  }
  handleEventOnWorkerQueue(event);
  APMAnalytics::notifyEventListeners(event);
}

void ZEVOveverizuru::handleEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!event) return;
  if (!isEnabled()) {
    report(APMLogLevelDebug, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // The start waits for another process's lock on the database, or events kept while it
  // waited are still to be replayed: the event waits behind them, before its road, so every road
  // runs in the order the events were logged.
  if (!replayingAwaitingEvents_ && !startRunning_ &&
      ((startWaitsForDatabaseLock_ && !didInitializeComponents_) ||
       writesAwaitingDatabase_.holdsEventsBeforeTheirRoad())) {
    awaitDatabase(std::move(event), APMWritesAwaitingDatabase::Stage::Road);
    return;
  }
  event = eventAfterSafelistingEvent(event);
  if (!event) return;
  if (!APMIsAppActive()) processSessionFromEvent(event);
  if (!dedupeSubscriptionEvent(event)) return;
  if (event->name() == "_ssr" && shouldDropDuplicatedSessionStartWithRolloutEvent(event)) return;
  event = appExceptionEventWithZevevidiFeatureRollouts(event);
  if (!event) return;
  if (event->name() == "_s") writeSessionStartEventOnWorkerQueue(event);

  // Event editing: an absent editing runtime is an event without edits.
  const auto remote = remoteConfigInstance();
  const auto editing = remote ? remote->eventEditing() : nullptr;
  if (editing) {
    writeEditedEventsOnWorkerQueue(*editing, event);
    if (!editing->isUsable()) remote->dropEventEditing(editing);
  } else {
    writeEventOnWorkerQueue(event);
  }
  // A replay settles the schedule once, after its turn.
  if (!replayingAwaitingEvents_) settleScheduleAfterEventWrites();
}

void ZEVOveverizuru::writeEditedEventsOnWorkerQueue(APMPEventEditing& editing,
                                                    const std::shared_ptr<APMEvent>& event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto failed = [&event] {
    report(APMLogLevelErrorConsoleAndSample, 23223, "Event editing failed. Event name",
           {platform::Value(APMFormattedEventName(event->name()))});
  };
  platform::ErrorPtr error;
  try {
    editing.handleEvent(event->editEvent(), &error);
  } catch (const std::exception& e) {
    error = platform::Error::make("APMPEventEditing", 1,
                                  {{platform::Value("reason"), platform::Value(e.what())}});
  }
  if (error) {
    // The unedited event is written and nothing the callbacks created.
    writeEventOnWorkerQueue(event);
    failed();
    return;
  }
  std::shared_ptr<APMEvent> written = event;
  if (editing.hasEdits()) {
    // An edit the event model refuses (a name or origin it does not take) would lose the
    // event: the unedited one is written instead.
    if (auto edited = APMEvent::eventFromEditEvent(editing.eventContext().outputEvent)) {
      written = edited;
    } else {
      failed();
    }
  }
  writeEventOnWorkerQueue(written);
  if (!editing.hasCreatedEvents()) return;
  const auto createdEvents = editing.eventContext().eventsToLog;
  for (const auto& created : createdEvents) {
    const auto origin = created.parameters.find(platform::Value("_o"));
    const std::string createdOrigin =
        origin != created.parameters.end() && origin->second.isString() ? origin->second.asString()
                                                                        : std::string("app");
    auto made = APMEvent::initWithOrigin(createdOrigin, false, created.name, created.timestamp, 0,
                                         created.parameters);
    if (made) {
      writeEventOnWorkerQueue(made);
    } else {
      report(APMLogLevelErrorConsoleAndSample, 23223, "Event editing failed. Event name",
             {platform::Value(APMFormattedEventName(created.name))});
    }
  }
}

std::shared_ptr<APMEvent>
ZEVOveverizuru::eventAfterSafelistingEvent(std::shared_ptr<APMEvent> event) {
  if (!event) return nullptr;
  const auto& allowed = safelistedEvents();
  if (!allowed || allowed->empty()) return event;
  if (allowed->count(event->name()) == 0) {
    report(APMLogLevelWarningConsoleOnly, 23174,
           "Event dropped. Reason: not in allowlist. Event name, origin",
           {platform::Value(event->name()), platform::Value(event->origin())});
    return nullptr;
  }
  auto parameters = event->parameters();
  parameters[platform::Value("za_safelisted")] = platform::Value(std::int64_t{1});
  return event->copyWithParameters(std::move(parameters));
}

void ZEVOveverizuru::processSessionFromEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event) return;
  const auto reporter = sessionReporter();
  if (const auto extend = event->parameter("extend_session")) {
    const bool isOne = extend->isInt64() && extend->int64Value() == 1;
    if (!isOne) {
      report(APMLogLevelWarningConsoleOnly, 23179,
             "extend_session is a reserved parameter. To extend or start a session in the "
             "background, set an event parameter {@'extend_session': @1}");
    } else if (reporter) {
      if (reporter->isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event->timestamp(), true);
      } else {
        reporter->extendSession();
      }
    }
  }
  // A session that has (still) expired takes its session properties with it; the event goes on
  // whatever happens here.
  const auto db = database();
  if (!reporter || !db || !reporter->isSessionExpired()) return;
  struct Removal {
    const char* name;
    std::int64_t code;
    const char* message;
  };
  static constexpr Removal kRemovals[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Once they are gone (as on every later event of the same expired session) the removal would
  // change nothing: only a transaction of it is skipped. A failed look-up removes as always.
  {
    std::vector<std::string> names;
    for (const auto& removal : kRemovals)
      names.emplace_back(removal.name);
    platform::ErrorPtr ignored;
    if (db->containsAnyUserAttributeWithNames(names, &ignored) == false) return;
  }
  const auto removeThem = [&] {
    for (const auto& removal : kRemovals) {
      platform::ErrorPtr error;
      if (!db->deleteUserAttributeWithName(removal.name, &error)) {
        report(APMLogLevelErrorSampleOnly, removal.code, removal.message, {errorContext(error)});
        return false;
      }
    }
    return true;
  };
  // Other writes wait for the database, or these meet another connection's lock: the removals
  // wait too, in their place before the event.
  if (!mustWaitBehindOthers()) {
    bool locked = false;
    db->performTransactionUnlessLocked(removeThem, &locked);
    if (!locked) return;
  }
  for (const auto& removal : kRemovals) {
    awaitDatabaseAgain(
        {APMWritesAwaitingDatabase::Stage::RemoveUserAttribute, nullptr,
         std::make_shared<APMUserAttribute>("auto", removal.name, APMValue(std::int64_t{0}),
                                            platform::Clock::current().now()),
         nullptr});
  }
}

bool ZEVOveverizuru::dedupeSubscriptionEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event || !APMEventUtilIsSubscriptionEvent(*event)) return true;
  const auto dedupeID = event->parameter("_did");
  if (!dedupeID || !dedupeID->isInt64()) return true;
  const auto db = database();
  if (!db) return true;
  const auto productID = event->parameter("product_id");
  const platform::Value product(productID ? productID->description() : std::string());

  // The ID is stored on its own, before the clean-up and outside any transaction of it: a
  // failed clean-up drops this event but must not take the stored ID with it, or a resend of the
  // same purchase would pass as new.
  platform::ErrorPtr error;
  const auto inserted =
      db->insertIfNotDuplicateSubscriptionID(std::to_string(dedupeID->int64Value()), &error);
  if (inserted && !*inserted) {
    report(APMLogLevelWarningConsoleAndSample, 23182,
           "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", {product});
    return false;
  }
  if (!inserted) {
    report(APMLogLevelErrorSampleOnly, 23181, "Failed to save subscription ID. Product ID, error",
           {product, errorContext(error)});
  }
  platform::ErrorPtr cleanupError;
  const auto deleted = db->deleteSubscriptionsOverLimit(&cleanupError);
  if (!deleted) {
    report(APMLogLevelWarningSampleOnly, 23183,
           "Failed to delete older subscription records. Error", {errorContext(cleanupError)});
    return false;
  }
  if (*deleted != 0) {
    report(APMLogLevelWarningSampleOnly, 23184, "Deleted older subscription records beyond limit",
           {platform::Value(*deleted)});
  }
  return true;
}

bool ZEVOveverizuru::shouldDropDuplicatedSessionStartWithRolloutEvent(
    const std::shared_ptr<APMEvent>& event) {
  if (!event || event->name() != "_ssr" || !persistedConfig_) return false;
  const auto value = event->parameter("_ffr");
  const auto stored = persistedConfig_->zevevidiFeatureRollouts();
  const bool isText = value && value->isString();
  const bool duplicate = stored ? (isText && *value->stringValue() == *stored)
                                : (!value || (isText && value->stringValue()->empty()));
  if (duplicate) {
    report(APMLogLevelVerbose, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (isText && !value->stringValue()->empty()) {
    persistedConfig_->setZevevidiFeatureRollouts(*value->stringValue());
  } else {
    persistedConfig_->setZevevidiFeatureRollouts(std::nullopt);
  }
  if (value && !isText) {
    report(APMLogLevelErrorSampleOnly, 23190,
           "Unable to process zevevidi feature rollouts, value is not a string.");
  }
  return false;
}

std::shared_ptr<APMEvent>
ZEVOveverizuru::appExceptionEventWithZevevidiFeatureRollouts(std::shared_ptr<APMEvent> event) {
  if (!event || event->name() != "_ae" || !persistedConfig_) return event;
  const auto stored = persistedConfig_->zevevidiFeatureRollouts();
  if (!stored) return event;
  auto parameters = event->parameters();
  parameters[platform::Value("_ffr")] = platform::Value(*stored);
  return event->copyWithParameters(std::move(parameters));
}

void ZEVOveverizuru::writeSessionStartEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
  if (!event) return;
  const auto sessionID = event->parameter("_sid");
  const auto sessionNumber = event->parameter("_sno");
  if (sessionID && sessionNumber) {
    backfillSessionID(APMObjectFromValue(*sessionID), APMObjectFromValue(*sessionNumber));
  }
  const auto stored = persistedConfig_ ? persistedConfig_->zevevidiFeatureRollouts() : std::nullopt;
  if (!stored) return;
  if (auto rollout = APMEvent::initWithOrigin(
          "auto", false, "_ssr", platform::Clock::current().now(), 0,
          platform::ValueMap{{platform::Value("_ffr"), platform::Value(*stored)}})) {
    writeEventOnWorkerQueue(rollout);
  }
}

void ZEVOveverizuru::writeEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  if (!event) return;
  report(APMLogLevelDebug, 23051, "Logging event: origin, name, params",
         {platform::Value(event->origin()), platform::Value(APMFormattedEventName(event->name())),
          parametersContext(*event, 7)});
  // Data of a reset recorded since it was logged triggers nothing either (its write is refused
  // below all the same, under the database's lock).
  if (isDataOfBeforeAReset(event->resetEpoch())) {
    reportEventOfBeforeAReset(*event);
    return;
  }
  // Its conditional user properties change in the database too: with writes already waiting the
  // step goes behind them without touching the file, and a step that meets another
  // connection's lock waits, with the write after it, as a write does.
  if (mustWaitBehindOthers()) {
    awaitDatabase(event, APMWritesAwaitingDatabase::Stage::Triggers);
    return;
  }
  bool locked = false;
  const auto produced =
      APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event,
                                                                                        &locked);
  if (locked) {
    awaitDatabaseAgain({APMWritesAwaitingDatabase::Stage::Triggers, event, nullptr, nullptr});
    return;
  }
  if (!produced) {
    report(
        APMLogLevelWarningConsoleAndSample, 23050,
        "Unable to process conditional user property. Event name, origin",
        {platform::Value(APMFormattedEventName(event->name())), platform::Value(event->origin())});
  }
  writeFilteredEventOnWorkerQueue(event);
  if (produced) {
    for (const auto& triggered : *produced)
      writeFilteredEventOnWorkerQueue(triggered);
  }
}

void ZEVOveverizuru::writeFilteredEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!event) return;
  const auto remote = remoteConfigInstance();
  if (remote && remote->isEventBlocklisted(event->name())) {
    report(APMLogLevelWarningSampleOnly, 23052, "Rejected event. Event name",
           {platform::Value(event->name())});
    const bool flagged = remote->boolSetting(APMSetting::BlocklistInternal) ||
                         remote->boolSetting(APMSetting::BlocklistPublic);
    if (!flagged && !APMEventUtilIsErrorEvent(*event)) {
      const platform::Value name(event->name());
      APMLogErrorEventWithParameters(11, name, kEventMaxNameLength, &name);
    }
    return;
  }
  // The write below reads the identifiers at once.
  if (const auto id = identity()) id->updateIdentifiersInPlace();
  if (APMEventUtilIsConversionEventName(event->name())) event->setConversion(true);
  storeEventOrAwaitDatabase(event);
}

void ZEVOveverizuru::storeEventOrAwaitDatabase(const std::shared_ptr<APMEvent>& event) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto db = database();
  if (!db) return;
  // Writes already wait for the database: this one goes behind them, without touching the file
  // (and waiting on the lock) again.
  if (mustWaitBehindOthers()) {
    awaitDatabase(event, APMWritesAwaitingDatabase::Stage::Write);
    return;
  }
  // Resets asked for on the state root since the last look (here or in another process): the
  // database file of before goes aside first, whoever moves it, so what is stored now does not
  // go with it; the rest of their wipes comes behind this write. The identifier stored with the
  // event (in its metadata) is the state root's. Until the file could be moved (another
  // connection's lock), the event waits as for a lock.
  if (!followResetsOnStateRootOnWorkerQueue(true, false)) {
    awaitDatabaseAgain({APMWritesAwaitingDatabase::Stage::Write, event, nullptr, nullptr});
    return;
  }
  // While the disk is full an event that cannot fit is counted by the database instead of
  // failing (and being reported) one by one. Packing the raw events into bundles (which take
  // their pages, compressed) makes room inside the file for the next ones, and data to upload.
  if (!db->shouldTryEventWrite()) {
    const auto remote = remoteConfigInstance();
    if (db->takePackingTurn() && remote && !remote->isExpired()) {
      const std::int64_t maxBundles =
          remote->integerSetting(APMSetting::MaxBundlesCreatedPerIteration);
      for (std::int64_t i = 0; i < maxBundles && bundleRawEvents(); ++i) {
      }
    }
    return;
  }
  bool locked = false;
  bool beforeReset = false;
  if (storeEvent(*db, event, &locked, &beforeReset)) {
    if (beforeReset) {
      reportEventOfBeforeAReset(*event);
    } else {
      db->noteEventStored();
    }
    return;
  }
  if (!locked) {
    db->noteEventWriteFailed();
    return;
  }
  awaitDatabaseAgain({APMWritesAwaitingDatabase::Stage::Write, event, nullptr, nullptr});
}

void ZEVOveverizuru::reportEventOfBeforeAReset(const APMEvent& event) {
  report(APMLogLevelDebug, 23322,
         "Event logged before a reset on the state root; it goes with the reset's data. Name",
         {platform::Value(APMFormattedEventName(event.name()))});
}

bool ZEVOveverizuru::storeEvent(APMDatabase& db, const std::shared_ptr<APMEvent>& event,
                                bool* locked, bool* beforeReset) {
  *beforeReset = false;
  // A write that meets another process's replacement of the file is made again on the new file
  // (the store runs this block once more there): no data is lost, and it is said at debug level.
  return db.performTransactionUnlessLocked(
      [&] {
        // Asked here, on the file this write goes to, the retry on a replaced file included.
        *beforeReset = isDataOfBeforeAReset(event->resetEpoch());
        if (*beforeReset) return true;
        if (!updateLifetimeValueWithEvent(event)) return false;
        const bool isPublic = APMEventUtilIsPublicName(event->name());
        platform::ErrorPtr error;
        auto counts = db.dailyCounts(&error);
        if (!counts) {
          if (db.lastWriteMetReplacedFile()) {
            report(APMLogLevelDebug, 23054,
                   "Unable to query daily event counts: the database file was replaced by "
                   "another process; the event is stored in the new file. Name",
                   {platform::Value(event->name())});
          } else {
            report(APMLogLevelErrorConsoleAndSample, 23054,
                   "Data loss. Unable to query daily event counts. Error", {errorContext(error)});
          }
          return false;
        }
        const bool accepted = shouldProcessEvent(event, *counts, isPublic);
        const bool realtime = isRealtimeEvent(event, *counts);
        if (!db.updateDailyCounts(counts.get(), &error)) {
          if (db.lastWriteMetReplacedFile()) {
            report(APMLogLevelDebug, 23061,
                   "Unable to update daily event counts: the database file was replaced by "
                   "another process; the event is stored in the new file. Name",
                   {platform::Value(event->name())});
          } else {
            report(APMLogLevelErrorConsoleAndSample, 23061,
                   "Data loss. Unable to update daily event counts. Name, error",
                   {platform::Value(event->name()), errorContext(error)});
          }
          return false;
        }
        if (!accepted) return true;
        return writeEvent(event, isPublic, realtime);
      },
      locked);
}

// ---- What waits for the database ----
//
// Someone else may hold the file for longer than a statement waits (the sqlite3 shell in a
// read transaction, a backup), at the start or later. An event logged meanwhile, and a user
// property or user ID set or removed meanwhile, is kept in memory, in order, and written once the
// lock is gone, however long that takes: a timer on the clock tries again, with the lock wait
// off, so the worker queue keeps serving everything else meanwhile. While the start waits, the
// start's own retry replays them once it succeeds.

bool ZEVOveverizuru::mustWaitBehindOthers() const {
  return !replayingAwaitingEvents_ && !startRunning_ &&
         ((startWaitsForDatabaseLock_ && !didInitializeComponents_) ||
          !writesAwaitingDatabase_.empty());
}

void ZEVOveverizuru::awaitDatabase(APMWritesAwaitingDatabase::Entry entry, bool forLock) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // Said once per stretch: the start says so itself (23310).
  const bool startWaits = startWaitsForDatabaseLock_ && !didInitializeComponents_;
  if (forLock && !startWaits && entry.stage != APMWritesAwaitingDatabase::Stage::Road &&
      writesAwaitingDatabase_.empty() && !writesAwaitingDatabase_.holdsRefused()) {
    report(APMLogLevelWarningConsoleAndSample, 12062,
           "Database is locked by another connection. Events and user properties wait until it "
           "is released");
  }
  if (writesAwaitingDatabase_.empty()) noteAwaitingEventsMoved();
  // Memory is bounded: past the limit what comes is counted, and the count reported once.
  writesAwaitingDatabase_.keep(std::move(entry));
  if (didInitializeComponents_) scheduleAwaitingEventsRetry(kAwaitingEventsRetryInterval);
}

void ZEVOveverizuru::awaitDatabaseAgain(APMWritesAwaitingDatabase::Entry entry) {
  // Met by another connection's lock during a replay: it goes back in front, in its place.
  if (replayingAwaitingEvents_) {
    replayMetLock_.push_back(std::move(entry));
    return;
  }
  awaitDatabase(std::move(entry));
}

void ZEVOveverizuru::scheduleAwaitingEventsRetry(double seconds) {
  // Once the exit has begun the events are tried again often: a neighbour at work on the file
  // lets them through between its commits, within the exit's wait for it.
  if (exiting_) seconds = std::min(seconds, kExitAwaitingEventsRetryInterval);
  const double at = platform::Clock::current().uptime() + seconds;
  if (awaitingEventsRetryScheduled_ && awaitingEventsRetryAt_ <= at) return;
  awaitingEventsRetryScheduled_ = true;
  awaitingEventsRetryAt_ = at;
  // The timer holds the core weakly; the try itself runs as a block of the scheduler, which
  // catches what it throws.
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  const auto retry = [weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("ZEVOveverizuru:heldEvents", [self] {
      self->awaitingEventsRetryScheduled_ = false;
      self->writeWhatAwaitsDatabase();
    });
  };
  if (seconds > 0) {
    scheduler_->workerQueue()->asyncAfter(seconds, retry);
  } else {
    retry();
  }
}

void ZEVOveverizuru::writeWhatAwaitsDatabase() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // The start still waits for the lock: its own retry replays them once it succeeds.
  if (!didInitializeComponents_ && startWaitsForDatabaseLock_) return;
  // The exit has counted them as not stored: they stay so.
  {
    std::lock_guard lock(eventWritesMutex_);
    if (eventWritesStopped_) return;
  }
  const auto db = database();
  if (!db) {
    // The database went (measurement turned off): nothing can be stored any more.
    reportNotStoredForLock(writesAwaitingDatabase_.forget());
    return;
  }
  // One batch (one commit) per turn, and a bounded one: a long wait's worth of events is
  // written in turns, with the queue's other work in between. The lock is only tried: the
  // timer does the waiting. Each event takes the road it still owes: the whole road for one kept
  // while the start waited, its conditional user property step and write for one whose step met
  // the lock, the write alone for one whose write met it; a user property change is made. The
  // flags are undone however the turn ends.
  struct Turn {
    ZEVOveverizuru& core;
    APMDatabase& db;
    Turn(ZEVOveverizuru& owner, APMDatabase& database) : core(owner), db(database) {
      db.setWaitsForLocks(false);
      db.beginWriteBatch();
      core.replayingAwaitingEvents_ = true;
    }
    ~Turn() {
      core.replayingAwaitingEvents_ = false;
      db.endWriteBatch();
      db.setWaitsForLocks(true);
      // Committed or given back: what the turn took is no longer in it.
      {
        std::lock_guard lock(core.eventWritesMutex_);
        core.eventsInReplayTurn_ = 0;
        core.changesInReplayTurn_ = 0;
      }
      core.eventWritesCommitted_.notify_all();
    }
  };
  bool locked = false;
  const std::size_t waitingBefore = writesAwaitingDatabase_.size();
  {
    const Turn turn(*this, *db);
    for (int n = 0; n < APMScheduler::kMaxBatchedWrites && !writesAwaitingDatabase_.empty(); ++n) {
      // Taken under the exit's lock, and counted as in this turn until it commits: the exit
      // names what the turn holds as a write it cut short, and what is still queued as not
      // stored, which then stays so.
      APMWritesAwaitingDatabase::Entry entry;
      {
        std::lock_guard lock(eventWritesMutex_);
        if (eventWritesStopped_) break;
        entry = writesAwaitingDatabase_.takeFront();
        ++(entry.isEvent() ? eventsInReplayTurn_ : changesInReplayTurn_);
      }
      switch (entry.stage) {
      case APMWritesAwaitingDatabase::Stage::Road:
        handleEventOnWorkerQueue(std::move(entry.event));
        break;
      case APMWritesAwaitingDatabase::Stage::Triggers:
        writeEventOnWorkerQueue(std::move(entry.event));
        break;
      case APMWritesAwaitingDatabase::Stage::Write:
        storeEventOrAwaitDatabase(entry.event);
        break;
      case APMWritesAwaitingDatabase::Stage::SetUserAttribute:
      case APMWritesAwaitingDatabase::Stage::RemoveUserAttribute:
      case APMWritesAwaitingDatabase::Stage::SetConditionalUserProperty:
      case APMWritesAwaitingDatabase::Stage::RemoveConditionalUserProperty:
        storeChangeOrAwaitDatabase(entry);
        break;
      }
      // What the lock stopped (all of a write-only event; of a whole road, the writes it had
      // not made yet) goes back in front, in its order.
      if (!replayMetLock_.empty()) {
        std::lock_guard lock(eventWritesMutex_);
        for (const auto& back : replayMetLock_)
          --(back.isEvent() ? eventsInReplayTurn_ : changesInReplayTurn_);
        writesAwaitingDatabase_.putBackInFront(std::move(replayMetLock_));
        replayMetLock_.clear();
        locked = true;
        break;
      }
    }
  }
  if (writesAwaitingDatabase_.size() < waitingBefore) noteAwaitingEventsMoved();
  if (locked) {
    scheduleAwaitingEventsRetry(kAwaitingEventsRetryInterval);
    return;
  }
  if (!writesAwaitingDatabase_.empty()) {
    scheduleAwaitingEventsRetry(0);
    return;
  }
  reportNotStoredForLock(writesAwaitingDatabase_.takeRefused());
  settleScheduleAfterEventWrites();
}

void ZEVOveverizuru::noteAwaitingEventsMoved() {
  awaitingEventsMovedAt_.store(platform::Clock::current().uptime());
}

double ZEVOveverizuru::secondsSinceAwaitingEventsMoved() const {
  return platform::Clock::current().uptime() - awaitingEventsMovedAt_.load();
}

bool ZEVOveverizuru::databaseHeldByAStoppedProcess() const {
  const double now = platform::Clock::current().uptime();
  std::lock_guard lock(stoppedHolderMutex_);
  if (stoppedHolderLookedAt_ && now - *stoppedHolderLookedAt_ < kStoppedHolderLookInterval) {
    return stoppedHolderSeen_;
  }
  platform::LockHolder holder;
  stoppedHolderSeen_ = platform::FileSystem::current()->lockHolder(
                           APMFilePathForDatabaseName(databaseName_), &holder) == 0 &&
                       holder.stopped;
  stoppedHolderLookedAt_ = now;
  return stoppedHolderSeen_;
}

void ZEVOveverizuru::beginExit(double deadline) {
  exitDeadline_ = deadline;
  if (exiting_.exchange(true)) return;
  // The exit's wait for the events another process holds counts from here at the earliest.
  noteAwaitingEventsMoved();
  exitBegun_.store(true);
  // An upload the service took whose answer the worker has still to handle is written down soon,
  // unless the worker gets to it first, not only after the drain: the write then has the exit's
  // time.
  writeDownTakenUploadUnlessSettledSoon();
  if (!scheduler_) return;
  // A write batch still open when the bound ends the process is lost with every event in it:
  // from now on one is committed once it has been open a moment.
  scheduler_->limitWriteBatchAge(kExitWriteBatchSeconds);
  // The exit's bound may end before the next timer: a start that waits for a lock is tried now,
  // what waits for the database is tried now, and the count of a full-disk stretch still running
  // is reported.
  postToWorkerQueue("ZEVOveverizuru:exit", [](ZEVOveverizuru& self) {
    if (self.startWaitsForDatabaseLock_ && !self.didInitializeComponents_ && self.enabled_) {
      self.setEnabledOnWorkerQueue(true);
    } else if (!self.writesAwaitingDatabase_.empty()) {
      self.writeWhatAwaitsDatabase();
    }
    if (const auto db = self.database()) db->reportEventsNotStoredAtExit();
  });
}

void ZEVOveverizuru::endTimersForExit() {
  postToWorkerQueue("ZEVOveverizuru:exit-timers", [](ZEVOveverizuru& self) {
    self.timersEndedForExit_ = true;
    if (self.alarm_) self.alarm_->cancel();
    if (self.ODM1Context_ && self.ODM1Context_->PSMRetryAlarm)
      self.ODM1Context_->PSMRetryAlarm->cancel();
    if (const auto reporter = self.searchAdReporter()) reporter->cancelScheduling();
  });
}

ZEVOveverizuru::EventsLeftAtExit ZEVOveverizuru::stopEventWritesForExit(double deadline) {
  std::unique_lock lock(eventWritesMutex_);
  eventWritesStopped_ = true;
  // The open batch ends within kExitWriteBatchSeconds now that no event joins it, and its commit
  // is normally a matter of milliseconds; a disk whose syncs stall (or a file system that stops
  // taking writes) may hold it far longer, and the exit does not wait for that.
  const double wait =
      std::max(deadline - platform::Clock::current().uptime(), kExitCommitFloorSeconds);
  // A change's own transaction, and a turn of the replay of what waited for the database, are
  // waited for the same way.
  platform::waitOnClock(lock, eventWritesCommitted_, wait, [this] {
    return !committingEventWrites_ && eventBlocksInOpenBatch_.load() == 0 &&
           changesInWrite_.load() == 0 && eventsInReplayTurn_.load() == 0 &&
           changesInReplayTurn_.load() == 0;
  });
  return {waitingEventWrites() + eventsRefusedForLock(),
          eventsInOpenWriteBatch() + eventsInReplayTurn_.load(),
          waitingChangeBlocks_.load() + writesAwaitingDatabase_.waitingUserAttributeChanges() +
              writesAwaitingDatabase_.refusedUserAttributeChanges(),
          changesInWrite_.load() + changesInReplayTurn_.load()};
}

bool ZEVOveverizuru::stopEventWritesHeldElsewhereForExit() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (writesAwaitingDatabase_.empty()) return false;
  std::lock_guard lock(eventWritesMutex_);
  eventWritesStopped_ = true;
  return true;
}

void ZEVOveverizuru::reportNotStoredForLock(const APMWritesAwaitingDatabase::Refused& count) {
  // Not lost: each went in favour of a later change of its name, which waited in its place.
  if (count.foldedUserAttributeChanges > 0) {
    report(APMLogLevelWarningConsoleAndSample, 12067,
           startWaitsForRoom_ ? "Disk was full. User property changes replaced by a later change "
                                "of the same name while they waited"
                              : "Database was locked by another connection. User property changes "
                                "replaced by a later change of the same name while they waited",
           {platform::Value(count.foldedUserAttributeChanges)});
  }
  if (count.events > 0) {
    if (startWaitsForRoom_) {
      report(APMLogLevelErrorConsoleAndSample, 12059, "Data loss. Disk is full. Events not stored",
             {platform::Value(count.events)});
    } else {
      report(APMLogLevelErrorConsoleAndSample, 12063,
             "Data loss. Database was locked by another connection. Events not stored",
             {platform::Value(count.events)});
    }
  }
  if (count.userAttributeChanges > 0) {
    report(APMLogLevelErrorConsoleAndSample, 12066,
           startWaitsForRoom_ ? "Data loss. Disk is full. User property changes not stored"
                              : "Data loss. Database was locked by another connection. User "
                                "property changes not stored",
           {platform::Value(count.userAttributeChanges)});
  }
  // Of the events above, those refused only because a change given before them was: stored, they
  // would carry a value the application had replaced or removed when it logged them.
  if (count.eventsAfterRefusedChange > 0) {
    report(APMLogLevelWarningConsoleAndSample, 12068,
           startWaitsForRoom_ ? "Disk was full. Events not stored because a user property change "
                                "given before them was not stored"
                              : "Database was locked by another connection. Events not stored "
                                "because a user property change given before them was not stored",
           {platform::Value(count.eventsAfterRefusedChange)});
  }
}

void ZEVOveverizuru::settleScheduleAfterEventWrites() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (waitingEventBlocks_.load() > 0) {
    scheduleUpdateOwed_ = true;  // settled by the event block that finds none waiting
    return;
  }
  scheduleUpdateOwed_ = false;
  updateSchedule();
}

// ---- The write path ----

bool ZEVOveverizuru::updateLifetimeValueWithEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event || !APMLifetimeValueRecorder::isPurchaseEvent(*event)) return true;
  const auto db = database();
  if (db && APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*db, *event)) return true;
  const auto currency = event->parameter("currency");
  const auto value = event->parameter("value");
  report(APMLogLevelErrorConsoleAndSample, 23053,
         "Cannot record lifetime value of event. Name, currency code, transaction value",
         {platform::Value(APMFormattedEventName(event->name())),
          platform::Value(currency ? currency->description() : std::string()),
          platform::Value(value ? value->description() : std::string())});
  return false;
}

bool ZEVOveverizuru::shouldProcessEvent(const std::shared_ptr<APMEvent>& event,
                                        APMDailyCounts& dailyCounts, bool isPublicEvent) {
  if (!event) return false;
  const auto remote = remoteConfigInstance();
  if (!remote) return false;
  const auto today = APMDayNumber(platform::Clock::current().now(),
                                  persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0);
  if (!today) {
    report(APMLogLevelErrorConsoleAndSample, 23054,
           "Data loss. Unable to query daily event counts. Error",
           {platform::Value("day number out of range")});
    return false;
  }
  if (dailyCounts.day() != *today) dailyCounts.resetWithNewDay(*today);

  const bool isError = APMEventUtilIsErrorEvent(*event);
  bool refused = false;
  bool refusedBelowOverall = false;
  const std::int64_t maxEvents = remote->integerSetting(APMSetting::MaxEventsPerDay);
  const std::int64_t overAll = over(dailyCounts.allEventsCount(), maxEvents);
  if (overAll >= 0) {
    refused = true;
    if (overAll % 1000 == 0) {
      report(APMLogLevelErrorConsoleAndSample, 23055,
             "Data loss. Too many events logged. Name, limit",
             {platform::Value(event->name()), platform::Value(maxEvents)});
    }
  } else if (isError) {
    const std::int64_t maxErrors = remote->integerSetting(APMSetting::MaxErrorEventsPerDay);
    const std::int64_t overErrors = over(dailyCounts.errorEventsCount(), maxErrors);
    if (overErrors >= 0) {
      refused = refusedBelowOverall = true;
      if (overErrors % 1000 == 0) {
        const auto code = event->parameter("_err");
        report(APMLogLevelErrorConsoleAndSample, 23056,
               "Too many error events logged. Error code, limit",
               {code ? APMObjectFromValue(*code) : platform::Value(), platform::Value(maxErrors)});
      }
    }
  } else if (isPublicEvent) {
    const std::int64_t maxPublic = remote->integerSetting(APMSetting::MaxPublicEventsPerDay);
    const std::int64_t overPublic = over(dailyCounts.publicEventsCount(), maxPublic);
    if (overPublic >= 0) {
      refused = refusedBelowOverall = true;
      if (overPublic % 1000 == 0) {
        report(APMLogLevelErrorConsoleAndSample, 23057,
               "Data loss. Too many public events logged. Name, limit",
               {platform::Value(event->name()), platform::Value(maxPublic)});
      }
      APMLogErrorEventWithCode(16);
    }
  }

  if (isError) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(*today);
  } else {
    const std::int64_t effective = 1 + APMEventUtilNestedParamCount(event.get());
    const auto narrowed = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(effective, 1, std::numeric_limits<std::int32_t>::max()));
    dailyCounts.incrementCountsForCurrentDay(*today, isPublicEvent, false, narrowed);
  }
  if (refusedBelowOverall) dailyCounts.decrementAllEventsCount();
  return !refused;
}

bool ZEVOveverizuru::isRealtimeEvent(const std::shared_ptr<APMEvent>& event,
                                     APMDailyCounts& dailyCounts) {
  if (!event) return false;
  const auto remote = remoteConfigInstance();
  const bool conversion =
      event->isConversion() || (remote && remote->isEventCustomConversion(event->name()));
  const bool capped = APMIsSubjectToMaxRealtimeCountPerDay(*event);
  const std::int64_t cap =
      remote ? remote->integerSetting(APMSetting::MaxRealtimeEventCountPerDay) : 10;
  const std::int64_t dcuCap =
      remote ? remote->integerSetting(APMSetting::MaxRealtimeDCUEventCountPerDay) : 1;
  const bool byConversion = conversion && (dailyCounts.realtimeCount() < cap || !capped);
  if (event->isRealtime() && capped && dailyCounts.realtimeCount() >= cap) {
    event->setRealtime(false);
    report(APMLogLevelWarningConsoleAndSample, 23060,
           "Too many real-time events. Event is no longer real-time. Event name, parameters",
           {platform::Value(event->name()), parametersContext(*event, 4)});
  }
  if (event->isRealtime() && APMIsSubjectToMaxDCURealtimeCountPerDay(*event) &&
      dailyCounts.dcuRealtimeCount() >= dcuCap) {
    event->setRealtime(false);
  }
  maybeAddDebugAndRealtimeParameters(event);
  return byConversion || event->isRealtime();
}

void ZEVOveverizuru::maybeAddDebugAndRealtimeParameters(const std::shared_ptr<APMEvent>& event) {
  if (!event || !APMProcessMonitor()->isDebugModeEnabled()) return;
  event->setRealtime(true);
  event->setDebug(true);
  report(APMLogLevelDebug, 23073,
         "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
         {platform::Value(event->name()), parametersContext(*event, 7)});
}

bool ZEVOveverizuru::writeEvent(const std::shared_ptr<APMEvent>& event, bool isPublicEvent,
                                bool isRealtime) {
  const auto db = database();
  const auto remote = remoteConfigInstance();
  if (!event || !db || !remote) return false;
  platform::ErrorPtr error;
  const bool aggregated = db->containsEventAggregatesWithName(event->name(), &error);
  if (error) {
    report(APMLogLevelErrorConsoleAndSample, 23063, "Cannot query event aggregates. Name, error",
           {platform::Value(event->name()), errorContext(error)});
    return false;
  }
  if (!aggregated) {
    if (isPublicEvent) {
      const auto count = db->publicEventCount(&error);
      if (!count) {
        report(APMLogLevelErrorConsoleAndSample, 23064, "Cannot query event count. Error",
               {errorContext(error)});
        return false;
      }
      if (*count >= remote->integerSetting(APMSetting::MaxEventNameCardinality)) {
        report(APMLogLevelErrorConsoleAndSample, 23065,
               "Cannot set event. Reached limit on set events. Name",
               {platform::Value(event->name())});
        APMLogErrorEventWithCode(8);
        return false;
      }
    }
    const auto fresh = APMEventAggregates::initWithName(event->name(), 0, 0, 0, 0);
    if (!fresh || !db->updateEventAggregates(fresh.get(), &error)) {
      report(APMLogLevelErrorConsoleAndSample, 23066,
             "Data loss. Cannot record event aggregates. Error", {errorContext(error)});
      return false;
    }
  }
  const auto id = identity();
  if (id && id->shouldSetLastAdvertisingIDResetUserProperty()) {
    setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }
  const auto attributes = db->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    report(APMLogLevelErrorConsoleAndSample, 23067,
           "Data loss. Cannot query user properties. Error", {errorContext(error)});
    return false;
  }
  // Events in a row mostly share their metadata: it is made, encoded and fingerprinted again
  // only when something it is made of differs from the last event's.
  auto inputs = rawEventMetadataInputs(*attributes);
  if (!rawEventMetadataMemo_ || !(rawEventMetadataMemo_->inputs == inputs)) {
    rawEventMetadataMemo_.reset();
    const auto metadata = rawEventMetadataFromInputs(inputs);
    auto bytes = metadata ? metadata->protoBuffer() : std::nullopt;
    if (!bytes || bytes->empty()) {
      report(APMLogLevelErrorConsoleAndSample, 23068,
             "Data loss. Cannot record event metadata. Error", {platform::Value("empty metadata")});
      return false;
    }
    auto memo = std::make_shared<RawEventMetadataMemo>();
    memo->fingerprint = static_cast<std::int64_t>(apm_64LSBMD5(*bytes));
    memo->hasResettableDeviceID = NANOHasField(metadata.get(), B::kResettableDeviceId);
    memo->bytes = std::move(*bytes);
    memo->inputs = std::move(inputs);
    rawEventMetadataMemo_ = std::move(memo);
  }
  const auto memo = rawEventMetadataMemo_;
  if (persistedConfig_) {
    if (memo->hasResettableDeviceID) {
      if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) {
        logFirstOpenConsentedEvent(event->timestamp());
      }
    } else if (event->name() == "_f") {
      persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
    }
  }
  const auto fingerprint = memo->fingerprint;
  if (!db->insertIfNotExistsRawEventMetadata(memo->bytes, fingerprint, &error)) {
    report(APMLogLevelErrorConsoleAndSample, 23068,
           "Data loss. Cannot record event metadata. Error", {errorContext(error)});
    return false;
  }
  const auto deleted = db->deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    report(APMLogLevelErrorConsoleAndSample, 23069,
           "Data loss. Unable to check raw event storage limit. Error", {errorContext(error)});
    return false;
  }
  if (*deleted != 0) {
    report(APMLogLevelWarningConsoleAndSample, 23070,
           "Data loss. Too many events stored on disk. Deleted count", {platform::Value(*deleted)});
  }
  if (!db->insertRawEvent(event, fingerprint, isRealtime, &error)) {
    report(APMLogLevelErrorConsoleAndSample, 23071, "Data loss. Cannot record raw event. Error",
           {errorContext(error)});
    return false;
  }
  if (event->name() == "_f") {
    std::int64_t count = 0;
    if (const auto stored = previousFirstOpenCount()) {
      try {
        count = std::stoll(*stored);
      } catch (const std::exception&) {
        count = 0;
      }
    }
    if (count < 1) count = 0;
    if (count < std::numeric_limits<std::int64_t>::max()) ++count;
    setPreviousFirstOpenCount(std::to_string(count));
  }
  report(APMLogLevelDebug, 23072, "Event logged. Event name, event params",
         {platform::Value(APMFormattedEventName(event->name())), parametersContext(*event, 7)});
  return true;
}

std::shared_ptr<APMPBMeasurementBundle> ZEVOveverizuru::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes) {
  return rawEventMetadataFromInputs(rawEventMetadataInputs(userAttributes));
}

ZEVOveverizuru::RawEventMetadataInputs ZEVOveverizuru::rawEventMetadataInputs(
    const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes) {
  RawEventMetadataInputs in;
  const auto id = identity();
  const auto remote = remoteConfigInstance();
  in.hasIdentity = id != nullptr;
  in.isFAS = APMAEU::isFAS();
  in.libraryVersion = APMIdentity::devAzerirerizeLibraryVersion();
  if (id) {
    in.appID = id->appID();
    in.appVersion = id->appVersion();
    in.duzAppID = id->appIDFromDUZ();
    in.installationID = id->zevevidiInstallationID();
    const auto reporter = sessionReporter();
    in.sessionStitchingToken = id->sessionStitchingTokenWithSessionNumber(
        persistedConfig_ ? persistedConfig_->sessionNumber() : 0,
        reporter && reporter->isSessionExpired(),
        std::any_of(userAttributes.begin(), userAttributes.end(),
                    [](const auto& a) { return a && a->name() == "_id"; }));
    in.versionMajor = id->appVersionMajor();
    in.versionMinor = id->appVersionMinor();
    in.versionRelease = id->appVersionRelease();
    in.consentSignals = APMConsentSettingsUtil::consentSignals();
    in.gateIDFA = remote && remote->gateIDFAOnATTMASEnabled();
    in.identityValues = APMBundleIdentityValuesFromIdentity(*id);
  }
  if (remote) {
    in.hasRemoteConfig = true;
    in.consentDiagnostics = APMConsentSettingsUtil::consentDiagnostics();
    in.adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
    in.dmaSettings = APMDMASettingsFromRemoteConfig(*remote);
  }
  const auto environment = APMEnvironmentInfo::sharedInstance();
  in.deviceModel = environment->deviceModel();
  in.osVersion = environment->deviceOSVersion();
  in.timeZoneOffsetMinutes = environment->timeZoneOffsetMinutes();
  in.userDefaultLanguage = environment->userDefaultLanguage();

  bool hasProtos = false;
  bool hasNPA = false;
  for (const auto& attribute : userAttributes) {
    if (!attribute) continue;
    in.userAttributes.push_back(attribute);
    hasProtos = true;
    hasNPA = hasNPA || attribute->name() == "_npa";
  }
  const auto db = database();
  if (hasProtos && !hasNPA && db) {
    platform::ErrorPtr ignored;
    in.npaUserAttribute = db->userAttributeWithName("_npa", &ignored);
  }
  if (persistedConfig_) in.adCampaignInfoBuffer = persistedConfig_->adCampaignInfoBuffer();

  if (db) {
    static constexpr struct {
      const char* name;
      int32_t field;
      std::int64_t failureCode;
      const char* failureText;
    } kODMValues[] = {
        {APMDatabaseODM1Value, apmpb_field::OnDeviceMeasurementInfo::kOdm1Value, 23287,
         "Failed to query ODM value. Error"},
        {APMDatabaseODM1SessionValue, apmpb_field::OnDeviceMeasurementInfo::kOdm1SessionValue,
         23288, "Failed to query ODM session value. Error"},
        {APMDatabaseODM2Value, apmpb_field::OnDeviceMeasurementInfo::kOdm2Value, 23291,
         "Failed to query ODM value. Error"},
    };
    for (const auto& odm : kODMValues) {
      platform::ErrorPtr error;
      auto row = db->ODMValueWithName(odm.name, &error);
      if (error) {
        report(APMLogLevelWarningConsoleAndSample, odm.failureCode, odm.failureText,
               {errorContext(error)});
        continue;
      }
      if (row) in.odmValues.emplace_back(odm.field, std::move(*row));
    }
  }

  if (id && APMDefaultIdentitySupport::sharedInstance() &&
      APMDefaultIdentitySupport::sharedInstance()->hasAppDataConsentStatus()) {
    in.capabilities |= 1;
  }
  if (isAPMPrivateSetMembershipClientLinked()) in.capabilities |= 2;
  if (isAlphaAppAdsOnDeviceConversionLinked()) in.capabilities |= 4;
  if (isZirizaAdsOnDeviceConversionLinked()) in.capabilities |= 8;
  return in;
}

std::shared_ptr<APMPBMeasurementBundle>
ZEVOveverizuru::rawEventMetadataFromInputs(const RawEventMetadataInputs& in) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  if (!bundle) return nullptr;
  auto* b = bundle.get();
  NANOSetInt32(b, B::kProtocolVersion, kProtocolVersion);
  NANOSetString(b, B::kPlatform, kPlatform);
  if (in.appID) NANOSetString(b, B::kAppId, *in.appID);
  if (!in.isFAS) NANOSetString(b, B::kAppStore, kManualInstall);
  if (in.appVersion) NANOSetString(b, B::kAppVersion, *in.appVersion);
  if (in.duzAppID && !in.duzAppID->empty()) NANOSetString(b, B::kDuzAppId, *in.duzAppID);
  NANOSetInt64(b, B::kLibraryVersion, in.libraryVersion);
  if (in.hasIdentity) {
    if (in.installationID) NANOSetString(b, B::kZevevidiInstallationId, *in.installationID);
    if (in.sessionStitchingToken && !in.sessionStitchingToken->empty()) {
      NANOSetString(b, B::kSessionStitchingToken, *in.sessionStitchingToken);
    }
    const auto narrow = [](std::int64_t v) {
      return static_cast<int32_t>(
          std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
    };
    if (in.versionMajor) NANOSetInt32(b, B::kAppVersionMajor, narrow(*in.versionMajor));
    if (in.versionMinor) NANOSetInt32(b, B::kAppVersionMinor, narrow(*in.versionMinor));
    if (in.versionRelease) NANOSetInt32(b, B::kAppVersionRelease, narrow(*in.versionRelease));
    APMUpdateConsentSignalsAndIdentifiers(*bundle, in.consentSignals, in.gateIDFA,
                                          in.identityValues, true);
  }
  if (in.hasRemoteConfig) {
    APMUpdateDMAConsentSignals(*bundle, in.consentDiagnostics, in.adUserDataDenied, nullptr,
                               in.dmaSettings, true);
  }
  NANOSetString(b, B::kDeviceModel, in.deviceModel);
  NANOSetString(b, B::kOsVersion, in.osVersion);
  NANOSetInt32(b, B::kTimeZoneOffsetMinutes,
               static_cast<int32_t>(std::clamp<std::int64_t>(in.timeZoneOffsetMinutes,
                                                             std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max())));
  if (in.userDefaultLanguage) NANOSetString(b, B::kUserDefaultLanguage, *in.userDefaultLanguage);

  std::vector<std::shared_ptr<APMPBUserAttribute>> protos;
  for (const auto& attribute : in.userAttributes) {
    if (auto proto = attribute->protoUserAttribute()) protos.push_back(proto);
  }
  if (!protos.empty() && in.npaUserAttribute) {
    if (auto proto = in.npaUserAttribute->protoUserAttribute()) protos.push_back(proto);
  }
  if (!protos.empty()) {
    const auto values = NANOMessageValues(protos);
    NANOSetArray(b, B::kUserAttributes, &values);
  }

  if (const auto* data = in.adCampaignInfoBuffer.ifBytes(); data && !data->empty()) {
    if (const auto info = APMPBAdCampaignInfo::initWithBuffer(*data)) {
      NANOSetMessage(b, B::kAdCampaignInfo, info.get());
    }
  }

  if (!in.odmValues.empty()) {
    auto info = APMPBOnDeviceMeasurementInfo::initWithMessageInfo();
    bool any = false;
    for (const auto& [field, row] : in.odmValues) {
      if (!info) break;
      auto value = APMPBOnDeviceMeasurementValue::initWithMessageInfo();
      const auto text = row.find(platform::Value("value"));
      const auto set = row.find(platform::Value("set_timestamp"));
      if (!value || text == row.end() || !text->second.isString()) continue;
      NANOSetString(value.get(), apmpb_field::OnDeviceMeasurementValue::kValue,
                    text->second.asString());
      if (set != row.end() && set->second.isNumber()) {
        NANOSetInt64(value.get(), apmpb_field::OnDeviceMeasurementValue::kSetTimestampMillis,
                     APMMillisecondsFromSeconds(set->second.asDouble()));
      }
      NANOSetMessage(info.get(), field, value.get());
      any = true;
    }
    if (any) NANOSetMessage(b, B::kOnDeviceMeasurementInfo, info.get());
  }

  if (in.capabilities != 0) NANOSetInt32(b, B::kCapabilityFlags, in.capabilities);
  return bundle;
}

void ZEVOveverizuru::logFirstOpenConsentedEvent(double timestamp) {
  if (persistedConfig_) persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  std::int64_t previous = 0;
  if (const auto stored = previousFirstOpenCount()) {
    try {
      previous = std::stoll(*stored);
    } catch (const std::exception&) {
      previous = 0;
    }
  }
  std::int64_t unmatched = 0;
  if (const auto db = database()) {
    platform::ErrorPtr ignored;
    if (const auto fi = db->userAttributeWithName("_fi", &ignored)) {
      if (fi->value().isInt64() && fi->value().int64Value() <= 0) unmatched = 1;
    }
  }
  platform::ValueMap parameters{
      {platform::Value("_pfo"), platform::Value(std::max<std::int64_t>(previous, 1) - 1)},
      {platform::Value("_uwa"), platform::Value(unmatched)}};
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "ZEVOveverizuru:1056", [self, timestamp, parameters = std::move(parameters)] {
        if (auto event = APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters)) {
          event->setRealtime(true);
          self->writeEventOnWorkerQueue(event);
        }
      });
}
