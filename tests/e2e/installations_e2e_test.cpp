// Installations through the real host: lumora-test-host plays the analytics caller, a fake
// installations service on 127.0.0.1 answers, and the keychain stand-in and preferences under
// the host's state root are read back with python's plistlib.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/digest.h"
#include "platform/core/value.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/keyed_archive.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/security/keychain.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"
#include "zevevidi/core/testing/header_decoder.h"
#include "zevevidi/installations/testing/installations_test_support.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using installations_testing::FakeInstallationsService;
using Kind = FakeInstallationsService::Kind;
using nlohmann::json;
using platform::Value;

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kBundleID = "com.example.e2e";
constexpr const char* kAPIKey = "AIzaInstallationsKey_e2e-00000000000000";
constexpr const char* kIdentifier = "1:1234567890:ios:0123456789abcdef__FIRAPP_DEFAULT";
constexpr const char* kDefaultApp = "__FIRAPP_DEFAULT";

std::string createAnswer(const std::string& refresh, const std::string& token,
                         const std::string& expiresIn = "604800s") {
  return json{{"refreshToken", refresh},
              {"authToken", {{"token", token}, {"expiresIn", expiresIn}}}}
      .dump();
}

json call(const std::string& method, json args, const std::string& id) {
  return json{{"op", "send"},
              {"channel", "dev.flutter.pigeon.lumora_test.LumoraTestHostApi." + method},
              {"message", std::move(args)},
              {"id", id}};
}

json replyTo(const PeerRun& run, const std::string& id) {
  for (const auto& line : run.lines) {
    if (line.value("id", json()) == id) return line.value("reply", json());
  }
  ADD_FAILURE() << "no reply for " << id << " in " << json(run.lines).dump();
  return json();
}

// The token record the earlier instance-identifier component archived.
class LegacyTokenInfo : public platform::ArchivableObject {
 public:
  std::string className() const override { return "FIRInstanceIDTokenInfo"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject(Value("legacy-token-1"), "token");
  }
};

class InstallationsEndToEndTest : public ::testing::Test {
 protected:
  InstallationsEndToEndTest() {
    EXPECT_TRUE(service_.started());
    fs::create_directories(bundle_ / "Resources");
    fs::create_directories(home_);
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    writeOptions(kAPIKey);
  }
  ~InstallationsEndToEndTest() override { stopHost(); }

