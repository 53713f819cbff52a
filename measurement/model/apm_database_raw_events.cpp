// APMDatabase: raw events (table "raw_events") waiting to be packed into bundles, and the bundle
// metadata they share (table "raw_events_metadata") under the 64-bit fingerprint of its bytes.
#include <sqlite3.h>

#include <algorithm>

#include "measurement/messages/message_diagnostics.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/message_info.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_database_family_support.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/core/utf8.h"
#include "platform/dispatch/clock.h"

using namespace apm_database_rows;

namespace {

// Stores each event as a serialized message beside a few plain columns, and turns rows back into
// records that join event, message, row ID and fingerprint. Inserts bind to one fixed statement
// and keep a memo of the lowest and highest row IDs, which lets the check of the row limit skip
// the table in the common case. Reading has two roads into one builder: through a record of named
// columns, or straight from the statement with the message already decoded. Metadata is written
// once per fingerprint, and the age purge clears rows that no event refers to.
constexpr const char* kRawEvents = "raw_events";
constexpr const char* kRawEventsMetadata = "raw_events_metadata";

std::int64_t maxEventsStored() {
  return APMRemoteConfig::current()->integerSetting(APMSetting::MaxEventsStored);
}

// A present string field of a record that is valid UTF-8 (what NANOGetString would give), or null.
const std::string* utf8Slot(const MessageInfo& record, std::int32_t index) {
  // An unset slot or one of another type gives null. The pointer leads into the record itself, so
  // it holds only as long as the record is alive and unchanged.
  const auto* text = std::get_if<std::string>(&record.slot(static_cast<std::uint32_t>(index)));
  return text && platform::isValidUtf8(*text) ? text : nullptr;
}

// The value APMParamDictionaryFromEventParam reads from a parameter that has a string, integer or
// double value, in that order; none for any other parameter.
std::optional<platform::Value> scalarParamValue(const MessageInfo& record) {
  namespace P = apmpb_field::EventParam;
  // Text that is not valid UTF-8 does not end the search: the integer and double fields are still
  // tried, as in the general reading.
  if (const std::string* text = utf8Slot(record, P::kStringValue)) return platform::Value(*text);
  // Separates "not set" from "set with another type". An unset slot gives none and lets the next
  // field be tried, while a set slot that holds no number reads as 0.
  const auto cell = [&record](std::int32_t index) -> std::optional<std::uint64_t> {
    const MessageSlot& slot = record.slot(static_cast<std::uint32_t>(index));
    if (std::holds_alternative<std::monostate>(slot)) return std::nullopt;
    const auto* value = std::get_if<std::uint64_t>(&slot);
    return value ? *value : 0;
  };
  if (const auto integer = cell(P::kIntValue)) {
    // The cell holds raw 64 bits; the cast reads them as signed, so a cell with every bit set
    // becomes -1.
    return platform::Value(static_cast<std::int64_t>(*integer));
  }
  if (const auto real = cell(P::kDoubleValue)) return platform::Value(nanoCellToDouble(*real));
  return std::nullopt;
}

}  // namespace

namespace {

// The row of an event whose message the caller owns: its name field is cleared here.
std::optional<APMSqliteRecord> rawEventRow(std::string name, double timestamp,
                                           std::int64_t fingerprint, APMPBEvent* message,
                                           bool isRealtime, platform::ErrorPtr* error) {
  std::optional<platform::Bytes> data;
  if (message) {
    // The name has a column of its own and is read back from there, so it is dropped from the
    // stored bytes. This changes the message passed in, which is why callers hand over one they
    // can spare.
    NANOClearField(message, apmpb_field::Event::kName);
    data = message->protoBuffer();
  }
  // A null message ends here as well, since it leaves the data unset.
  if (!APMAssertTrue(data.has_value(), error, 3, "Failed to serialize raw event")) {
    return std::nullopt;
  }
  return APMSqliteRecord{
      {platform::Value("name"), platform::Value(std::move(name))},
      {platform::Value("timestamp"), platform::Value(timestamp)},
      {platform::Value("metadata_fingerprint"), integer(fingerprint)},
      {platform::Value("data"), platform::Value(std::move(*data))},
      {platform::Value("is_realtime"), integer(isRealtime ? 1 : 0)},
  };
}

}  // namespace

std::optional<APMSqliteRecord> APMDictionaryFromRawEvent(const APMRawEventData* rawEventData,
                                                         bool isRealtime,
                                                         platform::ErrorPtr* error) {
  if (!APMAssertNotNull(rawEventData, error, 3,
                        "Received empty raw event data for getting dictionary representation")) {
    return std::nullopt;
  }
  const APMPBEvent& proto = *rawEventData->rawEvent();
  const APMEvent* event = rawEventData->event().get();
  // The event object is preferred when the record has one; otherwise name and time come from the
  // message. The name must be read before the row is made, because rawEventRow clears it in its
  // copy.
  std::string name =
      event ? event->name() : NANOGetString(&proto, apmpb_field::Event::kName).value_or("");
  // The message counts in milliseconds and the column in seconds, so 1500 is stored as 1.5.
  const double timestamp =
      event ? event->timestamp()
            : static_cast<double>(NANOGetInt64(&proto, apmpb_field::Event::kTimestampMillis)) /
                  1000.0;
  // The record's own message stays as it is.
  auto stored = APMPBEvent::initWithMessageInfo(proto.messageInfo());
  return rawEventRow(std::move(name), timestamp, rawEventData->metadataFingerprint(), stored.get(),
                     isRealtime, error);
}

