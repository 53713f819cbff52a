/*
 * Builds user attributes and raw event records through factories that check their input first and
 * return null when a check fails, and turns an attribute into its wire message. The public
 * constructors do none of these checks, so an object made directly can hold what a factory would
 * refuse. Both raw event factories share one set of checks, since the one taking an event makes
 * its message and runs the other on it.
 */
#include "measurement/model/apm_user_attribute.h"

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_event.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

std::shared_ptr<APMUserAttribute> APMUserAttribute::initWithOrigin(std::string origin,
                                                                   std::string name, APMValue value,
                                                                   double lastSetTimestamp) {
  // Both checks must come before the moves below, which leave name and value unspecified. The
  // value goes in by pointer, so what it holds after the check is what gets stored.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(platform::Value(name), nullptr) ||
      !APMDataTypeValidator::isValidInternalUserAttributeValue(&value, name, nullptr)) {
    return nullptr;
  }
  return std::make_shared<APMUserAttribute>(std::move(origin), std::move(name), std::move(value),
                                            lastSetTimestamp);
}

bool APMUserAttribute::isPublic() const {
  // The empty test comes first because front() on an empty string is undefined.
  return !name_.empty() && name_.front() != '_';
}

std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::initWithMessageInfo();
  NANOSetString(proto.get(), apmpb_field::UserAttribute::kName, name_);
  switch (value_.valueType()) {
  case APMValueTypeDouble:
    NANOSetDouble(proto.get(), apmpb_field::UserAttribute::kDoubleValue, value_.doubleValue());
    break;
  case APMValueTypeInt64:
    NANOSetInt64(proto.get(), apmpb_field::UserAttribute::kIntValue, value_.int64Value());
    break;
  case APMValueTypeString:
    NANOSetString(proto.get(), apmpb_field::UserAttribute::kStringValue, *value_.stringValue());
    break;
  // An array sets no value field, so the message carries only the name and the timestamp.
  case APMValueTypeArray:
    break;
  }
  NANOSetInt64(proto.get(), apmpb_field::UserAttribute::kSetTimestampMillis,
               APMMillisecondsFromSeconds(lastSetTimestamp_));
  return proto;
}

std::shared_ptr<APMRawEventData>
APMRawEventData::initWithRawEvent(std::shared_ptr<APMPBEvent> rawEvent, std::int64_t rowID,
                                  std::int64_t metadataFingerprint) {
  if (!rawEvent) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningConsoleAndSample, 28000,
        "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  // Row 0 is accepted; the fingerprint is not checked at all.
  if (rowID < 0) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningConsoleAndSample, 28001,
        "Failed to create raw event data. Received invalid row ID. Row ID",
        {platform::Value(rowID)});
    return nullptr;
  }
  return std::make_shared<APMRawEventData>(std::move(rawEvent), rowID, metadataFingerprint);
}

std::shared_ptr<APMRawEventData> APMRawEventData::initWithEvent(std::shared_ptr<APMEvent> event,
                                                                std::int64_t rowID,
                                                                std::int64_t metadataFingerprint) {
  auto proto = event ? event->protoEvent() : nullptr;
  // A null event gives a null message, which is rejected and reported here. The record made serves
  // only as the check; the one returned also keeps the event. The message is passed by copy
  // because it is still needed below.
  auto made = initWithRawEvent(proto, rowID, metadataFingerprint);
  if (!made) return nullptr;
  return std::make_shared<APMRawEventData>(std::move(event), std::move(proto), rowID,
                                           metadataFingerprint);
}
