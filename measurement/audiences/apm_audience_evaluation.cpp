// APMAudience: evaluating events and user properties against the stored filters, handing the
// results out for a bundle and clearing session-scoped filters at a session start.
#include <algorithm>
#include <map>

#include "measurement/audiences/apm_audience.h"
#include "measurement/audiences/apm_audience_filters.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

namespace ResultField = apmpb_field::ResultData;
namespace LeafField = apmpb_field::AudienceLeafFilterResult;
namespace UserAttributeField = apmpb_field::UserAttribute;
namespace DynamicField = apmpb_field::DynamicFilterResultTimestamp;
namespace SequenceField = apmpb_field::SequenceFilterResultTimestamp;

using Words = std::vector<std::uint64_t>;

void report(std::int64_t level, std::int64_t code, std::string_view message,
            platform::ValueList contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

platform::Value errorValue(const platform::ErrorPtr& error) {
  return error ? platform::Value(error) : platform::Value();
}

bool validFilterID(std::int32_t filterID) {
  return filterID >= 0 && filterID < APMAudienceFilterIDLimit;
}

// Null data and an absent field both give an empty list, which the bit helpers read as "no bit
// set".
Words wordsOf(const NANOMessageBase* data, std::int32_t field) {
  Words words;
  const auto values = data ? NANOGetArray(data, field) : std::nullopt;
  for (const auto& value : values.value_or(platform::ValueList{})) {
    // An element that is not an integer becomes a 0 word instead of being dropped, because a
    // word's position decides which filters it covers. Dropping word 0 would make the bits of
    // filters 64 and up look like those of 0 and up.
    words.push_back(value.isInt() ? static_cast<std::uint64_t>(value.asInt()) : 0);
  }
  return words;
}

// The words travel as signed 64-bit values and wordsOf casts them back, so no bit is lost: a word
// with only bit 63 set is written as the smallest negative integer and read back unchanged.
void setWords(NANOMessageBase* data, std::int32_t field, const Words& words) {
  platform::ValueList values;
  values.reserve(words.size());
  for (const std::uint64_t word : words)
    values.emplace_back(static_cast<std::int64_t>(word));
  NANOSetArray(data, field, &values);
}

// Empty bytes give null here, not an empty message. wordsOf and messagesOf accept that null and
// return empty lists.
std::shared_ptr<APMPBResultData> decodeResultData(const platform::Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  return APMPBResultData::initWithBuffer(bytes);
}

// The identifier must not be negative, since the remainder and so the shift would be negative too,
// which is undefined. The one must be 64 bits wide: filter 35 needs bit 35, beyond a 32-bit
// integer.
std::uint64_t bitOf(std::int32_t filterID) {
  return std::uint64_t{1} << APMBitShiftFromFilterID(filterID);
}

// A word beyond the end of a list reads as 0.
bool bitSet(const Words& words, std::int32_t filterID) {
  const auto index = static_cast<std::size_t>(APMIndexFromFilterID(filterID));
  return index < words.size() && (words[index] & bitOf(filterID)) != 0;
}

// A bit beyond the end already reads as 0, so the list is not grown.
void clearBit(Words& words, std::int32_t filterID) {
  const auto index = static_cast<std::size_t>(APMIndexFromFilterID(filterID));
  if (index < words.size()) words[index] &= ~bitOf(filterID);
}

// A null message counts as one without entries. Elements of another type are left out, so each
// pointer returned can be dereferenced.
template <class Wrapper>
std::vector<std::shared_ptr<Wrapper>> messagesOf(const NANOMessageBase* message,
                                                 std::int32_t field) {
  std::vector<std::shared_ptr<Wrapper>> out;
  const auto values = message ? NANOGetArray(message, field, Wrapper::classObject()) : std::nullopt;
  for (const auto& value : values.value_or(platform::ValueList{})) {
    if (auto item = value.template asObjectOf<Wrapper>()) out.push_back(std::move(item));
  }
  return out;
}

// The bit lists of one stored result, decoded once per result object.
struct ResultWords {
  // Identifies the result object that the lists describe. It is only compared, never dereferenced.
  // WorkingResults keeps the object alive in its maps, so its address cannot be taken over by
  // another result during the call.
  const APMFilterResult* owner = nullptr;
  std::shared_ptr<APMPBResultData> data;  // none when built here rather than decoded
  Words status, results;
};

ResultWords wordsOfResult(const std::shared_ptr<APMFilterResult>& result) {
  ResultWords out;
  out.owner = result.get();
  // An audience without a result, or with empty bytes, starts from empty lists; the first update
  // pads them.
  if (!result || result->currentResults().empty()) return out;
  out.data = decodeResultData(result->currentResults());
  out.status = wordsOf(out.data.get(), ResultField::kStatus);
  out.results = wordsOf(out.data.get(), ResultField::kResults);
  return out;
}

// `words` must be the lists of this very `result`. A missing or empty result is quietly false, as
// for an audience not evaluated before, while stored bytes that yield no status or no results list
// are reported.
bool truthOf(const std::shared_ptr<APMFilterResult>& result, const ResultWords& words,
             std::int32_t filterID) {
  if (!result || result->currentResults().empty()) return false;
  if (words.status.empty() || words.results.empty()) {
    report(APMLogLevelErrorSampleOnly, 6023,
           "Audience filter result is non-nil and is missing status or results array. Audience "
           "result will not be bundled. Audience ID, result data",
           {platform::Value(std::int64_t{result->audienceID()}),
            words.data ? platform::Value(platform::ObjectPtr(words.data)) : platform::Value()});
    return false;
  }
  // The range is checked before a bit is formed from the identifier. Both bits are needed: with
  // status 0b01 and results 0b11, filter 0 is true, but filter 1 is not, since it does not count
  // as evaluated.
  return validFilterID(filterID) && bitSet(words.status, filterID) &&
         bitSet(words.results, filterID);
}

// The new result with the filter's bits set; `words` becomes its lists.
std::shared_ptr<APMFilterResult> updatedResult(std::int32_t filterID, std::int32_t audienceID,
                                               const std::shared_ptr<APMFilterResult>& current,
                                               ResultWords& words, bool newEvaluationResult,
                                               const APMAudienceTimestampsCache& cache) {
  // Each list is padded on its own: a stored pair of unequal lengths is never indexed past.
  const auto index = static_cast<std::size_t>(APMIndexFromFilterID(filterID));
  // New words are filled with 0, so the other filters in them stay unevaluated. Filter 70 needs
  // word 1: a list [5] becomes [5, 0] before its bit is set, and a list that already has two words
  // is left alone.
  if (words.status.size() <= index) words.status.resize(index + 1, 0);
  if (words.results.size() <= index) words.results.resize(index + 1, 0);
  // The filter is now evaluated, and its result bit says how.
  words.status[index] |= bitOf(filterID);
  // The bit is cleared explicitly because it may still be set from an earlier evaluation, as when
  // a dynamic property filter turns from true to false.
  if (newEvaluationResult) {
    words.results[index] |= bitOf(filterID);
  } else {
    words.results[index] &= ~bitOf(filterID);
  }
  // The lists and the audience's timestamps from the cache make the new result data.
  auto data = APMPBResultData::initWithMessageInfo();
  setWords(data.get(), ResultField::kStatus, words.status);
  setWords(data.get(), ResultField::kResults, words.results);
  // The times come from the cache alone and are not carried over from the old data. The evaluation
  // loops therefore call populateCachedTimestamps with the current result before they get here.
  const auto dynamic = NANOMessageValues(cache.dynamicTimestampsForAudienceID(audienceID));
  NANOSetArray(data.get(), ResultField::kDynamicFilterTimestamps, &dynamic);
  // Without sequence times the field stays unset, whereas the dynamic list is written even when it
  // is empty.
  if (const auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    const auto values = NANOMessageValues(*sequence);
    NANOSetArray(data.get(), ResultField::kSequenceFilterTimestamps, &values);
  }
  // The new data becomes the current result; the previous results stay as they were.
  auto result = APMFilterResult::initWithAudienceID(
      audienceID, data->protoBuffer().value_or(platform::Bytes{}),
      current ? current->previousResults() : platform::Bytes{});
  // The lists now describe the new result, so the owner moves with them and the next filter of
  // this audience finds them without decoding. The decoded message is dropped because it no longer
  // matches the lists.
  words.owner = result.get();
  words.data.reset();
  return result;
}

// The working maps of one evaluation call: each audience's result is read from the database at
// most once; updated results are written back together.
class WorkingResults {
 public:
  // Both references are held for the whole call, so the database and the kept lists must outlive
  // this object.
  WorkingResults(APMDatabase& database, APMAudienceDecodedResults& decoded)
      : database_(database), decoded_(decoded) {}

  // False with `error` when the database read fails.
  bool current(std::int32_t audienceID, std::shared_ptr<APMFilterResult>* out,
               platform::ErrorPtr* error) {
    // Updated results take precedence over read ones. If filters 1 and 2 of one audience match the
    // same event, filter 2 must start from the result that filter 1 produced; starting from the
    // stored one would lose filter 1's bit when the results are written.
    if (const auto found = updated_.find(audienceID); found != updated_.end()) {
      *out = found->second;
      return true;
    }
    if (const auto found = read_.find(audienceID); found != read_.end()) {
      *out = found->second;
      return true;
    }
    auto result = database_.filterResultForAudienceID(audienceID, error);
    // Null without an error means that the audience has no stored result yet. That null is
    // remembered as well, so the database is not asked again for the next filter of the audience.
    if (!result && error && *error) return false;
    read_[audienceID] = result;
    *out = std::move(result);
    return true;
  }
  // A later update replaces the earlier one of the same audience, so store writes one result per
  // audience. std::move is only a cast here: the identifier is read before the assignment empties
  // the pointer.
  void update(std::shared_ptr<APMFilterResult> result) {
    updated_[result->audienceID()] = std::move(result);
  }
  // The lists of the audience's current result, decoded when that result was not seen yet.
  ResultWords& wordsFor(std::int32_t audienceID, const std::shared_ptr<APMFilterResult>& current) {
    // References into a std::map survive later insertions, so the caller can hold this one while
    // it evaluates. updatedResult changes the lists through it, and store later finds those
    // changes here.
    ResultWords& words = words_[audienceID];
    // The test for null is needed because a fresh entry has a null owner, which would equal the
    // null pointer of an audience without a result.
    if (words.owner == current.get() && current) return words;
    if (!current || current->currentResults().empty()) {
      words = wordsOfResult(current);
      return words;
    }
    // The kept lists were made from identical bytes but perhaps for another result object, so they
    // are copied and given the current object as owner.
    if (const auto* kept = decoded_.find(audienceID, current->currentResults())) {
      words = {current.get(), kept->data, kept->status, kept->results};
      return words;
    }
    // The lists are kept even when decoding failed and they are empty. Corrupt bytes are then not
    // decoded again for each event, while truthOf still reports them on each use.
    words = wordsOfResult(current);
    decoded_.keep(audienceID, current->currentResults(), {words.data, words.status, words.results});
    return words;
  }
  // True when nothing changed or everything was stored.
  bool store(platform::ErrorPtr* error) {
    // An evaluation that changed nothing does not touch the database.
    if (updated_.empty()) return true;
    APMDatabase::FilterResults results;
    for (const auto& [audienceID, result] : updated_)
      results.push_back(result);
    // `error` must not be null, and callers empty it first so that only an error of this write
    // counts. On failure nothing is kept below.
    if (!database_.updateFilterResults(results, error) && *error) return false;
    // What was written is what the next event reads back.
    for (const auto& [audienceID, result] : updated_) {
      const auto found = words_.find(audienceID);
      // The lists are kept only if they belong to the object that was just written; otherwise they
      // would be filed under bytes they do not match.
      if (found != words_.end() && found->second.owner == result.get()) {
        decoded_.keep(audienceID, result->currentResults(),
                      {nullptr, found->second.status, found->second.results});
      }
    }
    return true;
  }

 private:
  APMDatabase& database_;
  APMAudienceDecodedResults& decoded_;
  std::map<std::int32_t, std::shared_ptr<APMFilterResult>> updated_;
  // A null value here means "asked, and nothing is stored", unlike an absent key.
  std::map<std::int32_t, std::shared_ptr<APMFilterResult>> read_;
  std::map<std::int32_t, ResultWords> words_;
};

// Outcome of one event filter row; none (6035) when its blob does not decode or its identifier
// is outside the range any configuration may use.
APMAudienceOutcome APMGetEventFilterEvaluationResult(const APMEventFilter& row,
                                                     const platform::ValueMap& parameters,
                                                     const APMEventAggregates* aggregates,
                                                     APMAudienceDecodedFilters& decoded) {
  // The range is checked before the message is fetched. A row that gets past this function with an
  // outcome therefore has a usable bit position, which the update in the calling loop relies on.
  const auto filter = validFilterID(row.filterID()) ? decoded.eventFilter(row) : nullptr;
  if (!filter) {
    report(APMLogLevelErrorConsoleAndSample, 6035,
           "Event filter contains no data or corrupt data. Event will not be evaluated. Event "
           "name, filter ID, audience ID, dynamic",
           {platform::Value(APMFormattedEventName(row.eventName())),
            platform::Value(std::int64_t{row.filterID()}),
            platform::Value(std::int64_t{row.audienceID()}), platform::Value(row.isDynamic())});
    return std::nullopt;
  }
  return APMAudienceEvaluateEventFilter(filter, row.eventName(), parameters, aggregates);
}

// Resolves the row's message as the event variant does, then applies one more rule below that
// depends on whether the filter was already true.
APMAudienceOutcome APMGetPropertyFilterEvaluationResult(bool wasTrue, const APMPropertyFilter& row,
                                                        const APMUserAttribute& property,
                                                        APMAudienceDecodedFilters& decoded) {
  const auto filter = validFilterID(row.filterID()) ? decoded.propertyFilter(row) : nullptr;
  if (!filter) {
    report(APMLogLevelErrorConsoleAndSample, 6036,
           "User property filter contains no data or corrupt data. User property will not be "
           "evaluated. User property name, filter ID, audience ID, dynamic",
           {platform::Value(APMFormattedUserPropertyName(row.propertyName())),
            platform::Value(std::int64_t{row.filterID()}),
            platform::Value(std::int64_t{row.audienceID()}), platform::Value(row.isDynamic())});
    return std::nullopt;
  }
  const auto outcome = APMAudienceEvaluatePropertyFilter(filter, &property);
  // For a filter that is already true and has none of the three flags, only a true outcome passes.
  // False and none both compare unequal to true and become none, so the caller leaves the stored
  // result alone.
  if (wasTrue && !row.isDynamic() && !row.isSequence() && !row.isSessionScoped() &&
      outcome != true) {
    return std::nullopt;
  }
  return outcome;
}

}  // namespace