  void writeOptions(const std::string& key) {
    platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value::map({{"ZIRIZA_APP_ID", kAppID},
                                                {"API_KEY", key},
                                                {"ZCM_SENDER_ID", "1234567890"},
                                                {"PROJECT_ID", "project-1"},
                                                {"BUNDLE_ID", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
  }
  void startHost(std::vector<std::string> arguments = {}) {
    stopHost();
    host_ = std::make_unique<Host>(HostOptions{testHostExecutable(),
                                               std::move(arguments),
                                               {{"LUMORA_BUNDLE", bundle_.string()},
                                                {"LUMORA_HOME", home_.string()},
                                                {"LUMORA_INSTALLATIONS_URL", serviceURL_},
                                                // Only the requests these tests cause.
                                                {"LUMORA_TEST_ANALYTICS", "off"}}});
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    host_.reset();
  }
  PeerRun run(const std::vector<json>& commands) {
    if (!host_) startHost();
    PeerRun r = runPeer(*host_, commands);
    EXPECT_EQ(r.exitCode, 0) << r.errors << "\n" << host_->log();
    return r;
  }
  json one(const std::string& method, json args = json::array()) {
    return replyTo(run({call(method, std::move(args), "x")}), "x");
  }
  std::string installationID() {
    json reply = one("installationID", {nullptr});
    EXPECT_TRUE(reply.is_array() && reply.size() == 1 && reply[0].is_string()) << reply.dump();
    return reply.is_array() && !reply.empty() && reply[0].is_string() ? reply[0].get<std::string>()
                                                                      : "";
  }

  // What python's plistlib finds under the state root: the keychain's items (archives opened)
  // and the installation markers.
  json stateOnDisk() {
    const fs::path script = fs::path(scratch_.path()) / "state.py";
    std::ofstream(script) << R"(import json, os, plistlib, sys
home = sys.argv[1]
out = {"items": [], "marker": None, "flags": None}
path = os.path.join(home, "Keychains", "keychain.plist")
for item in (plistlib.load(open(path, "rb")) if os.path.exists(path) else []):
    entry = {"class": item["class"], "service": item["service"], "account": item["account"],
             "tag": item["applicationTag"].decode("utf-8", "replace")}
    if item["class"] == "password" and item["service"].startswith("com.zevevidi."):
        root = plistlib.loads(item["data"])["$top"]["root"]
        entry["archivedClass"] = root["$class"]
        entry["fields"] = {k: v for k, v in root["$fields"].items()
                           if isinstance(v, (str, int))}
    out["items"].append(entry)
prefs = os.path.join(home, "Preferences", "com.zevevidi.FIRInstallations.plist")
if os.path.exists(prefs):
    out["marker"] = plistlib.load(open(prefs, "rb"))
flags = os.path.join(home, "Application Support", "Ziriza", "ZevevidiInstanceID",
                     "com.ziriza.iid-keypair.plist")
if os.path.exists(flags):
    out["flags"] = plistlib.load(open(flags, "rb"))
print(json.dumps(out))
)";
    return pythonJSON("'" + script.string() + "' '" + home_.string() + "'");
  }
  static json pythonJSON(const std::string& arguments) {
    json result = installations_testing::runPython(arguments);
    EXPECT_FALSE(result.is_discarded()) << "python3 " << arguments;
    return result;
  }
  json installationItems() {
    json items = json::array();
    const json state = stateOnDisk();
    for (const auto& item : state["items"]) {
      if (item["service"].get<std::string>().starts_with("com.zevevidi.")) items.push_back(item);
    }
    return items;
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  FakeInstallationsService service_;
  std::string serviceURL_ = service_.baseURL();
  std::unique_ptr<Host> host_;
};

TEST_F(InstallationsEndToEndTest, TheFirstIdentifierIsRegisteredStoredAndKeptAcrossRestarts) {
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  const std::string fid = installationID();
  ASSERT_EQ(fid.size(), 22u);
  EXPECT_NE(std::string("cdef").find(fid[0]), std::string::npos) << fid;
  // The token call waits for the registration the identifier call started.
  json token = one("installationAuthToken", {nullptr, false});
  ASSERT_TRUE(token.is_array() && token[0].is_object()) << token.dump();
  EXPECT_EQ(token[0]["token"], "token-1");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/projects/project-1/installations/");
  EXPECT_EQ(json::parse(requests[0].body), json({{"fid", fid},
                                                 {"authVersion", "FIS_v2"},
                                                 {"appId", kAppID},
                                                 {"sdkVersion", "i:11.15.0"}}));
  EXPECT_EQ(requests[0].header("X-Vozo-Api-Key"), kAPIKey);
  EXPECT_EQ(requests[0].header("X-Ios-Bundle-Identifier"), kBundleID);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto heartbeat = requests[0].header("X-zevevidi-client");
  ASSERT_TRUE(heartbeat) << "no heartbeat header";
  json payload = heartbeat_testing::headerJSON(*heartbeat);
  ASSERT_TRUE(payload.is_object()) << *heartbeat;
  EXPECT_NE(payload.dump().find("zev-install/11.15.0"), std::string::npos) << payload.dump();
  EXPECT_EQ(one("installationIDChanges"), json::array({json::array({kDefaultApp})}));

  json items = installationItems();
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["class"], "password");
  EXPECT_EQ(items[0]["service"],
            std::string("com.zevevidi.FIRInstallations.installations.") + kAppID);
  EXPECT_EQ(items[0]["account"], kIdentifier);
  EXPECT_EQ(items[0]["archivedClass"], "FIRInstallationsStoredItem");
  EXPECT_EQ(items[0]["fields"]["zevevidiInstallationID"], fid);
  EXPECT_EQ(items[0]["fields"]["registrationStatus"], 2);
  EXPECT_EQ(items[0]["fields"]["refreshToken"], "refresh-1");
  EXPECT_EQ(stateOnDisk()["marker"], json({{kIdentifier, true}}));

  startHost();
  EXPECT_EQ(installationID(), fid);
  EXPECT_EQ(one("installationAuthToken", {nullptr, false})[0]["token"], "token-1");
  EXPECT_EQ(service_.requestCount(), 1u) << "nothing is sent for a stored registration";
  EXPECT_EQ(one("installationIDChanges"), json::array({json::array()}));
}

TEST_F(InstallationsEndToEndTest, ShortLivedTokensAreRefreshedAndA401ReplacesTheInstallation) {
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1", "3000s")}});
  service_.answer(Kind::GenerateToken, {{200, R"({"token":"token-2","expiresIn":"604800s"})"}});
  json token = one("installationAuthToken", {nullptr, false});
  EXPECT_EQ(token[0]["token"], "token-2") << token.dump();
  ASSERT_EQ(service_.requestCount(Kind::GenerateToken), 1u);
  const auto generate = service_.requests().back();
  EXPECT_EQ(generate.header("Authorization"), "FIS_v2 refresh-1");
  EXPECT_TRUE(generate.path.ends_with("/authTokens:generate")) << generate.path;
  stopHost();

  // A fresh state root: the first refresh is refused with 401.
  fs::remove_all(home_);
  fs::create_directories(home_);
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1", "3000s")},
                                 {200, createAnswer("refresh-2", "token-3")}});
  service_.answer(Kind::GenerateToken, {{401, "{}"}});
  const auto creates = service_.requestCount(Kind::Create);
  const std::string first = installationID();
  token = one("installationAuthToken", {nullptr, false});
  EXPECT_EQ(token[0]["token"], "token-3") << token.dump();
  const std::string second = installationID();
  EXPECT_NE(second, first);
  EXPECT_EQ(service_.requestCount(Kind::Create), creates + 2);
  EXPECT_EQ(one("installationIDChanges"),
            json::array({json::array({kDefaultApp, kDefaultApp, kDefaultApp})}));
  stopHost();

