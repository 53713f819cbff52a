// How an event enters the core from the facade: the hand-off to the worker queue, the default
// event parameters (validated, limited, persisted, merged under the event's own keys), the
// interceptor and the listeners; the backfill of default parameters into raw events logged
// since launch, and of the session's ID and number into those logged since the session began.
#include <algorithm>
#include <map>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_event_normalization.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

// The stored event of a raw-event row (none when its message does not convert).
std::shared_ptr<APMEvent> storedEvent(const APMRawEventData& raw) {
  // Prefers the event the row already holds and converts the stored message only without one. The
  // backfill filters call this and so does the loop behind them, so one row may be converted more
  // than once.
  if (raw.event()) return raw.event();
  return raw.rawEvent() ? APMEvent::initWithEventProto(*raw.rawEvent()) : nullptr;
}

// Events of the "am" origin, and those named "_xa" or "_xu" whatever their origin, go on to the
// log without interceptor or listeners. The test runs on the built event, so it sees the origin
// and name that APMEvent gives back, not the caller's arguments.
bool shouldSkipInterceptorAndListeners(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

}  // namespace

// Counts the event as waiting on the caller's thread, then queues a block that moves it from the
// waiting count to the open batch, logs it and settles an owed schedule update. The arguments are
// captured by value, since the caller may have returned long before the worker gets to them.
void ZEVOveverizuru::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                        const std::string& name,
                                        const platform::ValueMap& parameters, double timestamp,
                                        bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                        Interceptor interceptor,
                                        const platform::ValueMap& addedScreenParameters,
                                        std::uint64_t resetEpoch) {
  // The block holds the core strongly: an event handed over is logged even when the facade
  // lets go of the core meanwhile.
  auto self = shared_from_this();
  // Raised before the block is queued. Otherwise an earlier block could see zero, take itself for
  // the last one and update the schedule while this event is still on its way.
  ++waitingEventBlocks_;
  scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID(
      "ZEVOveverizuru:2476",
      [self, origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled,
       ignoreInterceptor, interceptor = std::move(interceptor), addedScreenParameters, resetEpoch] {
        {
          // The test of the stop flag and the move between the two counts form one step under the
          // mutex, so other code holding it finds the event either waiting or in the open batch,
          // not halfway between.
          std::lock_guard lock(self->eventWritesMutex_);
          // The exit has counted this event as not stored: it stays so.
          if (self->eventWritesStopped_) return;
          ++self->eventBlocksInOpenBatch_;
          --self->waitingEventBlocks_;
        }
        const auto keptOrRefused = [&self] {
          return self->writesAwaitingDatabase_.waitingEvents() +
                 self->writesAwaitingDatabase_.refusedEvents();
        };
        // The two counts are compared as one sum, so either outcome shows. With 3 waiting and 1
        // refused the sum is 4, and a sum of 5 after the call means this event was kept back or
        // refused.
        const std::int64_t keptBefore = keptOrRefused();
        self->logEventOnWorkerQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                              enabled, ignoreEnabled, ignoreInterceptor,
                                              interceptor, addedScreenParameters, resetEpoch);
        // Kept for the database instead (another process holds it), or refused there: it is
        // counted with the events that wait there (or were refused), not as written in this
        // batch, or an exit would count it twice.
        if (keptOrRefused() > keptBefore) {
          std::lock_guard lock(self->eventWritesMutex_);
          // The test for zero keeps the count from turning negative should it have been cleared
          // since it was raised above.
          if (self->eventBlocksInOpenBatch_.load() > 0) --self->eventBlocksInOpenBatch_;
        }
        // The schedule update an earlier event left to this one, also when this road ended early.
        if (self->scheduleUpdateOwed_ && self->waitingEventBlocks_.load() == 0) {
          self->scheduleUpdateOwed_ = false;
          self->updateSchedule();
        }
      });
}