namespace {

// These two overloads let rowOnce read the name of either kind of record without knowing which it
// has.
const std::string& recordName(const APMEventFilter& row) {
  return row.eventName();
}

const std::string& recordName(const APMPropertyFilter& row) {
  return row.propertyName();
}

// The kept record of a stored row while its name and bytes are unchanged; else a new record, its
// flags from the freshly decoded message, kept in its place.
template <class Wrapper, class Record, class Entries>
std::shared_ptr<Record> rowOnce(Entries& entries, std::size_t limit, std::int32_t audienceID,
                                std::int32_t filterID, const std::string& name,
                                std::span<const std::uint8_t> data, std::int32_t sessionScopedField,
                                std::int32_t dynamicField, std::int32_t sequenceField) {
  // The size is tested before the insertion, so the map can reach limit + 1 entries before it is
  // emptied as a whole. Rows already handed out survive through their shared pointers; messageOf
  // then decodes their bytes again.
  if (entries.size() > limit) entries.clear();
  auto& entry = entries[{audienceID, filterID}];
  // A new entry has no row yet and falls through. The four-iterator form of std::equal compares
  // the lengths too, so a blob that is merely a prefix of the other does not match.
  if (entry.row && recordName(*entry.row) == name &&
      std::equal(data.begin(), data.end(), entry.row->data().begin(), entry.row->data().end())) {
    return entry.row;
  }
  // The span does not own its bytes, so the record needs its own copy. The message must be decoded
  // from that copy before it is moved into the record below.
  platform::Bytes bytes(data.begin(), data.end());
  std::shared_ptr<Wrapper> message = bytes.empty() ? nullptr : Wrapper::initWithBuffer(bytes);
  const auto flag = [&message](std::int32_t field) {
    return message && NANOGetBool(message.get(), field);
  };
  entry.row =
      Record::initWithAudienceID(audienceID, filterID, name, std::move(bytes),
                                 flag(sessionScopedField), flag(dynamicField), flag(sequenceField));
  // Moved only now because the flag lambda reads `message` by reference while the record is being
  // made.
  entry.message = std::move(message);
  return entry.row;
}

// The kept message of a record made above; a record from elsewhere is decoded on the spot.
template <class Wrapper, class Record, class Entries>
std::shared_ptr<Wrapper> messageOf(const Entries& entries, const Record& row) {
  const auto found = entries.find({row.audienceID(), row.filterID()});
  // The row's address is compared, not just its identifiers: a record with the same identifiers
  // but other bytes must not get this message. The static cast holds because each map is filled
  // through rowOnce with one wrapper type.
  if (found != entries.end() && found->second.row.get() == &row) {
    return std::static_pointer_cast<Wrapper>(found->second.message);
  }
  return row.data().empty() ? nullptr : Wrapper::initWithBuffer(row.data());
}

}  // namespace