  // A service that refuses every refresh: one replacement, then the error.
  fs::remove_all(home_);
  fs::create_directories(home_);
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1", "3000s")}});
  const auto createsBefore = service_.requestCount(Kind::Create);
  const auto generatesBefore = service_.requestCount(Kind::GenerateToken);
  token = one("installationAuthToken", {nullptr, false});
  ASSERT_EQ(token.size(), 3u) << token.dump();
  EXPECT_EQ(token[0], "com.zevevidi.installations");
  EXPECT_LE(service_.requestCount(Kind::Create) - createsBefore, 2u);
  EXPECT_LE(service_.requestCount(Kind::GenerateToken) - generatesBefore, 2u);
  EXPECT_TRUE(host_->isRunning());
}

TEST_F(InstallationsEndToEndTest, RefusedRegistrationsBackOffAndDeletionsCleanUp) {
  service_.answer(Kind::Create, {{403, R"({"error":"forbidden"})"}});
  PeerRun r = run({call("installationAuthToken", {nullptr, false}, "first"),
                   call("installationAuthToken", {nullptr, false}, "second")});
  json first = replyTo(r, "first");
  ASSERT_EQ(first.size(), 3u) << first.dump();
  EXPECT_EQ(first[0], "com.zevevidi.installations");
  EXPECT_EQ(first[2], 0);
  EXPECT_TRUE(first[1].get<std::string>().starts_with("The server responded with an error"));
  EXPECT_EQ(replyTo(r, "second"),
            json({"com.zevevidi.installations", "Too many server requests.", 2}));
  EXPECT_EQ(service_.requestCount(), 1u);
  EXPECT_FALSE(host_->awaitLogLines("I-FIS002003", 1).empty()) << host_->log();
  stopHost();

  fs::remove_all(home_);
  fs::create_directories(home_);
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  service_.answer(Kind::Delete, {{404, "{}"}});
  const std::string fid = installationID();
  EXPECT_EQ(one("installationAuthToken", {nullptr, false})[0]["token"], "token-1");
  EXPECT_EQ(one("deleteInstallation", {nullptr}), json::array({nullptr}));
  const auto deletion = service_.requests().back();
  EXPECT_EQ(deletion.method, "DELETE");
  EXPECT_EQ(deletion.path, "/v1/projects/project-1/installations/" + fid + "/");
  EXPECT_EQ(deletion.header("Authorization"), "FIS_v2 refresh-1");
  EXPECT_TRUE(installationItems().empty());
  json marker = stateOnDisk()["marker"];
  EXPECT_TRUE(marker.is_null() || marker.empty()) << marker.dump();
  EXPECT_EQ(one("installationIDChanges"), json::array({json::array({kDefaultApp, kDefaultApp})}));
}

