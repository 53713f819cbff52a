// APMDatabase: user properties (table "user_attributes") and conditional user properties (table
// "conditional_properties"), with the stored form of the events a conditional property carries.
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_database_family_support.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_name_tables.h"
#include "platform/dispatch/clock.h"

using namespace apm_database_rows;

namespace {

constexpr const char* kUserAttributes = "user_attributes";
constexpr const char* kConditionalProperties = "conditional_properties";

// LIKE patterns take "%" and "_" as wildcards; the selections below match them literally.
std::string escapedForLike(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // The escape character is escaped as well, so "a_b!" becomes "a!_b!!". The result is only
    // meaningful in a pattern that carries ESCAPE '!'; without that clause the added marks would
    // be matched as ordinary characters.
    if (c == '!' || c == '%' || c == '_') escaped += '!';
    escaped += c;
  }
  return escaped;
}

platform::Value now() {
  return platform::Value(platform::Clock::current().now());
}

}  // namespace

// Tries string, then double, and takes whatever is left as a 64-bit integer, so a further kind of
// APMValue would need its own branch before the last line. Both update methods store their value
// column through this, and valueFromObject turns it back on reading.
platform::Value APMObjectFromValue(const APMValue& value) {
  if (const std::string* text = value.stringValue()) return platform::Value(*text);
  if (value.isDouble()) return platform::Value(value.doubleValue());
  return platform::Value(value.int64Value());
}

// A row must yield a name and a convertible value, otherwise the result is null and error gets
// code 3. Callers that read many rows pass a null error and treat a null result as "skip this
// row".
std::shared_ptr<APMUserAttribute> APMUserAttributeFromDictionary(const APMSqliteRecord* row,
                                                                 platform::ErrorPtr* error) {
  if (!APMAssertNotNull(row, error, 3, "Received empty dictionary for getting user property")) {
    return nullptr;
  }
  const platform::Value* stored = presentColumn(*row, "value");
  const auto value = stored ? APMValue::valueFromObject(*stored) : std::nullopt;
  const std::string* name = stringColumn(*row, "name");
  if (!value || !name) {
    APMSetError(error, 3, "Failed to convert stored user property");
    return nullptr;
  }
  // Origin and timestamp are optional on reading: a missing origin becomes an empty string and a
  // missing timestamp 0. An attribute read without an origin cannot be written back as it is,
  // because updateUserAttribute refuses an empty origin.
  const std::string* origin = stringColumn(*row, "origin");
  return std::make_shared<APMUserAttribute>(origin ? *origin : std::string(), *name, *value,
                                            doubleColumn(*row, "set_timestamp").value_or(0));
}

// Gives nullopt both for a null event and for one that cannot be serialized. A caller that must
// tell the two apart has to test for null first, as updateConditionalUserProperty does.
std::optional<platform::Bytes> APMNSDataFromEvent(const APMEvent* event) {
  if (!event) return std::nullopt;
  const auto proto = event->protoEvent();
  return proto ? proto->protoBuffer() : std::nullopt;
}

// Goes from stored bytes to a parsed protocol message to an event, and stops at the first step
// that fails with code 2 and a null result. The type check has to come first because asBytes is
// called on the value right after it.
std::shared_ptr<APMEvent> APMEventFromNSData(const platform::Value& data,
                                             platform::ErrorPtr* error) {
  if (!APMAssertTrue(data.isBytes(), error, 2,
                     "Failed to convert data to an event. Data must be a NSData instance")) {
    return nullptr;
  }
  const auto proto = APMPBEvent::initWithBuffer(data.asBytes());
  if (!APMAssertNotNull(proto.get(), error, 2, "Failed to parse event from data")) return nullptr;
  auto event = APMEvent::initWithEventProto(*proto);
  if (!APMAssertNotNull(event.get(), error, 2, "Failed to initialize event from proto data")) {
    return nullptr;
  }
  return event;
}

