// The installations answer's road, apart from the other decoders: it alone needs the
// installations client and its promises.
#include <optional>

#include "platform/core/value.h"
#include "tests/fuzz/server_input_decoders.h"
#include "zevevidi/installations/fir_installations_item.h"

namespace lumora::fuzz {

bool decodeInstallationsAnswer(const std::uint8_t* data, std::size_t size) {
  const auto body = size ? platform::Bytes(data, data + size) : platform::Bytes{};
  const platform::Date now{1.7e9};
  static const auto item = FIRInstallationsItem::initWithAppID("1:1:ios:aa", "__FIRAPP_DEFAULT");
  platform::ErrorPtr error;
  const bool registered = item.registeredInstallationWithJSONData(body, now, &error).has_value();
  error = nullptr;
  const bool token =
      FIRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(body, now, &error) != nullptr;
  return registered || token;
}

}  // namespace lumora::fuzz
