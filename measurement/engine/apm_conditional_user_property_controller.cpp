/*
 * Validates conditional user property requests on the caller's thread, then carries them to the
 * measurement worker queue, where the database is read and changed. A set or clear goes from its
 * entry point to an ...OnWorkerQueue method, which hands it to the core; the matching
 * ...InTransaction method then makes the change and passes back the event it produced. Each event
 * written to the log goes through processEventOnWorkerQueue, which removes timed-out and expired
 * records before it lets the event trigger waiting ones. Database steps share one convention: a
 * false or empty result gives up the transaction, so record, user property and produced events
 * stand or fall together.
 */
#include "measurement/engine/apm_conditional_user_property_controller.h"

#include <utility>

#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_scheduler.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"

namespace {

using platform::Value;

// In seconds. It bounds just the caller's wait: the queued block is not cancelled and may still
// run afterwards.
constexpr double kQueryTimeoutSeconds = 30;

// The contexts follow the order named at the end of the text: "Name, origin, error" expects three
// values in that order.
void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

// A failed step can come back without an error, as when writeUserProperty returns false before it
// reaches the database, so a null pointer is logged as "(none)" and not dereferenced.
Value errorContext(const platform::ErrorPtr& error) {
  return Value(error ? error->localizedDescription() : std::string("(none)"));
}

// For log contexts; look-ups, writes and deletions use the raw name.
Value nameContext(const std::string& name) {
  return Value(APMFormattedUserPropertyName(name));
}

// Reads the current platform clock, the one the tests move forward, so the times stamped here can
// be compared exactly.
double now() {
  return platform::Clock::current().now();
}

// Null when there is no core yet. It is asked for again in each step and not kept, so every caller
// has to handle null.
std::shared_ptr<ZEVOveverizuru> core() {
  return ZEVOveverizuru::hasSharedInstance() ? ZEVOveverizuru::sharedInstance() : nullptr;
}

// The worker-queue steps run on the core's worker queue: checked against its sequence (beside
// the cheaper "not on the main thread" report they keep).
#define APM_CHECK_WORKER_QUEUE()                                                                   \
  do {                                                                                             \
    if (const auto checked = core()) LUMORA_CHECK_SEQUENCE(checked->workerSequence());             \
  } while (false)

// The stored event re-made with the given origin and time; none when the initialiser refuses it.
std::shared_ptr<APMEvent> eventFrom(const std::shared_ptr<APMEvent>& stored,
                                    const std::string& origin, double timestamp) {
  // The stored event serves as a template: its name and parameters are kept, while its own origin
  // and time are replaced. In the tests "cup_set" is built with time 0 and ends up stored with the
  // activation time.
  if (!stored) return nullptr;
  return APMEvent::initWithOrigin(origin, false, stored->name(), timestamp, 0,
                                  stored->parameters());
}

// Drops a null, so a property with no event for this stage adds nothing to the list and the
// callers need no check of their own.
void appendEvent(APMConditionalUserPropertyController::Events& events,
                 std::shared_ptr<APMEvent> event) {
  if (event) events.push_back(std::move(event));
}

// Writes the property's value as a plain user property under the same name and origin. When there
// is no value, or the attribute cannot be built, it returns false and leaves `error` as it was, so
// a caller that reuses an error variable clears it first.
bool writeUserProperty(APMDatabase& db, const APMConditionalUserProperty& property,
                       double lastSetTimestamp, platform::ErrorPtr* error) {
  if (!property.value()) return false;
  const auto attribute = APMUserAttribute::initWithOrigin(property.origin(), property.name(),
                                                          *property.value(), lastSetTimestamp);
  return attribute && db.updateUserAttribute(attribute.get(), error);
}

}  // namespace