std::shared_ptr<APMConditionalUserProperty>
APMConditionalUserPropertyFromDictionary(const APMSqliteRecord* row, platform::ErrorPtr* error) {
  // A null row gives a null result without touching error, unlike the user attribute conversion
  // above, which reports it.
  if (!row) return nullptr;
  auto property = std::make_shared<APMConditionalUserProperty>();
  const std::string* name = stringColumn(*row, "name");
  const std::string* origin = stringColumn(*row, "origin");
  property->setName(name ? *name : std::string());
  property->setOrigin(origin ? *origin : std::string());
  // The value is optional when reading: a row without one still gives a property, with no value
  // set. updateConditionalUserProperty is stricter and refuses to store a property in that state.
  if (const platform::Value* value = presentColumn(*row, "value")) {
    property->setValue(APMValue::valueFromObject(*value));
  }
  property->setTriggerTimeout(doubleColumn(*row, "trigger_timeout").value_or(0));
  property->setTimeToLive(doubleColumn(*row, "time_to_live").value_or(0));
  if (const std::string* trigger = stringColumn(*row, "trigger_event_name")) {
    property->setTriggerEventName(*trigger);
  }
  // Pairs each blob column with the setter for its event, so all three go through the same
  // decoding and error handling. The column names must match those written by
  // updateConditionalUserProperty.
  const struct {
    const char* column;
    void (APMConditionalUserProperty::*set)(std::shared_ptr<APMEvent>);
  } events[] = {{"triggered_event", &APMConditionalUserProperty::setTriggeredEvent},
                {"timed_out_event", &APMConditionalUserProperty::setTimedOutEvent},
                {"expired_event", &APMConditionalUserProperty::setExpiredEvent}};
  for (const auto& slot : events) {
    const platform::Value* blob = presentColumn(*row, slot.column);
    if (!blob) continue;
    // A local error is used so that a bad blob is noticed even when the caller passed a null
    // error. One undecodable event discards the whole property, while an absent column merely
    // leaves that event unset.
    platform::ErrorPtr eventError;
    auto event = APMEventFromNSData(*blob, &eventError);
    if (eventError) {
      if (error) *error = eventError;
      return nullptr;
    }
    ((*property).*(slot.set))(std::move(event));
  }
  // The flag is stored as 1 or 0. A missing column reads as inactive, and any non-zero number
  // reads as active.
  property->setActive(int64Column(*row, "active").value_or(0) != 0);
  property->setCreationTimestamp(doubleColumn(*row, "creation_timestamp").value_or(0));
  property->setTriggeredTimestamp(doubleColumn(*row, "triggered_timestamp").value_or(0));
  return property;
}

// --- User attributes ---

bool APMDatabase::updateUserAttribute(const APMUserAttribute* attribute,
                                      platform::ErrorPtr* error) {
  // The order matters: the || chain stops at the first failed check, so the null test guards the
  // calls on attribute that follow. A null attribute or empty origin is reported with code 3, an
  // empty name with code 1.
  if (!APMAssertNotNull(attribute, error, 3,
                        "Received empty user property for getting dictionary representation") ||
      !APMAssertNotZero(attribute->origin().size(), error, 3,
                        "Received user property with empty origin for getting dictionary "
                        "representation") ||
      !APMAssertNotZero(attribute->name().size(), error, 1,
                        "Received user property with empty name for getting dictionary "
                        "representation")) {
    return false;
  }
  // For a number the text pointer is null and the check passes, so only a string value can be
  // refused here, and only when it is empty.
  const std::string* text = attribute->value().stringValue();
  if (!APMAssertTrue(!text || !text->empty(), error, 1,
                     "Received empty string value for user property")) {
    return false;
  }
  const platform::Value name(attribute->name());
  const APMSqliteRecord row{
      {platform::Value("name"), name},
      {platform::Value("origin"), platform::Value(attribute->origin())},
      {platform::Value("value"), APMObjectFromValue(attribute->value())},
      {platform::Value("set_timestamp"), platform::Value(attribute->lastSetTimestamp())},
  };
  // The row is looked up by name alone. Origin is stored as data and is not part of the key, so
  // the same name from two origins addresses the same row.
  return upsertDataType(row, kUserAttributes, "name", name, APMDatabaseAllUserAttributeMaxCount,
                        error);
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, platform::ErrorPtr* error) {
  // If the store cannot be opened, the && stops before the delete and the result is false.
  APMSqliteStore* store = openStore(error);
  return store && store->deleteRecordFromTableWithName(kUserAttributes, "name",
                                                       platform::Value(name), error);
}

