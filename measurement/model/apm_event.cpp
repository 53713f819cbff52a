/*
 * Builds, changes and serialises one logged event: origin, name, two timestamps in seconds and a
 * parameter map. initWithOrigin checks the origin and name, normalises the parameters and stores
 * the origin as "_o"; copies, edited events and events read from the wire pass through it again,
 * except for a shortcut when only the previous timestamp changes. That shortcut rests on
 * normalized_, which is cleared when outside parameters are merged in. Writing fills the wire
 * records in place, and finished event messages can then be moved into a bundle without copying.
 */
#include "measurement/model/apm_event.h"

#include <limits>

#include "measurement/messages/message_codec.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/message_info.h"
#include "measurement/messages/message_types.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event_normalization.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

// Parameter maps are keyed by Value, so the fixed names are built once here instead of at each
// lookup.
const platform::Value kOrigin("_o");
const platform::Value kConversion("_c");
const platform::Value kRealtime("_r");
const platform::Value kDebug("_dbg");
const platform::Value kErr("_err");

// Previous timestamps at or below this are "none".
constexpr double kNoPreviousTimestamp = std::numeric_limits<double>::epsilon();

// Off removes the key instead of storing 0, so a flag that was switched off looks the same as one
// never set.
void setFlag(platform::ValueMap& parameters, const platform::Value& name, bool on) {
  if (on) {
    parameters[name] = platform::Value(std::int64_t{1});
  } else {
    parameters.erase(name);
  }
}

}  // namespace

std::int64_t APMMillisecondsFromSeconds(double seconds) {
  // Scaled as a double before the conversion, so fractions of a second survive: 1.5 gives 1500.
  return APMSaturatingInt64(seconds * 1000);
}

// Stores its arguments unchecked and does not normalise them. Callers that skip initWithOrigin
// must pass values that already went through it.
APMEvent::APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
                   platform::ValueMap parameters)
    : origin_(std::move(origin)), name_(std::move(name)), timestamp_(timestamp),
      previousTimestamp_(previousTimestamp), parameters_(std::move(parameters)) {}

// Returns null when the origin or the name is refused. A previous timestamp later than the current
// one is only logged, and equal timestamps pass quietly.
std::shared_ptr<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                   const std::string& name, double timestamp,
                                                   double previousTimestamp,
                                                   platform::ValueMap parameters) {
  const platform::Value originValue(origin);
  std::int64_t code = 0;
  // A forwarded origin passes at once. If the check fails with the "not forwarded" code, the
  // origin gets a second chance as an internal one; a failure with another code is final.
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(originValue, &code) &&
      (code != APMValidatorFailureNotForwardedOrigin ||
       !APMDataTypeValidator::isValidInternalEventOrigin(originValue, nullptr))) {
    return nullptr;
  }
  const platform::Value nameValue(name);
  // A public name has to pass both name checks, an internal one just the second.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(nameValue, nullptr)) return nullptr;
  if (!APMDataTypeValidator::isValidInternalEventName(nameValue, nullptr)) return nullptr;
  if (previousTimestamp > timestamp) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningSampleOnly, 16002,
        "Event created with previous timestamp after current timestamp");
  }
  auto normalized = APMNormalizedParametersForParametersAndEventName(std::move(parameters), &name,
                                                                     isPublic, false);
  // When normalisation yields nothing the event is still made, with an empty map that then
  // receives "_o".
  auto event =
      std::make_shared<APMEvent>(origin, name, timestamp, previousTimestamp,
                                 normalized ? std::move(*normalized) : platform::ValueMap{});
  // Written after normalisation, so the origin argument replaces an "_o" that came with the
  // caller's parameters.
  event->parameters_[kOrigin] = originValue;
  // Failing the extra checks costs the event its conversion flag, not its existence. The test
  // reads "_c" from the event's own map, so it has to follow normalisation.
  if (event->shouldValidateParams() && !APMValidateConversionEventParameters(event->parameters_)) {
    event->parameters_.erase(kConversion);
  }
  event->normalized_ = true;
  return event;
}