std::shared_ptr<APMEventFilter>
APMAudienceDecodedFilters::eventFilterRow(std::int32_t audienceID, std::int32_t filterID,
                                          const std::string& eventName,
                                          std::span<const std::uint8_t> data) {
  // A filter identifier may belong to an event filter or a property filter, never both: the two
  // kinds are kept apart all the same, so one cannot stand in for the other.
  namespace field = apmpb_field::EventFilter;
  // The field numbers passed here tell the shared template where this message type keeps its three
  // flags.
  return rowOnce<APMPBEventFilter, APMEventFilter>(eventFilters_, kLimit, audienceID, filterID,
                                                   eventName, data, field::kSessionScoped,
                                                   field::kDynamic, field::kSequence);
}

std::shared_ptr<APMPropertyFilter>
APMAudienceDecodedFilters::propertyFilterRow(std::int32_t audienceID, std::int32_t filterID,
                                             const std::string& propertyName,
                                             std::span<const std::uint8_t> data) {
  namespace field = apmpb_field::PropertyFilter;
  return rowOnce<APMPBPropertyFilter, APMPropertyFilter>(
      propertyFilters_, kLimit, audienceID, filterID, propertyName, data, field::kSessionScoped,
      field::kDynamic, field::kSequence);
}

std::shared_ptr<APMPBEventFilter>
APMAudienceDecodedFilters::eventFilter(const APMEventFilter& row) {
  return messageOf<APMPBEventFilter>(eventFilters_, row);
}