// Builds the event and picks one of three roads: to the log without listeners, to the interceptor,
// or to the log with listeners. Each early return leaves the counting and the schedule to the
// block in logEventWithOrigin, which goes on after this call.
void ZEVOveverizuru::logEventOnWorkerQueueWithOrigin(
    const std::string& origin, bool isPublicEvent, const std::string& name,
    const platform::ValueMap& parameters, double timestamp, bool enabled, bool ignoreEnabled,
    bool ignoreInterceptor, const Interceptor& interceptor,
    const platform::ValueMap& addedScreenParameters, std::uint64_t resetEpoch) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  platform::ValueMap merged = parameters;
  // ignoreInterceptor leaves out the default parameters as well as the interceptor, so a caller
  // that sets it gets only its own parameters into the new event.
  if (!ignoreInterceptor && APMEventAllowsDefaultEventParameters(name)) {
    merged = parametersWithAddedDefaultEventParameters(parameters);
  }
  // The defaults are merged before the event is built, so initWithOrigin sees the whole set, and a
  // refusal is reported with the merged parameters.
  auto event = APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, merged);
  if (!event) {
    report(APMLogLevelErrorConsoleAndSample, 23219,
           "Attempted to log nil event. Origin, name, parameters",
           {platform::Value(origin), platform::Value(APMFormattedEventName(name)),
            platform::Value(merged)});
    return;
  }
  if (!addedScreenParameters.empty()) event->addScreenParameters(addedScreenParameters);
  // The epoch is the one the caller passed at the hand-off, not one read on the worker now, so a
  // wait in the queue does not change what the event carries.
  event->setResetEpoch(resetEpoch);
  // With collection off the event is not dropped here: it still goes to logEventOnWorkerQueue,
  // only without interceptor and listeners. When enabled is false but ignoreEnabled is true, the
  // event takes the normal road below.
  if ((!enabled && !ignoreEnabled) || shouldSkipInterceptorAndListeners(*event)) {
    logEventOnWorkerQueue(event, false);
    return;
  }
  if (!ignoreInterceptor && isPublicEvent && interceptor) {
    // The interceptor takes the event over. This method then neither stores it nor tells the
    // listeners.
    interceptor(event);
    return;
  }
  logEventOnWorkerQueue(event, true);
}

void ZEVOveverizuru::logEventOnWorkerQueue(std::shared_ptr<APMEvent> event,
                                           bool notifyEventListeners) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!event) return;
  // Without listeners there is no one to hand the copy to (one listener added meanwhile is told
  // of the events handled after it was added).
  if (!notifyEventListeners || !APMAnalytics::hasLogEventListeners()) {
    handleEventOnWorkerQueue(event);
    return;
  }
  // The copy is taken before the handling, so listeners get the event as it was at this point
  // whatever the handling changes in it. They are told only after the handling has returned.
  const auto copy = event->copy();
  handleEventOnWorkerQueue(event);
  if (copy) APMAnalytics::notifyEventListeners(copy);
}

// Hands over a finished event past the default parameters, the interceptor and the listeners. A
// null event is refused on the caller's thread, before anything is queued, and this entry does not
// raise waitingEventBlocks_ itself.
void ZEVOveverizuru::logEvent(std::shared_ptr<APMEvent> event) {
  if (!event) {
    report(APMLogLevelWarningConsoleAndSample, 23048, "Attempted to log nil event");
    return;
  }
  postToWorkerQueue("ZEVOveverizuru:2582",
                    [event](ZEVOveverizuru& self) { self.handleEventOnWorkerQueue(event); });
}

void ZEVOveverizuru::setDefaultEventParameters(std::optional<platform::ValueMap> parameters) {
  postToWorkerQueue("ZEVOveverizuru:2590", [parameters](ZEVOveverizuru& self) {
    // Decided on the worker and not at the call, so app events handled before this block count:
    // one logged just ahead of the call already turns the backfill off.
    const bool backfill = self.shouldBackfillEvents();
    self.handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
  });
}

