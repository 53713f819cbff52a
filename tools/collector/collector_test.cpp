// The collector as the host meets it: its answers to the installations, configuration and upload
// requests over HTTP on 127.0.0.1, and the listing of an uploaded batch made with the measurement
// message code.
#include "tools/collector/collector.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"

namespace lumora::collector {
namespace {

namespace Bundle = apmpb_field::MeasurementBundle;
namespace Param = apmpb_field::EventParam;
using platform::Value;
using platform::ValueList;

std::shared_ptr<APMPBEventParam> param(const std::string& name) {
  auto p = APMPBEventParam::initWithMessageInfo();
  NANOSetString(p.get(), Param::kName, name);
  return p;
}

std::string bytesOf(const APMPBMessage& message) {
  const auto bytes = message.protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A batch of one bundle: an event with text, integer, double and item parameters, a bare event
// and two user properties.
std::string sampleBatch() {
  auto text = param("item_id");
  NANOSetString(text.get(), Param::kStringValue, "sku-\"1\"");
  auto count = param("count");
  NANOSetInt64(count.get(), Param::kIntValue, -7);
  auto price = param("price");
  NANOSetDouble(price.get(), Param::kDoubleValue, 9.5);
  auto field = param("item_name");
  NANOSetString(field.get(), Param::kStringValue, "gem");
  auto item = param("");
  const ValueList fields = NANOMessageValues(std::vector{field});
  NANOSetArray(item.get(), Param::kParamValue, &fields);
  auto items = param("items");
  const ValueList itemList = NANOMessageValues(std::vector{item});
  NANOSetArray(items.get(), Param::kParamValue, &itemList);

  auto event = APMPBEvent::initWithMessageInfo();
  NANOSetString(event.get(), apmpb_field::Event::kName, "select_item");
  NANOSetInt64(event.get(), apmpb_field::Event::kTimestampMillis, 1700000000123);
  const ValueList params = NANOMessageValues(std::vector{text, count, price, items});
  NANOSetArray(event.get(), apmpb_field::Event::kParams, &params);
  auto bare = APMPBEvent::initWithMessageInfo();
  NANOSetString(bare.get(), apmpb_field::Event::kName, "_e");
  NANOSetInt64(bare.get(), apmpb_field::Event::kTimestampMillis, 0);

  auto first = APMPBUserAttribute::initWithMessageInfo();
  NANOSetString(first.get(), apmpb_field::UserAttribute::kName, "_fot");
  NANOSetInt64(first.get(), apmpb_field::UserAttribute::kIntValue, 1700002800000);
  auto color = APMPBUserAttribute::initWithMessageInfo();
  NANOSetString(color.get(), apmpb_field::UserAttribute::kName, "fav_color");
  NANOSetString(color.get(), apmpb_field::UserAttribute::kStringValue, "blue");

  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle.get(), Bundle::kBundleIndex, 3);
  NANOSetString(bundle.get(), Bundle::kAppId, "com.lumora.host");
  NANOSetString(bundle.get(), Bundle::kDuzAppId, "1:1:ios:aa");
  NANOSetString(bundle.get(), Bundle::kAppInstanceId, "ABC");
  const ValueList events = NANOMessageValues(std::vector{event, bare});
  NANOSetArray(bundle.get(), Bundle::kEvents, &events);
  const ValueList attributes = NANOMessageValues(std::vector{first, color});
  NANOSetArray(bundle.get(), Bundle::kUserAttributes, &attributes);

  auto batch = APMPBMeasurementBatch::initWithMessageInfo();
  const ValueList bundles = NANOMessageValues(std::vector{bundle});
  NANOSetArray(batch.get(), apmpb_field::MeasurementBatch::kBundles, &bundles);
  return bytesOf(*batch);
}

std::string gzip(const std::string& plain) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(CollectorTest, DescribesEveryEventParameterAndUserPropertyOfABatch) {
  const std::vector<std::string> expected{
      "  bundle 3 of app com.lumora.host (1:1:ios:aa), app instance ABC: 2 events, 2 user "
      "properties",
      R"(    event select_item at 2023-11-14T22:13:20.123Z: item_id="sku-\"1\"" count=-7 )"
      R"(price=9.5 items=[{item_name="gem"}])",
      "    event _e at 1970-01-01T00:00:00.000Z", "    user property _fot=1700002800000",
      R"(    user property fav_color="blue")"};
  EXPECT_EQ(describeBatch(sampleBatch()), expected);
  EXPECT_EQ(describeBatch(""), std::vector<std::string>{"  no bundle in the batch"});
  // Field 1 claims 127 bytes that are not there.
  EXPECT_EQ(describeBatch(std::string("\x0a\x7f\x01", 3)),
            std::vector<std::string>{"  not a measurement batch (3 bytes)"});
}

TEST(CollectorTest, ConfigurationNamesTheAppAndCarriesNoSettings) {
  const std::string bytes = configurationFor("1:1:ios:aa");
  const auto config = APMPBMeasurementConfig::initWithBuffer(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(config);
  EXPECT_EQ(NANOGetInt64(config.get(), apmpb_field::MeasurementConfig::kVersion), 1);
  EXPECT_EQ(NANOGetString(config.get(), apmpb_field::MeasurementConfig::kAppId), "1:1:ios:aa");
  EXPECT_EQ(NANOGetArrayCount(config.get(), apmpb_field::MeasurementConfig::kSettings), 0u);
}

TEST(CollectorTest, AnswersTheHostsRequestsOnLoopbackAndPrintsOneLineEach) {
  std::ostringstream out;
  Collector collector(0, out);
  ASSERT_FALSE(collector.baseURL().empty());
  ASSERT_EQ(collector.baseURL().rfind("http://127.0.0.1:", 0), 0u);
  httplib::Client client(collector.baseURL());

  // A new installation keeps the identifier the host drew and gets its tokens.
  auto created = client.Post("/v1/projects/lumora-sample/installations/",
                             R"({"fid":"fid-1","appId":"1:1:ios:aa","authVersion":"FIS_v2"})",
                             "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  const auto installation = nlohmann::json::parse(created->body);
  EXPECT_EQ(installation["fid"], "fid-1");
  EXPECT_EQ(installation["name"], "projects/lumora-sample/installations/fid-1");
  EXPECT_TRUE(installation["refreshToken"].is_string());
  EXPECT_TRUE(installation["authToken"]["token"].is_string());
  EXPECT_EQ(installation["authToken"]["expiresIn"], "604800s");
  auto refused = client.Post("/v1/projects/p/installations/", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto token = client.Post("/v1/projects/p/installations/fid-1/authTokens:generate", "{}",
                           "application/json");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(token->body)["token"].is_string());

  // The configuration, then "unchanged" for its tag.
  auto config = client.Get("/config/app/1:1:ios:aa?platform=macos");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_EQ(config->body, configurationFor("1:1:ios:aa"));
  auto again =
      client.Get("/config/app/1:1:ios:aa", {{"If-None-Match", config->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);

  // An upload as the host sends it, then one whose body does not inflate (the server library
  // refuses that one before the collector sees it).
  const std::string batch = sampleBatch();
  auto upload = client.Post("/a", {{"Content-Encoding", "gzip"}}, gzip(batch),
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 204);
  auto broken = client.Post("/a", {{"Content-Encoding", "gzip"}}, std::string("\x1f\x8b\x08xx", 5),
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  auto other = client.Get("/elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  std::string expected =
      "POST /v1/projects/lumora-sample/installations/: new installation fid-1 -> 200\n"
      "POST /v1/projects/p/installations/: no installation identifier in the request -> 400\n"
      "POST /v1/projects/p/installations/fid-1/authTokens:generate: new token -> 200\n"
      "GET /config/app/1:1:ios:aa: a configuration without settings (the defaults hold) -> 200\n"
      "GET /config/app/1:1:ios:aa: configuration unchanged -> 304\n"
      "POST /a: " +
      std::to_string(batch.size()) + " bytes (gzip) -> 204\n";
  for (const auto& line : describeBatch(batch))
    expected += line + "\n";
  expected += "GET /elsewhere: not a service of the collector -> 404\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(CollectorTest, APortInUseIsReportedAsNoAddress) {
  std::ostringstream out;
  Collector first(0, out);
  ASSERT_FALSE(first.baseURL().empty());
  const int port = std::stoi(first.baseURL().substr(first.baseURL().rfind(':') + 1));
  Collector second(port, out);
  EXPECT_TRUE(second.baseURL().empty());
}

}  // namespace
}  // namespace lumora::collector