// Gives a map with one entry, name to value, for a scalar or an array parameter. With nested set
// it reads a child: a missing name is allowed and becomes the empty key, and a child that has
// children of its own gives a map of their fields instead. Fields are tried as string, integer,
// double, then children, and the first usable one wins.
std::optional<platform::ValueMap> APMParamDictionaryFromEventParam(const APMPBEventParam* param,
                                                                   bool nested,
                                                                   platform::ErrorPtr* error) {
  if (!APMAssertNotNull(param, error, 1, "Failed to parse empty event params data")) {
    return std::nullopt;
  }
  const auto name = NANOGetString(param, apmpb_field::EventParam::kName);
  if (!nested && !APMAssertTrue(name.has_value(), error, 1, "Event parameter name is empty")) {
    return std::nullopt;
  }
  const platform::Value key(name.value_or(""));
  if (NANOHasField(param, apmpb_field::EventParam::kStringValue)) {
    // A string field that is present but yields no text falls through to the number fields.
    if (auto text = NANOGetString(param, apmpb_field::EventParam::kStringValue)) {
      return platform::ValueMap{{key, platform::Value(std::move(*text))}};
    }
  }
  if (NANOHasField(param, apmpb_field::EventParam::kIntValue)) {
    return platform::ValueMap{
        {key, platform::Value(NANOGetInt64(param, apmpb_field::EventParam::kIntValue))}};
  }
  if (NANOHasField(param, apmpb_field::EventParam::kDoubleValue)) {
    return platform::ValueMap{
        {key, platform::Value(NANOGetDouble(param, apmpb_field::EventParam::kDoubleValue))}};
  }
  const auto children =
      NANOGetArray(param, apmpb_field::EventParam::kParamValue, APMPBEventParam::classObject());
  if (children && !children->empty()) {
    // For a parameter "items" whose two unnamed children hold "id" 1 and "id" 2, this level builds
    // the list and the nested calls build the maps, giving items: [{id: 1}, {id: 2}].
    if (!nested) {
      // An array parameter: one unnamed child per item.
      platform::ValueList items;
      for (const auto& element : *children) {
        const auto child = element.asObjectOf<APMPBEventParam>();
        // Children are parsed without an error pointer: one that cannot be read is left out of the
        // list and does not fail the parameter.
        if (auto item = APMParamDictionaryFromEventParam(child.get(), true, nullptr)) {
          items.emplace_back(std::move(*item));
        }
      }
      return platform::ValueMap{{key, APMValue::initWithArray(std::move(items)).value()}};
    }
    // One item: its fields by name.
    platform::ValueMap fields;
    for (const auto& element : *children) {
      const auto child = element.asObjectOf<APMPBEventParam>();
      auto parsed = APMParamDictionaryFromEventParam(child.get(), true, nullptr);
      if (!parsed || parsed->empty()) continue;
      const auto childName = NANOGetString(child.get(), apmpb_field::EventParam::kName);
      auto first = parsed->begin();
      // A named scalar parses to one entry under its own name and is taken over. The check leaves
      // out children without a name, and those whose map starts with another key, as happens when
      // they hold children themselves. A repeated name keeps its last value.
      if (childName && first->first == platform::Value(*childName)) {
        fields.insert_or_assign(first->first, std::move(first->second));
      }
    }
    // May be empty when no child qualified; that still counts as parsed.
    return fields;
  }
  APMSetError(error, 2, "Failed to parse invalid event params data");
  return std::nullopt;
}

bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle* metadata,
                                                    platform::ErrorPtr* error) {
  auto bytes = metadata ? metadata->protoBuffer() : std::nullopt;
  // A null or unserializable bundle becomes empty bytes, which the overload below refuses, so both
  // cases share its error.
  if (!bytes) bytes.emplace();
  // SQLite integers are signed 64-bit, so the fingerprint is carried in that form from here on.
  const auto fingerprint = static_cast<std::int64_t>(apm_64LSBMD5(*bytes));
  return insertIfNotExistsRawEventMetadata(std::move(*bytes), fingerprint, error);
}