// A given map is merged into the stored defaults key by key, and a null value erases its key; no
// map at all clears everything. With {tier: gold, level: 1} stored, {tier: null} leaves {level:
// 1}, while nullopt leaves an empty map.
void ZEVOveverizuru::handleSetDefaultEventParametersOnWorkerQueue(
    std::optional<platform::ValueMap> parameters, bool backfillEvents) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!persistedConfig_) return;
  platform::ValueMap merged;
  if (parameters)
    merged = persistedConfig_->defaultEventParameters().value_or(platform::ValueMap{});
  if (parameters) {
    for (const auto& [key, value] : *parameters) {
      if (!key.isString()) {
        report(APMLogLevelWarningConsoleAndSample, 23212,
               "Invalid key in default event parameters. Parameter ignored.", {key});
      } else if (!value.isNull() && !value.isNumber() && !value.isString()) {
        report(APMLogLevelWarningConsoleAndSample, 23213,
               "Invalid key in default event parameters. Parameter ignored.", {key});
        // A list gets error event 27 on top of the warning, while other unsupported types get the
        // warning alone. Null passes the type test above because it is the request to erase a key.
        if (value.isList()) APMLogErrorEventWithCode(27);
        continue;
      }
      APMDataTypeValidator::Code failure = 0;
      // The name is checked before the null test, so even a request to erase needs a valid name.
      if (!APMDataTypeValidator::isValidPublicEventParameterName(key, &failure)) {
        report(APMLogLevelWarningConsoleAndSample, 23214,
               "Invalid default event parameter name. Name", {key});
        continue;
      }
      if (value.isNull()) {
        merged.erase(key);
        continue;
      }
      const auto apmValue = APMValue::valueFromObject(value);
      if (apmValue &&
          APMDataTypeValidator::isValidPublicEventParameterValue(&*apmValue, &failure)) {
        // Stores the value as APMValue gives it back, not the object that was passed in.
        merged[key] = apmValue->value();
      }
    }
  }
  const auto remote = remoteConfigInstance();
  // The limit applies to the merged map, so defaults stored earlier count too: 98 stored and 5 new
  // keys make 103, which are trimmed to 100 when there is no remote configuration.
  const std::int64_t limit = remote ? remote->maxPublicEventParams() : 100;
  if (static_cast<std::int64_t>(merged.size()) > limit) {
    APMEventTrimEventParameters(merged, limit);
    APMLogErrorEventWithCode(26);
    report(APMLogLevelWarningConsoleAndSample, 23215,
           "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  if (backfillEvents) {
    const double since = initTimestamp_;
    // Rows older than this launch stay as they are. The rest get the whole merged and trimmed set,
    // including defaults kept from earlier calls.
    backfillEventsWithParameters(merged, true, [since](const APMRawEventData& raw) {
      const auto event = storedEvent(raw);
      return event && event->timestamp() >= since;
    });
    report(APMLogLevelDebug, 23272, "Updating default event parameters with backfill. Parameters",
           {platform::Value(merged)});
  } else {
    report(APMLogLevelDebug, 23216, "Updating default event parameters. Parameters",
           {platform::Value(merged)});
  }
  // Written even when the map is empty, which is how a call without parameters clears the stored
  // defaults.
  persistedConfig_->setDefaultEventParameters(merged);
}

platform::ValueMap
ZEVOveverizuru::parametersWithAddedDefaultEventParameters(const platform::ValueMap& parameters) {
  auto defaults = persistedConfig_ ? persistedConfig_->defaultEventParameters() : std::nullopt;
  if (!defaults || defaults->empty()) return parameters;
  // The defaults go in first and the event's own values overwrite them: a default level of 1 and
  // an event level of 7 give 7.
  platform::ValueMap merged = std::move(*defaults);
  for (const auto& [key, value] : parameters)
    merged[key] = value;
  return merged;
}

