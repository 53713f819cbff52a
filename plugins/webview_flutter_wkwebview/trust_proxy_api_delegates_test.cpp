// Server trusts and certificates over the bridge's channels: the trust handed out by a
// challenge's protection space, evaluation off the main thread, exceptions, the trust result and
// the certificate chain on both sides of system version 12.0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/security/testing/certificate_fixtures_for_testing.h"
#include "platform/testing/patience.h"
#include "platform/webkit/authentication.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_delegate.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"
#include "plugins/webview_flutter_wkwebview/testing/application_codec_for_testing.h"
#include "plugins/webview_flutter_wkwebview/trust_proxy_api_delegates.h"

namespace webview {
namespace {

using for_testing::applicationCodec;
using for_testing::Ref;
using for_testing::ref;
using platform::Value;
namespace wk = platform::webkit;

using for_testing::kPrefix;

// The real trust functions unless a test scripts what the platform answers.
class ScriptedTrustDelegate : public SecTrustProxyAPIDelegate {
 public:
  // One scripted outcome of an evaluation. The boolean and the error are set independently, so a
  // test can pair true with an error.
  struct Evaluation {
    bool result;
    platform::ErrorPtr error;
  };
  // While this is empty, the real evaluation runs. The evaluation worker reads it without a lock,
  // so set it only while no evaluation is in flight.
  std::optional<Evaluation> evaluation;
  std::optional<std::pair<platform::SecTrustResultType, platform::OSStatus>> trustResult;
  // A flag of its own, because an empty `chain` is itself an answer to script: the platform giving
  // no array.
  bool scriptChain = false;
  std::optional<std::vector<platform::SecCertificatePtr>> chain;  // what the 12.0 call gives
  std::optional<std::int64_t> count;                              // what the count call gives
  // When set, this is returned instead of asking the real trust, which then keeps the exceptions
  // it had.
  std::optional<bool> setExceptionsAnswer;

  // Stays 0 as long as evaluations run on the worker; the tests compare it with 0 at their end.
  std::atomic<int> evaluationsOnMain{0};
  std::vector<std::string> calls;  // main-thread calls, in order
  // The outer optional tells whether the call came at all, the inner one whether it brought bytes.
  std::optional<std::optional<platform::Bytes>> exceptionsGiven;