// Not a plain duplicate: the parameters are normalised again, and the result is null if the
// initialiser refuses them or the event's name or origin.
std::shared_ptr<APMEvent> APMEvent::copy() const {
  return copyWithParameters(parameters_);
}

std::shared_ptr<APMEvent> APMEvent::copyWithParameters(platform::ValueMap parameters) const {
  // The internal rules apply here even if the event was first made as a public one.
  auto copy =
      initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, std::move(parameters));
  // The initialiser knows nothing of the reset epoch, so each copying path has to carry it over
  // itself.
  if (copy) copy->resetEpoch_ = resetEpoch_;
  return copy;
}

std::shared_ptr<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // Parameters merged since creation may not be in the initialiser's form, so the full path has to
  // run and may return null.
  if (!normalized_) {
    auto copy = initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
    if (copy) copy->resetEpoch_ = resetEpoch_;
    return copy;
  }
  // The origin and the name passed their checks when this event was made; the parameters are in
  // the initialiser's own output form, "_o" and the conversion rule included.
  if (previousTimestamp > timestamp_) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningSampleOnly, 16002,
        "Event created with previous timestamp after current timestamp");
  }
  auto copy =
      std::make_shared<APMEvent>(origin_, name_, timestamp_, previousTimestamp, parameters_);
  copy->normalized_ = true;
  copy->resetEpoch_ = resetEpoch_;
  return copy;
}

// None when the name is absent, and also when the stored value has no APMValue form.
std::optional<APMValue> APMEvent::parameter(std::string_view name) const {
  const auto found = parameters_.find(platform::Value(name));
  return found == parameters_.end() ? std::nullopt : APMValue::fromStored(found->second);
}

// Just the integer 1 counts; a missing key, another integer or a value of another type reads as
// false.
bool APMEvent::isConversion() const {
  const auto found = parameters_.find(kConversion);
  return found != parameters_.end() && found->second.isInt() && found->second.asInt() == 1;
}

// Switching on is a request: if the parameters fail validation, "_c" is not added and nothing is
// returned to say so. A caller that needs the outcome has to read isConversion afterwards.
void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    if (!APMValidateConversionEventParameters(parameters_)) return;
    parameters_[kConversion] = platform::Value(std::int64_t{1});
    const auto err = parameters_.find(kErr);
    // Code 10 is the mark left by switching the flag off, so switching it on takes that mark away.
    // An "_err" with another code records a different problem and stays.
    if (err != parameters_.end() && err->second.isInt() && err->second.asInt() == 10) {
      parameters_.erase(err);
    }
    return;
  }
  // The mark is added only if a flag was really removed, so calling this with false on an event
  // without "_c" changes nothing.
  if (parameters_.erase(kConversion) > 0) APMAddErrorParameter(parameters_, 10);
}

bool APMEvent::isRealtime() const {
  const auto found = parameters_.find(kRealtime);
  if (found == parameters_.end()) return false;
  // A value of another type is reported below before it reads as false, whereas isConversion and
  // isDebug pass over it silently.
  if (found->second.isInt()) return found->second.asInt() == 1;
  APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 16006,
                                    "Realtime parameter must be an int64. Event name",
                                    {platform::Value(name_)});
  return false;
}

void APMEvent::setRealtime(bool realtime) {
  setFlag(parameters_, kRealtime, realtime);
}

bool APMEvent::isDebug() const {
  const auto found = parameters_.find(kDebug);
  return found != parameters_.end() && found->second.isInt() && found->second.asInt() == 1;
}

void APMEvent::setDebug(bool debug) {
  setFlag(parameters_, kDebug, debug);
}

