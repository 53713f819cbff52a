// Upload, upload schedule and configuration fetch. One upload cycle bundles pending raw events,
// takes the oldest queued bundles, completes them with what is only known at send time and posts
// them as one gzip-compressed MeasurementBatch; the schedule decides when the next cycle runs
// (the alarm "Measurement timer"); the fetch asks the measurement service for this app's
// configuration. Worker queue only, but for an upload's answer, noted on the main queue as it
// comes before the worker handles it, and what the exit reads of it and writes down from its own
// thread; at most one request (upload or fetch) is in flight, marked by isNetworkRequestPending_
// (and a fetch by configFetchPending_ as well).
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "measurement/engine/apm_bundle_signals.h"
#include "measurement/engine/apm_engine_neighbours.h"
#include "measurement/engine/apm_on_device_conversion.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/model/apmp_event_editing.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_scheduler.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "zevevidi/utilities/gul_service_url.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;
namespace Batch = apmpb_field::MeasurementBatch;
namespace C = apmpb_field::MeasurementConfig;

constexpr double kSuspensionTimeInterval = 3600;  // ZEVOveverizuruSuspensionTimeInterval
// While bundles the service took could not be deleted, the delete is tried again this often
// (the disk may have room again by then), and uploads resume as soon as it succeeds.
constexpr double kDeliveredBundlesDeleteRetryInterval = 10;
// While another process on the same database holds the claim on uploads, the cycle is tried
// again this often: its upload takes a round trip, and deletes what it sent.
constexpr double kUploadClaimedRetryInterval = 10;
constexpr double kBackgroundTaskInterval = 30;  // ZEVOveverizuruBackgroundTaskInterval
constexpr const char* kPlatform = "macos";      // ZEVOveverizuruPlatform

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

platform::Value errorContext(const platform::ErrorPtr& error) {
  return platform::Value(error ? error->localizedDescription() : std::string("(none)"));
}

double now() {
  return platform::Clock::current().now();
}

// System uptime in seconds; the clock always has one here.
double uptime() {
  return platform::Clock::current().uptime();
}

bool isZero(double value) {
  return std::fabs(value) < DBL_EPSILON;
}

int statusOf(const platform::HTTPURLResponsePtr& response) {
  return response ? response->statusCode : 0;
}

// The queue rows of `keys`, in their order.
std::vector<std::int64_t> rowsOf(const std::vector<APMQueuedBundleKey>& keys) {
  std::vector<std::int64_t> rows;
  rows.reserve(keys.size());
  for (const auto& key : keys)
    rows.push_back(key.rowID);
  return rows;
}

// How long after its answer, once the exit has begun, the bundles of an upload the service took
// wait for the worker to delete them or write them down itself before the exit writes them down:
// the worker gets to an answer at once, but for a commit queued ahead of it on a slow disk.
constexpr double kTakenUploadWriteDownDelay = 0.5;
// How long before the exit's bound that write-down begins at the latest: room for the record's
// write (two syncs) on a disk whose syncs take a quarter of a second or more.
constexpr double kTakenUploadWriteDownLead = 1.0;

// Where the exit's write-downs of the bundles the service took are made, one after the other: not
// the worker queue, which may be held until the process has ended.
const platform::QueuePtr& exitWriteDownQueue() {
  static const auto* const queue =
      new platform::QueuePtr(platform::makeSerialQueue("com.ziriza.fira.exit-write-down"));
  return *queue;
}

// An upload's answer is judged by its status alone; of its body (of any size a server chooses)
// no more than this is kept.
constexpr std::uint64_t kUploadAnswerKeptBytes = 4096;

// Where the batch goes: the measurement service, or the server-side tagging endpoint with its
// headers (the configured ones, then the preview ones) when that route is enabled. None when the
// tagging route is on but has no usable URL.
struct UploadEndpoint {
  std::string url;
  platform::HTTPHeaders headers;
  bool serverSideTagging = false;
};

std::optional<UploadEndpoint> uploadEndpoint(APMRemoteConfig& remote) {
  UploadEndpoint endpoint;
  endpoint.url = remote.uploadURL();
  endpoint.serverSideTagging = remote.SZTMUploadEnabled();
  if (!endpoint.serverSideTagging) return endpoint;
  const auto sztmURL = remote.SZTMUploadURL();
  if (!sztmURL) {
    report(APMLogLevelErrorConsoleAndSample, 23263, "Unable to get a valid SZTM upload URL.");
    return std::nullopt;
  }
  endpoint.url = *sztmURL;
  for (const auto& source :
       {remote.SZTMUploadHTTPHeaders(), ZEVOveverizuru::SZTMPreviewHeaders()}) {
    if (!source) continue;
    for (const auto& [key, value] : *source) {
      if (key.isString() && value.isString())
        endpoint.headers.set(key.asString(), value.asString());
    }
  }
  return endpoint;
}

// The app ID of the first bundle and the first device ID found in queue order (resettable before
// vendor on the same bundle): the keys that decide which leading run of bundles travels together.
struct UploadFilterKeys {
  std::optional<std::string> appID;
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> vendorDeviceID;
};

UploadFilterKeys uploadFilterKeys(const std::vector<APMQueuedBundle>& queued) {
  UploadFilterKeys keys;
  keys.appID = NANOGetString(queued.front().bundle.get(), B::kAppId);
  for (const auto& item : queued) {
    const auto r = NANOGetString(item.bundle.get(), B::kResettableDeviceId);
    if (r && !r->empty()) {
      keys.resettableDeviceID = r;
      break;
    }
    const auto v = NANOGetString(item.bundle.get(), B::kVendorDeviceId);
    if (v && !v->empty()) {
      keys.vendorDeviceID = v;
      break;
    }
  }
  return keys;
}

// Fills in what is only known at send time: the sending library's version, the upload time, the
// data controls and, when enabled, a checksum of each bundle as it then stands.
void completeBundlesForSending(std::vector<APMQueuedBundle>& kept, APMRemoteConfig& remote,
                               const APMBundleIdentityValues& identityValues,
                               std::int64_t uploadMillis) {
  const auto controls = remote.dataControls();
  const std::set<std::string> controlSet(controls.begin(), controls.end());
  const bool checksum = remote.boolSetting(APMSetting::ChecksumEnabled);
  for (auto& item : kept) {
    auto* bundle = item.bundle.get();
    NANOSetInt64(bundle, B::kUploadingLibraryVersion, APMIdentity::devAzerirerizeLibraryVersion());
    NANOSetInt64(bundle, B::kUploadTimestampMillis, uploadMillis);
    APMUpdateDataControls(*item.bundle, controlSet, identityValues);
    if (checksum) {
      if (const auto bytes = item.bundle->protoBuffer()) {
        NANOSetInt64(bundle, B::kBundleChecksum, static_cast<std::int64_t>(apm_64LSBMD5(*bytes)));
      }
    }
  }
}

// One batch carries one consent state: the first bundle whose state differs from the first one's
// ends the batch there; it and the rest stay queued for the next cycle.
void keepBundlesOfFirstConsentState(std::vector<APMQueuedBundle>& kept) {
  if (kept.size() < 2) return;
  const auto* head = kept.front().bundle.get();
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (!APMBundlesHaveCompatibleConsentState(head, kept[i].bundle.get())) {
      kept.resize(i);
      return;
    }
  }
}

