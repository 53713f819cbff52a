// APMDatabase: the measurement engine's one SQLite database, "ziriza-app-measurement.sql" in the
// measurement folder. It holds what the engine keeps between launches apart from the persisted
// settings: raw events and their bundle metadata, the upload queue, event aggregates, user
// attributes, conditional user properties, audience filters and results, purchase and
// subscription fingerprints, complex-event state, on-device-measurement values and the single
// app-metadata row. This class opens and resets the file, keeps its fourteen tables fitting
// their column lists, runs transactions and offers the generic row operations the table
// families build on. Each table family's operations live in a file of its own:
// apm_database_app_metadata.cpp, apm_database_raw_events.cpp, apm_database_queue.cpp,
// apm_database_user_attributes.cpp (user attributes and conditional user properties),
// apm_database_event_aggregates.cpp (aggregates and the events snapshot),
// apm_database_audience_filters.cpp and apm_database_fingerprints.cpp (purchase and
// subscription fingerprints, complex-event state, on-device-measurement values).
//
// Opening gives up the file only when it is damaged or its tables cannot be made to fit; a
// busy, locked or failing file fails the open and keeps its data for the next start.
//
// A full disk gives up no stored data: a reserve file beside the database is released so the
// journals of bundling and of an upload's deletes still fit, and events are written only into
// free pages of the file until the space comes back (apm_database_disk_space.cpp).
//
// Another process on the same state root may replace the file (its reset, its setting aside of a
// damaged file). The store then opens the new file before its next transaction or statement
// (see APMSqliteStore), and this class makes it fit as an open does (every table, the
// app-metadata row), says so once (12064, notice) and moves replacementGeneration(). A path with
// no file (the other process part-way through) fails the call as locked
// (performTransactionUnlessLocked sets *locked); the next call tries again.
//
// Owns its store (replaced on every (re)initialisation) and shares the persisted configuration
// (for the midnight offset of the daily counters). Every operation is synchronous and runs on
// the measurement worker queue; a sequence checker bound at the first use backs that up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <map>
#include <set>
#include <utility>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/model/apm_app_metadata.h"
#include "measurement/model/apm_audience_records.h"
#include "measurement/model/apm_conditional_user_property.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_disk_reserve.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_queued_bundle_key.h"
#include "measurement/storage/apm_sqlite_store.h"
#include "platform/core/error.h"
#include "platform/dispatch/sequence_checker.h"

class APMEvent;
class APMPersistedConfig;

inline constexpr const char* APMDatabaseFileName = "ziriza-app-measurement.sql";
inline constexpr std::int64_t APMDatabaseAllEventMaxCount = 2000;
inline constexpr std::int64_t APMDatabaseAllUserAttributeMaxCount = 1000;
inline constexpr std::int64_t APMDatabaseUserAttributePerOriginMaxCount = 25;
inline constexpr std::int64_t APMDatabaseRawEventsMetadataMaxCount = 100000;
inline constexpr std::int64_t APMDatabaseRawEventsSelectLimit = 1000;
inline constexpr std::int64_t APMDatabasePurchaseTransactionsMaxCount = 1000;
// Keys per statement of deleteBundlesWithKeys: 3 bound variables each stays below the smallest
// variable limit SQLite is built with (999), and the chain of terms far below its expression
// depth limit (1000).
inline constexpr std::size_t APMDatabaseBundleKeysPerDelete = 250;
inline constexpr std::int64_t APMDatabaseConditionalUserPropertyMaxCount = 1000;
inline constexpr std::int64_t APMDatabaseODMValuesMaxCount = 10;
inline constexpr const char* APMDatabaseODM1Value = "odm1_value";
inline constexpr const char* APMDatabaseODM1SessionValue = "odm1_session_value";
inline constexpr const char* APMDatabaseODM2Value = "odm2_value";

inline constexpr const char* APMAppMetadataTableName = "app_metadata";

// The space held aside beside the database (see "Disk space" below), and the file holding it:
// the database's path with this suffix.
inline constexpr std::uint64_t APMDatabaseDiskReserveSize = std::uint64_t{1} << 20;
inline constexpr const char* APMDatabaseDiskReserveSuffix = "-reserve";
// Seconds between two looks at the disk while it is full, and between two reports of it.
inline constexpr double APMDatabaseDiskCheckInterval = 10;
inline constexpr double APMDatabaseDiskFullReportInterval = 600;
// Free pages an event write needs inside the file while the disk is full, or else free bytes on
// the disk beyond the space released for the journals.
inline constexpr std::int64_t APMDatabaseDiskFullMinFreePages = 16;
inline constexpr std::uint64_t APMDatabaseDiskFullMinFreeBytes = std::uint64_t{256} << 10;

// A stored bundle past this size once inflated counts as damaged: the reads skip it.
inline constexpr std::size_t APMDatabaseQueuedBundleMaxInflatedSize = std::size_t{64} << 20;

// One queued bundle as the uploader gets it: the decoded bundle (its retry count taken from the
// row) and its row ID in the queue.
struct APMQueuedBundle {
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  std::int64_t rowID = 0;
  // The size of the bundle's message as stored (inflated), which the upload's size limit counts.
  std::size_t decodedSize = 0;
  // What tells this row from a row of a later database with the same number.
  APMQueuedBundleKey key;
};