std::shared_ptr<APMUserAttribute> APMDatabase::userAttributeWithName(const std::string& name,
                                                                     platform::ErrorPtr* error) {
  using Result = std::shared_ptr<APMUserAttribute>;
  const std::vector<std::string> names{name};
  // A remembered absence returns null and leaves error untouched, just as a query that finds no
  // row is meant to look. Callers tell "not there" from "could not read" by looking at error, not
  // at the null result.
  if (stillAbsent(absentNamedUserAttribute_, kUserAttributes, names)) return nullptr;
  platform::ErrorPtr rowError;
  const auto rows = dataTypesFromTableWithName<Result>(
      kUserAttributes, "name", platform::Value(name), error,
      [&rowError](const APMSqliteRecord& row) -> std::optional<Result> {
        auto made = APMUserAttributeFromDictionary(&row, &rowError);
        return made ? std::optional<Result>(std::move(made)) : std::nullopt;
      });
  if (!rows) {
    // When a row was found but could not be converted, its own error replaces whatever the table
    // read left in error, so the caller sees the specific cause.
    if (error && rowError) *error = rowError;
    return nullptr;
  }
  // Only a clean "no such row" is kept (not a row that failed to read).
  if (rows->empty() && !rowError) rememberAbsent(absentNamedUserAttribute_, kUserAttributes, names);
  return rows->empty() ? nullptr : rows->front();
}

// Has three outcomes: true, false, and nullopt when the name is empty or the query fails. Testing
// only whether the optional holds a value does not answer the question.
std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name,
                                                               platform::ErrorPtr* error) {
  if (!APMAssertNotZero(name.size(), error, 1,
                        "Received empty user property name for exists query")) {
    return std::nullopt;
  }
  return boolFromQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                       {platform::Value(name)}, error);
}

std::optional<bool>
APMDatabase::containsAnyUserAttributeWithNames(const std::vector<std::string>& names,
                                               platform::ErrorPtr* error) {
  if (!APMAssertNotZero(names.size(), error, 1,
                        "Received empty user property names for exists query")) {
    return std::nullopt;
  }
  // The memo matches the whole list in the same order, so asking for the same names in another
  // order runs the query again.
  if (stillAbsent(absentUserAttributes_, kUserAttributes, names)) return false;
  std::string query = "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name IN (";
  platform::ValueList parameters;
  // Builds one placeholder for each name and binds the names as parameters, so their text never
  // becomes part of the SQL. The separator is chosen before the name is added, so three names give
  // "?, ?, ?" with no leading comma.
  for (const auto& name : names) {
    query += parameters.empty() ? "?" : ", ?";
    parameters.emplace_back(name);
  }
  query += ") LIMIT 1)";
  const auto found = boolFromQuery(query, parameters, error);
  // An empty optional does not compare equal to false, so a failed query is not remembered as an
  // absence.
  if (found == false) rememberAbsent(absentUserAttributes_, kUserAttributes, names);
  return found;
}

std::optional<std::int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin,
                                                                     platform::ErrorPtr* error) {
  if (!APMAssertNotZero(origin.size(), error, 1,
                        "Received empty user property origin for count query")) {
    return std::nullopt;
  }
  return countFromQuery("SELECT count(1) FROM user_attributes WHERE origin = ?",
                        {platform::Value(origin)}, error);
}

std::optional<std::int64_t> APMDatabase::publicUserAttributeCount(platform::ErrorPtr* error) {
  // The escaped underscore is a literal one, so names starting with "_" are not counted.
  // Unescaped, it would match any character and leave out every non-empty name. Reserved prefixes
  // and the internal name table play no part here, so the count can exceed the list that
  // userAttributesIncludingInternal(false) returns.
  return countFromQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'",
                        {}, error);
}