std::shared_ptr<APMPBPropertyFilter>
APMAudienceDecodedFilters::propertyFilter(const APMPropertyFilter& row) {
  return messageOf<APMPBPropertyFilter>(propertyFilters_, row);
}

const APMAudienceDecodedResults::Lists*
APMAudienceDecodedResults::find(std::int32_t audienceID, const platform::Bytes& bytes) const {
  const auto found = kept_.find(audienceID);
  // The audience alone is not enough: the bytes must be equal as well, so a result changed
  // elsewhere is simply not found. The pointer leads into the map and can be invalidated by a
  // later keep, which is why wordsFor copies the lists at once.
  return found != kept_.end() && found->second.first == bytes ? &found->second.second : nullptr;
}

void APMAudienceDecodedResults::keep(std::int32_t audienceID, const platform::Bytes& bytes,
                                     Lists lists) {
  // Emptying everything costs only renewed decoding, since the entries can be rebuilt from the
  // stored bytes.
  if (kept_.size() > kLimit) kept_.clear();
  auto& entry = kept_[audienceID];
  // An older entry of the audience is overwritten, so at most one version per audience is kept.
  entry.first = bytes;
  entry.second = std::move(lists);
}

// Filters 0 to 63 fall into word 0 and 64 to 99 into word 1, so two words cover the whole range.
std::int32_t APMIndexFromFilterID(std::int32_t filterID) {
  return filterID / 64;
}

