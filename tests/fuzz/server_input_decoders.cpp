/*
 * Feeds raw bytes to the product's own decoders and reports whether each accepted them. Each road
 * builds a message, URL or codec value from the input and stops early with false if that fails;
 * otherwise it pushes the result further, by encoding it again or evaluating it. Results of those
 * later steps are mostly discarded, as finishing is what counts. The experiments manager and the
 * web view codec are function statics shared by all calls in the process, so objects the codec
 * announces stay registered from one input to the next.
 */
#include "tests/fuzz/server_input_decoders.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "measurement/audiences/apm_audience_filters.h"
#include "measurement/audiences/apm_audience_validation.h"
#include "measurement/experiments/apme_task_manager.h"
#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/model/apm_value.h"
#include "platform/core/value.h"
#include "platform/foundation/url.h"
#include "plugins/webview_flutter_wkwebview/instance_manager.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_codec.h"

namespace lumora::fuzz {
namespace {

// With size 0 `data` is not touched, so a null pointer is fine for an empty input.
platform::Bytes bytesOf(const std::uint8_t* data, std::size_t size) {
  return size ? platform::Bytes(data, data + size) : platform::Bytes{};
}

// A registrar's part of the proxy codec with an instance manager of its own: what the codec
// announces is registered there, so a later reference to it reads back.
class CodecHost : public webview::ProxyApiCodecHost {
 public:
  webview::InstanceManager& instanceManager() override { return manager_; }
  bool ignoreCallsToDart() const override { return false; }
  // An object already registered gives nullopt, so it gets an identifier here only the first time
  // it is seen.
  std::optional<std::int64_t> announce(const webview::InstanceManager::ObjectPtr& object) override {
    if (manager_.containsInstance(object)) return std::nullopt;
    return manager_.addHostCreatedInstance(object);
  }

 private:
  webview::InstanceManager manager_{[](std::int64_t) {}};
};

template <class Wrapper>
std::vector<std::shared_ptr<Wrapper>> messagesOf(const NANOMessageBase* message,
                                                 std::int32_t field) {
  std::vector<std::shared_ptr<Wrapper>> out;
  // value_or returns the list by value and the loop keeps that temporary alive. An absent field
  // reads as an empty list, and an element that is not a Wrapper is dropped.
  for (const auto& value :
       NANOGetArray(message, field, Wrapper::classObject()).value_or(platform::ValueList{})) {
    if (auto item = value.template asObjectOf<Wrapper>()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool decodeMeasurementConfig(const std::uint8_t* data, std::size_t size) {
  const auto config = APMPBMeasurementConfig::initWithBuffer(data, size);
  if (!config) return false;
  (void)config->protoBuffer();
  return true;
}

bool decodeExperimentsPayload(const std::uint8_t* data, std::size_t size) {
  // The task manager's decoding needs none of its queue, network or storage.
  static const auto manager =
      APMETaskManager::initWithQueue(nullptr, nullptr, nullptr, nullptr, std::string(), 0);
  // Tests for presence, not for content: a present but empty list of snapshots still counts as
  // decoded.
  const bool decoded = manager->experimentSnapshotsFromData(bytesOf(data, size)).has_value();
  // The answer is decoded a second time for its errors. This reading never changes the returned
  // value.
  if (const auto response = APMPBExperimentResponse::initWithBuffer(data, size))
    (void)manager->errorsFromExperimentResponse(response.get());
  return decoded;
}

bool roundTripWebViewMessage(const std::uint8_t* data, std::size_t size) {
  // Allocated and never deleted, so the host outlives the static codec built on a reference to it,
  // even while the process shuts down.
  static auto* host = new CodecHost();
  static const auto codec = webview::makeProxyApiCodec(*host);
  const auto decoded = codec->decode(bytesOf(data, size));
  if (!decoded) return false;
  const auto encoded = codec->encode(*decoded);
  const auto again = codec->decode(encoded);
  // The second encoding is compared with the first, not with the input, so input that spells a
  // value in another way than the encoder does is no failure. Comparing bytes also needs no
  // equality between decoded values.
  if (!again || codec->encode(*again) != encoded) std::abort();
  return true;
}

bool decodeCampaignURL(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Set by either reading. In the second one the call stands to the left of `|| found`, so it runs
  // even when the first already succeeded, and an earlier true is kept.
  bool found = false;
  if (const auto url = platform::URL::parse(text); url && url->query())
    found = !apm_dictionaryWithHttpArgumentsString(*url->query()).empty();
  // What follows "?" is read as well: the engine falls back to it for text it cannot parse.
  if (const auto mark = text.find('?'); mark != std::string_view::npos)
    found = !apm_dictionaryWithHttpArgumentsString(text.substr(mark + 1)).empty() || found;
  return found;
}

bool decodeAudienceFilters(const std::uint8_t* data, std::size_t size) {
  const auto audience = APMPBAudience::initWithBuffer(data, size);
  if (!audience) return false;
  platform::ErrorPtr error;
  // Evaluation starts only after validation; a refused definition never reaches the filters. The
  // error is received but not read.
  if (!APMIsValidAudienceProto(*audience, std::set<std::int32_t>{}, &error)) return false;
  // Each filter meets an event and a property of its own name, so its conditions are reached.
  const platform::ValueMap parameters{{platform::Value("value"), platform::Value(12.5)},
                                      {platform::Value("currency"), platform::Value("USD")},
                                      {platform::Value("count"), platform::Value(3)}};
  for (const auto& filter :
       messagesOf<APMPBEventFilter>(audience.get(), apmpb_field::Audience::kEventFilters)) {
    // The filter's own event name is used for the event too; a filter without a name is evaluated
    // with the empty text.
    const auto name =
        NANOGetString(filter.get(), apmpb_field::EventFilter::kEventName).value_or("");
    const auto aggregates = APMEventAggregates::initWithName(name, 4, 1, 2, 1.7e9);
    (void)APMAudienceEvaluateEventFilter(filter, name, parameters, aggregates.get());
  }
  for (const auto& filter :
       messagesOf<APMPBPropertyFilter>(audience.get(), apmpb_field::Audience::kPropertyFilters)) {
    const auto name =
        NANOGetString(filter.get(), apmpb_field::PropertyFilter::kPropertyName).value_or("");
    // Each property filter runs twice, once against an integer and once against a fraction.
    for (const auto& value : {APMValue(std::int64_t{7}), APMValue(0.25)}) {
      const auto property = APMUserAttribute::initWithOrigin("app", name, value, 1.7e9);
      (void)APMAudienceEvaluatePropertyFilter(filter, property.get());
    }
  }
  // Whether any filter matched plays no part: a valid definition without filters is also accepted.
  return true;
}

}  // namespace lumora::fuzz