std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
APMDatabase::userAttributesIncludingInternal(bool includingInternal, platform::ErrorPtr* error) {
  checkSequence();
  using Result = std::shared_ptr<APMUserAttribute>;
  auto& read = readUserAttributes_;
  const bool usable = store_ && store_->connection();
  // The generation is taken before the table is read, so the cached list is labelled with the
  // state it was read from. Without an open store there is no generation to compare, and the
  // result is returned but not cached.
  const std::uint64_t generation = usable ? store_->tableGeneration(kUserAttributes) : 0;
  std::optional<std::vector<Result>> attributes;
  // The cached list is used only if it came from this very store object and the table generation
  // has not moved. After the store is replaced, a matching generation number alone proves nothing,
  // which is why both are compared.
  if (usable && read.all && read.store.lock() == store_ && read.generation == generation) {
    attributes = read.all;
  } else {
    // The local error decides whether the result may be cached, even when the caller passed a null
    // error. Rows that cannot be converted report nothing here, because the conversion gets a null
    // error.
    platform::ErrorPtr readError;
    attributes = allDataTypesFromTableWithName<Result>(
        kUserAttributes, APMDatabaseAllUserAttributeMaxCount, &readError,
        [](const APMSqliteRecord& row) -> std::optional<Result> {
          auto made = APMUserAttributeFromDictionary(&row, nullptr);
          return made ? std::optional<Result>(std::move(made)) : std::nullopt;
        });
    // The old list is dropped before the outcome is looked at, so a failed read leaves nothing
    // behind for the next call to pick up.
    read.all.reset();
    if (readError) {
      if (error) *error = readError;
    } else if (attributes && usable) {
      read.store = store_;
      read.generation = generation;
      read.all = attributes;
    }
  }
  // The cache keeps the unfiltered list, and the filter below works on this call's own vector, so
  // one cached read serves both values of includingInternal. The attribute objects themselves are
  // shared with the cache, so changing one would show in later answers.
  if (!attributes || includingInternal) return attributes;
  std::erase_if(*attributes, [](const Result& attribute) {
    const std::string& name = attribute->name();
    // The empty test must come before front(), which is undefined on an empty string.
    return name.empty() || name.front() == '_' || APMDataTypeValidator::hasReservedPrefixes(name) ||
           APMInternalUserPropertyNames().contains(name);
  });
  return attributes;
}