TEST_F(InstallationsEndToEndTest, LegacyIdentifiersAreMigratedAndDeletedWithTheInstallation) {
  const std::string publicKey = "legacy public key bytes";
  auto seedLegacy = [&](bool withKey) {
    const fs::path flags = home_ / "Application Support" / "Ziriza" / "ZevevidiInstanceID";
    fs::create_directories(flags);
    platform::writePropertyListFile((flags / "com.ziriza.iid-keypair.plist").string(),
                                    Value::map({{"|S|cre", "1600000000"}, {"other", 1}}),
                                    platform::PropertyListFormat::Xml);
    platform::FileKeychain keychain((home_ / "Keychains").string());
    auto key = [&](const std::string& prefix, const std::string& data) {
      platform::KeychainItem item;
      item.itemClass = platform::KeychainItemClass::Key;
      item.keyType = platform::kSecAttrKeyTypeRSA;
      const std::string tag = prefix + kBundleID;
      item.applicationTag = platform::Bytes(tag.begin(), tag.end());
      item.data = platform::Bytes(data.begin(), data.end());
      ASSERT_EQ(keychain.add(item), platform::kSecSuccess);
    };
    if (withKey) {
      key("com.ziriza.iid.keypair.public-", publicKey);
      key("com.ziriza.iid.keypair.private-", "legacy private key bytes");
    }
    platform::KeychainQuery token;
    token.generic = platform::Bytes{'c', 'o', 'm', '.', 'z', 'i', 'r', 'i', 'z', 'a', '.',
                                    'i', 'i', 'd', '-', 't', 'o', 'k', 'e', 'n', 's'};
    token.account = kBundleID;
    token.service = "1234567890:*";
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
        Value(std::make_shared<LegacyTokenInfo>()));
    ASSERT_TRUE(archive);
    ASSERT_EQ(keychain.add(token.itemWithData(*archive)), platform::kSecSuccess);
  };
  seedLegacy(true);

  const json expected =
      pythonJSON("-c 'import base64, hashlib, sys; d = "
                 "bytearray(hashlib.sha1(sys.argv[1].encode()).digest()); "
                 "d[0] = 0x70 | (d[0] & 0x0F); "
                 "print(\"\\\"\" + base64.urlsafe_b64encode(bytes(d[:8])).decode().rstrip(\"=\") + "
                 "\"\\\"\")' '" +
                 publicKey + "'");
  ASSERT_TRUE(expected.is_string()) << expected.dump();
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  const std::string fid = installationID();
  EXPECT_EQ(fid, expected.get<std::string>());
  EXPECT_EQ(fid.size(), 11u);
  EXPECT_EQ(one("installationAuthToken", {nullptr, false})[0]["token"], "token-1");
  ASSERT_EQ(service_.requestCount(Kind::Create), 1u);
  EXPECT_EQ(service_.requests()[0].header("x-zrz-fis-ios-iid-migration-auth"), "legacy-token-1");
  EXPECT_EQ(json::parse(service_.requests()[0].body)["fid"], fid);

  service_.answer(Kind::Delete, {{200, "{}"}});
  EXPECT_EQ(one("deleteInstallation", {nullptr}), json::array({nullptr}));
  json state = stateOnDisk();
  EXPECT_EQ(state["flags"], json({{"other", 1}}));
  for (const auto& item : state["items"]) {
    EXPECT_NE(item["class"], "key") << "legacy key left behind: " << item.dump();
  }
  stopHost();

  // A flag without a key is no legacy identifier: a fresh one.
  fs::remove_all(home_);
  fs::create_directories(home_);
  seedLegacy(false);
  EXPECT_EQ(installationID().size(), 22u);
}