// Filter 63 gives bit 63 of word 0, filter 64 starts again at bit 0 of word 1, and filter 70 gives
// bit 6.
std::int32_t APMBitShiftFromFilterID(std::int32_t filterID) {
  return filterID % 64;
}

// Looks at the status words, not at the results, so an audience whose filters were all evaluated
// as false still counts as evaluated. An empty list does not.
bool APMIsAudienceEvaluated(const std::vector<std::uint64_t>& status) {
  for (const std::uint64_t word : status) {
    if (word != 0) return true;
  }
  return false;
}

bool APMShouldEvaluateFilter(bool wasTrue, bool dynamic, bool sequence, bool sessionScoped) {
  return !wasTrue || dynamic || sequence || sessionScoped;
}

// When this returns false, the caller keeps the earlier truth. A session-scoped filter thus stays
// true through a false outcome, even if it is also dynamic, until its bits are cleared.
bool APMShouldUpdatePropertyFilterEvaluationResult(bool newOutcome,
                                                   const APMPropertyFilter& filter) {
  return newOutcome || (filter.isDynamic() && !filter.isSessionScoped());
}

std::shared_ptr<APMUserAttribute> APMConvertNanoToUserProperty(const APMPBUserAttribute& property) {
  std::optional<APMValue> value;
  // The first field present decides, in the order string, double, integer. A string field that is
  // present but cannot be read leaves no value; the numeric fields are not tried in its place.
  if (NANOHasField(&property, UserAttributeField::kStringValue)) {
    if (const auto text = NANOGetString(&property, UserAttributeField::kStringValue)) {
      value = APMValue::initWithString(*text);
    }
  } else if (NANOHasField(&property, UserAttributeField::kDoubleValue)) {
    value = APMValue(NANOGetDouble(&property, UserAttributeField::kDoubleValue));
  } else if (NANOHasField(&property, UserAttributeField::kIntValue)) {
    value = APMValue(NANOGetInt64(&property, UserAttributeField::kIntValue));
  }
  std::shared_ptr<APMUserAttribute> converted;
  if (value) {
    // The cast to double comes before the division, so fractions of a second survive: 1500 ms
    // becomes 1.5.
    const double setTime =
        static_cast<double>(NANOGetInt64(&property, UserAttributeField::kSetTimestampMillis)) /
        1000.0;
    converted = APMUserAttribute::initWithOrigin(
        "", NANOGetString(&property, UserAttributeField::kName).value_or(""), *value, setTime);
  }
  if (!converted)
    report(APMLogLevelErrorSampleOnly, 6039, "Could not convert user property from nano format.");
  return converted;
}

// Decodes the result on each call. The evaluation loops use truthOf with lists they already hold
// instead, to avoid decoding once per filter.
bool APMAudience::isFilterResultTrueForFilterID(const std::shared_ptr<APMFilterResult>& result,
                                                std::int32_t filterID) {
  return truthOf(result, wordsOfResult(result), filterID);
}

// Does for a single result what the loops do through WorkingResults. The cache must already hold
// the audience's times, since they are not taken from `currentFilterResult`. A null current result
// starts from empty lists and empty previous results.
std::shared_ptr<APMFilterResult> APMAudience::updatedFilterResultWithFilterID(
    std::int32_t filterID, std::int32_t audienceID,
    const std::shared_ptr<APMFilterResult>& currentFilterResult, bool newEvaluationResult,
    const APMAudienceTimestampsCache& audienceTimestampsCache) {
  ResultWords words = wordsOfResult(currentFilterResult);
  return updatedResult(filterID, audienceID, currentFilterResult, words, newEvaluationResult,
                       audienceTimestampsCache);
}

bool APMAudience::evaluateFiltersForEvent(
    const APMEvent& event, const APMEventAggregates* aggregates,
    const std::shared_ptr<APMAudienceTimestampsCache>& cache) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  return evaluateFiltersForEventName(event.name(), event.parameters(), aggregates,
                                     event.timestamp(), cache);
}