// One table of the schema: its elementary columns (used when it is created), its add-on columns
// (added when missing, in this order) and its changed declared types.
struct APMTableSchema {
  std::string name;
  APMColumnList elementary;
  APMColumnList addOn;
  APMModifyColumnMap modify;
};
// The fourteen tables, in creation order.
const std::vector<APMTableSchema>& APMDatabaseSchema();

// The row of an app-metadata record: "rowid" 1 and the record's four columns.
std::optional<APMSqliteRecord> APMDictionaryFromAppMetadata(const APMAppMetadata* metadata,
                                                            platform::ErrorPtr* error);

// --- Row conversions of the table families ---
// The raw_events row of a raw event: name, timestamp, metadata fingerprint, the Event message
// without its name field (the name lives in its column) and the realtime flag.
std::optional<APMSqliteRecord> APMDictionaryFromRawEvent(const APMRawEventData* rawEventData,
                                                         bool isRealtime,
                                                         platform::ErrorPtr* error);
// One stored EventParam as {name: value}: a string, integer or double value; at the top level a
// parameter with nested parameters is an array of item maps; inside an item (nested) the result
// is the item's own map of its fields.
std::optional<platform::ValueMap> APMParamDictionaryFromEventParam(const APMPBEventParam* param,
                                                                   bool nested,
                                                                   platform::ErrorPtr* error);
// "rowid IN (?,?,...)", one "?" per ID.
std::optional<std::string> APMStatementConditionWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                           platform::ErrorPtr* error);
// A queue row ("rowid", "data", "retry_count") inflated and decoded; none when it does not
// decode (the error says why) or has no row ID.
std::optional<APMQueuedBundle> APMBundleRowIDSinglePair(const APMSqliteRecord& row,
                                                        platform::ErrorPtr* error);
// A string as text, a double as a real number, anything else as a 64-bit integer.
platform::Value APMObjectFromValue(const APMValue& value);
std::shared_ptr<APMUserAttribute> APMUserAttributeFromDictionary(const APMSqliteRecord* row,
                                                                 platform::ErrorPtr* error);
std::shared_ptr<APMConditionalUserProperty>
APMConditionalUserPropertyFromDictionary(const APMSqliteRecord* row, platform::ErrorPtr* error);
// The event's Event message serialised (name, timestamps and parameters included).
std::optional<platform::Bytes> APMNSDataFromEvent(const APMEvent* event);
// An event from a stored Event message; `data` must be bytes.
std::shared_ptr<APMEvent> APMEventFromNSData(const platform::Value& data,
                                             platform::ErrorPtr* error);
// An events row as aggregates; a NULL add-on column reads as the record's start value.
std::shared_ptr<APMEventAggregates> APMEventAggregatesFromDictionary(const APMSqliteRecord& row);
std::shared_ptr<APMFilterResult> APMFilterResultFromDictionary(const APMSqliteRecord* row,
                                                               platform::ErrorPtr* error);

class APMDatabase : public std::enable_shared_from_this<APMDatabase> {
 public:
  template <class T>
  using CreateDataTypeBlock = std::function<std::optional<T>(const APMSqliteRecord& row)>;

  // Opens (creating it when missing) the database `name` in the measurement folder. None, with
  // the store's or this class's error, when it cannot be opened; `locked` (when given) then
  // tells whether only another connection's lock, held past the busy wait, stood in the way: the
  // file is kept as it was and a later open may succeed.
  static std::shared_ptr<APMDatabase>
  initWithDatabaseName(const std::string& name, std::shared_ptr<APMPersistedConfig> persistedConfig,
                       platform::ErrorPtr* error, bool* locked = nullptr);
  // Deletes the file and opens it anew: every table empty, a new app-metadata row.
  bool reset(platform::ErrorPtr* error);
  // A reset's wipe, shared with the other processes on the state root: the file is moved to
  // `target` under its write lock (only tried, never waited for), unless `stillToMove` says
  // another process did so already, and the file at the path is opened (made beside it and put
  // in place when there is none; one that cannot be opened now is opened at the next use).
  // False, with the error, when the lock was not had or the move failed (the next call tries
  // again).
  bool moveAsideForReset(const std::string& target, const std::function<bool()>& stillToMove,
                         platform::ErrorPtr* error);
  // Runs `block` in one exclusive transaction; false (12056) when it fails or answers false.
  bool performTransaction(const std::function<bool()>& block);
  // The same for a write its caller can keep and make again: a transaction that failed only
  // because another connection holds the file is not reported and sets *locked (the caller
  // tries again later); any other failure is reported as above.
  bool performTransactionUnlessLocked(const std::function<bool()>& block, bool* locked);
  // Whether the last failed statement of the store was a write SQLite refused because another
  // process replaced the file (a reset's move): the transaction it belongs to is made again on
  // the new file, so it costs no data.
  bool lastWriteMetReplacedFile() const;
  // Whether a transaction's block runs now (APMSqliteStore::inTransactionBlock): a write made
  // from inside it is part of that transaction, which holds the file's lock already.
  bool inTransactionBlock() const;
  // Whether the last failed statement of the store met another connection's lock past the wait.
  bool lastFailureWasLock() const;
  // Whether statements wait for another connection's lock (the default) or fail at once
  // (APMSqliteStore::setWaitsForLocks).
  void setWaitsForLocks(bool wait);
  // A write batch on the store (APMSqliteStore::beginWriteBatch): the transactions until
  // endWriteBatch() share one commit. A commit that fails is reported with the number of writes
  // it took back. When SQLite takes the batch's transaction back part-way (a full disk, an I/O
  // error), the writes made in it so far are reported at once, the same way, by the transaction
  // that finds it gone; the events among them count as not stored like the events of a refused
  // commit (see "Disk space").
  void beginWriteBatch();
  void endWriteBatch();