bool APMEvent::shouldValidateParams() const {
  // The two ad event names get the stricter parameter checks even without "_c".
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

// Fills gaps without replacing what the event already has. With "a" = 1 stored, applying "a" = 2
// and "b" = 3 leaves "a" = 1 and adds "b" = 3.
void APMEvent::applyParameters(platform::ValueMap parameters, bool isPublic) {
  if (parameters.empty()) return;
  auto normalized = APMNormalizedParametersForParameters(std::move(parameters), isPublic);
  if (!normalized || normalized->empty()) return;
  // The merged map may hold more public parameters than one normalisation would keep.
  normalized_ = false;
  // Writing the event's own values last gives them priority, "_o" and the flags included. They are
  // moved out, so parameters_ must be replaced straight afterwards.
  for (auto& [name, value] : parameters_)
    (*normalized)[name] = std::move(value);
  parameters_ = std::move(*normalized);
}

// All checks come before the first write, so false means the event is unchanged. It is also the
// answer when the event already has screen parameters.
bool APMEvent::addScreenParameters(const platform::ValueMap& screen) {
  if (screen.empty() || APMHasScreenParameters(parameters_)) return false;
  const auto find = [&screen](const char* name) -> const platform::Value* {
    const auto found = screen.find(platform::Value(name));
    return found == screen.end() ? nullptr : &found->second;
  };
  const platform::Value* screenID = find("_si");
  const platform::Value* screenClass = find("_sc");
  const platform::Value* screenName = find("_sn");
  // The numeric screen ID is the one required entry. Class and name may be absent, but a bad one
  // refuses the whole set instead of being left out.
  if (!screenID) return false;
  if (screenClass) {
    if (!screenClass->isString()) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(*screenClass, nullptr)) {
      APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleOnly, 16003,
                                        "Received invalid screen class", {*screenClass});
      return false;
    }
  }
  if (!screenID->isNumber()) return false;
  if (screenName) {
    if (!screenName->isString()) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(*screenName, nullptr)) {
      APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleOnly, 16004,
                                        "Received invalid screen name", {*screenName});
      return false;
    }
  }
  // These values bypass the normaliser, so a later copyWithPreviousTimestamp must not take its
  // shortcut.
  normalized_ = false;
  parameters_[platform::Value("_si")] = *screenID;
  if (screenClass) parameters_[platform::Value("_sc")] = *screenClass;
  if (screenName) parameters_[platform::Value("_sn")] = *screenName;
  return true;
}

// The script runtime's event.

platform::ValueMap APMEventParamObjectFromDictionary(const platform::ValueMap& parameters,
                                                     bool nested) {
  // Numbers and strings are kept. A list is kept at the top level only, reduced to its maps, and
  // the nested flag stops the recursion there. For example, "items" = [{"k": 1}, "x"] becomes
  // [{"k": 1}]; values of other kinds are dropped without a report.
  platform::ValueMap objects;
  for (const auto& [name, value] : parameters) {
    if (value.isNumber() || value.isString()) {
      objects.emplace(name, value);
    } else if (const auto* items = value.ifList(); items && !nested) {
      platform::ValueList converted;
      for (const auto& item : *items) {
        if (const auto* map = item.ifMap())
          converted.emplace_back(APMEventParamObjectFromDictionary(*map, true));
      }
      objects.emplace(name, platform::Value(std::move(converted)));
    }
  }
  return objects;
}

// A name without a public form is passed on as it is. The previous timestamp and the reset epoch
// are not handed over.
APMPEvent APMEvent::editEvent() const {
  const std::string* publicName = APMExternalEventNames().find(name_);
  return APMPEvent::initWithName(publicName ? *publicName : name_, timestamp_,
                                 APMEventParamObjectFromDictionary(parameters_, false));
}

std::shared_ptr<APMEvent> APMEvent::eventFromEditEvent(const APMPEvent& editEvent) {
  const std::string* internalName = APMInternalEventNames().find(editEvent.name);
  const auto origin = editEvent.parameters.find(kOrigin);
  const std::string* originText =
      origin == editEvent.parameters.end() ? nullptr : origin->second.ifString();
  // A missing or non-text "_o" falls back to "app". The previous timestamp starts again at 0, and
  // the result is null if the edited name or origin is refused.
  return initWithOrigin(originText ? *originText : "app", false,
                        internalName ? *internalName : editEvent.name, editEvent.timestamp, 0,
                        editEvent.parameters);
}

// The wire.