// The batch message of the kept bundles, and their queue row IDs in the same order.
std::shared_ptr<APMPBMeasurementBatch> batchOfBundles(const std::vector<APMQueuedBundle>& kept,
                                                      const UploadEndpoint& endpoint,
                                                      APMRemoteConfig& remote,
                                                      std::vector<std::int64_t>& rowIDs,
                                                      std::vector<APMQueuedBundleKey>& keys) {
  auto batch = APMPBMeasurementBatch::initWithMessageInfo();
  if (!batch) return nullptr;
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
  for (const auto& item : kept) {
    bundles.push_back(item.bundle);
    rowIDs.push_back(item.rowID);
    keys.push_back(item.key);
  }
  const auto values = NANOMessageValues(bundles);
  NANOSetArray(batch.get(), Batch::kBundles, &values);
  const std::string subdomain = remote.uploadSubdomain();
  if (endpoint.serverSideTagging && !subdomain.empty())
    NANOSetString(batch.get(), Batch::kUploadSubdomain, subdomain);
  return batch;
}

}  // namespace

// ---- Upload ----

void ZEVOveverizuru::uploadDataOrRegisterAlarm() {
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

bool ZEVOveverizuru::isNetworkReadyForRequest() {
  const bool uploading = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !uploading;
  // An upload whose answer came and waits for this queue has left the network already.
  if (!uploading && !uploadAnswerCame())
    report(APMLogLevelErrorConsoleAndSample, 23041,
           "Analytics is uploading but network is not uploading");
  return false;
}

bool ZEVOveverizuru::hasDataToUpload() {
  const auto db = database();
  if (!db) return false;
  platform::ErrorPtr error;
  // Another process's write holds the file (a host stopped in it, a slow disk): the schedule looks
  // again in a moment (dataCheckMetLock_) rather than taking the tables for empty until the next
  // event.
  const auto failed = [&](std::int64_t code, const char* text) {
    dataCheckMetLock_ = db->lastFailureWasLock();
    report(dataCheckMetLock_ ? APMLogLevelDebug : APMLogLevelErrorConsoleAndSample, code, text,
           {errorContext(error)});
    return false;
  };
  const auto queueEmpty = db->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) return failed(23117, "Failed to check if queue table is empty. Error");
  if (!*queueEmpty) return true;
  const auto rawEmpty = db->isRawEventsTableEmpty(&error);
  if (!rawEmpty) return failed(23118, "Failed to check if raw events table is empty. Error");
  return !*rawEmpty;
}