// Asks for a backfill only when rows exist and none of them is an app event since launch. Once the
// app has logged, new defaults touch later events only. A missing database, a failed fetch and an
// empty table all answer no.
bool ZEVOveverizuru::shouldBackfillEvents() {
  const auto db = database();
  if (!db) return false;
  platform::ErrorPtr error;
  const auto events = db->allRawEventsWithError(&error);
  if (!events || events->empty()) return false;
  return std::none_of(events->begin(), events->end(), [this](const auto& raw) {
    const auto event = raw ? storedEvent(*raw) : nullptr;
    // Searching backwards from position 0 can match only at the start, so this accepts every
    // origin that begins with "app".
    return event && event->timestamp() >= initTimestamp_ && event->origin().rfind("app", 0) == 0;
  });
}

// Applies the parameters to each stored event the filter accepts and writes it back; without a
// filter every row qualifies. A row that fails does not stop the loop: failures are counted and
// reported once at the end, with the error of the last one.
void ZEVOveverizuru::backfillEventsWithParameters(
    const platform::ValueMap& parameters, bool isPublic,
    const std::function<bool(const APMRawEventData&)>& eventFilter) {
  if (parameters.empty()) return;
  const auto db = database();
  if (!db) return;
  platform::ErrorPtr error;
  const auto events = db->allRawEventsWithError(&error);
  if (!events) {
    report(APMLogLevelErrorConsoleAndSample, 23270,
           "Unable to backfill events with default event parameters. Fetch failed. Error",
           {platform::Value(error ? error->localizedDescription() : std::string())});
    return;
  }
  std::int64_t failed = 0;
  platform::ErrorPtr lastError;
  for (const auto& raw : *events) {
    if (!raw || (eventFilter && !eventFilter(*raw))) continue;
    const auto event = storedEvent(*raw);
    if (!event) continue;
    event->applyParameters(parameters, isPublic);
    // Row ID and metadata fingerprint are carried over, so the update hits the same row and leaves
    // it tied to the same metadata.
    const auto updated =
        APMRawEventData::initWithEvent(event, raw->rowID(), raw->metadataFingerprint());
    platform::ErrorPtr updateError;
    if (!updated || !db->updateRawEvent(updated.get(), &updateError)) {
      ++failed;
      lastError = updateError;
    }
  }
  if (failed > 0) {
    report(APMLogLevelErrorConsoleAndSample, 23271,
           "Unable to backfill some events with default event parameters. Update failed. Count, "
           "last error",
           {platform::Value(failed),
            platform::Value(lastError ? lastError->localizedDescription() : std::string())});
  }
}

// ---- Session backfill and the session ID ----

double ZEVOveverizuru::backfillStartTimestampForSessionID(const platform::Value& sessionID) {
  if (const auto db = database()) {
    platform::ErrorPtr error;
    if (const auto events = db->allRawEventsWithError(&error)) {
      for (const auto& raw : *events) {
        const auto event = raw ? storedEvent(*raw) : nullptr;
        if (event && event->name() == "_f") return event->timestamp();
      }
    }
  }
  // The session ID is the session's start in seconds.
  const double start = sessionID.isInt()      ? static_cast<double>(sessionID.asInt())
                       : sessionID.isDouble() ? sessionID.asDouble()
                                              : 0;
  return start - 15;
}