// Takes the fingerprint as given and does not compute it again, so the caller must pass the one
// that belongs to these bytes. A row already stored under the fingerprint is left untouched.
bool APMDatabase::insertIfNotExistsRawEventMetadata(platform::Bytes bytes, std::int64_t fingerprint,
                                                    platform::ErrorPtr* error) {
  if (!APMAssertTrue(!bytes.empty(), error, 3,
                     "Received empty measurement bundle metadata for getting dictionary "
                     "representation")) {
    return false;
  }
  APMSqliteStore* store = openStore(error);
  if (!store) return false;
  // Events in a row mostly share their metadata.
  const std::string key = std::to_string(fingerprint);
  // A remembered fingerprint saves both the count query and the write. The store is opened first,
  // so a store that cannot be opened still fails the call even for known metadata.
  if (stillKnown(knownMetadataFingerprints_, kRawEventsMetadata, key)) return true;
  const platform::Value stored(fingerprint);
  const auto existing =
      store->rowCountForTableWithName(kRawEventsMetadata, "metadata_fingerprint", stored, error);
  if (!existing) return false;
  if (*existing == 0) {
    const APMSqliteRecord row{{platform::Value("metadata_fingerprint"), stored},
                              {platform::Value("metadata"), platform::Value(std::move(bytes))}};
    if (!upsertDataType(row, kRawEventsMetadata, "metadata_fingerprint", stored,
                        APMDatabaseRawEventsMetadataMaxCount, error)) {
      return false;
    }
  }
  // Remembered once the row was found or written. After a failure nothing is noted, so the next
  // event with this metadata tries again.
  rememberKnown(knownMetadataFingerprints_, kRawEventsMetadata, key);
  return true;
}

// Null has two meanings: a failure, or no row for the fingerprint. In the second case this method
// sets no error of its own, so callers need the error to tell them apart.
std::shared_ptr<APMPBMeasurementBundle>
APMDatabase::queryRawEventsMetadataWithFingerprint(std::int64_t fingerprint,
                                                   platform::ErrorPtr* error) {
  platform::ErrorPtr rowError;
  using Result = std::shared_ptr<APMPBMeasurementBundle>;
  // The row reader reports into an error of its own, because its callback can return nothing but a
  // bundle or none.
  const auto rows = dataTypesFromTableWithName<Result>(
      kRawEventsMetadata, "metadata_fingerprint", integer(fingerprint), error,
      [&rowError](const APMSqliteRecord& row) -> std::optional<Result> {
        if (!APMAssertNotZero(row.size(), &rowError, 3,
                              "Received empty dictionary for getting measurement bundle")) {
          return std::nullopt;
        }
        const platform::Bytes* bytes = bytesColumn(row, "metadata");
        if (!APMAssertTrue(bytes && !bytes->empty(), &rowError, 3,
                           "Event metadata should not be empty for getting measurement bundle")) {
          return std::nullopt;
        }
        auto bundle = APMPBMeasurementBundle::initWithBuffer(*bytes);
        if (!bundle) {
          APMSetError(&rowError, 3, "Failed to parse measurement bundle metadata");
          return std::nullopt;
        }
        return bundle;
      });
  if (!rows) {
    // What went wrong inside a row is more exact than the general failure of the query, so it
    // replaces that error when there is one.
    if (error && rowError) *error = rowError;
    return nullptr;
  }
  return rows->empty() ? nullptr : rows->front();
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint,
                                                                platform::ErrorPtr* error) {
  return deleteRows(kRawEventsMetadata, "metadata_fingerprint == ?", {integer(fingerprint)}, error)
      .has_value();
}

bool APMDatabase::deleteUnusedRawEventsMetadata(platform::ErrorPtr* error) {
  // With no raw events left the subquery is empty, NOT IN holds for every row, and the whole
  // metadata table is cleared.
  return deleteRows(kRawEventsMetadata,
                    "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM "
                    "raw_events)",
                    {}, error)
      .has_value();
}

bool APMDatabase::insertRawEvent(const std::shared_ptr<APMEvent>& event,
                                 std::int64_t metadataFingerprint, bool isRealtime,
                                 platform::ErrorPtr* error) {
  if (!APMAssertNotNull(event.get(), error, 1,
                        "Received empty event for inserting in the database")) {
    return false;
  }
  // The event's message is made for this row alone, so it needs no copy.
  const auto message = event->protoEvent();
  // The fast road below uses the store and its SQLite handle directly, so a missing or closed
  // store is dealt with here first.
  if (!store_ || !store_->sqliteHandle()) {
    // Fails as every record insert does on a closed store.
    const auto row = rawEventRow(event->name(), event->timestamp(), metadataFingerprint,
                                 message.get(), isRealtime, error);
    return row && insertDataType(row, kRawEvents, error);
  }
  // Every stored event comes here: one fixed statement, the row's values bound in place.
  std::optional<platform::Bytes> data;
  if (message) {
    NANOClearField(message.get(), apmpb_field::Event::kName);
    data = message->protoBuffer();
  }
  // Without a message the data stays unset, and the insert is refused before the database is
  // touched.
  if (!APMAssertTrue(data.has_value(), error, 3, "Failed to serialize raw event")) return false;
  checkSequence();
  // Built once and used again for later inserts. The values below must follow the column order
  // written here.
  static const std::string kInsert =
      std::string("INSERT OR REPLACE INTO ") + kRawEvents +
      " (data, is_realtime, metadata_fingerprint, name, timestamp) VALUES (?, ?, ?, ?, ?);";
  // Has to be asked before the insert. Writing the row changes the table's generation, and
  // afterwards the memo would look stale even if it had been right.
  const bool spanHeld = rawEventsSpanStillHolds();
  if (!store_->executeSQL(kInsert,
                          {platform::Value(std::move(*data)), integer(isRealtime ? 1 : 0),
                           integer(metadataFingerprint), platform::Value(event->name()),
                           platform::Value(event->timestamp())},
                          error)) {
    return false;
  }
  if (spanHeld) {
    // The span moves by the new row alone; any other change since leaves the memo stale.
    const std::int64_t rowID = sqlite3_last_insert_rowid(store_->sqliteHandle());
    auto& span = rawEventsSpan_;
    // A memo of 5 to 9 becomes 5 to 10 when row 10 arrives; an empty one becomes 10 to 10. The
    // empty flag is cleared last because both lines test it.
    span.minRowID = span.empty ? rowID : std::min(span.minRowID, rowID);
    span.maxRowID = span.empty ? rowID : std::max(span.maxRowID, rowID);
    span.empty = false;
    // Takes over the generation the insert has just produced, otherwise this database's own write
    // would count as a foreign change.
    span.generation = store_->tableGeneration(kRawEvents);
  }
  return true;
}