void ZEVOveverizuru::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    report(APMLogLevelErrorSampleOnly, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    report(APMLogLevelErrorSampleOnly, 23047,
           "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

std::vector<APMQueuedBundle> ZEVOveverizuru::filteredBundlesWithCompatibleAppID(
    const std::optional<std::string>& appID, const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID, const std::vector<APMQueuedBundle>& bundles) {
  const bool hasResettable = resettableDeviceID && !resettableDeviceID->empty();
  const bool hasVendor = vendorDeviceID && !vendorDeviceID->empty();
  if (hasResettable && hasVendor) {
    report(APMLogLevelErrorSampleOnly, 23042,
           "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const std::string deviceID =
      hasResettable ? *resettableDeviceID : (hasVendor ? *vendorDeviceID : std::string());
  const std::int32_t field = hasResettable ? B::kResettableDeviceId : B::kVendorDeviceId;
  std::vector<APMQueuedBundle> out;
  for (const auto& queued : bundles) {
    const auto* bundle = queued.bundle.get();
    const auto id = NANOGetString(bundle, field).value_or("");
    if (!id.empty() && !deviceID.empty() && id != deviceID) break;
    if (NANOGetString(bundle, B::kAppId) != appID) break;
    out.push_back(queued);
  }
  return out;
}

void ZEVOveverizuru::uploadData() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  const auto db = database();
  const auto remote = remoteConfigInstance();
  if (!db || !remote || timersEndedForExit_) return;
  // Once the process is exiting, one upload goes out at most: each is a network round trip of
  // unknown length, and one whose answer the exit's time bound cut off would be sent again at the
  // next start. What is left stays stored for then.
  if (exiting_) {
    if (exitUploadMade_) return;
    exitUploadMade_ = true;
  }
  if (!uploadMayStart()) return;
  if (!claimUploads()) return;
  // A cycle that sends nothing does not keep the claim.
  struct Settle {
    ZEVOveverizuru& core;
    ~Settle() { core.releaseUploadClaimWhenSettled(); }
  } const settle{*this};
  // What another process wrote down for its delete, found as the claim was taken, goes first;
  // while that fails, uploads wait with the claim held.
  if (!deliveredBundles_.empty()) {
    if (!deleteDeliveredBundles()) {
      if (isZero(suspendedUploadTimestamp_)) suspendedUploadTimestamp_ = uptime();
      updateSchedule();
      return;
    }
    // With nothing left to delete the claim was let go: it is taken again for this send.
    if (!claimUploads()) return;
  }
  const auto queued = bundlesToUpload(*db, *remote);
  if (!queued) return;
  const auto endpoint = uploadEndpoint(*remote);
  if (!endpoint) return;
  const APMBundleIdentityValues identityValues = applyConsentToBundles(*db, *remote, *queued);
  if (persistedConfig_) {
    const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
    if (!isZero(lastSuccess)) {
      report(APMLogLevelVerbose, 23038,
             "Uploading events. Elapsed time since last successful upload (s)",
             {platform::Value(std::fabs(now() - lastSuccess))});
    }
  }
  // Only a leading run of bundles of one app and one device travels in one batch.
  const UploadFilterKeys keys = uploadFilterKeys(*queued);
  auto kept = filteredBundlesWithCompatibleAppID(keys.appID, keys.resettableDeviceID,
                                                 keys.vendorDeviceID, *queued);
  // The upload time in whole milliseconds (truncated), the same in every bundle and the report.
  const double uploadSeconds = now();
  const auto uploadMillis = static_cast<std::int64_t>(std::trunc(uploadSeconds * 1000.0));
  completeBundlesForSending(kept, *remote, identityValues, uploadMillis);
  keepBundlesOfFirstConsentState(kept);
  std::vector<std::int64_t> rowIDs;
  std::vector<APMQueuedBundleKey> bundleKeys;
  const auto batch = batchOfBundles(kept, *endpoint, *remote, rowIDs, bundleKeys);
  if (!batch) return;
  report(APMLogLevelDebug, 23039, "Measurement data sent to network. Timestamp (ms), data",
         {platform::Value(uploadMillis), platform::Value(batch->debugDescription())});
  sendBatch(batch, rowIDs, bundleKeys, endpoint->url, endpoint->headers, *remote);
}

bool ZEVOveverizuru::claimUploads() {
  if (uploadClaim_) return true;
  const std::string folder = APMParentDirectory(APMFilePathForDatabaseName(databaseName_));
  std::unique_ptr<platform::FileLock> claim;
  const int error =
      platform::FileSystem::current()->tryLock(folder, platform::LockTarget::kFolder, &claim);
  if (error == EWOULDBLOCK) {
    report(APMLogLevelDebug, 23314,
           "Another process is uploading from this database. Upload postponed. Seconds",
           {platform::Value(kUploadClaimedRetryInterval)});
    runUploadAfterDelay(kUploadClaimedRetryInterval);
    return false;
  }
  if (error == 0) {
    uploadClaim_ = std::move(claim);
    takeOverDeliveredBundlesOnStateRoot();
  }
  return true;
}

void ZEVOveverizuru::takeOverDeliveredBundlesOnStateRoot() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!persistedConfig_) return;
  // Written down by a process that held the claim before this one and ended before their delete
  // got through (one that still runs keeps the claim until then): deleted here before anything
  // is sent, or they would go out twice.
  bool added = false;
  for (auto& bundle : persistedConfig_->deliveredBundlesOnStateRoot()) {
    if (std::find(deliveredBundles_.begin(), deliveredBundles_.end(), bundle) !=
        deliveredBundles_.end())
      continue;
    deliveredBundles_.push_back(std::move(bundle));
    added = true;
  }
  if (added) publishTakenBundles();
}

void ZEVOveverizuru::releaseUploadClaimWhenSettled() {
  if (uploadingBundles_.empty() && uploadingBundleIDs_.empty() && deliveredBundles_.empty())
    uploadClaim_.reset();
}

bool ZEVOveverizuru::writeFetchTimeAwaitingLock() {
  if (!fetchTimeAwaitingLock_) return true;
  const auto db = database();
  platform::ErrorPtr error;
  bool locked = false;
  // Asked in the write's transaction, on the file it goes to (one another process put in place
  // meanwhile included): the time of a file that is no longer at the path names a configuration
  // the file there does not hold, and is dropped.
  const bool done =
      db &&
      db->performTransactionUnlessLocked(
          [&] {
            if (db->replacementGeneration() != fetchTimeAwaitingLock_->generation) return true;
            return db->updateRemoteConfigSuccessfulTimestamp(fetchTimeAwaitingLock_->time, &error);
          },
          &locked);
  if (done) {
    fetchTimeAwaitingLock_.reset();
    return true;
  }
  // Still held: the upload is tried again in a moment.
  if (locked) {
    runUploadAfterDelay(kStateRootLookInterval);
    return false;
  }
  fetchTimeAwaitingLock_.reset();
  report(APMLogLevelErrorConsoleAndSample, 23132,
         "Failed to update config last set timestamp. Error", {errorContext(error)});
  if (isZero(suspendedUploadTimestamp_)) suspendedUploadTimestamp_ = uptime();
  updateSchedule();
  return false;
}

bool ZEVOveverizuru::uploadMayStart() {
  // A reset asked for on the state root (here or in another process) whose database file of
  // before could not be set aside yet: what would be sent now is what it removes. The upload
  // waits for it, and sends under the identifier the state root holds after it.
  if (!followResetsOnStateRootOnWorkerQueue()) {
    report(APMLogLevelDebug, 23323,
           "A reset on the state root has not set the data of before aside yet. Upload "
           "postponed. Seconds",
           {platform::Value(kStateRootLookInterval)});
    runUploadAfterDelay(kStateRootLookInterval);
    return false;
  }
  followReplacedDatabaseOnWorkerQueue();
  if (!writeFetchTimeAwaitingLock()) return false;
  // Bundles the service took are deleted before anything is sent again, or they would be sent
  // twice.
  if (!deliveredBundles_.empty() && !deleteDeliveredBundles()) {
    if (isZero(suspendedUploadTimestamp_)) suspendedUploadTimestamp_ = uptime();
    updateSchedule();
    return false;
  }
  // Uploads are suspended (uploaded bundles or the fetch time could not be written): the
  // schedule decides when they resume.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return false;
  }
  report(APMLogLevelVerbose, 23033, "Starting data upload");
  // One request (upload or configuration fetch) at a time.
  if (!isNetworkReadyForRequest()) {
    report(APMLogLevelVerbose, 23034, "Network operation is pending. Ignoring upload request");
    return false;
  }
  // Without a network the schedule waits for reachability to come back.
  if (!network_ || !network_->isNetworkConnected()) {
    report(APMLogLevelDebug, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return false;
  }
  return true;
}

std::optional<std::vector<APMQueuedBundle>>
ZEVOveverizuru::bundlesToUpload(APMDatabase& db, APMRemoteConfig& remote) {
  // Pending raw events become bundles first, a bounded number per cycle, and only under a
  // configuration that is still current (an expired one is fetched again once the queue is
  // empty).
  if (!remote.isExpired()) {
    const std::int64_t maxBundles =
        remote.integerSetting(APMSetting::MaxBundlesCreatedPerIteration);
    for (std::int64_t i = 0; i < maxBundles && bundleRawEvents(); ++i) {
    }
  }
  // The oldest queued bundles, within the configured count and size limits.
  platform::ErrorPtr error;
  auto queued = db.queryBundlesWithCountLimit(
      remote.integerSetting(APMSetting::UploadMaxBundlesLimit),
      remote.integerSetting(APMSetting::UploadMaxSizeLimitBytes), &error);
  if (!queued) {
    // Another process's write holds the file (a host stopped in it, a slow disk): the upload is
    // tried again in a moment rather than at the next scheduled one.
    if (db.lastFailureWasLock()) {
      report(APMLogLevelDebug, 23036,
             "Failed to query bundles: the database is locked by another process. Upload "
             "postponed. Seconds",
             {platform::Value(kStateRootLookInterval)});
      runUploadAfterDelay(kStateRootLookInterval);
      return std::nullopt;
    }
    report(APMLogLevelErrorConsoleAndSample, 23036, "Failed to query bundles. Error",
           {errorContext(error)});
    terminateBackgroundTask();
    return std::nullopt;
  }
  // Nothing to send: a newly fetched configuration may take effect now, and an expired one is
  // fetched again.
  if (queued->empty()) {
    remote.activateNewSnapshot();
    report(APMLogLevelVerbose, 23037, "No data to upload");
    if (remote.isExpired()) {
      fetchRemoteConfig();
    } else {
      terminateBackgroundTask();
    }
    return std::nullopt;
  }
  return queued;
}

APMBundleIdentityValues
ZEVOveverizuru::applyConsentToBundles(APMDatabase& db, APMRemoteConfig& remote,
                                      const std::vector<APMQueuedBundle>& queued) {
  // The TCF consent is refreshed, then every consent input is read once for the whole batch.
  tcfClientSetConsentFromData();
  const std::string signals = APMConsentSettingsUtil::consentSignals();
  const bool gateIDFA = remote.gateIDFAOnATTMASEnabled();
  const std::string diagnostics = APMConsentSettingsUtil::consentDiagnostics();
  const bool adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  platform::ErrorPtr error;
  std::shared_ptr<APMPBUserAttribute> npa;
  if (auto stored = db.userAttributeWithName("_npa", &error)) npa = stored->protoUserAttribute();
  const auto id = identity();
  const APMBundleIdentityValues identityValues =
      id ? APMBundleIdentityValuesFromIdentity(*id) : APMBundleIdentityValues{};
  const APMDMASettings dma = APMDMASettingsFromRemoteConfig(remote);
  // The current consent overwrites what a bundle recorded when ad or analytics storage is denied
  // now ("0" in the signals), and otherwise from the first first-open bundle on.
  bool overwrite = signals.find('0') != std::string::npos;
  for (const auto& item : queued) {
    if (!overwrite) overwrite = APMIsFirstOpenBundle(item.bundle.get());
    APMUpdateConsentSignalsAndIdentifiers(*item.bundle, signals, gateIDFA, identityValues,
                                          overwrite);
    APMUpdateDMAConsentSignals(*item.bundle, diagnostics, adUserDataDenied, npa, dma, overwrite);
  }
  return identityValues;
}

void ZEVOveverizuru::sendBatch(const std::shared_ptr<APMPBMeasurementBatch>& batch,
                               const std::vector<std::int64_t>& rowIDs,
                               const std::vector<APMQueuedBundleKey>& keys, const std::string& url,
                               const platform::HTTPHeaders& headers, APMRemoteConfig& remote) {
  // A reset asked for since the batch was read (here or in another process on the state root)
  // removes what it holds: it is not sent, and the next upload follows the reset first.
  if (!rowIDs.empty() && APMPendingResets::sharedInstance()->latest() > resetsFollowed_) {
    report(APMLogLevelDebug, 23325,
           "A reset was asked for while the upload was prepared; its data is not sent");
    runUploadAfterDelay(0);
    return;
  }
  setUploadInProgressWithBundleIDs(rowIDs);
  if (rowIDs.empty()) return;
  uploadingBundles_ = keys;
  const auto payload = batch->protoBuffer();
  if (!payload) {
    uploadingBundleIDs_.clear();
    uploadingBundles_.clear();
    return;
  }
  // Counted as failed before it is sent: a cycle that never gets an answer backs off like a
  // failed one.
  if (persistedConfig_) persistedConfig_->setLastFailedUploadTimestamp(now());
  isNetworkRequestPending_ = true;
  {
    std::lock_guard lock(uploadAnswerMutex_);
    uploadAwaitingAnswer_ = keys;
    uploadAnswerCame_ = false;
  }
  network_->setTimeoutInterval(remote.doubleSetting(APMSetting::NetworkTimeout));
  std::weak_ptr<ZEVOveverizuru> weakSelf = weak_from_this();
  // The answer is taken on the main queue, which the exit serves while it waits, not on this
  // one: the work queued here ahead of it may hold this queue until the process has ended, and
  // what the service took must be known all the same.
  const std::string requestID = network_->postURL(
      url, headers, *payload, platform::mainQueue(), false,
      [weakSelf, keys](const platform::HTTPURLResponsePtr& response, const platform::Bytes&,
                       const platform::ErrorPtr& uploadError) {
        if (auto self = weakSelf.lock()) self->takeUploadAnswer(response, uploadError, keys);
      },
      kUploadAnswerKeptBytes);
  // No request was made: the bundles stay queued and are no longer marked as in flight.
  if (requestID.empty()) {
    report(APMLogLevelErrorSampleOnly, 23040, "Unable to create network session.");
    uploadingBundleIDs_.clear();
    uploadingBundles_.clear();
    std::lock_guard lock(uploadAnswerMutex_);
    uploadAwaitingAnswer_.clear();
  }
}

void ZEVOveverizuru::takeUploadAnswer(const platform::HTTPURLResponsePtr& response,
                                      const platform::ErrorPtr& error,
                                      const std::vector<APMQueuedBundleKey>& sent) {
  const int status = statusOf(response);
  {
    std::lock_guard lock(uploadAnswerMutex_);
    uploadAwaitingAnswer_.clear();
    uploadAnswerCame_ = true;
    // The service took them: from now on they must not be sent again, whatever the worker
    // reaches before the process ends.
    if (status == 200 || status == 204) {
      takenUploadNotSettled_ = sent;
      takenUploadWriteDown_ = {};
    }
  }
  // The exit may end before the worker gets to the answer.
  if (exiting_) writeDownTakenUploadUnlessSettledSoon();
  postToWorkerQueue("ZEVOveverizuru:uploadAnswer", [response, error](ZEVOveverizuru& self) {
    self.isNetworkRequestPending_ = false;
    self.networkUploadCompletionHandlerWithResponse(response, error);
  });
}

void ZEVOveverizuru::networkUploadCompletionHandlerWithResponse(
    const platform::HTTPURLResponsePtr& response, const platform::ErrorPtr& error) {
  const int status = statusOf(response);
  const double time = now();
  const auto remote = remoteConfigInstance();
  // The bundles sent are rows of the file the upload read: another process's reset since then
  // removed them with it, and their row numbers name nothing (or other rows) of the new file.
  followReplacedDatabaseOnWorkerQueue();
  if (status == 200 || status == 204) {
    report(APMLogLevelDebug, 23044, "Successful upload. Got network response. Code, size",
           {platform::Value(std::int64_t{status}),
            platform::Value(response ? response->expectedContentLength : std::int64_t{-1})});
    // What the service took is deleted at once, without waiting for another connection's lock:
    // the answer and the delete are as close together as they can be. Only when that fails is
    // it written down, outside the database: whatever then stops the delete (another process's
    // lock, a full disk, an exit or a kill before it ran), the next start deletes them before
    // it sends anything, and they are never sent twice.
    const bool took = !uploadingBundleIDs_.empty();  // none: a data reset forgot them
    // From the answer on, an exit that gives up on this handler names them as taken, not as
    // sent with no answer.
    if (took) {
      answeredBundles_ = uploadingBundleIDs_;
      publishTakenBundles();
    }
    const bool deletedAtOnce = took && removeUploadedBundlesWithoutWaiting();
    if (took && !deletedAtOnce) keepDeliveredBundles(keysOfUploadingBundles());
    if (!took || deletedAtOnce || deliveredBundlesKept_) settleTakenUpload();
    if (persistedConfig_) {
      persistedConfig_->setLastSuccessfulUploadTimestamp(time);
      persistedConfig_->setLastFailedUploadTimestamp(0);
      persistedConfig_->setLastBackoffTimestamp(0);
    }
    updateSchedule();
    if (deletedAtOnce || (took && removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_))) {
      answeredBundles_.clear();
      settleTakenUpload();
      forgetDeliveredBundles();
      suspendedUploadTimestamp_ = 0;
      // Rows went: a full disk may have room again.
      if (const auto db = database()) db->checkDiskSpace(true);
    } else if (took) {
      // Uploads wait for the delete only, which is tried again every few seconds.
      report(APMLogLevelErrorConsoleAndSample, 23045,
             "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
             {platform::Value(kDeliveredBundlesDeleteRetryInterval)});
      suspendedUploadTimestamp_ = uptime();
      deliveredBundlesDeleteReportedAt_ = suspendedUploadTimestamp_;
      // Deleted once a write gets through again (a lock is gone, a disk another process filled
      // has room again), which lifts the suspension at once.
      if (!deliveredBundlesKept_) {
        report(APMLogLevelErrorConsoleAndSample, 23312,
               "Unable to keep the uploaded bundles that could not be deleted. If they are still "
               "stored at exit, they are sent again at the next start. Bundles",
               {platform::Value(static_cast<std::int64_t>(deliveredBundles_.size()))});
      }
    }
    // Rows neither deleted nor written down are sent again; the exit names them (a later
    // upload may take them again while running, so they are named no longer then).
    if (!exiting_) answeredBundles_.clear();
    publishTakenBundles();
    uploadingBundleIDs_.clear();
    uploadingBundles_.clear();
    releaseUploadClaimWhenSettled();
    if ((network_ && network_->isNetworkConnected() && hasDataToUpload()) ||
        (remote && remote->isExpired())) {
      uploadData();
    } else if (ODM1Context_ && ODM1Context_->isPSMRequestPostponed) {
      ODM1Context_->isPSMRequestPostponed = false;
      retrievePSMResponse();
    } else {
      updateSchedule();
    }
    return;
  }
  if (persistedConfig_) {
    persistedConfig_->setLastFailedUploadTimestamp(time);
    if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(time);
  }
  report(APMLogLevelDebug, 23043, "Network upload failed. Will retry later. Code, error",
         {platform::Value(std::int64_t{status}), errorContext(error)});
  incrementRetryCounter();
  uploadingBundleIDs_.clear();
  uploadingBundles_.clear();
  releaseUploadClaimWhenSettled();
  updateSchedule();
}