  // `locked` as for initWithDatabaseName.
  bool initializeDatabaseResourcesWithContext(const std::string& context,
                                              const std::string& databasePath,
                                              platform::ErrorPtr* error, bool* locked = nullptr);
  bool ensureAllTables(platform::ErrorPtr* error = nullptr);
  bool initializeAppMetadata();

  // --- Generic row operations ---
  // "SELECT rowid, * FROM table ORDER BY rowid LIMIT tableLimit"; rows the block makes nothing
  // of are skipped.
  template <class T>
  std::optional<std::vector<T>>
  allDataTypesFromTableWithName(const std::string& tableName, std::int64_t tableLimit,
                                platform::ErrorPtr* error,
                                const CreateDataTypeBlock<T>& createDataTypeBlock);
  // The rows whose column equals the value; an error when rows came but none made an object.
  template <class T>
  std::optional<std::vector<T>>
  dataTypesFromTableWithName(const std::string& tableName, const std::string& columnName,
                             const platform::Value& columnValue, platform::ErrorPtr* error,
                             const CreateDataTypeBlock<T>& createDataTypeBlock);
  // A missing record (a conversion that failed) is refused; a present one is written as it is,
  // without a copy.
  bool insertDataType(const std::optional<APMSqliteRecord>& record, const std::string& tableName,
                      platform::ErrorPtr* error);
  bool insertDataType(const APMSqliteRecord& record, const std::string& tableName,
                      platform::ErrorPtr* error);
  // Insert-or-replace, allowed when the key exists already or the table holds fewer than
  // `tableLimit` rows.
  bool upsertDataType(const std::optional<APMSqliteRecord>& record, const std::string& tableName,
                      const std::string& columnName, const platform::Value& columnValue,
                      std::int64_t tableLimit, platform::ErrorPtr* error);
  bool upsertDataType(const APMSqliteRecord& record, const std::string& tableName,
                      const std::string& columnName, const platform::Value& columnValue,
                      std::int64_t tableLimit, platform::ErrorPtr* error);
  // Updates the row whose column equals the value; it must exist.
  bool updateDataType(const std::optional<APMSqliteRecord>& record, const std::string& tableName,
                      const std::string& columnName, const platform::Value& columnValue,
                      platform::ErrorPtr* error);
  bool updateDataType(const APMSqliteRecord& record, const std::string& tableName,
                      const std::string& columnName, const platform::Value& columnValue,
                      platform::ErrorPtr* error);

  // --- App-metadata row, daily counters, stored configuration (apm_database_app_metadata.cpp)
  // None without an error when the row is missing.
  std::shared_ptr<APMAppMetadata> queryAppMetadata(platform::ErrorPtr* error);
  bool updateAppMetadata(const APMAppMetadata* metadata, platform::ErrorPtr* error);
  std::shared_ptr<APMDailyCounts> dailyCounts(platform::ErrorPtr* error);
  bool updateDailyCounts(const APMDailyCounts* counts, platform::ErrorPtr* error);
  bool updateRemoteConfig(const APMPBMeasurementConfig* config, platform::ErrorPtr* error);
  bool updateRemoteConfigSuccessfulTimestamp(double seconds, platform::ErrorPtr* error);
  // None without an error when no configuration is stored.
  std::shared_ptr<APMPBMeasurementConfig>
  queryMeasurementConfigWithError(platform::ErrorPtr* error);
  // None before the first configuration.
  std::optional<double> lastRemoteConfigUpdateTimestamp(platform::ErrorPtr* error);
  // Today's day number: platform::Clock's time and the persisted midnight offset.
  std::int32_t currentDayNumber() const;

