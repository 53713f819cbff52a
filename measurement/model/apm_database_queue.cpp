// APMDatabase: the upload queue (table "queue") of finished bundles, stored gzip-compressed, and
// the periodic purge of stale raw events and bundles.
#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_database_family_support.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/dispatch/clock.h"
#include "zevevidi/utilities/gul_gzip.h"

using namespace apm_database_rows;

namespace {

// Keeps finished bundles as rows of one table from insertion until deletion. An insert serializes
// the bundle, runs the purge if it is due, then compresses the bytes and writes the row. Both
// bundle queries share one row decoder, which inflates, parses and restores the retry count. A
// decoded bundle carries a key of row ID, end time and compressed size, by which a later delete
// can tell it from another bundle under the same row number. The purge covers raw events and
// bundles with one interval and one maximum age, and its last run is kept in the persisted
// configuration.
constexpr const char* kQueue = "queue";
// Ceiling of the retry_count column. It is the largest signed 32-bit value because the count is
// read back with int32Column and put into an int32 message field.
constexpr std::int64_t kMaxRetryCount = std::numeric_limits<std::int32_t>::max();

platform::ValueList rowIDValues(const std::vector<std::int64_t>& rowIDs) {
  platform::ValueList values;
  values.reserve(rowIDs.size());
  // The values keep the order of the row IDs, since the placeholders they are bound to are
  // positional.
  for (const std::int64_t id : rowIDs)
    values.push_back(integer(id));
  return values;
}

}  // namespace

// Makes one placeholder per ID, so three IDs give "rowid IN (?,?,?)". The caller has to bind
// rowIDValues of the same list. An empty list is refused with error 3 before any SQL is built.
std::optional<std::string> APMStatementConditionWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                                           platform::ErrorPtr* error) {
  if (!APMAssertNotZero(rowIDs.size(), error, 3, "Received empty row IDs to process")) {
    return std::nullopt;
  }
  std::string placeholders;
  for (std::size_t i = 0; i < rowIDs.size(); ++i)
    placeholders += i ? ",?" : "?";
  return "rowid IN (" + placeholders + ")";
}

std::optional<APMQueuedBundle> APMBundleRowIDSinglePair(const APMSqliteRecord& row,
                                                        platform::ErrorPtr* error) {
  if (!APMAssertNotZero(row.size(), error, 3, "Cannot process empty rowData")) return std::nullopt;
  const platform::Bytes* data = bytesColumn(row, "data");
  if (!APMAssertTrue(data && !data->empty(), error, 3, "Cannot decompress an empty bundle data")) {
    return std::nullopt;
  }
  // Bounded: a damaged row must not inflate without end.
  platform::ErrorPtr inflateError;
  // The inflated size is kept as well as the stored one: queryBundlesWithCountLimit charges it
  // against its size limit.
  const auto inflated = GULGzip::gul_dataByInflatingGzippedData(
      *data, &inflateError, APMDatabaseQueuedBundleMaxInflatedSize);
  // An empty result counts as a failure too, even when the inflater reported no error; the fixed
  // text then stands in for its description.
  if (!inflated || inflated->empty()) {
    APMSetError(error, 2,
                inflateError ? inflateError->localizedDescription()
                             : std::string("Failed to decompress bundle data"));
    return std::nullopt;
  }
  auto bundle = APMPBMeasurementBundle::initWithBuffer(*inflated);
  if (!APMAssertNotNull(bundle.get(), error, 2, "Unable to parse bundle from decompressed data")) {
    return std::nullopt;
  }
  // The column is raised by incrementRetryCounterForBundlesWithIDs without rewriting the
  // compressed data, so it can be ahead of the count inside the message. A positive value replaces
  // the message's count; a zero or missing one leaves the message as it was parsed.
  if (const auto retries = int32Column(row, "retry_count"); retries && *retries > 0) {
    NANOSetInt32(bundle.get(), apmpb_field::MeasurementBundle::kRetryCount, *retries);
  }
  const auto rowID = int64Column(row, "rowid");
  if (!rowID) return std::nullopt;
  // The size in the key is that of the compressed bytes, because deleteBundlesWithKeys compares it
  // with length(data). A row without an end time gets 0 here.
  const APMQueuedBundleKey key{*rowID, doubleColumn(row, "bundle_end_timestamp").value_or(0),
                               static_cast<std::int64_t>(data->size())};
  APMQueuedBundle queued{std::move(bundle), *rowID, inflated->size(), key};
  return queued;
}