// Tells whether the remembered lowest and highest row IDs still describe the table.
bool APMDatabase::rawEventsSpanStillHolds() {
  if (!store_ || !store_->sqliteHandle()) return false;
  const auto& span = rawEventsSpan_;
  // Both parts are needed: equal generation numbers prove nothing if the memo was made on another
  // store. An expired store locks to null, which cannot equal the open one checked above.
  return span.store.lock() == store_ && span.generation == store_->tableGeneration(kRawEvents);
}

bool APMDatabase::updateRawEvent(const APMRawEventData* rawEventData, platform::ErrorPtr* error) {
  if (!APMAssertNotNull(rawEventData, error, 3,
                        "Received empty raw event data for getting dictionary representation")) {
    return false;
  }
  // The realtime flag has a column but is not part of the raw record, so it is taken from the
  // event, or from one rebuilt out of the message. If neither exists the row is written as not
  // realtime.
  bool isRealtime = false;
  if (rawEventData->event()) {
    isRealtime = rawEventData->event()->isRealtime();
  } else if (const auto event = APMEvent::initWithEventProto(*rawEventData->rawEvent())) {
    isRealtime = event->isRealtime();
  }
  const auto row = APMDictionaryFromRawEvent(rawEventData, isRealtime, error);
  if (!row) return false;
  platform::ErrorPtr updateError;
  const bool updated =
      updateDataType(row, kRawEvents, "rowid", integer(rawEventData->rowID()), &updateError);
  if (updateError && error) *error = updateError;
  // An update that returns true but left an error behind is reported as failed.
  return updated && !updateError;
}

std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMDatabase::allRawEventsWithError(platform::ErrorPtr* error) {
  using Result = std::shared_ptr<APMRawEventData>;
  return allDataTypesFromTableWithName<Result>(
      kRawEvents, maxEventsStored(), error, [this](const APMSqliteRecord& row) {
        // A row's own error is not passed on; the row just yields no value.
        auto made = rawEventDataFromDictionary(&row, nullptr);
        return made ? std::optional<Result>(std::move(made)) : std::nullopt;
      });
}

namespace {

// Names rowid outright because "*" leaves out SQLite's implicit row ID, without which no record
// can be made. Both fingerprint readers use this text and bind the fingerprint first, then the
// limit.
constexpr const char* kRawEventsOfFingerprint =
    "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?";

}  // namespace