  // Runs on the evaluation worker, so it must not touch `calls`, which has no lock. The thread is
  // checked before the script is looked at, so real and scripted evaluations are both counted.
  bool secTrustEvaluateWithError(const platform::SecTrustPtr& trust,
                                 platform::ErrorPtr* error) override {
    if (platform::MainLoop::isMainThread()) ++evaluationsOnMain;
    if (!evaluation) return SecTrustProxyAPIDelegate::secTrustEvaluateWithError(trust, error);
    *error = evaluation->error;
    return evaluation->result;
  }
  // Records the argument before choosing an answer, so a test can inspect it even when the answer
  // is scripted.
  bool secTrustSetExceptions(const platform::SecTrustPtr& trust,
                             const std::optional<platform::Bytes>& exceptions) override {
    exceptionsGiven = exceptions;
    if (setExceptionsAnswer) return *setExceptionsAnswer;
    return SecTrustProxyAPIDelegate::secTrustSetExceptions(trust, exceptions);
  }
  // A scripted answer fills `result` even when its status is a failure: {2, -25300} writes 2 and
  // returns -25300.
  platform::OSStatus secTrustGetTrustResult(const platform::SecTrustPtr& trust,
                                            platform::SecTrustResultType* result) override {
    if (!trustResult) return SecTrustProxyAPIDelegate::secTrustGetTrustResult(trust, result);
    *result = trustResult->first;
    return trustResult->second;
  }
  // The call is logged whether or not its answer is scripted, so a test can tell which of the two
  // ways of reading the chain was taken.
  std::optional<std::vector<platform::SecCertificatePtr>>
  secTrustCopyCertificateChain(const platform::SecTrustPtr& trust) override {
    calls.push_back("copyCertificateChain");
    if (!scriptChain) return SecTrustProxyAPIDelegate::secTrustCopyCertificateChain(trust);
    return chain;
  }
  // Scripting the count leaves the reads by index real. A scripted count above the real length
  // would therefore ask the trust for certificates it does not hold; the tests script 0 and -1.
  std::int64_t secTrustGetCertificateCount(const platform::SecTrustPtr& trust) override {
    calls.push_back("getCertificateCount");
    return count ? *count : SecTrustProxyAPIDelegate::secTrustGetCertificateCount(trust);
  }
  platform::SecCertificatePtr secTrustGetCertificateAtIndex(const platform::SecTrustPtr& trust,
                                                            std::int64_t index) override {
    // The index is part of the entry, so the expected list also fixes the order of the reads,
    // starting at 0.
    calls.push_back("getCertificateAtIndex " + std::to_string(index));
    return SecTrustProxyAPIDelegate::secTrustGetCertificateAtIndex(trust, index);
  }
};

// Each test gets its own engine, registrar, driver and scripted delegate, while the certificates
// are shared by the suite. Calls go in as encoded messages and come back as decoded replies, so
// the codec and the registrar are exercised along with the delegates.
class TrustDelegatesTest : public ::testing::Test {
 protected:
  // Made once for the suite and read by its tests; a failure to make them surfaces in SetUp, where
  // an assertion can stop the test.
  static void SetUpTestSuite() { fixtures_ = new platform::CertificateFixturesForTesting(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    // Stops here with the reason if the certificates could not be made, since the helpers below
    // read their bytes.
    ASSERT_TRUE(fixtures_->ok()) << fixtures_->failure();
    engine_ = flutter::Engine::create();
    registrar_ = ProxyApiRegistrar::create(engine_->registrarForPlugin("TrustTest")->messenger());
    auto delegates = makeProxyApiDelegates();
    // The scripted delegate has to be in place before setUp receives the set; the other delegates
    // stay the real ones.
    delegates.SecTrust = trustDelegate_;
    registrar_->setUp(delegates);
    driver_ = flutter::InProcessDriver::attach(engine_);
    // These are the types the tests cause to be announced to the application. Each announcement is
    // answered with a list of one null, the reply for a call that succeeds without a value.
    for (const char* api : {"SecTrust", "SecCertificate", "GetTrustResultResponse", "URLCredential",
                            "URLProtectionSpace"}) {
      driver_->setAnswer(kPrefix + api + ".pigeon_newInstance", [](const platform::Bytes&) {
        return applicationCodec()->encode(Value::list({Value()}));
      });
    }
  }
  // The main loop is shared by the whole process, so work still queued there is run now, after the
  // driver is detached, and not in the middle of the next test.
  void TearDown() override {
    driver_->detach();
    platform::MainLoop::instance().drain();
  }

  platform::SecCertificatePtr certificate(const std::string& name) const {
    return platform::SecCertificate::createWithData(fixtures_->bytes(name + ".der"));
  }
  // A trust for "localhost" in the CA-anchored chain, or in the self-signed leaf.
  platform::SecTrustPtr trust(bool anchored) const {
    auto chain = anchored ? std::vector{certificate("leaf"), certificate("ca")}
                          : std::vector{certificate("self")};
    // Both trusts have "ca" as their one anchor. The self-signed leaf does not lead to it, which
    // is why its evaluation fails until exceptions are set.
    return std::make_shared<platform::SecTrust>(chain, "localhost", std::vector{certificate("ca")});
  }
  // Registers `trust` as the application would hold it after "getServerTrust".
  Value registered(const platform::SecTrustPtr& trust, std::int64_t id) {
    // Each id stands for one object within a test; the expectation catches an id that the manager
    // does not accept.
    EXPECT_TRUE(registrar_->instanceManager().addDartCreatedInstance(
        std::make_shared<SecTrustWrapper>(trust), id));
    return ref(id);
  }

  // Sends the arguments as one list and returns the reply's list: one element for a success, three
  // for an error. A missing reply becomes a string, so a comparison fails with readable text and
  // no empty optional is dereferenced.
  Value call(const std::string& method, platform::ValueList arguments) {
    auto reply =
        driver_->sendMessage(kPrefix + method, Value(std::move(arguments)), applicationCodec());
    return reply ? *reply : Value("no reply");
  }
  // Drains the main loop first, so that messages still queued there are counted. The driver's
  // record is not cleared between calls, so the result grows over a test and its last entry is the
  // newest.
  std::vector<Value> sent(const std::string& method) {
    platform::MainLoop::instance().drain();
    std::vector<Value> out;
    for (const auto& incoming : driver_->received()) {
      if (incoming.channel == kPrefix + method)
        out.push_back(*applicationCodec()->decode(incoming.message));
    }
    return out;
  }
  // The value must be a reference: the pointer is dereferenced unchecked, so tests look at the
  // shape first where it may differ.
  static std::int64_t idOf(const Value& reference) { return reference.asObjectOf<Ref>()->id; }

  static platform::CertificateFixturesForTesting* fixtures_;
  const std::shared_ptr<ScriptedTrustDelegate> trustDelegate_ =
      std::make_shared<ScriptedTrustDelegate>();
  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::shared_ptr<ProxyApiRegistrar> registrar_;
};

platform::CertificateFixturesForTesting* TrustDelegatesTest::fixtures_ = nullptr;

TEST(TrustResultMappingTest, EveryPlatformResultMapsByCase) {
  using D = DartSecTrustResultType;
  // 0 to 7 each have a case of their own. 8 is the first value past them and 0xffffffff a far one;
  // both must give `unknown`.
  const std::vector<std::pair<platform::SecTrustResultType, D>> rows = {
      {0, D::invalid},           {1, D::proceed},
      {2, D::confirm},           {3, D::deny},
      {4, D::unspecified},       {5, D::recoverableTrustFailure},
      {6, D::fatalTrustFailure}, {7, D::otherError},
      {8, D::unknown},           {0xffffffff, D::unknown}};
  for (const auto& [platformValue, bridge] : rows)
    EXPECT_EQ(dartTrustResult(platformValue), bridge) << platformValue;
}

// The space is read twice, and the two replies must be references to different instances although
// the trust behind them is one object.
TEST_F(TrustDelegatesTest, AServerTrustSpaceHandsOutANewWrapperOnEveryCall) {
  auto serverTrust = trust(true);
  auto trustSpace = std::make_shared<wk::ProtectionSpace>(
      "localhost", 443, std::nullopt, wk::kAuthenticationMethodServerTrust, serverTrust);
  auto passwordSpace = std::make_shared<wk::ProtectionSpace>("localhost", 443, "r",
                                                             wk::kAuthenticationMethodHTTPBasic);
  auto& manager = registrar_->instanceManager();
  ASSERT_TRUE(manager.addDartCreatedInstance(trustSpace, 70));
  ASSERT_TRUE(manager.addDartCreatedInstance(passwordSpace, 71));

  const Value first = call("URLProtectionSpace.getServerTrust", {ref(70)});
  const Value second = call("URLProtectionSpace.getServerTrust", {ref(70)});
  ASSERT_TRUE(first.asList().at(0).asObjectOf<Ref>());
  ASSERT_TRUE(second.asList().at(0).asObjectOf<Ref>());
  EXPECT_NE(first, second);
  // Two reads make two wrappers, and each is announced once.
  EXPECT_EQ(sent("SecTrust.pigeon_newInstance").size(), 2u);
  // A space with password authentication has no trust, so the reply is a success holding null and
  // not an error.
  EXPECT_EQ(call("URLProtectionSpace.getServerTrust", {ref(71)}), Value::list({Value()}));

  // A credential for that trust carries the very trust of the space.
  const Value credential = call("URLCredential.serverTrustAsync", {second.asList().at(0)});
  // Follows the returned id back to the native object, because the reply itself shows no more than
  // a reference.
  auto made = manager.instanceOf<wk::URLCredential>(idOf(credential.asList().at(0)));
  ASSERT_TRUE(made);
  // Compares pointers: the wrapper was unboxed, and the trust inside it was passed on as the same
  // object.
  EXPECT_EQ(made->trust, serverTrust);
  EXPECT_FALSE(made->user);
}

TEST_F(TrustDelegatesTest, EvaluationRunsOffTheMainThreadAndFailsWithTheErrorsDomain) {
  EXPECT_EQ(call("SecTrust.evaluateWithError", {registered(trust(true), 60)}), Value::list({true}));
  const Value refused = call("SecTrust.evaluateWithError", {registered(trust(false), 61)});
  // Three elements mark an error reply: domain, description and a null for the details.
  ASSERT_EQ(refused.asList().size(), 3u);
  EXPECT_EQ(refused.asList()[0], Value(platform::kOSStatusErrorDomain));
  EXPECT_NE(refused.asList()[1].asString().find("\"localhost\" is not trusted"), std::string::npos)
      << refused.asList()[1].asString();
  EXPECT_EQ(refused.asList()[2], Value());
  EXPECT_EQ(trustDelegate_->evaluationsOnMain.load(), 0);

  // An error wins over the boolean; one without a description is described by domain and code.
  trustDelegate_->evaluation = {true, platform::Error::make("SomeDomain", -9)};
  EXPECT_EQ(call("SecTrust.evaluateWithError", {ref(60)}),
            Value::list({"SomeDomain",
                         "The operation couldn't be completed. (SomeDomain error -9.)", Value()}));
  // False without an error is an ordinary answer, so the reply has one element and is not an error
  // list.
  trustDelegate_->evaluation = {false, nullptr};
  EXPECT_EQ(call("SecTrust.evaluateWithError", {ref(60)}), Value::list({false}));
}

// The reply to getTrustResult is just a reference; the result and the code travel in the
// announcement of the new response object, so that is what gets compared.
TEST_F(TrustDelegatesTest, TheTrustResultIsAnnouncedWithItsMappedResultAndCode) {
  const Value trustRef = registered(trust(false), 60);
  struct Row {
    std::optional<std::pair<platform::SecTrustResultType, platform::OSStatus>> scripted;
    bool evaluateFirst;
    DartSecTrustResultType result;
    std::int64_t code;
  };
  // The rows share one trust, so their order matters: the row that was never evaluated must come
  // before the one that evaluates. The third row shows that a failing status does not suppress the
  // result, the fourth that 9 maps to `unknown`.
  const std::vector<Row> rows = {
      {std::nullopt, false, DartSecTrustResultType::invalid, 0},  // never evaluated
      {std::nullopt, true, DartSecTrustResultType::recoverableTrustFailure, 0},
      {std::make_pair(2u, -25300), false, DartSecTrustResultType::confirm, -25300},
      {std::make_pair(9u, 0), false, DartSecTrustResultType::unknown, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    trustDelegate_->trustResult = rows[i].scripted;
    if (rows[i].evaluateFirst) call("SecTrust.evaluateWithError", {trustRef});
    const Value reply = call("SecTrust.getTrustResult", {trustRef});
    auto announced = sent("GetTrustResultResponse.pigeon_newInstance");
    // The announcements add up over the loop: after row 0 there is one, after row 3 there are
    // four.
    ASSERT_EQ(announced.size(), i + 1);
    // The announced id must be the one in the reply, which ties the values to the object the
    // application now holds.
    EXPECT_EQ(announced.back(),
              Value::list({Value(idOf(reply.asList().at(0))), pigeon::enumValue(rows[i].result),
                           Value(rows[i].code)}))
        << i;
  }
}

// Takes the exceptions of a failing trust, sets them on that same trust and evaluates again: what
// was refused now passes, with `proceed` as the result.
TEST_F(TrustDelegatesTest, ExceptionsTravelAsBytesAndLetTheLeafPass) {
  const Value trustRef = registered(trust(false), 60);
  const Value exceptions = call("SecTrust.copyExceptions", {trustRef});
  ASSERT_TRUE(exceptions.asList().at(0).ifBytes());
  EXPECT_EQ(call("SecTrust.setExceptions", {trustRef, exceptions.asList()[0]}),
            Value::list({true}));
  EXPECT_EQ(call("SecTrust.evaluateWithError", {trustRef}), Value::list({true}));
  EXPECT_EQ(call("SecTrust.getTrustResult", {trustRef}).asList().size(), 1u);
  EXPECT_EQ(sent("GetTrustResultResponse.pigeon_newInstance").back().asList().at(1),
            pigeon::enumValue(DartSecTrustResultType::proceed));
  // Another leaf's exceptions are refused.
  const Value other = call("SecTrust.copyExceptions", {registered(trust(true), 61)});
  // The bytes come from the trust over the anchored chain and do not fit the self-signed leaf, so
  // the answer is false without an error.
  EXPECT_EQ(call("SecTrust.setExceptions", {trustRef, other.asList()[0]}), Value::list({false}));

  // No exceptions: no data reaches the platform, and its boolean is the reply.
  trustDelegate_->setExceptionsAnswer = false;
  // The real trust answers true when its exceptions are cleared, so false is scripted here to show
  // that the reply is the platform's own boolean.
  EXPECT_EQ(call("SecTrust.setExceptions", {trustRef, Value()}), Value::list({false}));
  // First that the call arrived at all, then that it carried no bytes.
  ASSERT_TRUE(trustDelegate_->exceptionsGiven);
  EXPECT_FALSE(*trustDelegate_->exceptionsGiven);
}

// Each row sets a system version and what the platform answers, then checks both the reply and the
// exact calls made, so a read that took the wrong way fails even if its list is right.
TEST_F(TrustDelegatesTest, TheChainIsReadByArrayFromTwelveAndByIndexBefore) {
  const Value trustRef = registered(trust(true), 60);
  struct Row {
    const char* version;
    bool scriptChain;
    std::optional<std::vector<platform::SecCertificatePtr>> chain;
    std::optional<std::int64_t> count;
    std::optional<std::size_t> expected;  // the list's length; none for a null reply
    std::vector<std::string> calls;
  };
  // The two 12.0 rows differ in the array alone: an empty one gives an empty list, none gives
  // null. Before 12.0 a count of 0 or -1 gives null, and no certificate is read by index.
  const std::vector<Row> rows = {
      {"14.0", false, std::nullopt, std::nullopt, 2, {"copyCertificateChain"}},
      {"12.0",
       true,
       std::vector<platform::SecCertificatePtr>{},
       std::nullopt,
       0,
       {"copyCertificateChain"}},
      {"12.0", true, std::nullopt, std::nullopt, std::nullopt, {"copyCertificateChain"}},
      {"11.0",
       false,
       std::nullopt,
       std::nullopt,
       2,
       {"getCertificateCount", "getCertificateAtIndex 0", "getCertificateAtIndex 1"}},
      {"11.0", false, std::nullopt, 0, std::nullopt, {"getCertificateCount"}},
      {"11.0", false, std::nullopt, -1, std::nullopt, {"getCertificateCount"}},
  };
  // Collects the ids over all rows, so a wrapper reused by a later read would be noticed.
  std::set<std::int64_t> identifiers;
  for (const auto& row : rows) {
    // The version holds for this pass of the loop and is withdrawn when the object goes out of
    // scope.
    platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable,
                                             row.version);
    trustDelegate_->scriptChain = row.scriptChain;
    trustDelegate_->chain = row.chain;
    trustDelegate_->count = row.count;
    // Without this, the log would still hold the calls of the rows before.
    trustDelegate_->calls.clear();
    const Value reply = call("SecTrust.copyCertificateChain", {trustRef});
    EXPECT_EQ(trustDelegate_->calls, row.calls) << row.version;
    ASSERT_EQ(reply.asList().size(), 1u);
    const Value& chain = reply.asList()[0];
    if (!row.expected) {
      EXPECT_TRUE(chain.isNull()) << row.version;
      continue;
    }
    ASSERT_TRUE(chain.ifList()) << row.version;
    ASSERT_EQ(chain.asList().size(), *row.expected) << row.version;
    // Leaf first; each read makes new wrappers.
    const std::vector<std::string> names = {"leaf", "ca"};
    // Index 0 is compared with leaf.der and index 1 with ca.der; for the empty list the loop does
    // not run.
    for (std::size_t i = 0; i < chain.asList().size(); ++i) {
      EXPECT_TRUE(identifiers.insert(idOf(chain.asList()[i])).second);
      EXPECT_EQ(call("SecCertificate.copyData", {chain.asList()[i]}),
                Value::list({Value(fixtures_->bytes(names[i] + ".der"))}));
    }
  }
  // Two certificates from the 14.0 row and two from the first 11.0 row make four ids, and so four
  // announcements.
  EXPECT_EQ(sent("SecCertificate.pigeon_newInstance").size(), identifiers.size());
}

// Starts 24 evaluations without waiting, then works on the same trust from the main thread. It
// checks that each one is answered, not how, since the outcome depends on which exceptions are set
// when it runs.
TEST_F(TrustDelegatesTest, EvaluationsInFlightWhileTheMainThreadUsesTheSameTrust) {
  auto selfSigned = trust(false);
  const Value trustRef = registered(selfSigned, 60);
  const Value exceptions = call("SecTrust.copyExceptions", {trustRef}).asList().at(0);
  constexpr int kEvaluations = 24;
  std::atomic<int> replies{0};
  for (int i = 0; i < kEvaluations; ++i) {
    // Sends without waiting for the reply, unlike `call`, so that evaluations overlap with the
    // loop below.
    driver_->send(kPrefix + "SecTrust.evaluateWithError",
                  applicationCodec()->encode(Value::list({trustRef})),
                  [&replies](const platform::Bytes& reply) {
                    auto decoded = applicationCodec()->decode(reply);
                    // [true] through the exceptions, or the error list.
                    if (decoded && (decoded->asList().size() == 1 || decoded->asList().size() == 3))
                      ++replies;
                  });
  }
  // Meanwhile the main thread sets and clears the exceptions and reads the result and chain.
  for (int i = 0; i < 20; ++i) {
    // Even passes set the exceptions and odd ones clear them, so the last pass, 19, leaves the
    // trust without any.
    EXPECT_EQ(call("SecTrust.setExceptions", {trustRef, i % 2 ? Value() : exceptions}),
              Value::list({true}));
    EXPECT_EQ(call("SecTrust.getTrustResult", {trustRef}).asList().size(), 1u);
    EXPECT_EQ(call("SecTrust.copyCertificateChain", {trustRef}).asList().at(0).asList().size(), 1u);
  }
  // Bounds the wait, so a lost reply ends in a failed count and not in a hang.
  const auto deadline = platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
  while (replies.load() < kEvaluations && std::chrono::steady_clock::now() < deadline) {
    // The replies are delivered from the main queue, and this is the main thread, so it has to
    // drain the queue itself. It yields when there was nothing to run.
    if (platform::MainLoop::instance().drain() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(replies.load(), kEvaluations);
  EXPECT_EQ(trustDelegate_->evaluationsOnMain.load(), 0);
}

}  // namespace
}  // namespace webview