// Refuses a bundle that is null, cannot be serialized, or lacks an app ID or a positive end time
// before anything is purged or written.
bool APMDatabase::insertBundle(const APMPBMeasurementBundle* bundle, bool isRealtime,
                               platform::ErrorPtr* error) {
  const auto bytes = bundle ? bundle->protoBuffer() : std::nullopt;
  if (!APMAssertTrue(bytes && !bytes->empty(), error, 1, "Failed to insert nil bundle")) {
    return false;
  }
  const auto appID = NANOGetString(bundle, apmpb_field::MeasurementBundle::kAppId);
  if (!APMAssertTrue(appID && !appID->empty(), error, 1,
                     "Failed to insert bundle without App ID")) {
    return false;
  }
  const std::int64_t endMillis =
      NANOGetInt64(bundle, apmpb_field::MeasurementBundle::kEndTimestampMillis);
  if (!APMAssertTrue(endMillis > 0, error, 1, "Failed to insert bundle without valid timestamp")) {
    return false;
  }
  // The result is an optional, so the test asks whether it holds a value, not whether that value
  // is true. "Not due yet" is an engaged false and lets the insert go on; a failed purge is the
  // empty case and stops it.
  if (!maybeDeleteStaleData(error)) return false;
  const double endSeconds = static_cast<double>(endMillis) / 1000.0;
  const double maxQueueTime = APMRemoteConfig::current()->doubleSetting(APMSetting::MaxQueueTime);
  // The distance is absolute, so an end time far in the future is reported like an old one. This
  // is a warning alone: the bundle is still stored, and a later purge that applies the same
  // maximum age removes it.
  if (std::fabs(platform::Clock::current().now() - endSeconds) > maxQueueTime) {
    APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleAndSample, 12016,
                                      "Storing bundle outside of the max uploading time span");
  }
  platform::ErrorPtr gzipError;
  auto compressed = GULGzip::gul_dataByGzippingData(*bytes, &gzipError);
  if (!APMAssertTrue(compressed && !compressed->empty(), error, 2, "Failed to compress bundle")) {
    return false;
  }
  APMProcessMonitor()->logWithLevel(APMLogLevelDebug, 12018, "Saving bundle. size (bytes)",
                                    {platform::Value(std::to_string(compressed->size()))});
  const APMSqliteRecord row{
      {platform::Value("bundle_end_timestamp"), platform::Value(endSeconds)},
      {platform::Value("data"), platform::Value(std::move(*compressed))},
      {platform::Value("is_realtime"), integer(isRealtime ? 1 : 0)},
      {platform::Value("retry_count"),
       integer(NANOGetInt32(bundle, apmpb_field::MeasurementBundle::kRetryCount))},
  };
  APMSqliteStore* store = openStore(error);
  return store && store->upsertRecord(row, kQueue, error);
}