void ZEVOveverizuru::incrementRetryCounter() {
  const auto db = database();
  if (!db || uploadingBundleIDs_.empty()) return;
  platform::ErrorPtr error;
  if (!db->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error) && error) {
    report(APMLogLevelErrorSampleOnly, 23166, "Failed to update the bundles' retry counts. Error",
           {errorContext(error)});
  }
}

bool ZEVOveverizuru::deleteDeliveredBundles() {
  const auto db = database();
  if (!db) return false;
  platform::ErrorPtr error;
  if (!db->deleteBundlesWithKeys(deliveredBundles_, &error)) {
    // Uploads wait as long as this fails: said at error level when it first fails (here or as
    // 23045) and again at a bounded interval, the retries between at debug level.
    const double at = uptime();
    const bool due = !deliveredBundlesDeleteReportedAt_ ||
                     std::fabs(at - *deliveredBundlesDeleteReportedAt_) >=
                         ZEVOveverizuruDeliveredBundlesDeleteReportInterval;
    if (due) deliveredBundlesDeleteReportedAt_ = at;
    report(due ? APMLogLevelErrorConsoleAndSample : APMLogLevelDebug, 23122,
           "Failed to delete bundles from database. Error", {errorContext(error)});
    return false;
  }
  forgetDeliveredBundles();
  releaseUploadClaimWhenSettled();
  suspendedUploadTimestamp_ = 0;
  db->checkDiskSpace(true);
  return true;
}