// Fetches the matching filters, evaluates each against its audience's working result and writes
// the changed results in one go at the end. Returning early on a read error therefore stores
// nothing of this event.
bool APMAudience::evaluateFiltersForEventName(
    const std::string& eventName, const platform::ValueMap& eventParameters,
    const APMEventAggregates* aggregates, double eventTimestamp,
    const std::shared_ptr<APMAudienceTimestampsCache>& audienceTimestampsCache) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto db = database_.lock();
  if (!db) return false;
  const auto formattedName = [&eventName] {
    return platform::Value(APMFormattedEventName(eventName));
  };
  // The event filters that name this event.
  platform::ErrorPtr error;
  // The callback routes each stored row through decoded_, so an unchanged row comes back as the
  // record already kept, together with its decoded message.
  const auto filters = db->eventFiltersForEventName(
      eventName,
      [this](std::int32_t audienceID, std::int32_t filterID, const std::string& name,
             std::span<const std::uint8_t> data) {
        return decoded_.eventFilterRow(audienceID, filterID, name, data);
      },
      &error);
  if (!filters && error) {
    report(APMLogLevelErrorConsoleAndSample, 6000,
           "Unable to query event filters for event. Event will not be evaluated. Event name, "
           "error",
           {formattedName(), errorValue(error)});
    return false;
  }
  // An event that no filter names is a success, not a failure.
  if (!filters || filters->empty()) return true;
  // A pass without its own cache gets a fresh one.
  const auto cache =
      audienceTimestampsCache ? audienceTimestampsCache : APMAudienceTimestampsCache::init();
  // Each filter is evaluated against the audience's current result (read once per audience) and
  // its result updated.
  WorkingResults working(*db, decodedResults_);
  for (const auto& row : *filters) {
    if (!row) continue;
    std::shared_ptr<APMFilterResult> current;
    if (!working.current(row->audienceID(), &current, &error)) {
      report(APMLogLevelErrorConsoleAndSample, 6001,
             "Unable to query filter result for audience. Event will not be evaluated. Event "
             "name, error",
             {formattedName(), errorValue(error)});
      return false;
    }
    ResultWords& words = working.wordsFor(row->audienceID(), current);
    // Must be read before updatedResult runs, because that changes the same lists in place.
    const bool wasTrue = truthOf(current, words, row->filterID());
    if (!APMShouldEvaluateFilter(wasTrue, row->isDynamic(), row->isSequence(),
                                 row->isSessionScoped())) {
      continue;
    }
    const auto outcome =
        APMGetEventFilterEvaluationResult(*row, eventParameters, aggregates, decoded_);
    // No outcome means that the filter could not be judged. Its status bit is not set, so it does
    // not become "evaluated as false".
    if (!outcome) continue;
    // The stored times have to be in the cache before the new one is added and before
    // updatedResult writes the cache's lists into the new data.
    cache->populateCachedTimestamps(current, row->audienceID());
    // An event filter, once true, stays true until a session start clears it.
    const bool result = *outcome || wasTrue;
    // Only an outcome of this event adds a time. If the filter was already true and this event
    // does not match, its result stays true but no time is recorded.
    if (*outcome) cache->addEvaluationTimestamp(eventTimestamp, *row);
    working.update(
        updatedResult(row->filterID(), row->audienceID(), current, words, result, *cache));
  }
  // The updated results are stored together.
  error.reset();
  // Up to here the changes exist in memory only.
  if (!working.store(&error)) {
    report(APMLogLevelErrorConsoleAndSample, 6003,
           "Unable to save updated Audience filter results. Event will not be evaluated. Event "
           "name, error",
           {formattedName(), errorValue(error)});
    return false;
  }
  return true;
}

// Follows the same steps as the event variant, except that an outcome can also turn a true filter
// back to false. The time recorded is the one the caller passes in, not necessarily the time the
// property was set.
bool APMAudience::evaluateFiltersForUserProperty(
    const APMUserAttribute& property,
    const std::shared_ptr<APMAudienceTimestampsCache>& audienceTimestampsCache,
    double evaluationTimestamp) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto db = database_.lock();
  if (!db) return false;
  const auto formattedName = [&property] {
    return platform::Value(APMFormattedUserPropertyName(property.name()));
  };
  platform::ErrorPtr error;
  const auto filters = db->propertyFiltersForPropertyName(
      property.name(),
      [this](std::int32_t audienceID, std::int32_t filterID, const std::string& name,
             std::span<const std::uint8_t> data) {
        return decoded_.propertyFilterRow(audienceID, filterID, name, data);
      },
      &error);
  if (!filters && error) {
    report(APMLogLevelErrorConsoleAndSample, 6004,
           "Unable to query property filters for property. Property will not be evaluated. "
           "Property name, error",
           {formattedName(), errorValue(error)});
    return false;
  }
  // A property that no filter names counts as handled.
  if (!filters || filters->empty()) return true;
  const auto cache =
      audienceTimestampsCache ? audienceTimestampsCache : APMAudienceTimestampsCache::init();
  WorkingResults working(*db, decodedResults_);
  for (const auto& row : *filters) {
    if (!row) continue;
    std::shared_ptr<APMFilterResult> current;
    if (!working.current(row->audienceID(), &current, &error)) {
      report(APMLogLevelErrorConsoleAndSample, 6005,
             "Unable to query filter result for audience. Property will not be evaluated. "
             "Property name, error",
             {formattedName(), errorValue(error)});
      return false;
    }
    ResultWords& words = working.wordsFor(row->audienceID(), current);
    const bool wasTrue = truthOf(current, words, row->filterID());
    if (!APMShouldEvaluateFilter(wasTrue, row->isDynamic(), row->isSequence(),
                                 row->isSessionScoped())) {
      continue;
    }
    // `wasTrue` is passed along because an already true filter without flags must not be changed
    // by a false outcome.
    const auto outcome = APMGetPropertyFilterEvaluationResult(wasTrue, *row, property, decoded_);
    if (!outcome) continue;
    cache->populateCachedTimestamps(current, row->audienceID());
    if (*outcome) cache->addEvaluationTimestamp(evaluationTimestamp, *row);
    // Example with wasTrue true and outcome false: a dynamic filter that is not session-scoped
    // becomes false, while a session-scoped one stays true. In both cases the update below marks
    // the filter as evaluated.
    const bool result =
        APMShouldUpdatePropertyFilterEvaluationResult(*outcome, *row) ? *outcome : wasTrue;
    working.update(
        updatedResult(row->filterID(), row->audienceID(), current, words, result, *cache));
  }
  error.reset();
  if (!working.store(&error)) {
    report(APMLogLevelErrorConsoleAndSample, 6007,
           "Unable to save updated Audience filter results. User property will not be "
           "evaluated. User property name, error",
           {formattedName(), errorValue(error)});
    return false;
  }
  return true;
}