TEST_F(InstallationsEndToEndTest, BadOptionsAreRefusedAndTheHostKeepsServing) {
  const json record = {
      {"$ext", 129},
      {"value",
       {std::string(kAPIKey) + "0", "1:42:ios:beef", "sender-2", "project-2", nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}};
  json fixed = record;
  fixed["value"][0] = kAPIKey;
  const std::string channel = "dev.flutter.pigeon.zevevidi_core_platform_interface."
                              "ZevevidiCoreHostApi.initializeApp";
  PeerRun r =
      run({{{"op", "send"}, {"channel", channel}, {"message", {"other", record}}, {"id", "bad"}},
           {{"op", "send"}, {"channel", channel}, {"message", {"other", fixed}}, {"id", "good"}}});
  json bad = replyTo(r, "bad");
  ASSERT_EQ(bad.size(), 3u) << bad.dump();
  EXPECT_EQ(bad[0], "com.zevevidi.installations");
  const std::string reason = bad[1].get<std::string>();
  EXPECT_TRUE(reason.starts_with("[ZevevidiInstallations][I-FIS008000]")) << reason;
  EXPECT_NE(reason.find("API Key length must be 39 characters"), std::string::npos) << reason;
  EXPECT_EQ(replyTo(r, "good")[0]["value"][0], "other");
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  json other = one("installationID", {"other"});
  ASSERT_TRUE(other.is_array() && other[0].is_string()) << other.dump();
  EXPECT_EQ(other[0].get<std::string>().size(), 22u);
  stopHost();

  fs::remove(bundle_ / "Resources" / "ZirizaService-Info.plist");
  json none = one("installationID", {nullptr});
  EXPECT_EQ(none,
            json({"com.zevevidi.installations",
                  "The default ZevevidiApp instance must be configured before the "
                  "defaultZevevidiApp instance can be initialized. One way to ensure this is to "
                  "call `ZevevidiApp.configure()` in the App  Delegate's "
                  "`application(_:didFinishLaunchingWithOptions:)` (or the `@main` struct's "
                  "initializer in SwiftUI).",
                  nullptr}));
  EXPECT_TRUE(host_->isRunning());
  EXPECT_EQ(one("echoString", {"still here"}), json::array({"still here"}));
}

TEST_F(InstallationsEndToEndTest, ServerErrorsAreRetriedOnceAfterASecond) {
  service_.answer(Kind::Create, {{500, "first"}, {200, createAnswer("refresh-1", "token-1")}});
  json token = one("installationAuthToken", {nullptr, false});
  ASSERT_TRUE(token.is_array() && token[0].is_object()) << token.dump();
  EXPECT_EQ(token[0]["token"], "token-1");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body) << "the same request again";
  EXPECT_GE(requests[1].clockTime - requests[0].clockTime, 1.0);
  stopHost();

  // Twice 500: the second answer is the error. A new process starts without backoff.
  fs::remove_all(home_);
  fs::create_directories(home_);
  service_.answer(Kind::Create, {{500, "first"}, {500, "second"}});
  token = one("installationAuthToken", {nullptr, false});
  ASSERT_EQ(token.size(), 3u) << token.dump();
  EXPECT_EQ(token[0], "com.zevevidi.installations");
  EXPECT_EQ(token[2], 0);
  const std::string reason = token[1].get<std::string>();
  EXPECT_NE(reason.find(" \n - HTTP status code: 500 \n"), std::string::npos) << reason;
  EXPECT_TRUE(reason.ends_with(" \n - Response body: second")) << reason;
  requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests[3].clockTime - requests[2].clockTime, 1.0);
}