// Stops at the first check that fails, in the order origin, name, value, trigger timeout, time to
// live. The name has to be set on the property before the call.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
  // Needed as an output argument by the validator; the decision here rests on the returned
  // booleans alone.
  APMDataTypeValidator::Code code = 0;
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(Value(property.origin()),
                                                                  &code) ||
      !APMDataTypeValidator::isValidConditionalUserPropertyName(Value(property.name()), &code)) {
    return false;
  }
  // A missing value is accepted because setConditionalUserProperty treats it as a removal. Such a
  // request still needs a valid origin, name, trigger timeout and time to live to get past this
  // function.
  if (property.value() &&
      !APMDataTypeValidator::isValidConditionalUserPropertyValue(&*property.value(), &code)) {
    return false;
  }
  const double timeout = property.triggerTimeout();
  // Written as a negated range so that NaN is refused: both comparisons with NaN are false, and
  // the negation turns that into a rejection. With `timeout < min || timeout > max` a NaN would
  // pass. Both bounds are themselves accepted.
  if (!(timeout >= APMConditionalUserPropertyMinTriggerTimeout &&
        timeout <= APMConditionalUserPropertyMaxTriggerTimeout)) {
    report(APMLogLevelErrorSampleOnly, 11000, "Invalid conditional user property trigger timeout",
           {Value(timeout)});
    return false;
  }
  const double ttl = property.timeToLive();
  // Same negated form as the trigger timeout, for the same NaN reason.
  if (!(ttl >= APMConditionalUserPropertyMinTimeToLive &&
        ttl <= APMConditionalUserPropertyMaxTimeToLive)) {
    report(APMLogLevelErrorSampleOnly, 11001, "Invalid conditional user property time to live",
           {Value(ttl)});
    return false;
  }
  return true;
}

std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
  // A function-local static is initialised once even when several threads arrive together. It
  // holds a strong reference, which is why the weak pointers taken by the queued blocks can still
  // be locked when they run.
  static const auto shared = std::make_shared<APMConditionalUserPropertyController>();
  return shared;
}

// ---------------------------------------------------------------------------------------------
// Entry points (any thread)

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<const APMConditionalUserProperty>& property, const std::string& name) {
  if (!property) {
    report(APMLogLevelErrorSampleOnly, 11002, "Cannot set nil conditional user property");
    return;
  }
  // The name and creation time go onto a copy, so the caller's const object is not altered. The
  // name is set first because the validation reads it.
  auto copy = property->copy();
  copy->setName(name);
  if (!APMIsValidConditionalUserProperty(*copy)) return;
  // Taken on the calling thread, so time spent in the queue does not shift it. For a property
  // without a trigger event this also becomes the activation time and the user property's last-set
  // time.
  copy->setCreationTimestamp(now());
  const auto engine = core();
  if (!engine) return;
  // The block holds the controller weakly and does nothing if it is gone by then; the copy is held
  // strongly, since the block is what delivers it.
  std::weak_ptr<APMConditionalUserPropertyController> weak = sharedInstance();
  engine->scheduler()->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:88", [weak, copy] {
        const auto self = weak.lock();
        if (!self) return;
        // The value alone selects the operation: with one the property is stored, without one the
        // record of that name is removed, and the copy's expired event serves as the clear event.
        if (copy->value()) {
          self->setConditionalUserPropertyOnWorkerQueue(copy);
        } else {
          self->removeConditionalUserPropertyOnWorkerQueue(copy);
        }
      });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    std::shared_ptr<APMEvent> clearEvent, const std::string& name) {
  APMDataTypeValidator::Code code = 0;
  // Just the name is checked. The request carries no origin or timeouts, and the removal takes the
  // origin from the stored record.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(Value(name), &code)) return;
  auto request = std::make_shared<APMConditionalUserProperty>();
  request->setName(name);
  // The clear event travels in the expired-event slot, where
  // removeConditionalUserPropertyInTransaction looks for it. A set without a value uses the same
  // slot, so both kinds of removal share one path.
  request->setExpiredEvent(std::move(clearEvent));
  const auto engine = core();
  if (!engine) return;
  std::weak_ptr<APMConditionalUserPropertyController> weak = sharedInstance();
  engine->scheduler()->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:113", [weak, request] {
        if (const auto self = weak.lock())
          self->removeConditionalUserPropertyOnWorkerQueue(request);
      });
}