bool ZEVOveverizuru::removeUploadedBundlesWithoutWaiting() {
  const auto db = database();
  if (!db) return false;
  struct NoWait {
    APMDatabase& db;
    explicit NoWait(APMDatabase& database) : db(database) { db.setWaitsForLocks(false); }
    ~NoWait() { db.setWaitsForLocks(true); }
  } noWait(*db);
  platform::ErrorPtr error;
  if (db->deleteBundlesWithRowIDs(uploadingBundleIDs_, &error)) return true;
  report(APMLogLevelDebug, 23122, "Failed to delete bundles from database. Error",
         {errorContext(error)});
  return false;
}

std::vector<APMQueuedBundleKey> ZEVOveverizuru::keysOfUploadingBundles() {
  std::vector<APMQueuedBundleKey> keys;
  for (const std::int64_t row : uploadingBundleIDs_) {
    const auto known =
        std::find_if(uploadingBundles_.begin(), uploadingBundles_.end(),
                     [row](const APMQueuedBundleKey& key) { return key.rowID == row; });
    if (known != uploadingBundles_.end()) keys.push_back(*known);
  }
  if (keys.size() == uploadingBundleIDs_.size()) return keys;
  // Recorded without what tells them apart (not by a send of ours): read it from their rows.
  keys.clear();
  const auto db = database();
  if (!db) return keys;
  platform::ErrorPtr error;
  if (const auto rows = db->queryBundlesWithRowIDs(uploadingBundleIDs_, &error)) {
    for (const auto& row : *rows)
      keys.push_back(row.key);
  }
  return keys;
}

void ZEVOveverizuru::keepDeliveredBundles(std::vector<APMQueuedBundleKey> bundles) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  for (auto& bundle : bundles) {
    if (std::find(deliveredBundles_.begin(), deliveredBundles_.end(), bundle) ==
        deliveredBundles_.end()) {
      deliveredBundles_.push_back(std::move(bundle));
    }
  }
  // The preferences file is written at once: a lock or a full database does not stop it, and
  // an exit (or a kill) after this point does not make the next start send them again.
  deliveredBundlesKept_ = persistedConfig_ && persistedConfig_->setObjectAndWrite(
                                                  APMQueuedBundleKeysToValue(deliveredBundles_),
                                                  APMPersistedConfigDeliveredBundlesKey);
  publishTakenBundles();
}

void ZEVOveverizuru::loadDeliveredBundlesOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!persistedConfig_) return;
  // The file is untrusted: the configuration reads a key met twice once, and no more keys than
  // one upload carries (it says what it leaves out).
  auto kept = persistedConfig_->deliveredBundles();
  if (kept.empty()) return;
  deliveredBundles_ = std::move(kept);
  deliveredBundlesKept_ = true;
  deliveredBundlesDeleteReportedAt_.reset();
  publishTakenBundles();
  // Deleted first, before anything is bundled or sent; while that fails, uploads wait and the
  // delete is tried again (uploadMayStart).
  if (!deleteDeliveredBundles() && isZero(suspendedUploadTimestamp_)) {
    suspendedUploadTimestamp_ = uptime();
  }
}

void ZEVOveverizuru::forgetDeliveredBundles() {
  const bool stored = !deliveredBundles_.empty() || !deliveredBundlesKept_;
  deliveredBundles_.clear();
  deliveredBundlesKept_ = true;
  deliveredBundlesDeleteReportedAt_.reset();
  publishTakenBundles();
  // A key left behind (the file could not be written) is harmless: its rows are gone, and a
  // later row of the same number does not match it.
  if (stored && persistedConfig_) {
    persistedConfig_->setObjectAndWrite(platform::Value(), APMPersistedConfigDeliveredBundlesKey);
  }
}

void ZEVOveverizuru::publishTakenBundles() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  TakenBundles taken;
  for (const auto& bundle : deliveredBundles_)
    (deliveredBundlesKept_ ? taken.writtenDown : taken.notWrittenDown).push_back(bundle.rowID);
  for (const std::int64_t row : answeredBundles_) {
    if (std::find(taken.writtenDown.begin(), taken.writtenDown.end(), row) ==
            taken.writtenDown.end() &&
        std::find(taken.notWrittenDown.begin(), taken.notWrittenDown.end(), row) ==
            taken.notWrittenDown.end()) {
      taken.notWrittenDown.push_back(row);
    }
  }
  std::lock_guard lock(takenBundlesMutex_);
  takenBundles_ = std::move(taken);
}

ZEVOveverizuru::TakenBundles ZEVOveverizuru::takenBundlesNotDeleted() const {
  std::lock_guard lock(takenBundlesMutex_);
  return takenBundles_;
}