std::optional<std::vector<APMQueuedBundle>>
APMDatabase::queryBundlesWithCountLimit(std::int64_t countLimit, std::int64_t sizeLimit,
                                        platform::ErrorPtr* error) {
  const auto rows = rowsFromQuery(
      "SELECT rowid, data, retry_count, bundle_end_timestamp FROM queue ORDER BY rowid ASC LIMIT ?",
      {integer(countLimit)}, error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> taken;
  // 64 bits: the sizes of a few large bundles must not wrap the total.
  std::int64_t total = 0;
  for (const auto& row : *rows) {
    // Rows that cannot be decoded are passed over without an error. The SQL limit has already
    // counted them, so fewer than countLimit bundles may come back even if more rows wait.
    auto pair = APMBundleRowIDSinglePair(row, nullptr);
    if (!pair) continue;
    const auto size = static_cast<std::int64_t>(pair->decodedSize);
    // The first bundle is taken whatever its size, so one larger than the limit cannot block the
    // queue. With a limit of 100 and sizes 60, 30 and 20, the first two are taken (total 90) and
    // the third, which would make 110, ends the loop.
    if (!taken.empty() && total + size > sizeLimit) break;
    total += size;
    taken.push_back(std::move(*pair));
    // Reached with a total over the limit when the first bundle alone exceeds it. Stopping here
    // spares inflating a second row that the check above would turn away.
    if (total > sizeLimit) break;
  }
  return taken;
}

std::optional<std::vector<APMQueuedBundle>>
APMDatabase::queryBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                    platform::ErrorPtr* error) {
  const auto condition = APMStatementConditionWithRowIDs(rowIDs, error);
  if (!condition) return std::nullopt;
  // The statement sets no order, so callers must match bundles by row ID and not by position. IDs
  // without a row, and rows that cannot be decoded, are absent from the result.
  const auto rows = rowsFromQuery(
      "SELECT rowid, data, retry_count, bundle_end_timestamp FROM queue WHERE " + *condition,
      rowIDValues(rowIDs), error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> bundles;
  for (const auto& row : *rows) {
    if (auto pair = APMBundleRowIDSinglePair(row, nullptr)) bundles.push_back(std::move(*pair));
  }
  return bundles;
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs,
                                                         platform::ErrorPtr* error) {
  if (!APMAssertNotZero(rowIDs.size(), error, 1, "Failed to increment retry counter")) {
    return false;
  }
  // Asks about the whole table, not just the given IDs. The answer decides the log line and
  // nothing else, though a failure to read it ends the call.
  const auto atLimit =
      boolFromQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                    {integer(kMaxRetryCount)}, error);
  if (!atLimit) return false;
  if (*atLimit) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleAndSample, 12054,
        "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  const auto condition = APMStatementConditionWithRowIDs(rowIDs, error);
  if (!condition) return false;
  // The IDs come first and the ceiling last, in the order of their placeholders in the combined
  // condition.
  platform::ValueList parameters = rowIDValues(rowIDs);
  parameters.push_back(integer(kMaxRetryCount));
  APMSqliteStore* store = openStore(error);
  // Rows already at the ceiling are left out by the condition, while the others in the same list
  // still go up by one.
  return store && store->increaseColumn("retry_count", 1, kQueue,
                                        *condition + " AND retry_count < ?", parameters, error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs,
                                          platform::ErrorPtr* error) {
  const auto condition = APMStatementConditionWithRowIDs(rowIDs, error);
  // Success means that the statement ran. A count of zero deleted rows is still an engaged
  // optional and gives true.
  return condition && deleteRows(kQueue, *condition, rowIDValues(rowIDs), error).has_value();
}

bool APMDatabase::deleteBundlesWithKeys(const std::vector<APMQueuedBundleKey>& keys,
                                        platform::ErrorPtr* error) {
  if (!APMAssertNotZero(keys.size(), error, 3, "Received empty row IDs to process")) return false;
  APMSqliteStore* store = openStore(error);
  if (!store) return false;
  // A row of the same number whose end or size differs belongs to another bundle and stays.
  // The keys go in pieces: one chain of terms for them all would pass SQLite's limits on bound
  // variables and expression depth and could never be prepared.
  const auto deletePiece = [&](std::size_t from, platform::ErrorPtr* pieceError) {
    // The last piece may be short: its end is cut to the number of keys.
    const std::size_t to = std::min(keys.size(), from + APMDatabaseBundleKeysPerDelete);
    std::string condition;
    platform::ValueList values;
    values.reserve((to - from) * 3);
    for (std::size_t i = from; i < to; ++i) {
      condition += condition.empty() ? "" : " OR ";
      // Three variables per key, which is why three times the piece's length is reserved. Two keys
      // give two bracketed terms joined by OR and six values, pushed in the order of the
      // placeholders.
      condition += "(rowid = ? AND bundle_end_timestamp = ? AND length(data) = ?)";
      values.push_back(integer(keys[i].rowID));
      values.push_back(platform::Value(keys[i].endTimestamp));
      values.push_back(integer(keys[i].storedSize));
    }
    return store->deleteRecordsFromTableWithName(kQueue, condition, values, pieceError).has_value();
  };
  // One statement is atomic by itself in SQLite, so a single piece needs no explicit transaction.
  if (keys.size() <= APMDatabaseBundleKeysPerDelete) return deletePiece(0, error);
  // Several pieces share one transaction: the rows go together or not at all.
  platform::ErrorPtr pieceError;
  platform::ErrorPtr transactionError;
  const bool deleted = store->performTransactionWithError(&transactionError, [&] {
    for (std::size_t from = 0; from < keys.size(); from += APMDatabaseBundleKeysPerDelete) {
      if (!deletePiece(from, &pieceError)) return false;
    }
    return true;
  });
  // The error of the piece that failed is preferred, as it tells which statement went wrong. The
  // transaction's own error is used when no piece reported one.
  if (!deleted && error) *error = pieceError ? pieceError : transactionError;
  return deleted;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, platform::ErrorPtr* error) {
  if (!APMAssertTrue(maxAge >= 0, error, 1,
                     "Cannot delete stale bundles after negative time period")) {
    return false;
  }
  // Measures the distance from now in both directions. With now at 1000 and a maximum age of 100,
  // rows ending at 850 and 1150 go and one ending at 900 stays. The casts make SQLite compare real
  // numbers.
  return deleteRows(kQueue, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                    {platform::Value(platform::Clock::current().now()), platform::Value(maxAge)},
                    error)
      .has_value();
}

// Has three results: true after a purge, false when none was due, and none when one failed.
// Callers must not treat false as a failure.
std::optional<bool> APMDatabase::maybeDeleteStaleData(platform::ErrorPtr* error) {
  const double now = platform::Clock::current().now();
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  const auto config = APMRemoteConfig::current();
  // The absolute difference also makes the purge due when the clock has been set back by more than
  // the interval; a signed one would hold it off until the clock caught up.
  if (std::fabs(now - last) <=
      config->doubleSetting(APMSetting::DatabaseDeleteStaleBundlesInterval)) {
    return false;
  }
  const double maxAge = config->doubleSetting(APMSetting::MaxQueueTime);
  // Raw events go first, and if that fails the bundles are not tried.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) ||
      !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  // Stamped after both deletions succeeded, so a failed purge stays due and is tried again at the
  // next call.
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

std::optional<double> APMDatabase::queryLatestBundleTime(platform::ErrorPtr* error) {
  const auto number = numberFromQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  if (!number) return std::nullopt;
  // SQLite may hand back the maximum as an integer or a real, so both are accepted and widened to
  // double.
  return number->isDouble() ? number->asDouble() : static_cast<double>(number->asInt());
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(platform::ErrorPtr* error) {
  // EXISTS gives one row of 0 or 1 whether or not a bundle matches, so an empty optional means a
  // failed query and not "no realtime bundles".
  return boolFromQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {},
                       error);
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(platform::ErrorPtr* error) {
  return boolFromQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}