std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
APMDatabase::allLifetimeValueUserAttributes(platform::ErrorPtr* error,
                                            std::vector<std::string>* unreadable) {
  // Both underscores are escaped, so only names beginning with the literal "_ltv_" match, such as
  // "_ltv_USD". The most recently set come first.
  const auto rows = rowsFromQuery(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp "
      "DESC",
      {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMUserAttribute>> attributes;
  for (const auto& row : *rows) {
    // A row whose value no property can hold (written by hand, or damaged) is no failure of the
    // query: it is left out and named, and every readable currency keeps its total.
    auto made = APMUserAttributeFromDictionary(&row, nullptr);
    if (made) {
      attributes.push_back(std::move(made));
    } else if (unreadable) {
      // A row that has no readable name either is reported as an empty string, so the number of
      // entries added still equals the number of rows left out.
      const std::string* name = stringColumn(row, "name");
      unreadable->push_back(name ? *name : std::string());
    }
  }
  return attributes;
}

// --- Conditional user properties ---

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty* property,
                                                platform::ErrorPtr* error) {
  // The null test must stay first, since the later checks call methods on property. The check for
  // a value is what permits the dereference of property->value() when the row is built.
  if (!APMAssertNotNull(property, error, 3,
                        "Received empty conditional user property for getting dictionary "
                        "representation") ||
      !APMAssertNotZero(property->name().size(), error, 3,
                        "Received conditional user property with empty name for getting "
                        "dictionary representation") ||
      !APMAssertNotZero(property->origin().size(), error, 3,
                        "Received conditional user property with empty origin for getting "
                        "dictionary representation") ||
      !APMAssertTrue(property->value().has_value(), error, 3,
                     "Received conditional user property with nil value for getting dictionary "
                     "representation")) {
    return false;
  }
  const platform::Value name(property->name());
  APMSqliteRecord row{
      {platform::Value("name"), name},
      {platform::Value("origin"), platform::Value(property->origin())},
      {platform::Value("value"), APMObjectFromValue(*property->value())},
      {platform::Value("creation_timestamp"), platform::Value(property->creationTimestamp())},
      {platform::Value("active"), integer(property->active() ? 1 : 0)},
      {platform::Value("trigger_timeout"), platform::Value(property->triggerTimeout())},
      {platform::Value("triggered_timestamp"), platform::Value(property->triggeredTimestamp())},
      {platform::Value("time_to_live"), platform::Value(property->timeToLive())},
  };
  // An empty trigger name is left out of the record instead of being stored as an empty string. On
  // reading, a missing column leaves the trigger name unset.
  if (!property->triggerEventName().empty()) {
    row[platform::Value("trigger_event_name")] = platform::Value(property->triggerEventName());
  }
  // These are borrowed pointers; the property has to keep its events alive until the loop has
  // serialized them.
  const std::pair<const char*, const APMEvent*> events[] = {
      {"triggered_event", property->triggeredEvent().get()},
      {"timed_out_event", property->timedOutEvent().get()},
      {"expired_event", property->expiredEvent().get()}};
  for (const auto& [column, event] : events) {
    if (!event) continue;
    // Null events were skipped above, so an empty result here can only mean that serialization
    // failed. The method then returns before the upsert, so a property is not stored with one of
    // its events missing.
    auto blob = APMNSDataFromEvent(event);
    if (!APMAssertTrue(blob.has_value(), error, 3, "Failed to serialize conditional event")) {
      return false;
    }
    row[platform::Value(column)] = platform::Value(std::move(*blob));
  }
  return upsertDataType(row, kConditionalProperties, "name", name,
                        APMDatabaseConditionalUserPropertyMaxCount, error);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name,
                                                        platform::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  return store && store->deleteRecordFromTableWithName(kConditionalProperties, "name",
                                                       platform::Value(name), error);
}

std::optional<bool> APMDatabase::containsConditionalUserProperties(platform::ErrorPtr* error) {
  // The empty name list stands for "any row in the table". The answer is repeated from memory
  // until the table generation or the store changes.
  if (stillAbsent(absentConditionalProperties_, kConditionalProperties, {})) return false;
  const auto found =
      boolFromQuery("SELECT EXISTS (SELECT 1 FROM conditional_properties LIMIT 1)", {}, error);
  if (found == false) rememberAbsent(absentConditionalProperties_, kConditionalProperties, {});
  return found;
}

// Says whether an earlier "no such row" still holds. That needs the same store, the same name list
// in the same order, and an unchanged table generation, so it relies on the generation moving
// whenever the table is written.
bool APMDatabase::stillAbsent(const AbsentRowsMemo& memo, const std::string& table,
                              const std::vector<std::string>& names) {
  checkSequence();
  const auto remembered = memo.store.lock();
  // A closed store answers with its own error, never from memory.
  if (!store_ || remembered != store_ || !store_->connection()) return false;
  return memo.names == names && memo.generation == store_->tableGeneration(table);
}

// Each call overwrites the memo, so it holds only the latest absent list. Asking for {"a"}, then
// {"b"}, then {"a"} again runs three queries even if neither exists.
void APMDatabase::rememberAbsent(AbsentRowsMemo& memo, const std::string& table,
                                 const std::vector<std::string>& names) {
  if (!store_ || !store_->connection()) return;
  // The memo's reference has to be locked before use, so it does not keep a replaced store alive.
  memo.store = store_;
  memo.generation = store_->tableGeneration(table);
  memo.names = names;
}

std::shared_ptr<APMConditionalUserProperty>
APMDatabase::conditionalUserPropertyWithName(const std::string& name, platform::ErrorPtr* error) {
  using Result = std::shared_ptr<APMConditionalUserProperty>;
  // Collects the conversion error from inside the callback, as in userAttributeWithName, so that a
  // damaged event blob is reported in place of a general read failure. Absence is not remembered
  // here.
  platform::ErrorPtr rowError;
  const auto rows = dataTypesFromTableWithName<Result>(
      kConditionalProperties, "name", platform::Value(name), error,
      [&rowError](const APMSqliteRecord& row) -> std::optional<Result> {
        auto made = APMConditionalUserPropertyFromDictionary(&row, &rowError);
        return made ? std::optional<Result>(std::move(made)) : std::nullopt;
      });
  if (!rows) {
    if (error && rowError) *error = rowError;
    return nullptr;
  }
  return rows->empty() ? nullptr : rows->front();
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::timedOutConditionalUserPropertiesWithError(platform::ErrorPtr* error) {
  // Uses a strict >, so with creation at 1000 and a timeout of 60 the property is not timed out at
  // 1060 but is at 1061. Because of abs, a clock set back to 900 also counts as timed out, since
  // the distance of 100 exceeds 60.
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {now()}, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::expiredConditionalUserPropertiesWithError(platform::ErrorPtr* error) {
  // Lifetime is counted from the trigger, not from creation, and only for active properties. One
  // triggered at 500 with a time to live of 30 is still current at 530 and expired at 531.
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {now()}, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                             platform::ErrorPtr* error) {
  if (!APMAssertNotZero(eventName.size(), error, 1,
                        "Received nil/empty event name for querying triggered conditional user "
                        "properties")) {
    return std::nullopt;
  }
  // The <= is the exact complement of the > in the timed-out query: for the same clock reading, an
  // inactive property with its times set is either still triggerable or timed out, not both. The
  // values are bound by position, so the event name must precede the time.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {platform::Value(eventName), now()}, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                 const std::string& filterByOrigin,
                                                 platform::ErrorPtr* error) {
  std::string condition;
  platform::ValueList values;
  // Origin has no trailing wildcard, so it must match as a whole, while the name below is matched
  // as a prefix. Each value is added together with its piece of the condition, which keeps the
  // placeholders and parameters in step.
  if (!filterByOrigin.empty()) {
    condition = "origin LIKE ? ESCAPE '!'";
    values.emplace_back(escapedForLike(filterByOrigin));
  }
  if (!prefix.empty()) {
    if (!condition.empty()) condition += " AND ";
    // The wildcard is joined on in SQL after the prefix was escaped, so it stays a wildcard. The
    // prefix "a_" is bound as "a!_" and gives the pattern "a!_%", which matches "a_x" but not
    // "abx".
    condition += "name LIKE ? || '%' ESCAPE '!'";
    values.emplace_back(escapedForLike(prefix));
  }
  // With neither filter given, every row is wanted. The always-true condition is needed because
  // the method called next rejects an empty one.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, values, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                    const platform::ValueList& parameterValues,
                                                    platform::ErrorPtr* error) {
  if (!APMAssertNotZero(condition.size(), error, 1,
                        "Received empty condition for querying a conditional user property")) {
    return std::nullopt;
  }
  // The condition becomes part of the SQL text, so callers must build it from fixed pieces and
  // pass names, origins and times through parameterValues.
  const auto rows = rowsFromQuery("SELECT rowid, * FROM conditional_properties WHERE " + condition,
                                  parameterValues, error);
  if (!rows) return std::nullopt;
  ConditionalUserProperties properties;
  for (const auto& row : *rows) {
    // The list is all or nothing: one row that cannot be converted fails the whole call. This
    // differs from allLifetimeValueUserAttributes, which skips such rows and carries on.
    auto made = APMConditionalUserPropertyFromDictionary(&row, error);
    if (!made) return std::nullopt;
    properties.push_back(std::move(made));
  }
  return properties;
}

// Not a pure question: if the store or table generation has changed, it empties the memo and ties
// it to the current state before looking up the key. With no open store it returns false and
// leaves the memo as it was.
bool APMDatabase::stillKnown(KnownRowsMemo& memo, const std::string& table,
                             const std::string& key) {
  checkSequence();
  if (!store_ || !store_->connection()) return false;
  const auto generation = store_->tableGeneration(table);
  if (memo.store.lock() != store_ || memo.generation != generation) {
    memo.store = store_;
    memo.generation = generation;
    memo.names.clear();
  }
  return memo.names.count(key) != 0;
}

void APMDatabase::rememberKnown(KnownRowsMemo& memo, const std::string& table,
                                const std::string& key) {
  // Moved to the current generation first (a write since the last ask empties it).
  if (stillKnown(memo, table, key) || !store_ || !store_->connection()) return;
  // Keys accumulate here until the store or generation changes, unlike the absence memo, which
  // keeps just its last list. The insert relies on stillKnown having just cleared any outdated
  // keys.
  memo.names.insert(key);
}
