// APMAudience: storing the audience definitions of an accepted configuration.
#include "measurement/audiences/apm_audience.h"

#include "measurement/audiences/apm_audience_validation.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

namespace AudienceField = apmpb_field::Audience;
namespace EventFilterField = apmpb_field::EventFilter;
namespace PropertyFilterField = apmpb_field::PropertyFilter;
namespace FilterField = apmpb_field::Filter;

void report(std::int64_t level, std::int64_t code, std::string_view message,
            platform::ValueList contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// A null error becomes an empty Value, so the context list of a report keeps its length and order
// whether or not an error object was set.
platform::Value errorValue(const platform::ErrorPtr& error) {
  return error ? platform::Value(error) : platform::Value();
}

// Reads a repeated message field as typed wrappers. An absent field gives an empty vector and an
// element that is not a Wrapper is dropped, so callers may dereference each element without a null
// check.
template <class Wrapper>
std::vector<std::shared_ptr<Wrapper>> messagesOf(const NANOMessageBase* message,
                                                 std::int32_t field) {
  std::vector<std::shared_ptr<Wrapper>> out;
  const auto values = NANOGetArray(message, field, Wrapper::classObject());
  for (const auto& value : values.value_or(platform::ValueList{})) {
    if (auto item = value.template asObjectOf<Wrapper>()) out.push_back(std::move(item));
  }
  return out;
}

// The presence test comes first, so a flag the message does not carry counts as false.
bool flag(const NANOMessageBase* message, std::int32_t field) {
  return NANOHasField(message, field) && NANOGetBool(message, field);
}

// The filter with its public event and parameter names replaced by their internal forms.
std::shared_ptr<APMEventFilter> eventFilterRow(std::int32_t audienceID, APMPBEventFilter& filter) {
  // Only names found in the table are replaced; another name stays as it was received. The message
  // passed in is itself edited, so the caller's filter carries the internal names afterwards.
  const std::string name = NANOGetString(&filter, EventFilterField::kEventName).value_or("");
  if (const std::string* internal = APMInternalEventNames().find(name)) {
    NANOSetString(&filter, EventFilterField::kEventName, *internal);
  }
  auto parameters = messagesOf<APMPBFilter>(&filter, EventFilterField::kFilters);
  bool replaced = false;
  for (const auto& parameter : parameters) {
    const auto parameterName = NANOGetString(parameter.get(), FilterField::kParamName);
    if (!parameterName) continue;
    if (const std::string* internal = APMInternalParameterNames().find(*parameterName)) {
      NANOSetString(parameter.get(), FilterField::kParamName, *internal);
      replaced = true;
    }
  }
  // The list is written back so that the bytes taken below carry the new parameter names. Without
  // a replacement the field is left untouched.
  if (replaced) {
    const auto values = NANOMessageValues(parameters);
    NANOSetArray(&filter, EventFilterField::kFilters, &values);
  }
  // Serialising has to follow the renaming: the row's name and its bytes then agree. If
  // serialising gives nothing, the row is stored with empty bytes, which the evaluation later
  // reads as a filter without a message and skips (6035).
  const auto data = filter.protoBuffer();
  return APMEventFilter::initWithAudienceID(
      audienceID, NANOGetInt32(&filter, EventFilterField::kFilterId),
      NANOGetString(&filter, EventFilterField::kEventName).value_or(""),
      data.value_or(platform::Bytes{}), flag(&filter, EventFilterField::kSessionScoped),
      flag(&filter, EventFilterField::kDynamic), flag(&filter, EventFilterField::kSequence));
}

// Takes the same path as eventFilterRow with a single name to replace, looked up in the user
// property table. The name is read from the message again after the replacement, so the row holds
// the internal form.
std::shared_ptr<APMPropertyFilter> propertyFilterRow(std::int32_t audienceID,
                                                     APMPBPropertyFilter& filter) {
  const std::string name = NANOGetString(&filter, PropertyFilterField::kPropertyName).value_or("");
  if (const std::string* internal = APMInternalUserPropertyNames().find(name)) {
    NANOSetString(&filter, PropertyFilterField::kPropertyName, *internal);
  }
  const auto data = filter.protoBuffer();
  return APMPropertyFilter::initWithAudienceID(
      audienceID, NANOGetInt32(&filter, PropertyFilterField::kFilterId),
      NANOGetString(&filter, PropertyFilterField::kPropertyName).value_or(""),
      data.value_or(platform::Bytes{}), flag(&filter, PropertyFilterField::kSessionScoped),
      flag(&filter, PropertyFilterField::kDynamic), flag(&filter, PropertyFilterField::kSequence));
}

}  // namespace

// The object keeps only a weak pointer, so the caller must go on owning the database. Once the
// database is gone, lock() gives null and the methods that need it return false.
std::shared_ptr<APMAudience> APMAudience::initWithDatabase(std::shared_ptr<APMDatabase> database) {
  if (!database) return nullptr;
  return std::make_shared<APMAudience>(std::move(database));
}