bool APMAudience::evaluateFiltersForNanoUserProperty(
    const APMPBUserAttribute& property,
    const std::shared_ptr<APMAudienceTimestampsCache>& audienceTimestampsCache,
    std::optional<double> evaluationTime) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto converted = APMConvertNanoToUserProperty(property);
  // Reported by the conversion. Skipped rather than failed: a stored property that can never be
  // converted would otherwise fail every retry of the bundling pass and block every upload.
  if (!converted) return true;
  return evaluateFiltersForUserProperty(*converted, audienceTimestampsCache,
                                        evaluationTime.value_or(converted->lastSetTimestamp()));
}

// Builds one leaf per evaluated audience and, alongside it, the row in which the current bytes
// have moved to the previous slot. That shift is stored even when `results` is null, so each call
// consumes a step and must match a bundle that is really made.
bool APMAudience::resultsForBundling(std::optional<LeafResults>* results) {
  LUMORA_CHECK_SEQUENCE(sequence_);
  // The output starts as an empty list and is reset to none on each failure, so a caller can tell
  // "nothing to send" from "failed".
  if (results) *results = LeafResults{};
  const auto db = database_.lock();
  if (!db) {
    if (results) results->reset();
    return false;
  }
  // Every stored filter result.
  platform::ErrorPtr error;
  const auto stored = db->allFilterResults(&error);
  if (!stored && error) {
    report(APMLogLevelErrorConsoleAndSample, 6019,
           "Unable to query Audience filter results. Audience results will not be bundled. Error",
           {errorValue(error)});
    if (results) results->reset();
    return false;
  }
  // Ascending audience identifier (the map's order).
  LeafResults out;
  APMDatabase::FilterResults prepared;
  for (const auto& [audienceID, result] :
       stored.value_or(std::map<std::int32_t, std::shared_ptr<APMFilterResult>>{})) {
    if (!result) continue;
    const platform::Value audienceValue(std::int64_t{audienceID});
    // An empty stored blob decodes as an empty message and is skipped below (6021).
    auto current = APMPBResultData::initWithBuffer(result->currentResults());
    if (!current) {
      report(APMLogLevelErrorSampleOnly, 6020,
             "Current result data is nil. Audience result will not be bundled. Audience ID",
             {audienceValue});
      continue;
    }
    // An audience without an evaluated filter is left out of the bundle, and its stored row is not
    // shifted either.
    if (!APMIsAudienceEvaluated(wordsOf(current.get(), ResultField::kStatus))) {
      report(APMLogLevelErrorSampleOnly, 6021,
             "Current result status is 0. Audience result will not be bundled. Audience ID",
             {audienceValue});
      continue;
    }
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo();
    NANOSetInt32(leaf.get(), LeafField::kAudienceId, audienceID);
    // Previous results that are not empty mark the audience as already known; only an audience
    // without them is flagged as new.
    if (!result->previousResults().empty()) {
      NANOSetBool(leaf.get(), LeafField::kNewAudience, false);
      const auto previous = APMPBResultData::initWithBuffer(result->previousResults());
      // Both sides are decoded and serialised again, so their messages are compared rather than
      // the raw stored bytes. When they are equal, no previous data is attached to the leaf. When
      // the previous bytes do not decode, none is attached either, but the audience is still not
      // flagged as new.
      if (previous && previous->protoBuffer() == current->protoBuffer()) {
        // Unchanged since the last bundle: only the newest time of the first sequence entry is
        // carried on.
        auto sequence = messagesOf<APMPBSequenceFilterResultTimestamp>(
            current.get(), ResultField::kSequenceFilterTimestamps);
        if (!sequence.empty()) {
          const auto times = NANOGetArray(sequence.front().get(), SequenceField::kEvalTimestamps);
          // A single time needs no trimming. Times of 10, 20 and 30 are reduced to 30, the last
          // element; sequence entries after the first keep all of theirs.
          if (times && times->size() > 1) {
            const platform::ValueList newest{times->back()};
            NANOSetArray(sequence.front().get(), SequenceField::kEvalTimestamps, &newest);
            const auto values = NANOMessageValues(sequence);
            NANOSetArray(current.get(), ResultField::kSequenceFilterTimestamps, &values);
          }
        }
      } else if (previous) {
        NANOSetMessage(leaf.get(), LeafField::kPreviousData, previous.get());
      }
    } else {
      NANOSetBool(leaf.get(), LeafField::kNewAudience, true);
    }
    NANOSetMessage(leaf.get(), LeafField::kCurrentData, current.get());
    out.push_back(leaf);
    // The previous slot gets the bytes as they were stored, while the current slot gets the
    // message after any trimming above. The two can therefore differ even if no filter was
    // evaluated in between.
    prepared.push_back(APMFilterResult::initWithAudienceID(
        audienceID, current->protoBuffer().value_or(platform::Bytes{}), result->currentResults()));
  }
  // Nothing evaluated, nothing to store: the database refuses an empty list, and failing here
  // would fail every bundling pass of an app that has no results yet.
  error.reset();
  if (!prepared.empty() && !db->updateFilterResults(prepared, &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 6022,
           "Unable to save updated Audience filter results. Audience results will not be "
           "bundled. Error",
           {errorValue(error)});
    if (results) results->reset();
    return false;
  }
  // Handed over only after the shifted rows have been written, so a caller never receives results
  // whose shift failed.
  if (results) *results = std::move(out);
  return true;
}