std::vector<std::int64_t> ZEVOveverizuru::uploadAwaitingAnswer() const {
  std::lock_guard lock(uploadAnswerMutex_);
  return rowsOf(uploadAwaitingAnswer_);
}

bool ZEVOveverizuru::uploadAnswerCame() const {
  std::lock_guard lock(uploadAnswerMutex_);
  return uploadAnswerCame_;
}

std::vector<std::int64_t> ZEVOveverizuru::takenUploadNotSettled() const {
  std::lock_guard lock(uploadAnswerMutex_);
  return rowsOf(takenUploadNotSettled_);
}

void ZEVOveverizuru::writeDownTakenUploadUnlessSettledSoon() {
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  const double untilLead = exitDeadline_.load() - kTakenUploadWriteDownLead - uptime();
  const double delay = std::clamp(untilLead, 0.0, kTakenUploadWriteDownDelay);
  if (delay <= 0) {
    writeDownTakenUploadForExit();
    return;
  }
  exitWriteDownQueue()->asyncAfter(delay, [weak] {
    if (const auto self = weak.lock()) self->writeDownTakenUploadForExit();
  });
}

void ZEVOveverizuru::settleTakenUpload() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  std::lock_guard lock(uploadAnswerMutex_);
  takenUploadNotSettled_.clear();
}

std::shared_future<ZEVOveverizuru::TakenBundles> ZEVOveverizuru::writeDownTakenUploadForExit() {
  std::vector<APMQueuedBundleKey> taken;
  auto written = std::make_shared<std::promise<TakenBundles>>();
  std::shared_future<TakenBundles> writeDown;
  {
    std::lock_guard lock(uploadAnswerMutex_);
    if (takenUploadWriteDown_.valid()) return takenUploadWriteDown_;
    if (takenUploadNotSettled_.empty()) {
      written->set_value({});
      return written->get_future().share();
    }
    taken = takenUploadNotSettled_;
    takenUploadWriteDown_ = written->get_future().share();
    writeDown = takenUploadWriteDown_;
  }
  // This process holds the claim on the uploads until their bundles are settled, so the record
  // is its own to change: they join what it names already. The worker may delete them, or write
  // them down itself, meanwhile: a key whose row went matches no later row, and is harmless.
  exitWriteDownQueue()->async([config = persistedConfig_, taken = std::move(taken), written] {
    TakenBundles result;
    bool kept = false;
    if (config) {
      auto record = config->deliveredBundles();
      for (const auto& key : taken) {
        if (std::find(record.begin(), record.end(), key) == record.end()) record.push_back(key);
      }
      kept = config->setObjectAndWrite(APMQueuedBundleKeysToValue(record),
                                       APMPersistedConfigDeliveredBundlesKey);
    }
    (kept ? result.writtenDown : result.notWrittenDown) = rowsOf(taken);
    written->set_value(std::move(result));
  });
  return writeDown;
}

std::vector<std::int64_t> ZEVOveverizuru::deliveredBundlesNotKept() const {
  std::vector<std::int64_t> rows;
  if (deliveredBundlesKept_) return rows;
  for (const auto& bundle : deliveredBundles_)
    rows.push_back(bundle.rowID);
  return rows;
}

bool ZEVOveverizuru::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& bundleIDs,
                                                      bool quiet) {
  const auto db = database();
  if (!db) return false;
  platform::ErrorPtr error;
  if (!db->deleteBundlesWithRowIDs(bundleIDs, &error)) {
    report(quiet ? APMLogLevelDebug : APMLogLevelErrorConsoleAndSample, 23122,
           "Failed to delete bundles from database. Error", {errorContext(error)});
    return false;
  }
  return true;
}

// ---- Upload schedule ----

double ZEVOveverizuru::nextUploadingTime() {
  const auto db = database();
  const auto remote = remoteConfigInstance();
  if (!db || !remote) return 0;
  platform::ErrorPtr error;
  // The newest stored data: raw events, bundles and, while the disk is full, events that could
  // not be stored.
  double latestRaw = 0;
  if (const auto t = db->queryLatestRawEventTime(&error)) {
    latestRaw = *t;
  } else if (error) {
    report(APMLogLevelWarningSampleOnly, 23029, "Failed to query latest raw event time. Error",
           {errorContext(error)});
  }
  error.reset();
  double latestBundle = 0;
  if (const auto t = db->queryLatestBundleTime(&error)) {
    latestBundle = *t;
  } else if (error) {
    report(APMLogLevelWarningSampleOnly, 23030, "Failed to query latest bundle time. Error",
           {errorContext(error)});
  }
  // While the disk is full, an event that could not be stored is new data too: only an upload
  // makes room for it, and it must not wait for the retry of an earlier failure.
  const double latest = std::max({latestRaw, latestBundle, db->lastEventNotStoredTime()});
  if (isZero(latest)) return 0;
  // Real-time data (or debug mode) is uploaded at the short interval.
  const bool debug = APMProcessMonitor()->isDebugModeEnabled();
  bool realtime = debug;
  if (!realtime) {
    error.reset();
    const auto bundles = db->containsRealtimeBundlesWithError(&error);
    if (!bundles) {
      report(APMLogLevelWarningSampleOnly, 23031,
             "Failed to query for real-time bundle indicator. Error", {errorContext(error)});
    }
    realtime = bundles.value_or(false);
  }
  if (!realtime) {
    error.reset();
    const auto raw = db->containsRealtimeRawEventsWithError(&error);
    if (!raw) {
      report(APMLogLevelWarningSampleOnly, 23032,
             "Failed to query for real-time raw event indicator. Error", {errorContext(error)});
    }
    realtime = raw.value_or(false);
  }
  // The next regular time: one interval after the last success while that is recent, else the
  // initial delay after the newest data (a newest time ahead of the clock counts as that far
  // behind it).
  const double interval = realtime ? remote->doubleSetting(APMSetting::UploadingRealTimeInterval)
                                   : remote->doubleSetting(APMSetting::UploadingInterval);
  const double current = now();
  const double base = current - std::fabs(latest - current);
  const double lastSuccess =
      persistedConfig_ ? persistedConfig_->lastSuccessfulUploadTimestamp() : 0;
  const double lastFailure = persistedConfig_ ? persistedConfig_->lastFailedUploadTimestamp() : 0;
  double next = std::fabs(current - lastSuccess) < interval
                    ? lastSuccess + interval
                    : base + remote->doubleSetting(APMSetting::UploadingInitialDelayInterval);
  // No failure since the newest data: the regular time stands; debug mode shortens it.
  if (lastFailure < base) {
    if (debug) {
      next = std::min(next, base + remote->doubleSetting(APMSetting::UploadingDebugModeInterval));
    }
    return next;
  }
  // A failure since: back off, doubling the retry interval at each try, to the first time past
  // the failure; past the last try nothing is scheduled.
  for (std::int64_t i = 0; i < remote->integerSetting(APMSetting::UploadingRetryCount) && i < 62;
       ++i) {
    next += std::ldexp(1.0, static_cast<int>(i)) *
            remote->doubleSetting(APMSetting::UploadingRetryInterval);
    if (next > lastFailure) return next;
  }
  return 0;
}