  // --- Raw events and their bundle metadata (apm_database_raw_events.cpp) ---
  // True without writing when the metadata's fingerprint is stored already.
  bool insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle* metadata,
                                         platform::ErrorPtr* error);
  // The same for metadata already encoded, with its fingerprint (the low 64 bits of the MD5 of
  // `bytes`). A fingerprint found or written is known without a read until the table's rows
  // change.
  bool insertIfNotExistsRawEventMetadata(platform::Bytes bytes, std::int64_t fingerprint,
                                         platform::ErrorPtr* error);
  std::shared_ptr<APMPBMeasurementBundle>
  queryRawEventsMetadataWithFingerprint(std::int64_t fingerprint, platform::ErrorPtr* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint,
                                                     platform::ErrorPtr* error);
  // Drops metadata rows that no raw event refers to.
  bool deleteUnusedRawEventsMetadata(platform::ErrorPtr* error);
  bool insertRawEvent(const std::shared_ptr<APMEvent>& event, std::int64_t metadataFingerprint,
                      bool isRealtime, platform::ErrorPtr* error);
  bool updateRawEvent(const APMRawEventData* rawEventData, platform::ErrorPtr* error);
  // Every row in insertion order, at most the remote maxEventsStored; rows that do not convert
  // are left out.
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
  allRawEventsWithError(platform::ErrorPtr* error);
  // The fingerprint's oldest rows (at most 1000); `eventFilter` (may be empty) sees each row in
  // order and ends the read by answering false. None when rows came but none converted.
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
  rawEventsWithMetadataFingerprint(std::int64_t fingerprint, platform::ErrorPtr* error,
                                   const APMSqliteStore::RowFilter& eventFilter = {});
  std::shared_ptr<APMRawEventData> rawEventDataFromDictionary(const APMSqliteRecord* row,
                                                              platform::ErrorPtr* error);
  // The same read for packing a bundle: each row's data is decoded once, `batchFilter` (never
  // empty) sees the row ID (0 when missing), the decoded message (null when the data is missing or
  // does not decode) and the data's size, and ends the read by answering false. The records hold
  // the event and the message as stored (no name: it is in the row), not one made again from the
  // event.
  using RawEventBatchFilter = std::function<bool(
      std::int64_t rowID, const std::shared_ptr<APMPBEvent>& stored, std::size_t dataSize)>;
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
  rawEventBatchWithMetadataFingerprint(std::int64_t fingerprint, platform::ErrorPtr* error,
                                       const RawEventBatchFilter& batchFilter);
  // The fingerprint of the oldest raw event; none (without an error) when there is none.
  std::optional<std::int64_t> nextMetadataFingerprintToProcess(platform::ErrorPtr* error);
  std::optional<bool> containsRawEventWithMetadataFingerprint(std::int64_t fingerprint,
                                                              platform::ErrorPtr* error);
  std::optional<bool> isRawEventsTableEmpty(platform::ErrorPtr* error);
  std::optional<bool> containsRealtimeRawEventsWithError(platform::ErrorPtr* error);
  // None (without an error) when the table is empty.
  std::optional<double> queryLatestRawEventTime(platform::ErrorPtr* error);
  bool deleteRawEventsWithMaxRowID(std::int64_t maxRowID, platform::ErrorPtr* error);
  // Keeps the newest maxEventsStored - 1 rows; the number of rows deleted.
  std::optional<std::int64_t> deleteRawEventsOverAbsoluteLimit(platform::ErrorPtr* error);
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, platform::ErrorPtr* error);

  // --- Upload queue (apm_database_queue.cpp) ---
  bool insertBundle(const APMPBMeasurementBundle* bundle, bool isRealtime,
                    platform::ErrorPtr* error);
  // The oldest bundles up to `countLimit`, and up to `sizeLimit` decoded bytes (the first one
  // always); none on a query error.
  std::optional<std::vector<APMQueuedBundle>> queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                         std::int64_t sizeLimit,
                                                                         platform::ErrorPtr* error);
  std::optional<std::vector<APMQueuedBundle>>
  queryBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs, platform::ErrorPtr* error);
  // Adds 1 to each counter below 2147483647 (12054 when one is there already).
  bool incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs,
                                              platform::ErrorPtr* error);
  bool deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs, platform::ErrorPtr* error);
  // Deletes the rows that match a key in full, any number of keys: in statements of
  // APMDatabaseBundleKeysPerDelete keys, all in one transaction, so the rows go together or not
  // at all. A row whose number matches but whose end or size differs is left alone.
  bool deleteBundlesWithKeys(const std::vector<APMQueuedBundleKey>& keys,
                             platform::ErrorPtr* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, platform::ErrorPtr* error);
  // True when a purge of stale raw events and bundles ran, false when none was due; none when
  // it failed.
  std::optional<bool> maybeDeleteStaleData(platform::ErrorPtr* error);
  std::optional<double> queryLatestBundleTime(platform::ErrorPtr* error);
  std::optional<bool> containsRealtimeBundlesWithError(platform::ErrorPtr* error);
  std::optional<bool> isQueuedBundleTableEmpty(platform::ErrorPtr* error);

  // --- User attributes (apm_database_user_attributes.cpp) ---
  // A new name is refused when 1000 are stored.
  bool updateUserAttribute(const APMUserAttribute* attribute, platform::ErrorPtr* error);
  bool deleteUserAttributeWithName(const std::string& name, platform::ErrorPtr* error);
  std::shared_ptr<APMUserAttribute> userAttributeWithName(const std::string& name,
                                                          platform::ErrorPtr* error);
  std::optional<bool> containsUserAttributeWithName(const std::string& name,
                                                    platform::ErrorPtr* error);
  // Whether any of `names` is stored, in one look-up (none on failure, with `error` set).
  std::optional<bool> containsAnyUserAttributeWithNames(const std::vector<std::string>& names,
                                                        platform::ErrorPtr* error);
  std::optional<std::int64_t> userAttributeCountForOrigin(const std::string& origin,
                                                          platform::ErrorPtr* error);
  // Names that do not start with "_".
  std::optional<std::int64_t> publicUserAttributeCount(platform::ErrorPtr* error);
  std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
  userAttributesIncludingInternal(bool includingInternal, platform::ErrorPtr* error);
  // Names starting "_ltv_", most recently set first; none with an error when the query fails. A
  // row that cannot be read is left out and its name (empty when the name itself cannot be read)
  // added to `unreadable`, newest first, so that one damaged currency costs no other its value.
  std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
  allLifetimeValueUserAttributes(platform::ErrorPtr* error,
                                 std::vector<std::string>* unreadable = nullptr);

  // --- Conditional user properties (apm_database_user_attributes.cpp) ---
  bool updateConditionalUserProperty(const APMConditionalUserProperty* property,
                                     platform::ErrorPtr* error);
  bool deleteConditionalUserPropertyWithName(const std::string& name, platform::ErrorPtr* error);
  // Whether any conditional user property is stored (none on failure, with `error` set).
  std::optional<bool> containsConditionalUserProperties(platform::ErrorPtr* error);
  std::shared_ptr<APMConditionalUserProperty>
  conditionalUserPropertyWithName(const std::string& name, platform::ErrorPtr* error);
  using ConditionalUserProperties = std::vector<std::shared_ptr<APMConditionalUserProperty>>;
  std::optional<ConditionalUserProperties>
  timedOutConditionalUserPropertiesWithError(platform::ErrorPtr* error);
  std::optional<ConditionalUserProperties>
  expiredConditionalUserPropertiesWithError(platform::ErrorPtr* error);
  std::optional<ConditionalUserProperties>
  triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                  platform::ErrorPtr* error);
  // Names starting with `prefix` (ASCII letters in any case) set by `origin` (in any case);
  // an empty prefix or origin selects any.
  std::optional<ConditionalUserProperties>
  conditionalUserPropertiesWithPrefix(const std::string& prefix, const std::string& filterByOrigin,
                                      platform::ErrorPtr* error);
  std::optional<ConditionalUserProperties>
  conditionalUserPropertiesWithCondition(const std::string& condition,
                                         const platform::ValueList& parameterValues,
                                         platform::ErrorPtr* error);

  // --- Event aggregates and the events snapshot (apm_database_event_aggregates.cpp) ---
  // A new name is refused when 2000 are stored.
  bool updateEventAggregates(const APMEventAggregates* aggregates, platform::ErrorPtr* error);
  // The same write for a name whose row the caller knows to be stored in this transaction (read
  // or written by it): the row is replaced without the existence and table-size checks, which
  // cannot refuse it.
  bool replaceStoredEventAggregates(const APMEventAggregates* aggregates,
                                    platform::ErrorPtr* error);
  std::shared_ptr<APMEventAggregates> eventAggregatesWithName(const std::string& name,
                                                              platform::ErrorPtr* error);
  // Whether eventAggregatesWithName would find the name's row (false with the same error when
  // it fails). A name found is known without a read until the table's rows change.
  bool containsEventAggregatesWithName(const std::string& name, platform::ErrorPtr* error);
  // None without an error when the snapshot table does not exist.
  std::shared_ptr<APMEventAggregates> eventAggregatesSnapshotWithName(const std::string& name,
                                                                      platform::ErrorPtr* error);
  std::shared_ptr<APMEventAggregates> eventAggregatesWithName(const std::string& name,
                                                              const std::string& inTable,
                                                              platform::ErrorPtr* error);
  std::optional<std::vector<std::shared_ptr<APMEventAggregates>>>
  allEventAggregates(platform::ErrorPtr* error);
  // Names that do not start with "_".
  std::optional<std::int64_t> publicEventCount(platform::ErrorPtr* error);
  bool clearCurrentSessionCounts(platform::ErrorPtr* error);
  bool deleteAllEventAggregates(platform::ErrorPtr* error);
  bool deleteAllEventAggregatesInSnapshot(platform::ErrorPtr* error);
  // Saves the aggregates into "events_snapshot" (made anew).
  bool createEventsSnapshotTable(platform::ErrorPtr* error);
  // Puts the saved aggregates back; a first open ("_f") counted meanwhile survives when the
  // snapshot has none.
  bool restoreFromEventsSnapshotTable(platform::ErrorPtr* error);

  // --- Audience filters and results (apm_database_audience_filters.cpp) ---
  using EventFilters = std::vector<std::shared_ptr<APMEventFilter>>;
  using PropertyFilters = std::vector<std::shared_ptr<APMPropertyFilter>>;
  using FilterResults = std::vector<std::shared_ptr<APMFilterResult>>;
  // Written in order; the first failure stops the walk, the ones before it stay written.
  bool updateEventFilters(const EventFilters& filters, platform::ErrorPtr* error);
  bool updatePropertyFilters(const PropertyFilters& filters, platform::ErrorPtr* error);
  // The flags come from the stored message (all false when it does not decode).
  std::optional<EventFilters> eventFiltersForEventName(const std::string& eventName,
                                                       platform::ErrorPtr* error);
  std::optional<PropertyFilters> propertyFiltersForPropertyName(const std::string& propertyName,
                                                                platform::ErrorPtr* error);
  // The same rows, each record made by `make` from the row's identifiers, name and stored bytes
  // (valid during the call only), for a caller that keeps its records between reads. A record of
  // none leaves the row out.
  using EventFilterMaker = std::function<std::shared_ptr<APMEventFilter>(
      std::int32_t audienceID, std::int32_t filterID, const std::string& eventName,
      std::span<const std::uint8_t> data)>;
  using PropertyFilterMaker = std::function<std::shared_ptr<APMPropertyFilter>(
      std::int32_t audienceID, std::int32_t filterID, const std::string& propertyName,
      std::span<const std::uint8_t> data)>;
  std::optional<EventFilters> eventFiltersForEventName(const std::string& eventName,
                                                       const EventFilterMaker& make,
                                                       platform::ErrorPtr* error);
  std::optional<PropertyFilters> propertyFiltersForPropertyName(const std::string& propertyName,
                                                                const PropertyFilterMaker& make,
                                                                platform::ErrorPtr* error);
  std::optional<std::vector<std::int32_t>> allAudienceIDs(platform::ErrorPtr* error);
  // Audience ID to the IDs of its filters whose session_scoped column is 1.
  std::optional<std::map<std::int32_t, std::vector<std::int32_t>>>
  allSessionScopedFilters(platform::ErrorPtr* error);
  bool deleteEventFilters(const EventFilters& filters, platform::ErrorPtr* error);
  bool deletePropertyFilters(const PropertyFilters& filters, platform::ErrorPtr* error);
  bool deleteAllEventFilters(platform::ErrorPtr* error);
  bool deleteAllPropertyFilters(platform::ErrorPtr* error);
  bool updateFilterResults(const FilterResults& results, platform::ErrorPtr* error);
  // None without an error when the audience has no row.
  std::shared_ptr<APMFilterResult> filterResultForAudienceID(std::int32_t audienceID,
                                                             platform::ErrorPtr* error);
  std::optional<std::map<std::int32_t, std::shared_ptr<APMFilterResult>>>
  allFilterResults(platform::ErrorPtr* error);
  bool deleteFilterResults(const FilterResults& results, platform::ErrorPtr* error);

  // --- Fingerprints, complex events, on-device-measurement values
  // (apm_database_fingerprints.cpp) ---
  // True for a new fingerprint (stored; the newest 1000 kept), false for an empty or known one,
  // none on failure.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                              platform::ErrorPtr* error);
  std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                         platform::ErrorPtr* error);
  // Keeps the newest 1000; the number of rows deleted.
  std::optional<std::int64_t> deleteSubscriptionsOverLimit(platform::ErrorPtr* error);
  bool updateComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID,
                                                          std::int64_t childEventCount,
                                                          const APMEvent* mainEvent,
                                                          platform::ErrorPtr* error);
  // The main event and its children left; none without an error for an unknown ID.
  std::optional<std::pair<std::shared_ptr<APMEvent>, std::int64_t>>
  mainEventAndChildCountPairWithEventID(std::int64_t eventID, platform::ErrorPtr* error);
  bool deleteComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID,
                                                          platform::ErrorPtr* error);
  // At most 10 names.
  bool updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                      platform::ErrorPtr* error);
  // The row ("rowid", "name", "value", "set_timestamp"), or none.
  std::optional<APMSqliteRecord> ODMValueWithName(const std::string& name,
                                                  platform::ErrorPtr* error);
  bool deleteODMValueWithName(const std::string& name, platform::ErrorPtr* error);

  // --- Disk space (apm_database_disk_space.cpp) ---
  // A file of APMDatabaseDiskReserveSize bytes beside the database holds space aside (taken
  // when the disk has room for it and as much beside; a disk with less goes without it until it
  // has). When a write fails because the disk is full, it is released, so that the journals of
  // bundling and of an upload's deletes still fit and what is stored can drain; until the file
  // system has room for the reserve again (and as much beside it), events are written only while
  // the database has free pages inside its file, which uploads give back, or the disk has room
  // beyond the released space; a write that failed is tried again as soon as pages were freed,
  // the disk has more room than it had then, or the disk was looked at again. Events that could not
  // be stored meanwhile are counted and reported at error level in one line per stretch: when an
  // event is stored again, the episode ends, at exit (and per ten minutes of a long stretch), not
  // one per event.
  bool isDiskFull() const { return diskFull_; }
  // Asked before an event write: false when it cannot fit (the event is counted as not stored).
  bool shouldTryEventWrite();
  // While the disk is full, true at most once per APMDatabaseDiskCheckInterval: a turn to pack
  // raw events into (much smaller) bundles, which frees pages inside the file for new events.
  bool takePackingTurn();
  // After an event's write failed: starts an episode when the disk was full, and counts the
  // event when one runs.
  void noteEventWriteFailed();
  // After an event's write succeeded: ends the stretch of events not stored (its line is made
  // once the write is committed).
  void noteEventStored();
  // Ends an episode when the space came back, else reports the count of a long one. `now`
  // checks at once; otherwise at most every APMDatabaseDiskCheckInterval seconds.
  void checkDiskSpace(bool now = false);
  // The process exits: the count of events not stored since the last such line.
  void reportEventsNotStoredAtExit();
  // While the disk is full: when an event last could not be stored (seconds since 1970), else
  // 0. The upload schedule counts it as new data, since uploading is what makes room again.
  double lastEventNotStoredTime() const { return diskFull_ ? lastEventNotStoredTime_ : 0; }
  // Events not stored in the running episode since its last report.
  std::int64_t eventsNotStoredForTesting() const { return eventsNotStored_; }

  const std::shared_ptr<APMSqliteStore>& store() const { return store_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }

  // A number that moves each time the database went over to a file another process put at its
  // path (see the file comment), never for this object's own reset. State the owner keeps in
  // memory that names rows or contents of the file (queue row IDs of bundles being uploaded,
  // the record of bundles delivered, counts and flags read from it) belongs to the number it was
  // read under: once the number moved, the file it names is gone (the other process's reset
  // removed it) and the state is to be dropped as a reset drops it, not applied to the new file
  // (row IDs there name other rows). Compare it before acting on such state.
  std::uint64_t replacementGeneration() const { return replacementGeneration_; }
  // Looks at the path now and goes over to the file another process put there (moving the
  // number above), so that state of the old file is known for it before it is acted on.
  // Answers replacementGeneration() afterwards.
  std::uint64_t followReplacedFile();

  explicit APMDatabase(std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  // The set-up of a file another process put at the path (the store's replacement set-up).
  bool setUpReplacedFile(platform::ErrorPtr* error);
  // The app-metadata row is there (made when missing); inside the caller's transaction.
  bool ensureAppMetadataRow();
  // Whether the file has none of the schema's tables yet (a first launch, a reset).
  bool holdsNoTable();
  // A new file's set-up: every table, in one transaction.
  bool createAllTables(platform::ErrorPtr* error);
  // The store's file maker: a new database at `path`, every table and the app-metadata row
  // made in one transaction, closed again.
  static bool makeFreshFile(const std::string& path, platform::ErrorPtr* error,
                            int* failureResultCode);
  // A raw event record from its row; `storedMessage`, when given, is the row's data already
  // decoded, and the record keeps it as its message.
  std::shared_ptr<APMRawEventData> rawEventDataFromRow(const APMSqliteRecord& row,
                                                       std::shared_ptr<APMPBEvent> storedMessage,
                                                       platform::ErrorPtr* error);
  std::optional<std::vector<APMSqliteRecord>> rowsFromQuery(const std::string& query,
                                                            const platform::ValueList& parameters,
                                                            platform::ErrorPtr* error);
  // The open store, or null with code 2 "Database not open".
  APMSqliteStore* openStore(platform::ErrorPtr* error);
  // A number query's answer: none without an error for NULL.
  std::optional<platform::Value> numberFromQuery(const std::string& query,
                                                 const platform::ValueList& parameters,
                                                 platform::ErrorPtr* error);
  std::optional<bool> boolFromQuery(const std::string& query, const platform::ValueList& parameters,
                                    platform::ErrorPtr* error);
  std::optional<std::int64_t> countFromQuery(const std::string& query,
                                             const platform::ValueList& parameters,
                                             platform::ErrorPtr* error);
  std::optional<std::int64_t> deleteRows(const std::string& table, const std::string& condition,
                                         const platform::ValueList& parameters,
                                         platform::ErrorPtr* error);
  bool checkSequence() const;

  // A look-up that found none of the rows it asked for, kept while the table's rows stay as
  // they were (APMSqliteStore::tableGeneration of the same store): the next ask is answered
  // without a read. Several events in a row ask the same.
  struct AbsentRowsMemo {
    std::weak_ptr<APMSqliteStore> store;
    std::uint64_t generation = 0;
    std::vector<std::string> names;
  };
  // Whether `memo` still answers "none" for `names` in `table`.
  bool stillAbsent(const AbsentRowsMemo& memo, const std::string& table,
                   const std::vector<std::string>& names);
  void rememberAbsent(AbsentRowsMemo& memo, const std::string& table,
                      const std::vector<std::string>& names);

  std::shared_ptr<APMSqliteStore> store_;
  std::uint64_t replacementGeneration_ = 0;
  // This object moved the file aside for a reset and the store has not opened the one at the
  // path since: that one is no other process's replacement.
  bool reopenAfterOwnMove_ = false;
  AbsentRowsMemo absentUserAttributes_;
  // The last name userAttributeWithName() found no row for (every stored event asks for "_npa").
  AbsentRowsMemo absentNamedUserAttribute_;
  AbsentRowsMemo absentConditionalProperties_;
  // Per on-device-measurement value name.
  std::map<std::string, AbsentRowsMemo> absentODMValues_;
  // Names whose aggregates row was read, while the "events" rows stay as they were.
  struct KnownRowsMemo {
    std::weak_ptr<APMSqliteStore> store;
    std::uint64_t generation = 0;
    std::set<std::string> names;
  };
  KnownRowsMemo knownEventAggregates_;
  KnownRowsMemo knownMetadataFingerprints_;
  // Event names with no event filter rows, while the "event_filters" rows stay as they were:
  // every bundled event asks, and most names have none.
  KnownRowsMemo eventNamesWithoutFilters_;
  // Whether `memo` knows `key` stored in `table`; a memo of another store or generation is
  // emptied and moved to the current one. False (and nothing kept) when the store is closed.
  bool stillKnown(KnownRowsMemo& memo, const std::string& table, const std::string& key);
  void rememberKnown(KnownRowsMemo& memo, const std::string& table, const std::string& key);
  // The daily counts as this database last wrote them, while the app-metadata row is unchanged
  // since: the next read answers with them and the next write needs no existence check.
  struct WrittenDailyCounts {
    std::weak_ptr<APMSqliteStore> store;
    std::uint64_t generation = 0;
    std::shared_ptr<APMDailyCounts> counts;
  };
  WrittenDailyCounts writtenDailyCounts_;
  void rememberWrittenDailyCounts(const APMDailyCounts& counts);
  // Every user attribute as last read (they cannot be changed in place), while the table's rows
  // are unchanged since: each stored event reads them all for its metadata.
  struct ReadUserAttributes {
    std::weak_ptr<APMSqliteStore> store;
    std::uint64_t generation = 0;
    std::optional<std::vector<std::shared_ptr<APMUserAttribute>>> all;
  };
  ReadUserAttributes readUserAttributes_;
  // The remembered counts while they still hold, else none.
  const APMDailyCounts* stillWrittenDailyCounts();
  // The lowest and highest row ID of "raw_events" as last looked up, carried over this
  // database's own event inserts, while the table has no other change since: the storage limit
  // check of the next event needs no look-up while their span is within the limit. (A row the
  // insert replaced away only makes the span wider than the rows.)
  struct RawEventsSpan {
    std::weak_ptr<APMSqliteStore> store;
    std::uint64_t generation = 0;
    bool empty = true;
    std::int64_t minRowID = 0;
    std::int64_t maxRowID = 0;
  };
  RawEventsSpan rawEventsSpan_;
  bool rawEventsSpanStillHolds();
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  // Disk space: see checkDiskSpace().
  void takeDiskReserve();
  void retakeDiskReserve();
  // After a failed transaction or batch commit with `resultCode` (the store's failure code).
  void noteWriteFailure(std::size_t eventsLost, int resultCode);
  void noteWriteBatchCommitted();
  // Writes of the running batch that SQLite took back with its transaction, with the events
  // stored in it so far.
  void noteWritesRolledBackInBatch(const APMSqliteRolledBackWrites& rolledBack);
  void noteFailedWriteWhileFull();
  void beginDiskFullEpisode();
  bool eventWriteMayFit();
  std::optional<std::int64_t> freePagesInFile();
  // The count of events not stored since the last such line, at error level (none when 0).
  void reportEventsNotStored(std::string_view text);
  std::unique_ptr<APMDiskReserve> diskReserve_;
  bool diskFull_ = false;
  std::int64_t eventsNotStored_ = 0;
  double lastDiskCheck_ = 0;
  double lastDiskFullReport_ = 0;
  double lastPackingTurn_ = 0;
  double lastEventNotStoredTime_ = 0;
  // This episode released a held reserve: that much free space is the journals'.
  bool reserveReleased_ = false;
  // The free pages inside the file and the free bytes on the disk when an event write last failed
  // in the episode; none after a look at the disk.
  std::optional<std::int64_t> freePagesAtFailedWrite_;
  std::optional<std::uint64_t> freeBytesAtFailedWrite_;
  // An event was stored in the running write batch while events were not stored before it.
  bool storedInWriteBatch_ = false;
  // Events stored in the running write batch's transaction: on the disk once it commits, lost
  // when it does not (not every write of a batch is an event's).
  std::size_t eventsInWriteBatch_ = 0;
  void countEventsNotStored(std::int64_t count);
  platform::SequenceChecker sequence_;
};