// For each audience with session-scoped filters, clears their status and result bits and drops
// their times. A result that still has an evaluated filter is rewritten, and one that has none
// left is deleted.
bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  LUMORA_CHECK_SEQUENCE(sequence_);
  const auto db = database_.lock();
  if (!db) return false;
  // The session-scoped filters of each audience.
  platform::ErrorPtr error;
  const auto sessionScoped = db->allSessionScopedFilters(&error);
  if (!sessionScoped && error) {
    report(APMLogLevelErrorConsoleAndSample, 6040,
           "Unable to query all session scoped filters. Session scoped results will not be "
           "cleared. Error",
           {errorValue(error)});
    return false;
  }
  // The stored results they belong to.
  error.reset();
  const auto stored = db->allFilterResults(&error);
  if (!stored && error) {
    report(APMLogLevelErrorConsoleAndSample, 6041,
           "Unable to query all filter results. Session scoped results will not be cleared. Error",
           {errorValue(error)});
    return false;
  }
  // Without session-scoped filters or without stored results there is nothing to clear, which
  // counts as success.
  if (!sessionScoped || !stored) return true;
  // Their bits are cleared in each result, so the filters start over in the new session.
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    const auto found = stored->find(audienceID);
    // An audience can have filters but no result yet.
    if (found == stored->end() || !found->second) continue;
    const auto& result = found->second;
    const auto current = decodeResultData(result->currentResults());
    // Bytes that are empty or do not decode give empty lists here. Such a result counts as not
    // evaluated below and its row is deleted.
    Words status = wordsOf(current.get(), ResultField::kStatus);
    Words results = wordsOf(current.get(), ResultField::kResults);
    std::set<std::int32_t> cleared;
    for (const std::int32_t filterID : filterIDs) {
      // A stored identifier outside the configurable range is corrupt: it owns no bit.
      if (!validFilterID(filterID)) continue;
      clearBit(status, filterID);
      clearBit(results, filterID);
      // Remembered so that the timestamp entries of the same filters can be left out further down.
      cleared.insert(filterID);
    }
    error.reset();
    // Example with session-scoped filters 0 and 2: a status of 0b111 becomes 0b010 and the row is
    // rewritten for filter 1, while 0b101 becomes 0 and the row is deleted.
    if (APMIsAudienceEvaluated(status)) {
      auto data = APMPBResultData::initWithMessageInfo();
      setWords(data.get(), ResultField::kStatus, status);
      setWords(data.get(), ResultField::kResults, results);
      platform::ValueList dynamic;
      for (const auto& entry : messagesOf<APMPBDynamicFilterResultTimestamp>(
               current.get(), ResultField::kDynamicFilterTimestamps)) {
        // Times of filters that are not session-scoped are carried over. Those of cleared filters
        // must go, or the new session would start with times from the old one.
        if (!cleared.count(NANOGetInt32(entry.get(), DynamicField::kFilterId))) {
          dynamic.emplace_back(platform::ObjectPtr(entry));
        }
      }
      NANOSetArray(data.get(), ResultField::kDynamicFilterTimestamps, &dynamic);
      platform::ValueList sequence;
      for (const auto& entry : messagesOf<APMPBSequenceFilterResultTimestamp>(
               current.get(), ResultField::kSequenceFilterTimestamps)) {
        if (!cleared.count(NANOGetInt32(entry.get(), SequenceField::kFilterId))) {
          sequence.emplace_back(platform::ObjectPtr(entry));
        }
      }
      NANOSetArray(data.get(), ResultField::kSequenceFilterTimestamps, &sequence);
      // The result as it stood before the clearing becomes the previous one, replacing whatever
      // was in that slot.
      const auto updated = APMFilterResult::initWithAudienceID(
          audienceID, data->protoBuffer().value_or(platform::Bytes{}), result->currentResults());
      // Rows are written one audience at a time, so a failure here leaves the audiences handled
      // earlier already changed.
      if (!db->updateFilterResults({updated}, &error) && error) {
        report(APMLogLevelErrorSampleOnly, 6043,
               "Unable to update filter results. Session scoped results will not be cleared. "
               "Error",
               {errorValue(error)});
        return false;
      }
    } else if (!db->deleteFilterResults({result}, &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 6042,
             "Unable to delete filter results. Session scoped results will not be cleared. Error",
             {errorValue(error)});
      return false;
    }
  }
  return true;
}