std::optional<APMConditionalUserPropertyController::Properties>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& prefix,
                                                                              const Value& origin) {
  // Null and string are the two accepted kinds; anything else is refused here, before any work is
  // queued.
  if (!prefix.isNull() && !prefix.isString()) {
    report(APMLogLevelErrorSampleOnly, 11003,
           "Cannot query for conditional user properties. Name prefix is not a string. Class",
           {Value(APMClassNameOfValue(prefix))});
    return std::nullopt;
  }
  if (!origin.isNull() && !origin.isString()) {
    report(APMLogLevelErrorSampleOnly, 11004,
           "Cannot query for conditional user properties. Origin is not a string. Class",
           {Value(APMClassNameOfValue(origin))});
    return std::nullopt;
  }
  // From here on a null argument and an empty string are the same to the database query.
  const std::string prefixText = prefix.isString() ? prefix.asString() : std::string();
  const std::string originText = origin.isString() ? origin.asString() : std::string();
  const auto engine = core();
  if (!engine) return std::nullopt;

  // The answer lives beside the caller's wait: a block that runs after the caller gave up
  // writes into it harmlessly.
  struct Answer {
    // Stays empty when the query was not made or failed; a query that ran and matched nothing can
    // give an empty list instead.
    std::optional<Properties> properties;
    platform::ErrorPtr error;
  };
  auto answer = std::make_shared<Answer>();
  // Captures by value, because the block may run after this function has returned. It asks for the
  // core again so that the enabled flag and the database are those of the moment it runs, not of
  // the moment it was queued.
  auto query = [answer, prefixText, originText] {
    const auto current = core();
    if (!current || !current->isEnabled()) {
      report(APMLogLevelWarningConsoleOnly, 11005,
             "Cannot query for conditional user properties. Analytics is disabled");
      return;
    }
    const auto db = current->database();
    // Leaves both fields of the answer empty, so the caller gets none without the 11006 report.
    if (!db) return;
    answer->properties =
        db->conditionalUserPropertiesWithPrefix(prefixText, originText, &answer->error);
  };

  const auto& workerQueue = engine->scheduler()->workerQueue();
  if (workerQueue && workerQueue->isCurrent()) {
    // Waiting here would wait on ourselves: the worker queue cannot run the block until this
    // one returns. Answer in place.
    query();
  } else {
    const auto done = platform::Group::make();
    // Entered before the block is scheduled. Otherwise the wait below could find an empty group
    // and return before the query had run.
    done->enter();
    engine->scheduler()->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:161",
                                                      [answer, query, done] {
                                                        // Leaves the group from a destructor, so the caller
                                                        // is released on every way out of the query, early
                                                        // returns included, and not before the answer has
                                                        // been written. The raw pointer stays valid because
                                                        // the block also holds `done`.
                                                        struct Signal {
                                                          platform::Group* group;
                                                          ~Signal() { group->leave(); }
                                                        } signal{done.get()};
                                                        query();
                                                      });
    // After a timeout the answer must not be read: the block may be writing it at that moment.
    // Once the wait succeeds, the write has finished.
    if (!done->wait(kQueryTimeoutSeconds)) return std::nullopt;
  }
  // An error is what separates a failed query from one that was not made, for which the block has
  // already reported or stayed silent.
  if (!answer->properties && answer->error) {
    report(APMLogLevelErrorSampleOnly, 11006,
           "Cannot query for conditional user properties. Name prefix, origin, error",
           {Value(prefixText), Value(originText), errorContext(answer->error)});
  }
  return answer->properties;
}