namespace {

// The records of a list of EventParam messages are built in place: no message object, list value
// or second copy per parameter.
std::unique_ptr<MessageInfo> eventParamRecord(const std::string* name) {
  auto record = MessageInfo::create(apmpb_type::EventParam);
  // A null name leaves the slot unset, which is how the holders of array items stay unnamed.
  if (name) record->slot(apmpb_field::EventParam::kName) = *name;
  return record;
}

// Fills an empty list the way NANOSetArray would with the same elements.
void finishList(ArrayInfo* header) {
  // An empty list is not marked as allocated. For others the count is taken from the size, so this
  // has to run after the last element is added.
  if (header->size() == 0) return;
  header->allocated = true;
  header->count = static_cast<uint32_t>(header->size());
}

// Appends one EventParam record per parameter to `header` (nested: inside an item, where arrays
// are not allowed). What cannot be written is reported and left out.
void appendEventParamRecords(ArrayInfo* header, const platform::ValueMap& parameters,
                             const std::string& eventName, bool nested) {
  namespace P = apmpb_field::EventParam;
  header->messages.reserve(header->messages.size() + parameters.size());
  for (const auto& [name, value] : parameters) {
    const std::string* nameText = name.ifString();
    const auto stored = APMValue::fromStored(value);
    if (!stored || !nameText) {
      APMProcessMonitor()->logWithLevel(
          APMLogLevelErrorSampleOnly, 16005, "Invalid event param value. Event name, param name",
          {platform::Value(APMFormattedEventName(eventName)),
           platform::Value(nameText ? APMFormattedParameterName(*nameText) : name.debugString())});
      continue;
    }
    if (stored->isArray() && nested) {
      APMProcessMonitor()->logWithLevel(
          APMLogLevelErrorSampleOnly, 16007,
          "Nested params cannot have more than 1 level. Event name, param name",
          {platform::Value(APMFormattedEventName(eventName)),
           platform::Value(APMFormattedParameterName(*nameText))});
      continue;
    }
    auto param = eventParamRecord(nameText);
    switch (stored->valueType()) {
    case APMValueTypeDouble:
      nano_set_double(&param->slot(P::kDoubleValue), stored->doubleValue());
      break;
    case APMValueTypeInt64:
      // The cast keeps all 64 bits: -1 is stored as 18446744073709551615 and casts back to -1.
      nano_set_uint64(&param->slot(P::kIntValue), static_cast<uint64_t>(stored->int64Value()));
      break;
    case APMValueTypeString:
      param->slot(P::kStringValue) = *stored->stringValue();
      break;
    case APMValueTypeArray: {
      // One unnamed parameter per item, holding the item's parameters in its own tag 6.
      ArrayInfo* items = param->array(P::kParamValue);
      for (const auto& item : *stored->arrayValue()) {
        const auto* map = item.ifMap();
        // An item that is not a map is skipped without a report and leaves no empty holder behind.
        if (!map) continue;
        auto holder = eventParamRecord(nullptr);
        ArrayInfo* inner = holder->array(P::kParamValue);
        appendEventParamRecords(inner, *map, eventName, true);
        finishList(inner);
        items->messages.push_back(std::move(holder));
      }
      finishList(items);
      break;
    }
    }
    header->messages.push_back(std::move(param));
  }
}

}  // namespace

platform::ValueList APMEventParamProtoFromDictionary(const platform::ValueMap& parameters,
                                                     const std::string& eventName, bool nested) {
  // A temporary header lets this list form share the writer that protoEvent uses.
  ArrayInfo header;
  appendEventParamRecords(&header, parameters, eventName, nested);
  platform::ValueList params;
  params.reserve(header.messages.size());
  for (const auto& record : header.messages)
    params.emplace_back(platform::ObjectPtr(APMPBEventParam::initWithMessageInfo(record.get())));
  return params;
}