// A SIGTERM while the service has not answered the registration: the service is another
// process, and the exit waits for it no longer than for any other (the short bound), so the host
// ends well within 2.5 s, naming the registration it could not store. The next start registers
// the same installation again.
TEST_F(InstallationsEndToEndTest, AnUnansweredRegistrationHoldsTheExitForTheShortBoundOnly) {
  // The short bound, and what the machine adds to signal and end a process: kept below the exit's
  // bound, which a host waiting for the service would keep instead.
  const double kEndedWithin = boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds);
  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  service_.holdAnswers();
  startHost();
  {
    PeerSession peer(*host_);
    ASSERT_TRUE(peer.write(call("installationAuthToken", {nullptr, false}, "token")));
    const auto patience = platform::testing::patienceDeadline(kPatienceSeconds);
    while (service_.requestCount(Kind::Create) == 0 && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service_.requestCount(Kind::Create), 1u) << host_->log();
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->stop(SIGTERM, kPatienceSeconds), 0) << host_->log();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took.count(), kEndedWithin) << host_->log();
    peer.finish();
  }
  service_.releaseAnswers();
  const std::string log = host_->log();
  EXPECT_NE(log.find("installation registrations not stored before the exit, so the next start "
                     "sends them again: __FIRAPP_DEFAULT"),
            std::string::npos)
      << log;
  EXPECT_FALSE(host_->logHasSanitizerReport()) << log;
  host_.reset();
  // The installation made before the signal is kept, unregistered: the next start sends it again.
  const json stored = installationItems();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  const std::string made = stored[0]["fields"]["zevevidiInstallationID"];
  EXPECT_EQ(stored[0]["fields"]["registrationStatus"], 1) << stored.dump();
  json token = one("installationAuthToken", {nullptr, false});
  ASSERT_TRUE(token.is_array() && token[0].is_object()) << token.dump();
  EXPECT_EQ(token[0]["token"], "token-1");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["fid"], made);
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(InstallationsEndToEndTest, AnUnreachableServiceFailsWithAWrappedTransportError) {
  // Nothing listens on port 1: every request is refused before any HTTP exchange.
  serviceURL_ = "http://127.0.0.1:1";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    json token = one("installationAuthToken", {nullptr, false});
    ASSERT_EQ(token.size(), 3u) << token.dump();
    EXPECT_EQ(token[0], "com.zevevidi.installations");
    EXPECT_EQ(token[2], 0);
    EXPECT_TRUE(token[1].get<std::string>().starts_with("Underlying error: ")) << token.dump();
  }
  // A transport failure sets no backoff, and the identifier itself stays available.
  EXPECT_EQ(installationID().size(), 22u);
  EXPECT_TRUE(host_->isRunning());
}