// ---------------------------------------------------------------------------------------------
// Set and remove (worker queue)

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    std::shared_ptr<APMConditionalUserProperty> property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  // The flag is read when the block runs. A set queued while measurement was enabled is dropped if
  // it has been disabled since, and it is not kept for later.
  if (!engine || !engine->isEnabled()) {
    report(APMLogLevelWarningConsoleOnly, 11007,
           "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    report(APMLogLevelErrorSampleOnly, 11008,
           "Cannot set nil conditional user property on worker queue");
    return;
  }
  // Without a database the change is dropped with no report. Otherwise it goes to the core, whose
  // last argument tells a set (false) from a removal (true).
  if (!engine->database()) return;
  // Made through the core, which keeps it waiting in its order while another process holds the
  // database, as any user property change.
  engine->storeConditionalUserPropertyChangeOrAwaitDatabase(std::move(property), false);
}

// Looks up the record of the same name and settles one of three cases: an active record keeps its
// activation data, a property without a trigger event becomes active now, and one with a trigger
// event is stored to wait. Returning false abandons the user property write along with the record.
bool APMConditionalUserPropertyController::setConditionalUserPropertyInTransaction(
    const APMConditionalUserProperty& property, std::shared_ptr<APMEvent>* activationEvent) {
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return false;
  // A copy for each try: the transaction may be made again (on a file another process put in
  // place), and the property given waits as it was given.
  const auto copy = property.copy();
  auto& next = *copy;
  *activationEvent = nullptr;
  platform::ErrorPtr error;
  // An empty result has two meanings: with an error the look-up failed and the change is given up,
  // without one there is no record of this name yet.
  const auto stored = db->conditionalUserPropertyWithName(next.name(), &error);
  if (!stored && error) {
    report(APMLogLevelErrorConsoleAndSample, 11009,
           "Cannot query conditional user property. Name, origin, error",
           {nameContext(next.name()), Value(next.origin()), errorContext(error)});
    return false;
  }
  // A warning only; the change goes on. If the stored record is active its origin is kept,
  // otherwise the new origin replaces it.
  if (stored && stored->origin() != next.origin()) {
    report(APMLogLevelWarningSampleOnly, 11010,
           "Updating a conditional user property with different origin. Name, origin, saved "
           "origin",
           {nameContext(next.name()), Value(next.origin()), Value(stored->origin())});
  }
  // Set in the branch that activates a property for the first time, so storing an already active
  // one again does not produce its event twice.
  bool activatedNow = false;
  // An active record keeps its origin, creation time and trigger settings, while the value, time
  // to live and the other events come from the new property. Example: a record with origin "app"
  // and trigger "level_up" is set again with origin "other", trigger "other_trigger" and time to
  // live 99; it is stored with "app", "level_up" and 99.
  if (stored && stored->active()) {
    next.setOrigin(stored->origin());
    next.setCreationTimestamp(stored->creationTimestamp());
    next.setTriggerEventName(stored->triggerEventName());
    next.setTriggeredEvent(stored->triggeredEvent());
    next.setTriggerTimeout(stored->triggerTimeout());
  } else if (next.triggerEventName().empty()) {
    next.setActive(true);
    // The creation time is used, not the time the worker queue got here: a property set at 100 and
    // processed later still counts as triggered at 100.
    next.setTriggeredTimestamp(next.creationTimestamp());
    activatedNow = true;
  }
  if (next.active()) {
    // Cleared so that the 11011 report cannot show an error left over from the look-up.
    error = nullptr;
    if (writeUserProperty(*db, next, next.triggeredTimestamp(), &error)) {
      report(APMLogLevelDebug, 11012, "User property updated. Name, origin",
             {nameContext(next.name()), Value(next.origin())});
    } else {
      // A failed user property write is reported and the change continues; it is the record write
      // further down that decides whether the transaction is kept.
      report(APMLogLevelErrorConsoleAndSample, 11011,
             "Cannot update user property from conditional user property. Name, origin, error",
             {nameContext(next.name()), Value(next.origin()), errorContext(error)});
    }
    if (activatedNow) {
      *activationEvent = eventFrom(next.triggeredEvent(), next.origin(), next.triggeredTimestamp());
    }
  }
  if (stored && stored->active()) {
    next.setActive(stored->active());
    next.setTriggeredTimestamp(stored->triggeredTimestamp());
  }
  // Cleared again, so that 11014 describes the record write and not the user property write before
  // it.
  error = nullptr;
  if (!db->updateConditionalUserProperty(&next, &error)) {
    // Keeping the user property written above would leave it set with no record to expire it:
    // give the whole change up instead.
    report(APMLogLevelErrorConsoleAndSample, 11014,
           "Cannot insert user property from conditional user property. Name, origin, error",
           {nameContext(next.name()), Value(next.origin()), errorContext(error)});
    return false;
  }
  report(APMLogLevelDebug, 11013, "Conditional user property added. Name, origin",
         {nameContext(next.name()), Value(next.origin())});
  return true;
}

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    std::shared_ptr<APMConditionalUserProperty> request) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "removeConditionalUserPropertyOnWorkerQueue:");
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  // Checked when the block runs, as for a set: a removal that arrives while measurement is
  // disabled is dropped.
  if (!engine || !engine->isEnabled()) {
    report(APMLogLevelWarningConsoleOnly, 11015,
           "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!request) {
    report(APMLogLevelErrorConsoleOnly, 11016,
           "Cannot remove nil conditional user property on worker queue");
    return;
  }
  if (!engine->database()) return;
  // Made through the core, which keeps it waiting in its order while another process holds the
  // database, as any user property change.
  engine->storeConditionalUserPropertyChangeOrAwaitDatabase(std::move(request), true);
}