std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMDatabase::rawEventsWithMetadataFingerprint(std::int64_t fingerprint, platform::ErrorPtr* error,
                                              const APMSqliteStore::RowFilter& eventFilter) {
  APMSqliteStore* store = openStore(error);
  if (!store) return std::nullopt;
  const platform::ValueList parameters{integer(fingerprint),
                                       integer(APMDatabaseRawEventsSelectLimit)};
  const auto rows =
      eventFilter ? store->recordsForQuery(kRawEventsOfFingerprint, parameters, error, eventFilter)
                  : store->recordsForQuery(kRawEventsOfFingerprint, parameters, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMRawEventData>> events;
  platform::ErrorPtr rowError;
  for (const auto& row : *rows) {
    if (auto made = rawEventDataFromDictionary(&row, &rowError)) events.push_back(std::move(made));
  }
  // Single rows that cannot be read are dropped: of three rows with one damaged, two events come
  // back. The call fails when there were rows and not one could be read, with the error from the
  // reading. No rows at all gives an empty list and no failure.
  if (!rows->empty() && events.empty()) {
    if (error) *error = rowError;
    return std::nullopt;
  }
  return events;
}

std::shared_ptr<APMRawEventData>
APMDatabase::rawEventDataFromDictionary(const APMSqliteRecord* row, platform::ErrorPtr* error) {
  if (!APMAssertNotNull(row, error, 1, "Received empty dictionary for getting raw event data")) {
    return nullptr;
  }
  // Passes no message, so the builder decodes it from the row's data column.
  return rawEventDataFromRow(*row, nullptr, error);
}

namespace {

// The columns of a raw event's row its record is made of: each null or none when the row lacks
// it (or holds something of another type).
struct RawEventColumns {
  std::optional<std::int64_t> rowID;
  // The data and name pointers borrow from the row they were taken from, which must outlive this
  // struct.
  const platform::Bytes* data = nullptr;
  std::optional<std::int64_t> fingerprint;
  const std::string* name = nullptr;
  double timestamp = 0;
};

RawEventColumns rawEventColumns(const APMSqliteRecord& row) {
  return {int64Column(row, "rowid"), bytesColumn(row, "data"),
          int64Column(row, "metadata_fingerprint"), stringColumn(row, "name"),
          doubleColumn(row, "timestamp").value_or(0)};
}

// A raw event record from its row's columns; `storedMessage`, when given, is the row's data
// already decoded (`data` then need only be there), and the record keeps it as its message.
std::shared_ptr<APMRawEventData> rawEventDataFromColumns(const RawEventColumns& columns,
                                                         std::shared_ptr<APMPBEvent> storedMessage,
                                                         platform::ErrorPtr* error) {
  // Noted before the message is moved from below; testing the pointer afterwards would no longer
  // tell which road was taken.
  const bool keepStored = storedMessage != nullptr;
  const auto& rowID = columns.rowID;
  if (!APMAssertTrue(rowID.has_value(), error, 1,
                     "Unable to find row ID in the database dictionary")) {
    return nullptr;
  }
  const platform::Bytes* data = columns.data;
  if (!APMAssertNotNull(data, error, 1, "Unable to find event data in the database dictionary")) {
    return nullptr;
  }
  const auto& fingerprint = columns.fingerprint;
  if (!APMAssertTrue(fingerprint.has_value(), error, 1,
                     "Unable to find event metadata in the database dictionary")) {
    return nullptr;
  }
  const auto proto = keepStored ? std::move(storedMessage) : APMPBEvent::initWithBuffer(*data);
  if (!APMAssertNotNull(proto.get(), error, 3, "Failed to parse event from data")) return nullptr;

  const std::string* name = columns.name;
  const double timestamp = columns.timestamp;
  // The previous time has no column and comes from the message, in milliseconds; the event takes
  // seconds.
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(proto.get(), apmpb_field::Event::kPreviousTimestampMillis)) /
      1000.0;
  std::string origin;
  platform::ValueMap::container_type entries;
  const ArrayInfo* params = proto->messageInfo()->array(apmpb_field::Event::kParams);
  if (params) entries.reserve(params->messages.size());
  // Named scalars (all the event road writes) are read from their records as they are; any other
  // parameter goes through the general reading on a message of its own.
  static const std::vector<std::unique_ptr<MessageInfo>> kNoParams;
  // An event without a parameter array runs over the static empty list, so the loop needs no null
  // check of its own. Both sides are lvalues of one type, so nothing is copied.
  for (const auto& element : params ? params->messages : kNoParams) {
    if (!element) {
      // The line the accessors give for a missing element; the element is left out.
      messageDiagnostic(MessageLogChannel::kConsole,
                        "<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    const MessageInfo& record = *element;
    const std::string* paramName = utf8Slot(record, apmpb_field::EventParam::kName);
    // The parameter "_o" carries the event's origin. It goes to the event as an argument of its
    // own and is kept out of the ordinary parameters; a value that is not valid text fails the
    // whole record.
    if (paramName && *paramName == "_o") {
      const std::string* text = utf8Slot(record, apmpb_field::EventParam::kStringValue);
      if (!APMAssertTrue(text != nullptr, error, 2,
                         "Cannot create an event from database. Origin parameter is not a "
                         "string")) {
        return nullptr;
      }
      origin = *text;
      continue;
    }
    if (paramName) {
      // The short way for a named string, integer or double. Arrays find no scalar here and go on
      // to the general reading.
      if (auto value = scalarParamValue(record)) {
        entries.emplace_back(platform::Value(*paramName), std::move(*value));
        continue;
      }
    }
    // A parameter without a readable name also lands here and is refused, because the general
    // reading demands a name at the top level. One such parameter fails the whole record.
    const auto param = APMPBEventParam::initWithMessageInfo(&record);
    auto parsed = APMParamDictionaryFromEventParam(param.get(), false, error);
    const platform::Value key(paramName ? *paramName : std::string());
    const auto value = parsed ? parsed->find(key) : platform::ValueMap::iterator{};
    // The order of the tests matters: without a parsed map the iterator is a default one and must
    // not be compared.
    if (!parsed || value == parsed->end()) {
      APMSetError(error, 2, "Failed to parse event params data");
      return nullptr;
    }
    entries.emplace_back(key, std::move(value->second));
  }
  // A repeated name keeps its last value, as assigning each in turn would.
  auto parameters = platform::ValueMap::fromEntries(std::move(entries));
  // An empty origin text is refused like a missing one.
  if (!APMAssertNotZero(origin.size(), error, 2,
                        "Cannot create an event from database. Missing origin parameter")) {
    return nullptr;
  }
  // A missing name column becomes an empty name and is left for the event's own creation to accept
  // or refuse.
  auto event = APMEvent::initWithOrigin(origin, false, name ? *name : std::string(), timestamp,
                                        previousTimestamp, std::move(parameters));
  std::shared_ptr<APMRawEventData> made;
  if (event && keepStored) {
    // What initWithEvent refuses, without making the event's message again.
    if (*rowID < 0) {
      APMProcessMonitor()->logWithLevel(
          APMLogLevelWarningConsoleAndSample, 28001,
          "Failed to create raw event data. Received invalid row ID. Row ID",
          {platform::Value(*rowID)});
    } else {
      // Shares the message that was decoded for the batch filter, so it is parsed once for both
      // uses.
      made = std::make_shared<APMRawEventData>(std::move(event), proto, *rowID, *fingerprint);
    }
  } else if (event) {
    // On the general road the record is made from the event, not from the message decoded above.
    made = APMRawEventData::initWithEvent(std::move(event), *rowID, *fingerprint);
  }
  if (!APMAssertNotNull(made.get(), error, 2,
                        "Failed to initialize raw event data from dictionary")) {
    return nullptr;
  }
  return made;
}

}  // namespace

std::shared_ptr<APMRawEventData>
APMDatabase::rawEventDataFromRow(const APMSqliteRecord& row,
                                 std::shared_ptr<APMPBEvent> storedMessage,
                                 platform::ErrorPtr* error) {
  // The columns point into the row, which the caller holds until this call has returned.
  return rawEventDataFromColumns(rawEventColumns(row), std::move(storedMessage), error);
}

namespace {

// Where the columns a raw event record is made of stand in the batch query's statement, and
// whether its rows can be read from it straight: every column named, each name once.
struct RawEventLayout {
  // A position of -1 means that the statement has no column of that name.
  int rowID = -1;
  int name = -1;
  int timestamp = -1;
  int fingerprint = -1;
  int data = -1;
  bool direct = false;
};

RawEventLayout rawEventLayout(sqlite3_stmt* statement) {
  RawEventLayout layout;
  const int columns = sqlite3_column_count(statement);
  std::vector<std::string_view> seen;
  seen.reserve(static_cast<std::size_t>(columns));
  for (int column = 0; column < columns; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    // An unnamed or repeated column returns with direct still false. A record is keyed by name, so
    // with two columns of one name a position would not say which value the record would hold.
    if (!name || std::find(seen.begin(), seen.end(), name) != seen.end()) return layout;
    // The views point into SQLite's own name strings. Each column is asked for its name once here,
    // so no later call on the same column replaces them during the loop.
    seen.emplace_back(name);
    const std::string_view n(name);
    if (n == "rowid") layout.rowID = column;
    if (n == "name") layout.name = column;
    if (n == "timestamp") layout.timestamp = column;
    if (n == "metadata_fingerprint") layout.fingerprint = column;
    if (n == "data") layout.data = column;
  }
  layout.direct = layout.rowID >= 0 && layout.name >= 0 && layout.timestamp >= 0 &&
                  layout.fingerprint >= 0 && layout.data >= 0;
  return layout;
}

// The current row's columns when the record of it would hold every column with a value (no
// text or blob without one, as an empty blob reads) and the five columns in the types the record
// needs, so that reading them straight gives what the record would.
struct DirectRow {
  // Both pointers belong to SQLite and last until the statement moves to its next row or the
  // column is converted, so the caller must use or copy them within the same step.
  const std::uint8_t* data = nullptr;
  const char* name = nullptr;
  bool integerTimestamp = false;
};

// Gives none whenever one column does not fit, and the caller then reads the whole row as a
// record. The two roads are not mixed within a row.
std::optional<DirectRow> directRow(sqlite3_stmt* statement, const RawEventLayout& layout) {
  if (!layout.direct) return std::nullopt;
  DirectRow row;
  const int columns = sqlite3_column_count(statement);
  for (int column = 0; column < columns; ++column) {
    // The type is asked before the value is fetched, since SQLite leaves it undefined after a
    // conversion.
    const int type = sqlite3_column_type(statement, column);
    if (column == layout.rowID || column == layout.fingerprint) {
      if (type != SQLITE_INTEGER) return std::nullopt;
    } else if (column == layout.timestamp) {
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
      // A whole number in the timestamp column is accepted but remembered, so that the caller can
      // fetch it as an integer and widen it itself.
      row.integerTimestamp = type == SQLITE_INTEGER;
    } else if (column == layout.data) {
      if (type != SQLITE_BLOB) return std::nullopt;
      row.data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      // SQLite returns a null pointer for a blob of zero length, so an empty event goes to the
      // record road.
      if (!row.data) return std::nullopt;
    } else if (column == layout.name) {
      if (type != SQLITE_TEXT) return std::nullopt;
      row.name = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (!row.name) return std::nullopt;
    } else if ((type == SQLITE_TEXT && !sqlite3_column_text(statement, column)) ||
               (type == SQLITE_BLOB && !sqlite3_column_blob(statement, column))) {
      return std::nullopt;
    }
  }
  return row;
}

// A row of the batch: its record, or (read straight) the columns' values. The data is kept only
// when it did not decode, for the record's own attempt.
struct BatchRow {
  // Decides how the row is finished: when set, the fields below stay unused; when not, they hold
  // the values read straight from the statement.
  std::optional<APMSqliteRecord> record;
  std::int64_t rowID = 0;
  std::int64_t fingerprint = 0;
  std::string name;
  double timestamp = 0;
  platform::Bytes data;
};

}  // namespace

std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMDatabase::rawEventBatchWithMetadataFingerprint(std::int64_t fingerprint,
                                                  platform::ErrorPtr* error,
                                                  const RawEventBatchFilter& batchFilter) {
  // Without a filter the callback below would call an empty function object, so this is refused
  // before the store is opened.
  if (!APMAssertTrue(static_cast<bool>(batchFilter), error, 1,
                     "Received empty filter for selecting records")) {
    return std::nullopt;
  }
  APMSqliteStore* store = openStore(error);
  if (!store) return std::nullopt;
  const platform::ValueList parameters{integer(fingerprint),
                                       integer(APMDatabaseRawEventsSelectLimit)};
  // The rows the filter kept and their messages, decoded for it, in order. Rows are read straight
  // from the statement; one the record would read otherwise (a missing value, another type) is
  // read as its record.
  std::vector<BatchRow> rows;
  // Runs parallel to rows: the message at index i belongs to the row at index i, so the two must
  // grow together.
  std::vector<std::shared_ptr<APMPBEvent>> decoded;
  std::optional<RawEventLayout> layout;
  const auto kept = store->stepRowsForQuery(
      kRawEventsOfFingerprint, parameters, error, [&](sqlite3_stmt* statement) {
        // Worked out at the first row and kept, because the columns of one statement are the same
        // for its whole run.
        if (!layout) layout = rawEventLayout(statement);
        BatchRow row;
        std::shared_ptr<APMPBEvent> proto;
        std::size_t size = 0;
        std::int64_t rowID = 0;
        if (const auto direct = directRow(statement, *layout)) {
          // The length is asked after directRow has fetched the blob, the order in which SQLite
          // reports the size of the value actually returned.
          size = static_cast<std::size_t>(sqlite3_column_bytes(statement, layout->data));
          proto = APMPBEvent::initWithBuffer(direct->data, size);
          if (!proto) row.data.assign(direct->data, direct->data + size);
          // Copied with its byte length, since the text is gone at the next step and may hold zero
          // bytes that would cut a plain C string short.
          row.name.assign(direct->name,
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, layout->name)));
          row.rowID = sqlite3_column_int64(statement, layout->rowID);
          row.fingerprint = sqlite3_column_int64(statement, layout->fingerprint);
          row.timestamp =
              direct->integerTimestamp
                  ? static_cast<double>(sqlite3_column_int64(statement, layout->timestamp))
                  : sqlite3_column_double(statement, layout->timestamp);
          rowID = row.rowID;
        } else {
          // The slower road gives the filter the same three things: row ID, message and data size,
          // with 0, null and 0 where the row lacks them.
          row.record = store->recordAtCurrentRow(statement);
          const platform::Bytes* data = bytesColumn(*row.record, "data");
          proto = data ? APMPBEvent::initWithBuffer(*data) : nullptr;
          size = data ? data->size() : 0;
          rowID = int64Column(*row.record, "rowid").value_or(0);
        }
        // The filter may be handed a null message when the data did not decode, and has to cope
        // with that. On false the row enters neither list, which keeps their indexes in step.
        if (!batchFilter(rowID, proto, size)) return false;
        decoded.push_back(std::move(proto));
        rows.push_back(std::move(row));
        return true;
      });
  if (!kept) return std::nullopt;
  std::vector<std::shared_ptr<APMRawEventData>> events;
  events.reserve(rows.size());
  platform::ErrorPtr rowError;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    // If decoding failed earlier, decoded[i] is null and the builder tries the kept bytes again,
    // which produces the error to report. If it succeeded, row.data is empty, but its address
    // still passes the builder's check for data.
    const auto made = row.record ? rawEventDataFromRow(*row.record, decoded[i], &rowError)
                                 : rawEventDataFromColumns({row.rowID, &row.data, row.fingerprint,
                                                            &row.name, row.timestamp},
                                                           decoded[i], &rowError);
    if (made) events.push_back(made);
  }
  // Same rule as in rawEventsWithMetadataFingerprint: some unreadable rows are tolerated, but a
  // batch in which none could be read is a failure.
  if (!rows.empty() && events.empty()) {
    if (error) *error = rowError;
    return std::nullopt;
  }
  return events;
}