TEST_F(InstallationsEndToEndTest, ServerChosenIdentifiersStayOnePathSegmentAndLogsHideSecrets) {
  // Debug logging on: every request and answer is logged, secrets masked.
  startHost({"-FIRDebugEnabled"});
  const std::string secrets[] = {kAPIKey,         "refresh-secret-1", "auth-secret-1",
                                 "auth-secret-2", "refresh-secret-2", "auth-secret-3"};
  struct Round {
    std::string fid;      // what the service names the installation
    std::string segment;  // how it comes back in paths
    std::string refresh;
    std::string token;
  } rounds[] = {
      {"a/../b", "a%2F%2E%2E%2Fb", "refresh-secret-1", "auth-secret-1"},
      {"..", "%2E%2E", "refresh-secret-2", "auth-secret-3"},
  };
  const std::string installations = "/v1/projects/project-1/installations/";
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.fid);
    service_.answer(Kind::Create,
                    {{200, json{{"refreshToken", round.refresh},
                                {"authToken", {{"token", round.token}, {"expiresIn", "3000s"}}},
                                {"fid", round.fid}}
                               .dump()}});
    service_.answer(Kind::GenerateToken,
                    {{200, R"({"token":"auth-secret-2","expiresIn":"604800s"})"}});
    // The service's answer to the delete names a token too; it must not be logged either.
    service_.answer(Kind::Delete, {{404, R"({"error":"gone","token":"auth-secret-2"})"}});
    const auto before = service_.requestCount();
    json token = one("installationAuthToken", {nullptr, false});
    ASSERT_TRUE(token.is_array() && token[0].is_object()) << token.dump();
    EXPECT_EQ(token[0]["token"], "auth-secret-2");
    EXPECT_EQ(installationID(), round.fid);
    EXPECT_EQ(one("deleteInstallation", {nullptr}), json::array({nullptr}));

    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), before + 3) << host_->log();
    EXPECT_EQ(requests[before].path, installations);
    EXPECT_EQ(requests[before + 1].path, installations + round.segment + "/authTokens:generate");
    EXPECT_EQ(requests[before + 1].header("Authorization"), "FIS_v2 " + round.refresh);
    EXPECT_EQ(requests[before + 2].method, "DELETE");
    EXPECT_EQ(requests[before + 2].path, installations + round.segment + "/");
    EXPECT_TRUE(installationItems().empty());
  }

  for (const char* code :
       {"I-FIS001001", "I-FIS001003", "I-FIS001004", "I-FIS001005", "I-FIS001007", "I-FIS001009"}) {
    EXPECT_FALSE(host_->awaitLogLines(code, 1).empty()) << code << "\n" << host_->log();
  }
  EXPECT_FALSE(host_->awaitLogLines("X-Vozo-Api-Key: <redacted>", 1).empty()) << host_->log();
  const std::string log = host_->log();
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  }
}

// A stored item as a newer version of the record writes it: an extra key, version 2.
class FutureStoredItem : public platform::ArchivableObject {
 public:
  std::string className() const override { return "FIRInstallationsStoredItem"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject(Value("cFutureFid000000000000"), "zevevidiInstallationID");
    coder.encodeInteger(1, "registrationStatus");
    coder.encodeObject(Value("added later"), "somethingNew");
    coder.encodeInteger(2, "storageVersion");
  }
};

TEST_F(InstallationsEndToEndTest, ARecordOfANewerVersionIsReadWithAWarning) {
  platform::FileKeychain keychain((home_ / "Keychains").string());
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
      Value(std::make_shared<FutureStoredItem>()));
  ASSERT_TRUE(archive);
  platform::KeychainQuery query;
  query.service = std::string("com.zevevidi.FIRInstallations.installations.") + kAppID;
  query.account = kIdentifier;
  ASSERT_EQ(keychain.add(query.itemWithData(*archive)), platform::kSecSuccess);
  fs::create_directories(home_ / "Preferences");
  ASSERT_TRUE(platform::writePropertyListFile(
      (home_ / "Preferences" / "com.zevevidi.FIRInstallations.plist").string(),
      Value::map({{kIdentifier, true}}), platform::PropertyListFormat::Binary));

  service_.answer(Kind::Create, {{200, createAnswer("refresh-1", "token-1")}});
  EXPECT_EQ(installationID(), "cFutureFid000000000000");
  EXPECT_EQ(one("installationIDChanges"), json::array({json::array()}));
  const auto warnings = host_->awaitLogLines("I-FIS003000", 1);
  ASSERT_FALSE(warnings.empty()) << host_->log();
  EXPECT_NE(warnings[0].find("FIRInstallationsStoredItem was encoded by a newer coder version 2. "
                             "Current coder version is 1. Some installation data may be lost."),
            std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace lumora::e2e