// Deletes the record and, if it was active, its user property. The clear event is built from the
// request's expired event, but with the stored record's origin, because a request made by name
// alone has none, and with the current time.
bool APMConditionalUserPropertyController::removeConditionalUserPropertyInTransaction(
    const APMConditionalUserProperty& request, std::shared_ptr<APMEvent>* clearEvent) {
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return false;
  *clearEvent = nullptr;
  platform::ErrorPtr error;
  const auto stored = db->conditionalUserPropertyWithName(request.name(), &error);
  // Having nothing to remove is not a failure: it is reported as 11018 and returns true with no
  // clear event. Only a look-up that gave an error returns false.
  if (!stored) {
    if (error) {
      report(APMLogLevelErrorConsoleAndSample, 11017,
             "Cannot query conditional user property to remove. Name, origin, error",
             {nameContext(request.name()), Value(request.origin()), errorContext(error)});
      return false;
    }
    report(APMLogLevelWarningConsoleAndSample, 11018,
           "Cannot remove nonexistent conditional user property. Name, origin",
           {nameContext(request.name()), Value(request.origin())});
    return true;
  }
  // A false result counts as a failure only together with an error; without one the removal goes
  // on.
  if (!db->deleteConditionalUserPropertyWithName(stored->name(), &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 11019,
           "Cannot delete conditional user property. Name, origin, error",
           {nameContext(stored->name()), Value(stored->origin()), errorContext(error)});
    return false;
  }
  // A record still waiting for its trigger has not set the user property, so one of the same name
  // that was set some other way is left alone.
  if (stored->active()) {
    error = nullptr;
    if (!db->deleteUserAttributeWithName(stored->name(), &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 11020,
             "Cannot remove conditional user property. Failed to delete the user property. "
             "Name, origin, error",
             {nameContext(stored->name()), Value(stored->origin()), errorContext(error)});
      // Giving up here also undoes the record deletion above, so the user property is not left
      // without the record that would expire it.
      return false;
    }
  }
  *clearEvent = eventFrom(request.expiredEvent(), stored->origin(), now());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Per-event processing (worker queue)

std::optional<APMConditionalUserPropertyController::Events>
APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>& event, bool* locked) {
  // Set before any early return, so the caller can rely on it whatever the outcome.
  if (locked) *locked = false;
  APMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  APM_CHECK_WORKER_QUEUE();
  if (!event) {
    report(APMLogLevelErrorSampleOnly, 10000,
           "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return std::nullopt;
  // With no conditional user property stored there is nothing to time out, expire or trigger:
  // the event produces nothing, without a transaction of its own. A failed look-up takes the
  // full road below, which reports what fails.
  {
    platform::ErrorPtr ignored;
    // An empty list means the event was handled and triggered nothing. It differs from none, which
    // tells the caller that the step was abandoned.
    if (db->containsConditionalUserProperties(&ignored) == false) return Events{};
  }
  Events timedOut;
  Events expired;
  std::optional<Events> triggered;
  // The step may run more than once, so each run starts from empty lists. Without the clearing, an
  // abandoned run that had collected one timed-out event followed by a successful one would write
  // that event twice.
  const auto step = [&] {
    timedOut.clear();
    expired.clear();
    triggered.reset();
    // Time-outs come before triggering. With a trigger timeout of 10 and the trigger event
    // arriving at 10.5, the record is deleted here, so the last step no longer finds it and it is
    // not activated late.
    if (!removeTimedOutCUPWithTimedOutEvents(&timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(&expired)) return false;
    // Runs last, on what the two removals left. None from it also makes the step return false,
    // which undoes those removals.
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return triggered.has_value();
  };
  // The caller's pointer selects the variant: with `locked` another connection's lock is passed
  // back through it, without it the plain transaction is used.
  const bool committed =
      locked ? db->performTransactionUnlessLocked(step, locked) : db->performTransaction(step);
  // The lists may hold events from the abandoned run; returning here discards them, so no event is
  // written for a change that was not kept.
  if (!committed || !triggered) return std::nullopt;
  // These are written before this method returns, hence ahead of the event being processed: the
  // tests see "cup_timed_out" and then "level_up".
  for (const auto& produced : timedOut)
    engine->writeFilteredEventOnWorkerQueue(produced);
  for (const auto& produced : expired)
    engine->writeFilteredEventOnWorkerQueue(produced);
  return triggered;
}

bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    Events* timedOutEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return false;
  platform::ErrorPtr error;
  const auto found = db->timedOutConditionalUserPropertiesWithError(&error);
  if (!found) {
    // No result and no error means that nothing has timed out, which is a success.
    if (!error) return true;
    report(APMLogLevelErrorConsoleAndSample, 10001,
           "Cannot fetch timed out conditional user properties. Error", {errorContext(error)});
    return false;
  }
  for (const auto& property : *found) {
    report(APMLogLevelDebug, 10002, "Conditional user property has timed out. Name",
           {nameContext(property->name())});
    error = nullptr;
    // Only the record is deleted. Unlike expiry, a time-out does not touch the user property of
    // that name.
    if (!db->deleteConditionalUserPropertyWithName(property->name(), &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 10003,
             "Cannot delete timed out condition user property. Name, error",
             {nameContext(property->name()), errorContext(error)});
      return false;
    }
    if (timedOutEvents) {
      // Stamped with the time of processing, not the moment the timeout ran out: a timeout of 10
      // noticed at 10.5 gives an event at 10.5. Time-outs are noticed when an event comes through,
      // not by a timer here.
      appendEvent(*timedOutEvents, eventFrom(property->timedOutEvent(), property->origin(), now()));
    }
  }
  return true;
}

bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(
    Events* expiredEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return false;
  platform::ErrorPtr error;
  const auto found = db->expiredConditionalUserPropertiesWithError(&error);
  if (!found) {
    // As with time-outs, an empty result without an error means there is nothing to do.
    if (!error) return true;
    report(APMLogLevelErrorConsoleAndSample, 10004,
           "Cannot fetch expired conditional user properties. Error", {errorContext(error)});
    return false;
  }
  for (const auto& property : *found) {
    // May be null; the log then shows an empty name and no event is collected.
    const auto& expiredEvent = property->expiredEvent();
    report(APMLogLevelDebug, 10005, "Conditional user property has expired. Name, expired event",
           {nameContext(property->name()),
            Value(expiredEvent ? APMFormattedEventName(expiredEvent->name()) : std::string())});
    error = nullptr;
    // The user property and the record both have to go. An error in either deletion returns false,
    // and the surrounding transaction restores whatever was already deleted, including records
    // handled earlier in this loop.
    if (!db->deleteUserAttributeWithName(property->name(), &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 10006,
             "Cannot remove conditional user property. Failed to delete the user property. Name, "
             "origin, error",
             {nameContext(property->name()), Value(property->origin()), errorContext(error)});
      return false;
    }
    error = nullptr;
    if (!db->deleteConditionalUserPropertyWithName(property->name(), &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 10007,
             "Cannot delete expired condition user property. Name, error",
             {nameContext(property->name()), errorContext(error)});
      return false;
    }
    // The list is optional: a null pointer still expires the records but collects no events.
    if (expiredEvents)
      appendEvent(*expiredEvents, eventFrom(expiredEvent, property->origin(), now()));
  }
  return true;
}

std::optional<APMConditionalUserPropertyController::Events>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  APM_CHECK_WORKER_QUEUE();
  const auto engine = core();
  const auto db = engine ? engine->database() : nullptr;
  if (!db) return std::nullopt;
  // Separates the outcomes the loop below depends on: none after a reported error, an empty list
  // when no property waits for this name, otherwise the waiting properties.
  auto fetch = [&](const std::string& name) -> std::optional<Properties> {
    platform::ErrorPtr error;
    auto found = db->triggeredConditionalUserPropertiesWithEventName(name, &error);
    if (!found && error) {
      report(APMLogLevelErrorConsoleAndSample, 10008,
             "Cannot fetch triggering conditional user properties. Event name, error",
             {Value(APMFormattedEventName(name)), errorContext(error)});
      return std::nullopt;
    }
    return found ? std::move(*found) : Properties{};
  };
  auto found = fetch(eventName);
  if (!found) return std::nullopt;
  // The internal name is tried only when nothing waits for the public one. For example,
  // "ad_impression" finds no property, its internal name "_ai" is looked up, and a property
  // waiting for "_ai" is triggered. If the public name had matches, those waiting for the internal
  // name are not fetched.
  if (found->empty()) {
    if (const auto* internal = APMInternalEventNamesByPublicEventNames().find(eventName)) {
      found = fetch(*internal);
      if (!found) return std::nullopt;
    }
  }
  Events triggered;
  for (const auto& property : *found) {
    // Read once per property, so that its user property, its event and its record carry exactly
    // the same time.
    const double at = now();
    platform::ErrorPtr error;
    // A failed write is reported without stopping: the property still becomes active and its event
    // is still collected.
    if (writeUserProperty(*db, *property, at, &error)) {
      report(APMLogLevelDebug, 10010, "User property updated. Name, origin, value",
             {nameContext(property->name()), Value(property->origin()),
              Value(property->value() ? property->value()->description() : std::string())});
    } else {
      report(APMLogLevelErrorConsoleAndSample, 10009,
             "Cannot update user property from conditional user property. Name, origin, error",
             {nameContext(property->name()), Value(property->origin()), errorContext(error)});
    }
    appendEvent(triggered, eventFrom(property->triggeredEvent(), property->origin(), at));
    // Storing it as active is what keeps the next event of the same name from triggering it again.
    property->setActive(true);
    property->setTriggeredTimestamp(at);
    error = nullptr;
    // One record that cannot be stored abandons the whole step, including properties already
    // activated in this loop. Returning none also drops the events collected so far, so none is
    // written for an activation that was undone.
    if (!db->updateConditionalUserProperty(property.get(), &error)) {
      report(APMLogLevelErrorConsoleAndSample, 10011,
             "Cannot update conditional user property. Name, origin, error",
             {nameContext(property->name()), Value(property->origin()), errorContext(error)});
      return std::nullopt;
    }
  }
  return triggered;
}