std::optional<std::int64_t>
APMDatabase::nextMetadataFingerprintToProcess(platform::ErrorPtr* error) {
  const auto rows =
      rowsFromQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (!APMAssertTrue(rows->size() == 1, error, 2, "Only one event metadata should be processed")) {
    return std::nullopt;
  }
  // An aggregate without GROUP BY gives one row even for an empty table, with null in it. So none
  // without an error means that no raw event is waiting.
  return int64Column(rows->front(), "metadata_fingerprint");
}

std::optional<bool>
APMDatabase::containsRawEventWithMetadataFingerprint(std::int64_t fingerprint,
                                                     platform::ErrorPtr* error) {
  // As with the other EXISTS queries here, false means no match and an empty optional means that
  // the query failed.
  return boolFromQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
      {integer(fingerprint)}, error);
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(platform::ErrorPtr* error) {
  return boolFromQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(platform::ErrorPtr* error) {
  return boolFromQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                       error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(platform::ErrorPtr* error) {
  const auto number = numberFromQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
  if (!number) return std::nullopt;
  // A maximum that SQLite returns as an integer is widened, so callers deal with seconds as double
  // in either case.
  return number->isDouble() ? number->asDouble() : static_cast<double>(number->asInt());
}

bool APMDatabase::deleteRawEventsWithMaxRowID(std::int64_t maxRowID, platform::ErrorPtr* error) {
  // The bound is inclusive. Metadata rows are not touched; removing those left without events
  // takes a call to deleteUnusedRawEventsMetadata.
  return deleteRows(kRawEvents, "rowid <= ?", {integer(maxRowID)}, error).has_value();
}

std::optional<std::int64_t>
APMDatabase::deleteRawEventsOverAbsoluteLimit(platform::ErrorPtr* error) {
  // One less than the configured limit: a limit of 1000 keeps 999 rows. The lower bound of 0 stops
  // a limit of 0 or less from giving a negative offset in the DELETE.
  const std::int64_t keep = std::max<std::int64_t>(maxEventsStored() - 1, 0);
  // Runs for every stored event. The rows cannot outnumber the span of their row IDs, so while
  // that span (two look-ups at the ends of the table, or the memo of them this database keeps
  // over its own inserts) is within `keep` nothing is walked. The span is asked on its own:
  // inside the DELETE's condition it is tested against every row.
  const auto within = [keep](const RawEventsSpan& span) {
    // max - min + 1 <= keep, without overflow at the ends of the row ID range.
    return span.empty ||
           (span.maxRowID >= span.minRowID &&
            static_cast<std::uint64_t>(span.maxRowID) - static_cast<std::uint64_t>(span.minRowID) <
                static_cast<std::uint64_t>(keep));
  };
  // The cheapest way out, without any SQL. With 999 to keep, a memo of 10 to 1008 spans 998 and
  // passes; 10 to 1009 spans 999, could be 1000 rows, and goes on to the query.
  if (rawEventsSpanStillHolds() && within(rawEventsSpan_)) return 0;
  platform::ErrorPtr spanError;
  // Two separate subqueries, because SQLite finds a lone min or max by one look-up at the end of
  // the table but walks the rows when both stand in one SELECT.
  const auto rows = rowsFromQuery(
      "SELECT (SELECT min(rowid) FROM raw_events) AS low, (SELECT max(rowid) FROM raw_events) "
      "AS high",
      {}, &spanError);
  if (!rows || rows->empty()) {
    if (error) *error = spanError;
    return std::nullopt;
  }
  const auto low = int64Column(rows->front(), "low");
  const auto high = int64Column(rows->front(), "high");
  RawEventsSpan span;
  // On an empty table min and max are null, so neither value can be read and the span counts as
  // empty.
  span.empty = !low || !high;
  if (!span.empty) {
    span.minRowID = *low;
    span.maxRowID = *high;
  }
  // The fresh span is remembered only if it is within the limit; otherwise the DELETE below may
  // change the table and the memo would be out of date at once.
  if (within(span)) {
    span.store = store_;
    // Ties the memo to this store and table generation, which is what rawEventsSpanStillHolds
    // compares.
    span.generation = store_ ? store_->tableGeneration(kRawEvents) : 0;
    rawEventsSpan_ = span;
    return 0;
  }
  // Walks from the newest row down, skips those to keep and deletes the rest; LIMIT -1 means no
  // upper limit. With 3 to keep and rows 1 to 5, rows 2 and 1 go. If the IDs have gaps, a wide
  // span may hold fewer rows than the limit, and then nothing is deleted and the count is 0.
  return deleteRows(kRawEvents,
                    "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                    {integer(keep)}, error);
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge,
                                                          platform::ErrorPtr* error) {
  if (!APMAssertTrue(maxAge >= 0, error, 1,
                     "Cannot delete stale raw events given negative time period")) {
    return false;
  }
  // The distance is absolute, as for the bundles, so events stamped too far in the future are
  // removed along with old ones.
  const auto deleted = deleteRows(
      kRawEvents, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
      {platform::Value(platform::Clock::current().now()), platform::Value(maxAge)}, error);
  if (!deleted) return false;
  // This purge can leave metadata without events only if it deleted some, so the second DELETE is
  // skipped otherwise. If that one fails the purge reports failure, and maybeDeleteStaleData then
  // does not record the run.
  if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
  return true;
}