// Adds session ID and number to stored events that are recent enough and whose metadata does not
// name a session yet. Rows already tied to a session through their metadata are left alone.
void ZEVOveverizuru::backfillSessionID(const platform::Value& sessionID,
                                       const platform::Value& sessionNumber) {
  const auto db = database();
  if (!db) return;
  const double start = backfillStartTimestampForSessionID(sessionID);
  // Whether each metadata row already names a session, looked up once per fingerprint.
  std::map<std::int64_t, bool> fingerprintHasSessionID;
  // Has three answers: yes, no, and none when the fetch fails. A failure is not remembered, so the
  // next row with that fingerprint asks again. Metadata that is missing without an error counts as
  // naming no session, and that answer is kept.
  const auto metadataHasSessionID = [&](std::int64_t fingerprint) -> std::optional<bool> {
    if (const auto found = fingerprintHasSessionID.find(fingerprint);
        found != fingerprintHasSessionID.end())
      return found->second;
    platform::ErrorPtr error;
    const auto metadata = db->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
    if (!metadata && error) {
      report(APMLogLevelErrorConsoleAndSample, 23273,
             "Unable to backfill session ID. Fetch metadata failed. Error",
             {platform::Value(error->localizedDescription())});
      return std::nullopt;
    }
    bool has = false;
    if (metadata) {
      namespace B = apmpb_field::MeasurementBundle;
      namespace UA = apmpb_field::UserAttribute;
      if (const auto list =
              NANOGetArray(metadata.get(), B::kUserAttributes, APMPBUserAttribute::classObject())) {
        for (const auto& item : *list) {
          const auto attribute = item.asObjectOf<APMPBUserAttribute>();
          if (attribute && NANOGetString(attribute.get(), UA::kName) == "_sid") has = true;
        }
      }
    }
    fingerprintHasSessionID[fingerprint] = has;
    return has;
  };
  backfillEventsWithParameters(platform::ValueMap{{platform::Value("_sid"), sessionID},
                                                  {platform::Value("_sno"), sessionNumber}},
                               false, [&](const APMRawEventData& raw) {
                                 const auto event = storedEvent(raw);
                                 if (!event || event->timestamp() < start) return false;
                                 const auto has = metadataHasSessionID(raw.metadataFingerprint());
                                 // A failed lookup refuses the row just as a named session does,
                                 // so an event is changed only when its metadata is known to lack
                                 // one.
                                 return has && !*has;
                               });
}

// Fills in a session number that is still 0 from the lifetime count of "_s": a count of 12 becomes
// session number 12. A missing aggregate without an error leaves the number at 0 and reports
// nothing.
void ZEVOveverizuru::backfillSessionNumber() {
  if (!persistedConfig_ || persistedConfig_->sessionNumber() != 0) return;
  const auto db = database();
  if (!db) return;
  platform::ErrorPtr error;
  const auto aggregates = db->eventAggregatesWithName("_s", &error);
  if (!aggregates) {
    if (error) {
      report(APMLogLevelErrorConsoleAndSample, 23063,
             "Unable to query event aggregates. Name, error",
             {platform::Value("_s"), platform::Value(error->localizedDescription())});
    }
    return;
  }
  persistedConfig_->setSessionNumber(aggregates->lifetimeCount());
}

// Answers on the worker queue, once on each path; failures give an ID of 0 and an error with code
// 13. The weak pointer means a pending request does not keep the core alive, and a core that has
// gone still gets an answer sent.
void ZEVOveverizuru::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) return;
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("ZEVOveverizuru:3360", [weak, completion] {
    const auto self = weak.lock();
    if (!self) {
      completion(0, apm_errorWithCode(13, "Analytics deallocated"));
      return;
    }
    if (!self->isEnabled()) {
      completion(0, apm_errorWithCode(13, "Analytics disabled"));
      return;
    }
    // Tested before the database is read, because "_sid" may still be stored when its session has
    // run out.
    if (const auto reporter = self->sessionReporter(); reporter && reporter->isSessionExpired()) {
      completion(0, apm_errorWithCode(13, "Session expired"));
      return;
    }
    platform::ErrorPtr error;
    const auto db = self->database();
    const auto stored = db ? db->userAttributeWithName("_sid", &error) : nullptr;
    // A failed query, a missing attribute and a value that is not a 64-bit integer all give the
    // same answer; the database's own error is not passed on.
    if (!stored || !stored->value().isInt64()) {
      completion(0, apm_errorWithCode(13, "Session ID not found"));
      return;
    }
    completion(stored->value().int64Value(), nullptr);
  });
}
