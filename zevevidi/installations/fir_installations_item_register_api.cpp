// FIRInstallationsItem: parsing the installations service's create and generate-token answers.
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/foundation/json.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/fir_installations_item.h"

using platform::ErrorPtr;
using platform::Value;
using platform::ValueMap;

std::optional<ValueMap> FIRInstallationsItem::dictionaryFromJSONData(const platform::Bytes& data,
                                                                     ErrorPtr* error) {
  // Malformed JSON and valid JSON whose top level is not an object fail alike, so callers may
  // search the result as a map without checking its type again.
  ErrorPtr jsonError;
  auto value = platform::JSONObjectWithData(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &jsonError);
  if (!value || !value->isMap()) {
    if (error) *error = FIRInstallationsErrorUtil::JSONSerializationError(jsonError);
    return std::nullopt;
  }
  return value->asMap();
}

std::optional<std::string> FIRInstallationsItem::validStringOrNilForKey(const std::string& key,
                                                                        const ValueMap& dict) {
  auto it = dict.find(Value(key));
  // Absent, of another type and empty all read as missing. An "expiresIn" sent as the number 3600
  // instead of the text "3600s" is therefore reported as a missing field.
  if (it == dict.end() || !it->second.isString() || it->second.asString().empty()) {
    return std::nullopt;
  }
  return it->second.asString();
}

double FIRInstallationsItem::expiresInSeconds(const std::string& text) {
  if (text.empty()) return 0;
  // The last character is the unit; the rest starts with a decimal number. Only digits, one
  // point and an exponent are read, so "nan", "inf" and hexadecimal forms count as no number.
  const std::string number = text.substr(0, text.size() - 1);
  std::size_t i = 0;
  // The cast matters: passing a negative char to the character functions is undefined behaviour.
  while (i < number.size() && std::isspace(static_cast<unsigned char>(number[i])))
    ++i;
  const std::size_t start = i;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." or a lone
  // sign is not.
  std::size_t digits = 0;
  while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])))
    ++i, ++digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])))
      ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    // Looks ahead with j and moves i only once a digit follows, so "2e3" is read whole as 2000
    // while "2e" stops before the letter and gives 2.
    std::size_t j = i + 1;
    if (j < number.size() && (number[j] == '+' || number[j] == '-')) ++j;
    if (j < number.size() && std::isdigit(static_cast<unsigned char>(number[j]))) {
      while (j < number.size() && std::isdigit(static_cast<unsigned char>(number[j])))
        ++j;
      i = j;
    }
  }
  // strtod sees only the scanned part: "0x10s" is cut to "0" and "12abcs" to "12". A value too
  // large, such as "1e999", comes back infinite and ends as 0.
  const std::string literal = number.substr(start, i - start);
  const double seconds = std::strtod(literal.c_str(), nullptr);
  // Out of range: the server's number means nothing usable, so the token counts as expired.
  return std::isfinite(seconds) ? seconds : 0;
}

FIRInstallationsStoredAuthTokenPtr FIRInstallationsItem::authTokenWithJSONDict(const ValueMap& dict,
                                                                               platform::Date date,
                                                                               ErrorPtr* error) {
  // Fields are checked in order and the first one missing is the one reported, so a dictionary
  // lacking both names only the token.
  auto token = validStringOrNilForKey("token", dict);
  if (!token) {
    if (error) {
      *error = FIRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(
          "authToken.token");
    }
    return nullptr;
  }
  auto expiresIn = validStringOrNilForKey("expiresIn", dict);
  if (!expiresIn) {
    if (error) {
      *error = FIRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(
          "authToken.expiresIn");
    }
    return nullptr;
  }
  // The lifetime counts from `date`: "3600s" at 1000 expires at 4600. Text without a usable number
  // gives 0, so the token expires at `date` itself, and "-5s" puts the expiry five seconds before
  // it.
  const double seconds = expiresInSeconds(*expiresIn);
  return std::make_shared<FIRInstallationsStoredAuthToken>(
      FIRInstallationsAuthTokenStatusTokenReceived, std::move(token),
      platform::Date{date.secondsSince1970 + seconds});
}

FIRInstallationsStoredAuthTokenPtr
FIRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(const platform::Bytes& data,
                                                            platform::Date date, ErrorPtr* error) {
  // This answer is the token dictionary itself, whereas a create answer nests it under
  // "authToken". Each helper fills `error` when it fails, so null is simply passed on.
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return nullptr;
  return authTokenWithJSONDict(*dict, date, error);
}

std::optional<FIRInstallationsItem> FIRInstallationsItem::registeredInstallationWithJSONData(
    const platform::Bytes& data, platform::Date date, ErrorPtr* error) const {
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return std::nullopt;
  // Everything required is checked before a record is built, so the caller gets a complete one or
  // none, and this record is left unchanged.
  auto registeredRefreshToken = validStringOrNilForKey("refreshToken", *dict);
  if (!registeredRefreshToken) {
    if (error) {
      *error =
          FIRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("refreshToken");
    }
    return std::nullopt;
  }
  auto authTokenEntry = dict->find(Value("authToken"));
  if (authTokenEntry == dict->end() || !authTokenEntry->second.isMap()) {
    if (error) {
      *error = FIRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken");
    }
    return std::nullopt;
  }
  auto registeredAuthToken = authTokenWithJSONDict(authTokenEntry->second.asMap(), date, error);
  // The error was already set by authTokenWithJSONDict.
  if (!registeredAuthToken) return std::nullopt;

  // Starts from an empty record, so only what is assigned below is carried over; IIDDefaultToken
  // stays absent.
  FIRInstallationsItem item;
  item.appID = appID;
  item.zevevidiAppName = zevevidiAppName;
  auto fid = validStringOrNilForKey("fid", *dict);
  // A missing or empty "fid" means the identifier that was sent remains in force.
  item.zevevidiInstallationID = fid ? fid : zevevidiInstallationID;
  item.refreshToken = std::move(registeredRefreshToken);
  item.authToken = std::move(registeredAuthToken);
  item.registrationStatus = FIRInstallationStatusRegistered;
  return item;
}