// Works in two stages. First every audience is validated and turned into rows in memory, without
// touching the stored data. Then the stale results go, both filter tables are emptied and the new
// rows are written. A failure in the second stage leaves the earlier steps done, which is why the
// caller has to roll back on false.
bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto db = database_.lock();
  if (!db) return false;
  const auto remote = APMRemoteConfig::current();
  // A configuration with too many audiences keeps the stored ones.
  const auto count = static_cast<std::int64_t>(audiences.size());
  // The list is counted before validation, so null and invalid entries use up the limit too. With
  // a limit of 100, a list of 100 goes on and a list of 101 is turned away as a whole.
  if (count > remote->integerSetting(APMSetting::MaxAudienceCount)) {
    report(APMLogLevelErrorSampleOnly, 6008,
           "Configuration contains too many audiences. Audiences will not be saved. Audience "
           "count",
           {platform::Value(count)});
    return true;
  }
  // Only valid audiences become filter rows.
  std::set<std::int32_t> accepted;
  APMDatabase::EventFilters eventRows;
  APMDatabase::PropertyFilters propertyRows;
  for (const auto& audience : audiences) {
    if (!audience) continue;
    platform::ErrorPtr invalid;
    // The validator sees the identifiers accepted so far, so this audience's own identifier is
    // added only after it has passed. An invalid audience is skipped alone; the valid ones around
    // it are still stored.
    if (!APMIsValidAudienceProto(*audience, accepted, &invalid)) {
      report(APMLogLevelErrorSampleOnly, 6009,
             "Audience definition is invalid. Audience will not be saved. Audience, error",
             {platform::Value(platform::ObjectPtr(audience)), errorValue(invalid)});
      continue;
    }
    const std::int32_t audienceID = NANOGetInt32(audience.get(), AudienceField::kAudienceId);
    accepted.insert(audienceID);
    for (const auto& filter :
         messagesOf<APMPBEventFilter>(audience.get(), AudienceField::kEventFilters)) {
      eventRows.push_back(eventFilterRow(audienceID, *filter));
    }
    for (const auto& filter :
         messagesOf<APMPBPropertyFilter>(audience.get(), AudienceField::kPropertyFilters)) {
      propertyRows.push_back(propertyFilterRow(audienceID, *filter));
    }
  }
  // Results of audiences that are gone are deleted.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  // The stored filters are replaced by the new rows.
  platform::ErrorPtr error;
  // The stale check above has to run before this delete. It asks the database for the audiences
  // that still have stored filters, and with the tables already emptied it would no longer spare
  // the results of the old configuration's audiences.
  if (!db->deleteAllEventFilters(&error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6010,
           "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  // The conditions below read the error as well as the answer. One left over from an earlier step
  // would make a plain "no" count as a failure, so it is emptied between steps.
  error.reset();
  if (!db->deleteAllPropertyFilters(&error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6011,
           "Unable to delete existing Audience user property filters. Audiences will not be "
           "saved. Error",
           {errorValue(error)});
    return false;
  }
  error.reset();
  // A configuration without event filters skips the write, and the table stays empty after the
  // delete above.
  if (!eventRows.empty() && !db->updateEventFilters(eventRows, &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6012,
           "Unable to save Audience event filters. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  error.reset();
  if (!propertyRows.empty() && !db->updatePropertyFilters(propertyRows, &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6013,
           "Unable to save Audience user property filters. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  return true;
}

// Runs inside updateAudiences, before the filters are replaced, and false stops that update. Below
// the limit stale results are simply left in place, so results for audiences that no longer exist
// are normal in the table.
bool APMAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto db = database_.lock();
  if (!db) return false;
  platform::ErrorPtr error;
  const auto results = db->allFilterResults(&error);
  if (!results && error) {
    report(APMLogLevelErrorConsoleAndSample, 6015,
           "Unable to query Audience filter results. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  // A missing map without an error counts as zero results.
  const auto count = static_cast<std::int64_t>(results ? results->size() : 0);
  const std::int64_t limit =
      APMRemoteConfig::current()->integerSetting(APMSetting::MaxFilterResultCount);
  // A count equal to the limit is still accepted: with a limit of 1000, 1000 results return here
  // and 1001 go on to the cleanup.
  if (count <= limit) return true;
  report(APMLogLevelWarningConsoleOnly, 6016,
         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
         "result count, max filter result count",
         {platform::Value(count), platform::Value(limit)});
  error.reset();
  const auto current = db->allAudienceIDs(&error);
  if (!current && error) {
    report(APMLogLevelErrorConsoleAndSample, 6017,
           "Unable to query current Audience IDs. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  std::set<std::int32_t> stored;
  if (current) stored.insert(current->begin(), current->end());
  APMDatabase::FilterResults stale;
  // Example: filters are stored for audiences 1 and 2, the new configuration has 2 and 3, and
  // there are results for 1, 2, 3 and 4. Only 4 is stale. Audience 1 is spared this time because
  // its filters are still stored; a later update can remove its results.
  for (const auto& [audienceID, result] : *results) {
    if (!stored.count(audienceID) && !audienceIDs.count(audienceID)) stale.push_back(result);
  }
  // Nothing stale, nothing to delete: the database refuses an empty list, and refusing here would
  // turn every later configuration away while the live audiences stay over the limit.
  if (stale.empty()) return true;
  error.reset();
  if (!db->deleteFilterResults(stale, &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6018,
           "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
           {errorValue(error)});
    return false;
  }
  return true;
}