void ZEVOveverizuru::updateSchedule() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  const auto stop = [this] {
    if (alarm_) alarm_->cancel();
    if (network_) network_->setReachabilityDelegate({});
    terminateBackgroundTask();
  };
  // Suspended uploads (uploaded bundles or the fetch time could not be written) wait. When it
  // was the delete of bundles the service took, the delete is tried again shortly, however long
  // that takes (they are never sent again), and the first that succeeds lifts the suspension
  // (uploadMayStart); otherwise they wait out the hour.
  if (!isZero(suspendedUploadTimestamp_)) {
    if (!deliveredBundles_.empty()) {
      runUploadAfterDelay(kDeliveredBundlesDeleteRetryInterval);
      return;
    }
    const double elapsed = std::fabs(uptime() - suspendedUploadTimestamp_);
    if (elapsed < kSuspensionTimeInterval) {
      report(APMLogLevelWarningConsoleOnly, 23023,
             "Upload has been suspended. Will update scheduling later. Seconds",
             {platform::Value(kSuspensionTimeInterval - elapsed)});
      stop();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  // Nothing stored to upload: a newly fetched configuration may take effect now. A check that met
  // another process's lock is made again in a moment.
  dataCheckMetLock_ = false;
  if (!hasDataToUpload()) {
    if (std::exchange(dataCheckMetLock_, false)) {
      runUploadAfterDelay(kStateRootLookInterval);
      return;
    }
    if (const auto remote = remoteConfigInstance()) remote->activateNewSnapshot();
    report(APMLogLevelVerbose, 23024, "No data to upload. Upload task will not be scheduled");
    stop();
    return;
  }
  // Nothing due.
  double next = nextUploadingTime();
  if (isZero(next)) {
    report(APMLogLevelVerbose, 23025, "No next uploading time. Upload task will not be scheduled");
    stop();
    return;
  }
  // Without a network, reachability coming back runs this schedule again.
  if (!network_ || !network_->isNetworkConnected()) {
    report(APMLogLevelVerbose, 23026, "No network. Upload task will not be scheduled");
    if (network_) network_->setReachabilityDelegate(weak_from_this());
    if (alarm_) alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  // Connected: the reachability callback is no longer needed.
  network_->setReachabilityDelegate({});
  // A server that asked to back off (503 or 429) is not contacted again before the backoff ends.
  const double current = now();
  if (persistedConfig_) {
    const double backoff = persistedConfig_->lastBackoffTimestamp();
    const auto remote = remoteConfigInstance();
    const double interval =
        remote ? remote->doubleSetting(APMSetting::UploadingBackoffInterval) : 0;
    if (!isZero(backoff) && interval > current - backoff) next = std::max(next, backoff + interval);
  }
  // A timer that fires no later than this one is kept.
  if (!alarm_) return;
  if (const auto scheduled = alarm_->scheduledTimestamp(); scheduled && *scheduled <= next) {
    const double seconds = *scheduled - current;
    report(APMLogLevelVerbose, 23027,
           "Do not schedule an upload task. Task already exists. Will be executed in seconds",
           {platform::Value(seconds)});
    if (seconds > kBackgroundTaskInterval) terminateBackgroundTask();
    return;
  }
  // A delay of zero is made just positive; a past time fires at once.
  double delay = next - current;
  if (isZero(delay)) delay = 0.001;
  runUploadAfterDelay(delay);
}

void ZEVOveverizuru::runUploadAfterDelay(double delay) {
  if (!alarm_ || timersEndedForExit_) return;
  std::weak_ptr<ZEVOveverizuru> weakSelf = weak_from_this();
  alarm_->runAfterDelay(delay, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->postToWorkerQueue("ZEVOveverizuru:1747", [](ZEVOveverizuru& core) { core.uploadData(); });
  });
  // The worker may rest when nothing runs soon.
  report(APMLogLevelVerbose, 23028, "Upload task scheduled to be executed in approx. (s)",
         {platform::Value(delay)});
  if (delay > kBackgroundTaskInterval) terminateBackgroundTask();
}

void ZEVOveverizuru::terminateBackgroundTask() {
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
}

// ---- Configuration fetch ----

void ZEVOveverizuru::fetchRemoteConfig() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
  const auto remote = remoteConfigInstance();
  if (!remote || !network_) return;
  // The configuration URL for this platform, library and runtime.
  const auto url = remote->remoteConfigURLWithPlatform(std::string(kPlatform),
                                                       APMIdentity::devAzerirerizeLibraryVersion(),
                                                       APMPEventEditing::runtimeVersion());
  if (!url) {
    report(APMLogLevelErrorSampleOnly, 23125, "Invalid server URL to get configuration");
    return;
  }
  report(APMLogLevelVerbose, 23126, "Fetching configuration from the server");
  // Validators go out only while the configuration they describe is still stored: after the
  // database lost it, a 304 would keep the defaults for ever.
  platform::HTTPHeaders headers;
  if (persistedConfig_ &&
      persistedConfig_->configDUZVersion() == APMIdentity::devAzerirerizeLibraryVersion() &&
      hasStoredMeasurementConfig()) {
    const auto modified = persistedConfig_->configServerLastModifiedString();
    if (modified.isString() && !modified.asString().empty()) {
      headers.set("If-Modified-Since", modified.asString());
    }
    const auto etag = persistedConfig_->configServerETag();
    if (etag && !etag->empty()) headers.set("If-None-Match", *etag);
  }
  // One request at a time: the answer clears the pending mark on the worker queue. The exit
  // tells this request from an upload: it leaves no bundle in flight.
  isNetworkRequestPending_ = true;
  configFetchPending_ = true;
  network_->setTimeoutInterval(remote->doubleSetting(APMSetting::NetworkTimeout));
  std::weak_ptr<ZEVOveverizuru> weakSelf = weak_from_this();
  network_->getURL(*url, headers, scheduler_->workerQueue(), false,
                   [weakSelf](const platform::HTTPURLResponsePtr& response,
                              const platform::Bytes& data, const platform::ErrorPtr& error) {
                     auto self = weakSelf.lock();
                     if (!self) return;
                     self->isNetworkRequestPending_ = false;
                     self->configFetchPending_ = false;
                     self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                   });
}

bool ZEVOveverizuru::hasStoredMeasurementConfig() {
  const auto db = database();
  if (!db) return false;
  platform::ErrorPtr error;
  return db->queryMeasurementConfigWithError(&error) != nullptr;
}