// Times go out as whole milliseconds, so finer fractions are lost. The reset epoch is not written.
std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto proto = APMPBEvent::initWithMessageInfo();
  NANOSetString(proto.get(), apmpb_field::Event::kName, name_);
  // Without a previous event the field stays unset instead of being written as 0.
  if (previousTimestamp_ > kNoPreviousTimestamp) {
    NANOSetInt64(proto.get(), apmpb_field::Event::kPreviousTimestampMillis,
                 APMMillisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(proto.get(), apmpb_field::Event::kTimestampMillis,
               APMMillisecondsFromSeconds(timestamp_));
  ArrayInfo* params = proto->messageInfo()->array(apmpb_field::Event::kParams);
  appendEventParamRecords(params, parameters_, name_, false);
  finishList(params);
  return proto;
}

// Reads the fields back and hands them to initWithOrigin under the internal rules, so origin and
// name are checked again. Milliseconds become seconds in floating point: 1500 gives 1.5. An event
// without an "_o" parameter gives null.
std::shared_ptr<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  const std::string name = NANOGetString(&proto, apmpb_field::Event::kName).value_or("");
  const double timestamp =
      static_cast<double>(NANOGetInt64(&proto, apmpb_field::Event::kTimestampMillis)) / 1000.0;
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(&proto, apmpb_field::Event::kPreviousTimestampMillis)) /
      1000.0;
  const platform::Value eventName(name);
  std::optional<std::string> origin;
  platform::ValueMap parameters;
  const auto params =
      NANOGetArray(&proto, apmpb_field::Event::kParams, APMPBEventParam::classObject());
  // A missing parameter list is read as an empty one, which then ends in null for want of an
  // origin.
  for (const auto& element : params.value_or(platform::ValueList{})) {
    const auto param = element.asObjectOf<APMPBEventParam>();
    if (!param) continue;
    const auto paramName = NANOGetString(param.get(), apmpb_field::EventParam::kName);
    if (!paramName) {
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 15000,
                                        "Ignoring parameter. Parameter name is nil. Event name",
                                        {eventName});
      continue;
    }
    // Presence and reading are tested apart: a string field that does not read as text falls
    // through to the integer and then the double field. If several value fields are set, the first
    // in that order wins.
    const bool hasString = NANOHasField(param.get(), apmpb_field::EventParam::kStringValue);
    // The origin is held to a stricter rule than the rest: a bad one ends the whole event, while
    // another unreadable parameter is only reported and left out.
    if (*paramName == "_o") {
      if (!hasString) {
        APMProcessMonitor()->logWithLevel(
            APMLogLevelErrorSampleOnly, 15001,
            "Cannot create an event from event proto. Origin parameter is not a string. Event name",
            {eventName});
        return nullptr;
      }
      origin = NANOGetString(param.get(), apmpb_field::EventParam::kStringValue);
      if (!origin) return nullptr;  // bytes that are not text
      parameters[kOrigin] = platform::Value(*origin);
    } else if (const auto text =
                   hasString ? NANOGetString(param.get(), apmpb_field::EventParam::kStringValue)
                             : std::nullopt) {
      parameters[platform::Value(*paramName)] = platform::Value(*text);
    } else if (NANOHasField(param.get(), apmpb_field::EventParam::kIntValue)) {
      parameters[platform::Value(*paramName)] =
          platform::Value(NANOGetInt64(param.get(), apmpb_field::EventParam::kIntValue));
    } else if (NANOHasField(param.get(), apmpb_field::EventParam::kDoubleValue)) {
      parameters[platform::Value(*paramName)] =
          platform::Value(NANOGetDouble(param.get(), apmpb_field::EventParam::kDoubleValue));
    } else {
      APMProcessMonitor()->logWithLevel(APMLogLevelWarningSampleOnly, 15002,
                                        "Unknown event parameter type from converting an event "
                                        "proto into APMEvent instance. Event param name",
                                        {platform::Value(*paramName)});
    }
  }
  if (!origin) return nullptr;
  return initWithOrigin(*origin, false, name, timestamp, previousTimestamp, std::move(parameters));
}

// Finding the name also logs a warning, so this suits a caller about to add that parameter, not a
// plain lookup.
bool APMHasProtoParameter(const platform::ValueList& params, const std::string& name) {
  for (const auto& element : params) {
    const auto param = element.asObjectOf<APMPBEventParam>();
    if (param && NANOGetString(param.get(), apmpb_field::EventParam::kName) == name) {
      APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleAndSample, 23156,
                                        "Event parameter already exists. Parameter name",
                                        {platform::Value(APMFormattedParameterName(name))});
      return true;
    }
  }
  return false;
}

