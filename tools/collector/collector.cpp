/*
 * Plays the measurement backend on a local port and prints a readable account of each request. The
 * constructor sets up a table of routes and attaches a responder to each through respondWith,
 * which first turns away bodies that are too large. Uploads go through describeBatch, which
 * decodes the batch and renders bundles, events and user properties as indented lines. The
 * responders share the installation counter and the output stream, both guarded by outMutex_, and
 * each request's lines go out in a single print call so that those of different requests do not
 * mix.
 */
#include "tools/collector/collector.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"

namespace lumora::collector {
namespace {

using Answer = fakes::ScriptedHTTPService::Answer;
using Request = fakes::ScriptedHTTPService::Request;
namespace Bundle = apmpb_field::MeasurementBundle;
namespace Event = apmpb_field::Event;
namespace Param = apmpb_field::EventParam;
namespace Attribute = apmpb_field::UserAttribute;

// Routes, by index.
enum Route : std::size_t { kInstallation, kToken, kConfiguration, kUpload, kOtherGet, kOtherPost };

// The quotes belong to the value: HTTP entity tags are quoted, and the header is compared with
// this text as it stands.
constexpr const char* kConfigurationTag = "\"lumora-collector-1\"";

// "2026-12-12T13:40:00.512Z" for milliseconds since 1970.
std::string utc(std::int64_t millis) {
  // gmtime_r fills the local `parts`, where gmtime would use a buffer shared between threads. The
  // milliseconds are taken from the remainder and written with three digits, so 5 becomes .005.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(((millis % 1000) + 1000) % 1000));
  return text;
}

// Dumping as JSON escapes quotes and line breaks, which keeps a value on its line. With the
// replace handler, bytes that are not UTF-8 become the replacement character; the default handler
// would throw.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For 12.5, one digit gives 1e+01 and two give 12, neither of which reads back equal; three give
// 12.5, and the search stops.
std::string number(double value) {
  // NaN equals nothing, itself included, so the comparison in the loop could never succeed for it.
  if (std::isnan(value)) return "NaN";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  // Seventeen digits read back exactly for every double, so this stands when no shorter form does.
  std::string s = text;
  // The shortest form that reads back the same.
  for (int precision = 1; precision < 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) {
      s = text;
      break;
    }
  }
  // Marks a double that would look like an integer: 3 becomes 3.0. Text with a point or an
  // exponent, or inf, is left alone; 100 comes out of the loop as 1e+02 and stays so.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

template <class Wrapper>
std::vector<std::shared_ptr<Wrapper>> messages(const NANOMessageBase* message, int32_t index) {
  std::vector<std::shared_ptr<Wrapper>> out;
  // An absent field and an empty list both give an empty result, and elements of another type are
  // skipped.
  if (const auto values = NANOGetArray(message, index, Wrapper::classObject())) {
    for (const auto& value : *values) {
      if (auto m = value.template asObjectOf<Wrapper>()) out.push_back(std::move(m));
    }
  }
  return out;
}

// A parameter's value: text in quotes, numbers as they are, a list of parameter groups (the
// items of an event) as [{name=value ...} ...].
std::string paramValue(const APMPBEventParam& param) {
  // Presence decides, not the value, so an integer 0 prints as 0. The first kind present wins, in
  // the order text, integer, double, list.
  if (NANOHasField(&param, Param::kStringValue))
    return quoted(NANOGetString(&param, Param::kStringValue).value_or(""));
  if (NANOHasField(&param, Param::kIntValue))
    return std::to_string(NANOGetInt64(&param, Param::kIntValue));
  if (NANOHasField(&param, Param::kDoubleValue))
    return number(NANOGetDouble(&param, Param::kDoubleValue));
  const auto items = messages<APMPBEventParam>(&param, Param::kParamValue);
  if (items.empty()) return "null";
  std::string out = "[";
  for (const auto& item : items) {
    // Longer than the opening bracket means an item has been written already.
    if (out.size() > 1) out += " ";
    out += "{";
    bool first = true;
    for (const auto& field : messages<APMPBEventParam>(item.get(), Param::kParamValue)) {
      if (!first) out += " ";
      first = false;
      // Recursive, so a field inside an item may itself hold a list. Two items print as [{id="a"
      // price=9.5} {id="b"}].
      out += NANOGetString(field.get(), Param::kName).value_or("?") + "=" + paramValue(*field);
    }
    out += "}";
  }
  return out + "]";
}

// Follows the order of paramValue but has no list form; an attribute with none of the three values
// prints null.
std::string attributeValue(const APMPBUserAttribute& attribute) {
  if (NANOHasField(&attribute, Attribute::kStringValue))
    return quoted(NANOGetString(&attribute, Attribute::kStringValue).value_or(""));
  if (NANOHasField(&attribute, Attribute::kIntValue))
    return std::to_string(NANOGetInt64(&attribute, Attribute::kIntValue));
  if (NANOHasField(&attribute, Attribute::kDoubleValue))
    return number(NANOGetDouble(&attribute, Attribute::kDoubleValue));
  return "null";
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Returns at least one line for any body: undecodable bytes and a batch without bundles each get a
// line of their own. The lines are indented to stand below the request line that the upload
// responder puts first.
std::vector<std::string> describeBatch(const std::string& body) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  const auto batch = APMPBMeasurementBatch::initWithBuffer(bytes, body.size());
  if (!batch) return {"  not a measurement batch (" + std::to_string(body.size()) + " bytes)"};
  std::vector<std::string> lines;
  for (const auto& bundle :
       messages<APMPBMeasurementBundle>(batch.get(), apmpb_field::MeasurementBatch::kBundles)) {
    const auto events = messages<APMPBEvent>(bundle.get(), Bundle::kEvents);
    const auto attributes = messages<APMPBUserAttribute>(bundle.get(), Bundle::kUserAttributes);
    // Missing texts print as "?" or "none", so an incomplete bundle is still described.
    lines.push_back("  bundle " + std::to_string(NANOGetInt32(bundle.get(), Bundle::kBundleIndex)) +
                    " of app " + NANOGetString(bundle.get(), Bundle::kAppId).value_or("?") + " (" +
                    NANOGetString(bundle.get(), Bundle::kDuzAppId).value_or("?") +
                    "), app instance " +
                    NANOGetString(bundle.get(), Bundle::kAppInstanceId).value_or("none") + ": " +
                    plural(events.size(), "event", "events") + ", " +
                    plural(attributes.size(), "user property", "user properties"));
    for (const auto& event : events) {
      std::string line = "    event " + NANOGetString(event.get(), Event::kName).value_or("?") +
                         " at " + utc(NANOGetInt64(event.get(), Event::kTimestampMillis));
      const auto params = messages<APMPBEventParam>(event.get(), Event::kParams);
      if (!params.empty()) line += ":";
      for (const auto& param : params)
        line +=
            " " + NANOGetString(param.get(), Param::kName).value_or("?") + "=" + paramValue(*param);
      lines.push_back(std::move(line));
    }
    for (const auto& attribute : attributes) {
      lines.push_back("    user property " +
                      NANOGetString(attribute.get(), Attribute::kName).value_or("?") + "=" +
                      attributeValue(*attribute));
    }
  }
  if (lines.empty()) lines.push_back("  no bundle in the batch");
  return lines;
}

// Only the version and the app ID are set. If the message cannot be made or encoded, the result is
// an empty string.
std::string configurationFor(const std::string& appID) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo();
  if (!config) return {};
  NANOSetInt64(config.get(), apmpb_field::MeasurementConfig::kVersion, 1);
  NANOSetString(config.get(), apmpb_field::MeasurementConfig::kAppId, appID);
  const auto bytes = config->protoBuffer();
  // Built from a range, since encoded bytes may include zeros that would end a C string.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The rows must stay in the order of Route, because responders are attached by index: the fourth
// row, POST /a, is index 3, kUpload. Each row's answer here is only a starting value, as the body
// below gives every route a responder.
Collector::Collector(int port, std::ostream& out, OutputFailed outputFailed)
    : out_(out), outputFailed_(std::move(outputFailed)),
      service_(
          {
              {"POST", R"(/v1/projects/[^/]+/installations/?)", Answer{500, {}, {}}},
              {"POST", R"(/v1/projects/[^/]+/installations/[^/]+/authTokens:generate)",
               Answer{500, {}, {}}},
              {"GET", R"(/config/app/[^/]+)", Answer{500, {}, {}}},
              {"POST", "/a", Answer{500, {}, {}}},
              {"GET", ".*", Answer{404, {}, {}}},
              {"POST", ".*", Answer{404, {}, {}}},
          },
          port,
          // Each request is printed as it comes: none is kept.
          {.maxBodyBytes = kMaxBodyBytes, .keptRequests = 0}) {
  // Captured by value, because the responders run after the constructor's locals are gone.
  const std::string json = "application/json";
  respondWith(kInstallation, [this, json](const Request& request) {
    // With exceptions off, a body that is not JSON gives a discarded value. That is no object, so
    // it ends in the same 400 as a missing, empty or non-text fid.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string fid = body.is_object() && body.contains("fid") && body["fid"].is_string()
                          ? body["fid"].get<std::string>()
                          : std::string();
    if (fid.empty()) {
      print({"POST " + request.path + ": no installation identifier in the request -> 400"});
      return Answer{400, R"({"error":"no fid"})", {{"Content-Type", json}}};
    }
    int n = 0;
    {
      // Held just for the count, so that simultaneous requests get different numbers. print()
      // takes the same mutex, so the block has to end before it is called.
      std::lock_guard lock(outMutex_);
      n = ++installations_;
    }
    std::string path = request.path;
    // The route allows the path with or without a final slash. Adding it gives one form:
    // /v1/projects/p/installations with fid f is named projects/p/installations/f.
    if (!path.ends_with('/')) path += '/';
    const nlohmann::json answer{
        {"name", path.substr(path.find("projects/")) + fid},
        {"fid", fid},
        {"refreshToken", "collector-refresh-" + std::to_string(n)},
        {"authToken",
         {{"token", "collector-token-" + std::to_string(n)}, {"expiresIn", "604800s"}}}};
    print({"POST " + request.path + ": new installation " + fid + " -> 200"});
    return Answer{200, answer.dump(), {{"Content-Type", json}}};
  });
  respondWith(kToken, [this, json](const Request& request) {
    print({"POST " + request.path + ": new token -> 200"});
    return Answer{
        200, R"({"token":"collector-token","expiresIn":"604800s"})", {{"Content-Type", json}}};
  });
  respondWith(kConfiguration, [this](const Request& request) {
    // The route's pattern guarantees the prefix and at least one character after it, so the ID is
    // not empty.
    const std::string appID = request.path.substr(std::string("/config/app/").size());
    // One tag serves every app. A client that sends back the tag it got with an earlier 200 is
    // told to keep what it has.
    if (request.header("If-None-Match") == kConfigurationTag) {
      print({"GET " + request.path + ": configuration unchanged -> 304"});
      return Answer{304, {}, {}};
    }
    print(
        {"GET " + request.path + ": a configuration without settings (the defaults hold) -> 200"});
    return Answer{200, configurationFor(appID), {{"ETag", kConfigurationTag}}};
  });
  respondWith(kUpload, [this](const Request& request) {
    // Comes before describeBatch, which needs the unpacked body.
    if (request.bodyDecodeFailed) {
      print({"POST /a: the gzip body does not inflate -> 400"});
      return Answer{400, {}, {}};
    }
    const std::string size = request.bodyWasGzip
                                 ? std::to_string(request.bodyBytesSent) +
                                       " bytes on the wire (gzip), " +
                                       std::to_string(request.body.size()) + " bytes unpacked"
                                 : std::to_string(request.body.size()) + " bytes";
    // Gathered in one vector and printed together. The status is 204 even if the body is no batch;
    // the description then says so.
    std::vector<std::string> lines{"POST /a: " + size + " -> 204"};
    for (auto& line : describeBatch(request.body))
      lines.push_back(std::move(line));
    print(lines);
    return Answer{204, {}, {}};
  });
  for (const Route route : {kOtherGet, kOtherPost}) {
    respondWith(route, [this](const Request& request) {
      print({request.method + " " + request.path + ": not a service of the collector -> 404"});
      return Answer{404, {}, {}};
    });
  }
}

void Collector::respondWith(std::size_t route, fakes::ScriptedHTTPService::Responder respond) {
  // The size check wraps every responder, so none of them has to repeat it. The lambda owns the
  // responder, which is moved into it.
  service_.respondWith(route, [this, respond = std::move(respond)](const Request& request) {
    if (!request.bodyTooLarge) return respond(request);
    print({request.method + " " + request.path + ": a body above " + std::to_string(kMaxBodyBytes) +
           " bytes, on the wire or unpacked -> 413"});
    return Answer{413, {}, {}};
  });
}

void Collector::print(const std::vector<std::string>& lines) {
  int error = 0;
  {
    std::lock_guard lock(outMutex_);
    // After the first failure nothing more is written, while requests go on being answered.
    if (outFailed_) return;
    // Cleared so that a value left by some earlier call is not taken for the reason of this
    // failure.
    errno = 0;
    for (const auto& line : lines)
      out_ << line << '\n';
    // Flushing makes a buffered write fail here, where the stream's state is checked next, and
    // shows the lines at once.
    out_.flush();
    if (out_) return;
    outFailed_ = true;
    // The stream may fail without setting errno; EIO then stands in, so the callback never
    // receives 0.
    error = errno ? errno : EIO;
  }
  // Called after the lock is released, so the callback may take its time or print without blocking
  // on outMutex_. outFailed_, set under the lock, limits it to one call.
  if (outputFailed_) outputFailed_(error);
}

}  // namespace lumora::collector