template <class T>
std::optional<std::vector<T>>
APMDatabase::allDataTypesFromTableWithName(const std::string& tableName, std::int64_t tableLimit,
                                           platform::ErrorPtr* error,
                                           const CreateDataTypeBlock<T>& createDataTypeBlock) {
  if (!APMAssertTrue(static_cast<bool>(createDataTypeBlock), error, 1,
                     "Received nil block to get all data types")) {
    return std::nullopt;
  }
  const auto rows = rowsFromQuery("SELECT rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " +
                                      std::to_string(tableLimit),
                                  {}, error);
  if (!rows) return std::nullopt;
  std::vector<T> made;
  for (const auto& row : *rows) {
    if (auto object = createDataTypeBlock(row)) made.push_back(std::move(*object));
  }
  return made;
}

template <class T>
std::optional<std::vector<T>> APMDatabase::dataTypesFromTableWithName(
    const std::string& tableName, const std::string& columnName, const platform::Value& columnValue,
    platform::ErrorPtr* error, const CreateDataTypeBlock<T>& createDataTypeBlock) {
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name to create data type from table") ||
      !APMAssertNotZero(columnName.size(), error, 1,
                        "Received empty column name to create data type from table") ||
      !APMAssertNotNil(columnValue, error, 1,
                       "Received nil column value to create data type from table") ||
      !APMAssertTrue(static_cast<bool>(createDataTypeBlock), error, 2,
                     "Received nil block to create data type from table")) {
    return std::nullopt;
  }
  const auto rows = rowsFromQuery(
      "SELECT rowid, * FROM " + tableName + " WHERE " + columnName + " = ?", {columnValue}, error);
  if (!rows) return std::nullopt;
  std::vector<T> made;
  for (const auto& row : *rows) {
    if (auto object = createDataTypeBlock(row)) made.push_back(std::move(*object));
  }
  if (!rows->empty() && made.empty()) {
    APMSetError(error, 2, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return made;
}