namespace {

// Whether moving the contents of `record` gives what a deep copy gives: a copy leaves out missing
// elements and nested records and refuses records nested deeper than the codec allows.
bool movesLikeACopy(const MessageInfo& record, std::int32_t depth) {
  // The caller starts at 1 for the event itself. An event with "items" = [{"k": 1}] reaches 4:
  // event, parameter, item holder, inner parameter.
  if (depth > kMaxMessageNestingDepth) return false;
  const MessageType& type = record.type();
  for (std::uint32_t i = 0; i < type.slot_count; ++i) {
    if (type.fields_type[i] & kNanoFieldRepeated) {
      const ArrayInfo* list = record.array(i);
      if (!list) return false;
      // Lists of strings or scalars have no messages, so this loop passes over them; they have no
      // nested records to check.
      for (const auto& element : list->messages) {
        if (!element || !movesLikeACopy(*element, depth + 1)) return false;
      }
    } else if (const auto* nested = std::get_if<std::unique_ptr<MessageInfo>>(&record.slot(i))) {
      if (!*nested || !movesLikeACopy(**nested, depth + 1)) return false;
    }
  }
  return true;
}

// Moves every value of `from` into `to`, an empty record of the same type, slot by slot as a deep
// copy fills it; `from` is left empty.
void moveRecordContents(MessageInfo& from, MessageInfo& to) {
  const MessageType& type = from.type();
  for (std::uint32_t i = 0; i < type.slot_count; ++i) {
    if (type.fields_type[i] & kNanoFieldRepeated) {
      ArrayInfo* in = from.array(i);
      ArrayInfo* out = to.array(i);
      // Skipping empty lists leaves the target's header in its fresh state, as finishList does.
      if (!in || !out || in->size() == 0) continue;
      out->scalars = std::move(in->scalars);
      out->strings = std::move(in->strings);
      out->messages = std::move(in->messages);
      finishList(out);
      // Moving the vectors out does not touch the count and the allocated mark, so the header is
      // reset to match its now empty content.
      nano_init_array_info(in);
      continue;
    }
    MessageSlot& slot = from.slot(i);
    // An unset slot holds none of these and is left alone on both sides.
    if (std::holds_alternative<std::string>(slot) || std::holds_alternative<std::uint64_t>(slot) ||
        std::holds_alternative<std::unique_ptr<MessageInfo>>(slot)) {
      to.slot(i) = std::move(slot);
      // A moved-from variant still holds its old alternative, and an integer even keeps its value,
      // so the slot is set back to empty explicitly.
      slot = std::monostate{};
    }
  }
}

}  // namespace

// All or nothing: false means that neither the messages nor the bundle changed. On success the
// given list is emptied and its events replace those in the bundle instead of joining them, so an
// empty list clears the bundle's events.
bool APMMoveEventMessagesIntoBundle(std::vector<std::shared_ptr<APMPBEvent>>& messages,
                                    APMPBMeasurementBundle& bundle) {
  namespace B = apmpb_field::MeasurementBundle;
  MessageInfo* record = bundle.messageInfo();
  ArrayInfo* events = record ? record->array(B::kEvents) : nullptr;
  if (!events || events->element_type != &apmpb_type::Event) return false;
  for (const auto& message : messages) {
    // A use count of 1 means this list is the sole owner, so no other holder finds its event
    // emptied by the move. The same message listed twice has a count of 2 and is refused as well.
    if (!message || message.use_count() != 1 || !message->messageInfo() ||
        !movesLikeACopy(*message->messageInfo(), 1)) {
      return false;
    }
  }
  // Every record is made before anything moves, so running out of memory changes nothing.
  std::vector<std::unique_ptr<MessageInfo>> records;
  try {
    records.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
      records.push_back(MessageInfo::create(apmpb_type::Event));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t i = 0; i < messages.size(); ++i)
    moveRecordContents(*messages[i]->messageInfo(), *records[i]);
  messages.clear();
  // The old events are released only here, after the last point at which the function can refuse.
  apmpb_free_field(record, B::kEvents);
  events->messages = std::move(records);
  finishList(events);
  return true;
}
