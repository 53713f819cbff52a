// The collector as the host meets it: its answers to the installations, configuration and upload
// requests over HTTP on 127.0.0.1, and the listing of an uploaded batch made with the measurement
// message code.
#include "tools/collector/collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "platform/testing/patience.h"

namespace lumora::collector {
namespace {

namespace Bundle = apmpb_field::MeasurementBundle;
namespace Param = apmpb_field::EventParam;
using platform::Value;
using platform::ValueList;

// Sets the name alone. The caller then sets the one field that holds the value (text, integer,
// double or nested parameters), and that field decides how the listing prints it.
std::shared_ptr<APMPBEventParam> param(const std::string& name) {
  auto p = APMPBEventParam::initWithMessageInfo();
  NANOSetString(p.get(), Param::kName, name);
  return p;
}

// A message that yields no buffer gives an empty string instead of a null dereference, so the
// failure shows in the comparison of the test that asked for the bytes.
std::string bytesOf(const APMPBMessage& message) {
  const auto bytes = message.protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A batch of one bundle: an event with text, integer, double and item parameters, a bare event
// and two user properties.
std::string sampleBatch() {
  // The message tree is built from the leaves up: a parameter is filled before it goes into a
  // list, and the list is set on its parent last. The list stays in a named local because the
  // setter takes its address.
  auto text = param("item_id");
  // The quotes inside the value make the listing prove its escaping: sku-"1" has to come out as
  // "sku-\"1\"".
  NANOSetString(text.get(), Param::kStringValue, "sku-\"1\"");
  auto count = param("count");
  NANOSetInt64(count.get(), Param::kIntValue, -7);
  auto price = param("price");
  NANOSetDouble(price.get(), Param::kDoubleValue, 9.5);
  auto field = param("item_name");
  NANOSetString(field.get(), Param::kStringValue, "gem");
  // An item is a parameter without a name whose own parameters are its fields, so "items" nests
  // two levels deep: items, then the item, then item_name. The listing shows it as
  // [{item_name="gem"}].
  auto item = param("");
  const ValueList fields = NANOMessageValues(std::vector{field});
  NANOSetArray(item.get(), Param::kParamValue, &fields);
  auto items = param("items");
  const ValueList itemList = NANOMessageValues(std::vector{item});
  NANOSetArray(items.get(), Param::kParamValue, &itemList);

  auto event = APMPBEvent::initWithMessageInfo();
  NANOSetString(event.get(), apmpb_field::Event::kName, "select_item");
  // Milliseconds since 1970: 1700000000 s is 2023-11-14 22:13:20 UTC, and the 123 left over must
  // survive as ".123" in the listing.
  NANOSetInt64(event.get(), apmpb_field::Event::kTimestampMillis, 1700000000123);
  const ValueList params = NANOMessageValues(std::vector{text, count, price, items});
  NANOSetArray(event.get(), apmpb_field::Event::kParams, &params);
  auto bare = APMPBEvent::initWithMessageInfo();
  NANOSetString(bare.get(), apmpb_field::Event::kName, "_e");
  // Zero is set explicitly and is printed as the first instant of 1970, not left out as a missing
  // time.
  NANOSetInt64(bare.get(), apmpb_field::Event::kTimestampMillis, 0);

  auto first = APMPBUserAttribute::initWithMessageInfo();
  NANOSetString(first.get(), apmpb_field::UserAttribute::kName, "_fot");
  // It looks like a time in milliseconds, yet a user property's integer is listed as the plain
  // number. Only an event's own timestamp is turned into a date.
  NANOSetInt64(first.get(), apmpb_field::UserAttribute::kIntValue, 1700002800000);
  auto color = APMPBUserAttribute::initWithMessageInfo();
  NANOSetString(color.get(), apmpb_field::UserAttribute::kName, "fav_color");
  NANOSetString(color.get(), apmpb_field::UserAttribute::kStringValue, "blue");

  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  // The index is 3 although this is the batch's only bundle, so the "bundle 3" in the listing can
  // only come from this field and not from the position in the list.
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

// Packs the whole text in a single deflate call. The 16 added to the window bits of 15 makes zlib
// write a gzip header and trailer in place of its own, as "Content-Encoding: gzip" requires.
std::string gzip(const std::string& plain, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case. With Z_FINISH, a single call reaches Z_STREAM_END only if the whole
  // output fits, and there is no loop here to go on with a second buffer.
  std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it, so the
  // caller's string stays unchanged.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cut to the bytes really written; otherwise the spare room would follow the gzip stream as zero
  // bytes and be counted in the sizes the tests compare.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Pins the exact text of the listing. The literals that follow one another without a comma join,
// so five lines are expected: the bundle, two events and two user properties.
TEST(CollectorTest, DescribesEveryEventParameterAndUserPropertyOfABatch) {
  const std::vector<std::string> expected{
      "  bundle 3 of app com.lumora.host (1:1:ios:aa), app instance ABC: 2 events, 2 user "
      "properties",
      R"(    event select_item at 2023-11-14T22:13:20.123Z: item_id="sku-\"1\"" count=-7 )"
      R"(price=9.5 items=[{item_name="gem"}])",
      "    event _e at 1970-01-01T00:00:00.000Z", "    user property _fot=1700002800000",
      R"(    user property fav_color="blue")"};
  EXPECT_EQ(describeBatch(sampleBatch()), expected);
  // An empty body is a valid message with no field set, so it counts as a batch without bundles.
  // The body below breaks off inside a field and is reported as no batch at all.
  EXPECT_EQ(describeBatch(""), std::vector<std::string>{"  no bundle in the batch"});
  // Field 1 claims 127 bytes that are not there.
  EXPECT_EQ(describeBatch(std::string("\x0a\x7f\x01", 3)),
            std::vector<std::string>{"  not a measurement batch (3 bytes)"});
}

TEST(CollectorTest, ConfigurationNamesTheAppAndCarriesNoSettings) {
  const std::string bytes = configurationFor("1:1:ios:aa");
  // Read back with the message code rather than compared byte by byte, so the test holds the
  // fields to their values and not the encoding to one form.
  const auto config = APMPBMeasurementConfig::initWithBuffer(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(config);
  EXPECT_EQ(NANOGetInt64(config.get(), apmpb_field::MeasurementConfig::kVersion), 1);
  EXPECT_EQ(NANOGetString(config.get(), apmpb_field::MeasurementConfig::kAppId), "1:1:ios:aa");
  EXPECT_EQ(NANOGetArrayCount(config.get(), apmpb_field::MeasurementConfig::kSettings), 0u);
}

// One client sends its requests strictly one after another, so the lines in `out` have a fixed
// order and can be compared as one text at the end. `out` is declared before the collector because
// locals are destroyed in reverse order and the collector still refers to it.
TEST(CollectorTest, AnswersTheHostsRequestsOnLoopbackAndPrintsOneLineEach) {
  std::ostringstream out;
  Collector collector(0, out);
  ASSERT_FALSE(collector.baseURL().empty());
  // rfind with position 0 can match only at the start, which makes this a "begins with" check.
  ASSERT_EQ(collector.baseURL().rfind("http://127.0.0.1:", 0), 0u);
  httplib::Client client(collector.baseURL());

  // A new installation keeps the identifier the host drew and gets its tokens.
  auto created = client.Post("/v1/projects/lumora-sample/installations/",
                             R"({"fid":"fid-1","appId":"1:1:ios:aa","authVersion":"FIS_v2"})",
                             "application/json");
  // A request that got no answer gives an empty result; the assertion stops the test before the
  // lines below dereference it.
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
  // fid-1 was created under lumora-sample, not under p, and still gets a token: the path need not
  // name an installation the collector has handed out before.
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

  // An upload as the host sends it, the same batch without gzip, then one whose body does not
  // inflate.
  const std::string batch = sampleBatch();
  const std::string packed = gzip(batch);
  // If both sizes were equal, the expected line could not show that the wire count and the
  // unpacked count stand in their right places.
  ASSERT_NE(packed.size(), batch.size());
  auto upload = client.Post("/a", {{"Content-Encoding", "gzip"}}, packed,
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 204);
  auto plain = client.Post("/a", batch, "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 204);
  // Begins as a gzip stream does but ends after five bytes, before even the ten-byte gzip header
  // is complete.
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
      std::to_string(packed.size()) + " bytes on the wire (gzip), " + std::to_string(batch.size()) +
      " bytes unpacked -> 204\n";
  // Both uploads carry the same batch, so the same listing has to follow each of their lines. Its
  // wording is pinned by the first test; here only its place and its being unpacked matter.
  for (const auto& line : describeBatch(batch))
    expected += line + "\n";
  expected += "POST /a: " + std::to_string(batch.size()) + " bytes -> 204\n";
  for (const auto& line : describeBatch(batch))
    expected += line + "\n";
  expected += "POST /a: the gzip body does not inflate -> 400\n"
              "GET /elsewhere: not a service of the collector -> 404\n";
  // Read while the collector is still running, so this holds only if a request's lines are in
  // `out` by the time the client has its answer.
  EXPECT_EQ(out.str(), expected);
}

TEST(CollectorTest, APortInUseIsReportedAsNoAddress) {
  std::ostringstream out;
  Collector first(0, out);
  ASSERT_FALSE(first.baseURL().empty());
  const int port = std::stoi(first.baseURL().substr(first.baseURL().rfind(':') + 1));
  // `first` is still alive and holds the port. The failure to open it shows as an empty address,
  // not as an exception.
  Collector second(port, out);
  EXPECT_TRUE(second.baseURL().empty());
}

// Sends `body` to `path`, with its length or (`chunked`) in pieces as it goes.
httplib::Result post(httplib::Client& client, const std::string& path, const std::string& body,
                     bool gzipped, bool chunked) {
  httplib::Headers headers;
  if (gzipped) headers.emplace("Content-Encoding", "gzip");
  // This form knows the length beforehand and announces it, so a server can refuse the body before
  // reading it.
  if (!chunked) return client.Post(path, headers, body, "application/x-www-form-urlencoded");
  // A content provider without a length makes the client use chunked encoding, so the server
  // learns the size only as the pieces arrive. The call returns after the exchange is over, which
  // is why the callback may hold `body` by reference.
  return client.Post(
      path, headers,
      [&body](std::size_t offset, httplib::DataSink& sink) {
        // Pieces of at most 65536 bytes: a body of 70000 goes out as 65536 and then 4464. An empty
        // body writes nothing and is ended in the first call.
        const std::size_t n = std::min<std::size_t>(1 << 16, body.size() - offset);
        if (n > 0 && !sink.write(body.data() + offset, n)) return false;
        // Ends the chunked body after its last byte; without this the client would go on asking
        // for more.
        if (offset + n == body.size()) sink.done();
        return true;
      },
      "application/x-www-form-urlencoded");
}

// The two bodies lie on either side of the limit once unpacked: 67108865 bytes are refused and
// 67108864 are taken. The same client sends both, so the second also shows that a refusal leaves
// the collector able to answer.
TEST(CollectorTest, RefusesABodyThatInflatesAboveTheLimitAndGoesOnAnswering) {
  std::ostringstream out;
  Collector collector(0, out);
  ASSERT_FALSE(collector.baseURL().empty());
  const std::string zeros(kMaxBodyBytes, '\0');
  // Each a few hundred KiB on the wire.
  const std::string over = gzip(zeros + '\0', Z_BEST_SPEED);
  const std::string at = gzip(zeros, Z_BEST_SPEED);
  httplib::Client client(collector.baseURL());
  // Unpacking 64 MiB twice takes a while, the longer in a sanitizer build: the answer may come
  // late.
  client.set_read_timeout(platform::testing::patience(std::chrono::seconds(150)));

  auto refused = post(client, "/a", over, true, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(out.str(), "POST /a: a body above " + std::to_string(kMaxBodyBytes) +
                           " bytes, on the wire or unpacked -> 413\n");
  // Drops the refusal's line so that the check below can look for its text at the very start.
  out.str("");
  auto taken = post(client, "/a", at, true, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 204);
  // Only the beginning is compared, since the description of the batch follows it. The message on
  // failure is cut to 200 characters for the same reason.
  EXPECT_EQ(out.str().rfind("POST /a: " + std::to_string(at.size()) +
                                " bytes on the wire (gzip), " + std::to_string(kMaxBodyBytes) +
                                " bytes unpacked -> 204\n",
                            0),
            0u)
      << out.str().substr(0, 200);
}

// A connection to the collector, open and silent.
struct IdleConnection {
  // A failure is recorded in `connected` and not thrown, for the test to assert on. The kernel
  // completes a connect for a listening socket by itself, so success does not mean that a worker
  // has taken the connection yet.
  explicit IdleConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~IdleConnection() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes the descriptor, so a copy would close it a second time, by then perhaps
  // the number of another open file. With no moves either, the test keeps these behind unique_ptr.
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  int fd;
  bool connected = false;
};

TEST(CollectorTest, AnswersWhileFortyConnectionsSitIdle) {
  std::ostringstream out;
  Collector collector(0, out);
  ASSERT_FALSE(collector.baseURL().empty());
  const int port = std::stoi(collector.baseURL().substr(collector.baseURL().rfind(':') + 1));
  // Declared after the collector and so destroyed before it: the idle connections are closed by
  // the time the collector shuts down.
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(port));
    ASSERT_TRUE(idle.back()->connected);
  }
  // Well within the time an idle connection is given before it is closed, so only a free worker
  // answers in time.
  httplib::Client client(collector.baseURL());
  client.set_read_timeout(1, 0);
  auto config = client.Get("/config/app/1:1:ios:aa");
  ASSERT_TRUE(config) << httplib::to_string(config.error());
  EXPECT_EQ(config->status, 200);
}

// Tests the service beneath the collector directly. Its single route answers any POST with 204, so
// a 413 here comes from the service's own limit and not from a responder.
TEST(ScriptedHTTPServiceTest, RefusesABodyAboveTheLimitHoweverItIsSent) {
  constexpr std::size_t kLimit = 4096;
  fakes::ScriptedHTTPService service({{"POST", ".*", {204, {}, {}}}}, 0,
                                     {.maxBodyBytes = kLimit, .keptRequests = 10});
  ASSERT_FALSE(service.baseURL().empty());
  const std::string limit(kLimit, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool gzipped;
    bool chunked;
    int status;
  };
  // The limit applies to the body after unpacking as well: 4097 equal characters pack to far less
  // than 4096 bytes, so the gzip cases that expect 413 can be refused only for their unpacked
  // size.
  const Case cases[] = {
      {"plain, at the limit", limit, false, false, 204},
      {"plain, one byte over", limit + 'x', false, false, 413},
      {"chunked, at the limit", limit, false, true, 204},
      {"chunked, one byte over", limit + 'x', false, true, 413},
      {"gzip, unpacked at the limit", gzip(limit), true, false, 204},
      {"gzip, unpacked one byte over", gzip(limit + 'x'), true, false, 413},
      {"gzip chunked, unpacked one byte over", gzip(limit + 'x'), true, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so whatever a refusal does to one cannot disturb the next.
    httplib::Client client(service.baseURL());
    auto answer = post(client, "/upload", c.body, c.gzipped, c.chunked);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    const auto& seen = requests.back();
    // A refused request is still recorded, flagged and with its body left empty rather than cut at
    // the limit. Being too large is kept apart from failing to decode, also for gzip.
    EXPECT_EQ(seen.bodyTooLarge, c.status == 413);
    EXPECT_EQ(seen.body, c.status == 413 ? std::string() : limit);
    EXPECT_FALSE(seen.bodyDecodeFailed);
  }
}

// Three requests against a cap of two: "/1" is dropped, and the rest stay in order of arrival,
// oldest first.
TEST(ScriptedHTTPServiceTest, KeepsTheNewestRequestsWithinItsCapAndCountsTheBodyAsSent) {
  fakes::ScriptedHTTPService service({{"POST", ".*", {204, {}, {}}}}, 0,
                                     {.maxBodyBytes = 1 << 20, .keptRequests = 2});
  ASSERT_FALSE(service.baseURL().empty());
  httplib::Client client(service.baseURL());
  const std::string text = "a body that compresses, a body that compresses, a body that compresses";
  const std::string packed = gzip(text);
  for (const char* path : {"/1", "/2", "/3"}) {
    // Neither the header's name nor its value has the usual capitals, so the body is unpacked only
    // if both are matched without regard to case.
    auto answer = client.Post(path, {{"content-encoding", "GZip"}}, packed, "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/2");
  EXPECT_EQ(requests[1].path, "/3");
  for (const auto& request : requests) {
    EXPECT_TRUE(request.bodyWasGzip);
    EXPECT_FALSE(request.bodyDecodeFailed);
    EXPECT_EQ(request.body, text);
    // The count is that of the packed bytes, although `body` already holds the unpacked text.
    EXPECT_EQ(request.bodyBytesSent, packed.size());
    // The header as the client spelled it.
    ASSERT_EQ(request.headers.count("content-encoding"), 1u);
    EXPECT_EQ(request.headers.find("content-encoding")->second, "GZip");
  }
}

}  // namespace
}  // namespace lumora::collector