void ZEVOveverizuru::networkRemoteConfigFetchCompletionHandler(
    const platform::HTTPURLResponsePtr& response, const platform::Bytes& data,
    const platform::ErrorPtr& error) {
  const int status = statusOf(response);
  const double time = now();
  report(APMLogLevelVerbose, 23127, "Fetched configuration. Status code",
         {platform::Value(std::int64_t{status})});
  // A failed fetch (any status but 200, 204, 304 and 404) counts as a failed upload for the
  // schedule's retries and backoff.
  if (status != 200 && status != 204 && status != 304 && status != 404) {
    // Without a configured service every fetch fails: expected, so debug lines (the host says
    // once at start that the services are not configured).
    const int level = GULIsUnconfiguredServiceURL(APMMeasurementServiceBaseURL()) ? 7 : 3;
    report(level, 23128, "Network request failed to fetch remote config. Code, Error",
           {platform::Value(std::int64_t{status}), errorContext(error)});
    if (persistedConfig_) {
      persistedConfig_->setLastFailedUploadTimestamp(time);
      if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(time);
    }
    report(level, 23129, "Network fetch failed. Will retry later. Code, error",
           {platform::Value(std::int64_t{status}), errorContext(error)});
    updateSchedule();
    return;
  }
  // The server answered: failure and backoff marks go, and the fetch time is recorded (or the
  // uploads are suspended when it cannot be); 404 and 304 keep the configuration in use, anything
  // else is stored when it decodes.
  if (persistedConfig_) {
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
  }
  const auto db = database();
  const auto recordFetchTime = [&](std::int64_t failureCode, std::string_view failureText) {
    platform::ErrorPtr writeError;
    fetchTimeAwaitingLock_.reset();
    if (db && db->updateRemoteConfigSuccessfulTimestamp(time, &writeError)) {
      suspendedUploadTimestamp_ = 0;
    } else if (db && db->lastFailureWasLock()) {
      // Another process's write holds the file (a host stopped in it, a slow disk): the time is
      // written before the next upload, rather than the uploads waiting out the hour for a lock.
      report(APMLogLevelDebug, failureCode,
             std::string(failureText) + " (the database is locked by another process; tried "
                                        "again before the next upload)",
             {errorContext(writeError)});
      fetchTimeAwaitingLock_ = FetchTimeAwaitingLock{time, db->replacementGeneration()};
    } else {
      report(APMLogLevelErrorConsoleAndSample, failureCode, failureText,
             {errorContext(writeError)});
      suspendedUploadTimestamp_ = uptime();
    }
  };
  if (status == 404 || status == 304) {
    if (status == 404) {
      report(APMLogLevelWarningConsoleOnly, 23130,
             "Configuration not found. Using default configuration");
    } else {
      report(APMLogLevelVerbose, 23131,
             "Configuration has not been modified. Using the same configuration. Code",
             {platform::Value(std::int64_t{status})});
    }
    recordFetchTime(23132, "Failed to update config last set timestamp. Error");
  } else {
    report(APMLogLevelVerbose, 23133,
           "Successfully fetched configuration from the server. Code, size",
           {platform::Value(std::int64_t{status}),
            platform::Value(response ? response->expectedContentLength : std::int64_t{-1})});
    recordFetchTime(23134, "Failed to set last set timestamp in database. Error");
    if (!data.empty() && db && storeMeasurementConfig(data)) {
      if (persistedConfig_) {
        const auto modified = response ? response->headers.get("Last-Modified") : std::nullopt;
        persistedConfig_->setConfigServerLastModifiedString(modified ? platform::Value(*modified)
                                                                     : platform::Value());
        persistedConfig_->setConfigServerETag(response ? response->headers.get("ETag")
                                                       : std::nullopt);
        persistedConfig_->setConfigDUZVersion(APMIdentity::devAzerirerizeLibraryVersion());
      }
    }
    // A time kept for a later write belongs to the configuration this answer carries. Stored, the
    // configuration's row holds its own fetch time; not stored, the time would say the file holds
    // a configuration fetched then, and no fetch would come until it ran out. Neither is written.
    if (!data.empty()) fetchTimeAwaitingLock_.reset();
  }
  // With a configuration in hand, the on-device conversion settings follow it, and the deferred
  // deep link or the uploads that waited for the fetch go ahead.
  updateAdsOnDeviceConversionMeasurement();
  if (shouldRequestDeferredDeepLinkAfterConfigFetch_) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
    requestDeferredDeepLink();
  } else {
    uploadDataOrRegisterAlarm();
  }
  const auto remote = remoteConfigInstance();
  if (const auto tcf = tcfClient(); tcf && remote) tcf->setIsDMARegion(remote->isDMARegion());
}

bool ZEVOveverizuru::storeMeasurementConfig(const platform::Bytes& data) {
  const auto db = database();
  if (!db) return false;
  // What is in memory now is kept aside. A configuration is in effect only once it is stored:
  // when its transaction does not commit (a check or the audiences refused it, or the commit
  // itself failed, as on a full disk), the stored configuration rolls back, and the settings,
  // consent defaults and editing program it put in memory must go back with it.
  const auto remote = remoteConfigInstance();
  std::optional<APMRemoteConfig::ParsedState> previousConfig;
  if (remote) previousConfig = remote->parsedState();
  const auto previousDefaults = APMConsentSettingsUtil::defaultSettings();
  const auto previousDelegated = APMConsentSettingsUtil::delegatedSettings();
  const auto previousRegional = APMConsentSettingsUtil::regionalDefaults();
  const bool previousShouldUpdateNPA = shouldUpdateNPAUserProperty_;
  const auto restore = [&] {
    if (remote && previousConfig) remote->restoreParsedState(std::move(*previousConfig));
    APMConsentSettingsUtil::setDefaultSettings(previousDefaults);
    APMConsentSettingsUtil::setDelegatedSettings(previousDelegated);
    APMConsentSettingsUtil::setRegionalDefaults(previousRegional);
    shouldUpdateNPAUserProperty_ = previousShouldUpdateNPA;
  };
  bool stored = false;
  try {
    stored = db->performTransaction([&] { return applyMeasurementConfig(data); });
  } catch (...) {
    restore();
    throw;
  }
  if (!stored) restore();
  return stored;
}

bool ZEVOveverizuru::applyMeasurementConfig(const platform::Bytes& data) {
  // The fetched bytes must decode as a configuration.
  auto config = APMPBMeasurementConfig::initWithBuffer(data);
  if (!config || !config->protoBuffer()) {
    report(APMLogLevelErrorSampleOnly, 23135, "Configuration data is invalid.");
    return false;
  }
  // It must be this app's configuration.
  const auto id = identity();
  const auto expected = id ? id->appIDFromDUZ() : std::nullopt;
  if (!expected || NANOGetString(config.get(), C::kAppId) != expected) {
    report(APMLogLevelErrorSampleOnly, 23136, "Configuration does not have valid Ziriza App ID.");
    return false;
  }
  // The audiences are kept apart from the stored configuration: they become filter rows.
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  const auto listed = NANOGetArray(config.get(), C::kAudiences, APMPBAudience::classObject());
  for (const auto& item : listed.value_or(platform::ValueList{})) {
    if (auto audienceMessage = item.asObjectOf<APMPBAudience>())
      audiences.push_back(std::move(audienceMessage));
  }
  NANOSetArray(config.get(), C::kAudiences, nullptr);
  const auto remote = remoteConfigInstance();
  if (!remote || !remote->updateMeasurementConfig(config)) {
    report(APMLogLevelErrorSampleOnly, 23138,
           "Failed to update configuration with new server configuration",
           {platform::Value(platform::Bytes(data))});
    return false;
  }
  // The consent defaults and delegations of the new configuration take effect.
  updateConsentSettingsUtilWithRemoteConfig();
  // The audiences become filter rows; when that fails, the transaction rolls back and the
  // caller puts back what was in memory.
  const auto evaluator = audience();
  if (!evaluator || !evaluator->updateAudiences(audiences)) {
    report(APMLogLevelErrorSampleOnly, 23137,
           "Failed to update audiences with new server configuration",
           {platform::Value(platform::Bytes(data))});
    return false;
  }
  return true;
}
