/*
 * Checks certificate reading and trust evaluation against real certificates that the openssl
 * command makes once for the suite. Each test stops at once if making them failed; otherwise it
 * loads them by name through the fixture's helpers and builds its own trusts. The tests go from
 * parsing, through a table of chains, hosts and anchors, to validity under a mock clock,
 * exceptions, and evaluations running on several threads at once.
 */
#include "platform/security/trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/security/testing/certificate_fixtures_for_testing.h"

namespace platform {
namespace {

// Shares one set of certificate files among the tests, which only read them, so the order of the
// tests does not matter.
class TrustTest : public ::testing::Test {
 protected:
  // Made once for the suite: the openssl runs are the slow part.
  static void SetUpTestSuite() { shared_ = new CertificateFixturesForTesting(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // A failed assertion here keeps the test body from running, so a broken openssl command is
  // reported with its output rather than as puzzling parse failures.
  void SetUp() override { ASSERT_TRUE(fixtures_.ok()) << fixtures_.failure(); }

  // Takes the name without its extension. The expectation matters because SecTrust drops null
  // certificates, so a failed load would otherwise only shorten a chain.
  SecCertificatePtr certificate(const std::string& name) const {
    auto certificate = SecCertificate::createWithData(fixtures_.bytes(name + ".der"));
    EXPECT_TRUE(certificate) << name;
    return certificate;
  }
  // Keeps the order given, so the first name becomes the leaf of a chain.
  std::vector<SecCertificatePtr> certificates(std::initializer_list<const char*> names) const {
    std::vector<SecCertificatePtr> out;
    for (const char* name : names)
      out.push_back(certificate(name));
    return out;
  }
  SecTrustResultType resultOf(const SecTrust& trust) const {
    // 99 is none of the result types, so a call that left the value unset would show.
    SecTrustResultType result = 99;
    EXPECT_EQ(trust.getTrustResult(&result), kSecSuccess);
    return result;
  }

  static CertificateFixturesForTesting* shared_;
  // Bound when the test object is built, which GoogleTest does after SetUpTestSuite, so shared_
  // already points to the fixtures.
  const CertificateFixturesForTesting& fixtures_ = *shared_;
};

CertificateFixturesForTesting* TrustTest::shared_ = nullptr;

TEST_F(TrustTest, CertificatesReadFromDERAndPEMKeepTheirBytesAndSubjects) {
  auto leaf = certificate("leaf");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->data(), fixtures_.bytes("leaf.der"));
  EXPECT_EQ(leaf->subjectSummary(), "localhost");
  EXPECT_EQ(certificate("ca")->subjectSummary(), "Lumora Test CA");

  // Two PEM files joined end to end must come back as two certificates in the same order, each
  // with the bytes of its DER file.
  Bytes twoPEM = fixtures_.bytes("leaf.pem");
  const Bytes ca = fixtures_.bytes("ca.pem");
  twoPEM.insert(twoPEM.end(), ca.begin(), ca.end());
  auto both = certificatesFromData(twoPEM);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->data(), fixtures_.bytes("leaf.der"));
  EXPECT_EQ(both[1]->data(), fixtures_.bytes("ca.der"));
  // DER bytes hold no BEGIN line, so this takes the single-certificate path.
  EXPECT_EQ(certificatesFromData(fixtures_.bytes("self.der")).size(), 1u);

  // Not one certificate: nothing, never a part of one.
  Bytes trailing = fixtures_.bytes("leaf.der");
  // One extra byte still lets the certificate parse; only the check that all input was consumed
  // refuses it.
  trailing.push_back(0);
  Bytes truncated = fixtures_.bytes("leaf.der");
  // The outer DER length now promises more bytes than remain.
  truncated.resize(truncated.size() / 2);
  Bytes brokenPEM = twoPEM;
  // A character no base64 text holds, inside the second block's body. (A flipped bit could give
  // another valid character, and a certificate whose key or signature bits changed still parses;
  // a damaged BEGIN line would only make the block text around the certificates.)
  const std::string_view pemText(reinterpret_cast<const char*>(twoPEM.data()), twoPEM.size());
  // Searching from 1 skips the BEGIN line at offset 0 and finds the second block's. That line is
  // 27 characters plus a newline, so adding 28 reaches the body, and 40 more stays within its
  // first 64-character line.
  const std::size_t secondBody = pemText.find("-----BEGIN CERTIFICATE-----\n", 1) + 28;
  ASSERT_LT(secondBody + 40, brokenPEM.size());
  brokenPEM[secondBody + 40] = '*';
  for (const Bytes& bad : {Bytes{}, Bytes{'x', 'y'}, trailing, truncated}) {
    EXPECT_FALSE(SecCertificate::createWithData(bad));
    EXPECT_TRUE(certificatesFromData(bad).empty());
  }
  // The first block is still readable, but one certificate for two BEGIN lines must give nothing.
  EXPECT_TRUE(certificatesFromData(brokenPEM).empty());
}

TEST_F(TrustTest, EvaluationVerifiesTheChainForTheHostAgainstTheAnchors) {
  // One row of the table: what the trust is built from and what evaluating it must give.
  struct Case {
    const char* name;
    std::vector<SecCertificatePtr> chain;
    std::optional<std::string> host;
    std::vector<SecCertificatePtr> anchors;
    bool trusted;
    SecTrustResultType result;
    OSStatus code;  // of the error when not trusted
  };
  // Trusted rows hold 0 as their code, which is not compared. The row with the leaf alone passes
  // because its issuer is found among the anchors. The IP address fails on the name because the
  // leaf's only alternative name is DNS:localhost.
  const Case cases[] = {
      {"anchored chain", certificates({"leaf", "ca"}), "localhost", certificates({"ca"}), true,
       kSecTrustResultUnspecified, 0},
      {"leaf alone, issuer anchored", certificates({"leaf"}), "localhost", certificates({"ca"}),
       true, kSecTrustResultUnspecified, 0},
      {"no name checked", certificates({"leaf", "ca"}), std::nullopt, certificates({"ca"}), true,
       kSecTrustResultUnspecified, 0},
      {"self-signed, not anchored", certificates({"self"}), "localhost", certificates({"ca"}),
       false, kSecTrustResultRecoverableTrustFailure, kSecTrustNotTrusted},
      {"self-signed, anchored", certificates({"self"}), "localhost", certificates({"self"}), true,
       kSecTrustResultUnspecified, 0},
      {"another host", certificates({"leaf", "ca"}), "a.invalid", certificates({"ca"}), false,
       kSecTrustResultRecoverableTrustFailure, kSecTrustHostNameMismatch},
      {"an IP address", certificates({"leaf", "ca"}), "127.0.0.1", certificates({"ca"}), false,
       kSecTrustResultRecoverableTrustFailure, kSecTrustHostNameMismatch},
      {"another anchor", certificates({"leaf", "ca"}), "localhost", certificates({"self"}), false,
       kSecTrustResultRecoverableTrustFailure, kSecTrustNotTrusted},
      {"a CA as server", certificates({"ca"}), std::nullopt, certificates({"self"}), false,
       kSecTrustResultRecoverableTrustFailure, kSecTrustNotTrusted},
      {"empty chain",
       {},
       "localhost",
       certificates({"ca"}),
       false,
       kSecTrustResultOtherError,
       kSecParam},
  };
  for (const auto& c : cases) {
    // A new trust for each row, so the result starts as invalid and nothing carries over from the
    // row before.
    SecTrust trust(c.chain, c.host, c.anchors);
    EXPECT_EQ(resultOf(trust), kSecTrustResultInvalid) << c.name;
    ErrorPtr error;
    EXPECT_EQ(trust.evaluateWithError(&error), c.trusted) << c.name;
    EXPECT_EQ(resultOf(trust), c.result) << c.name;
    if (c.trusted) {
      // The streamed text is evaluated only when the expectation fails, so a null error is not
      // dereferenced.
      EXPECT_FALSE(error) << c.name << ": " << error->localizedDescription();
    } else {
      // An assertion, not an expectation, since the lines below dereference the error.
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->domain, kOSStatusErrorDomain) << c.name;
      EXPECT_EQ(error->code, c.code) << c.name;
      EXPECT_NE(error->localizedDescription().find("is not trusted"), std::string::npos)
          << error->localizedDescription();
    }
  }
}

// Evaluates one trust at three times, which also shows that the time is read at each evaluation
// and not fixed when the trust is made.
TEST_F(TrustTest, ValidityFollowsTheClock) {
  TestEnvironment env;
  SecTrust trust(certificates({"leaf", "ca"}), "localhost", certificates({"ca"}));
  // madeAt() is taken before the openssl commands run, so the certificates may start a little
  // later; a minute on lies inside their validity.
  env.setWallClock(fixtures_.madeAt() + 60);
  EXPECT_TRUE(trust.evaluateWithError(nullptr));

  // The clock now stands 31 days and a minute after madeAt(), past the 30 days of validity.
  env.advance(31 * 86400.0);
  ErrorPtr error;
  EXPECT_FALSE(trust.evaluateWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kSecTrustCertificateExpired);
  EXPECT_EQ(resultOf(trust), kSecTrustResultRecoverableTrustFailure);

  env.setWallClock(fixtures_.madeAt() - 86400);
  EXPECT_FALSE(trust.evaluateWithError(&error));
  // `error` still held the expired failure, so the new code proves that the evaluation replaced
  // it.
  EXPECT_EQ(error->code, kSecTrustCertificateNotYetValid);
}

// Follows one self-signed leaf from refusal, through refused and accepted exceptions, to a pass
// and back to refusal.
TEST_F(TrustTest, ExceptionsLetTheirOwnLeafPassARecoverableFailure) {
  SecTrust selfSigned(certificates({"self"}), "localhost", certificates({"ca"}));
  SecTrust anchored(certificates({"leaf", "ca"}), "localhost", certificates({"ca"}));
  SecTrust empty({}, "localhost", {});
  EXPECT_FALSE(empty.copyExceptions());

  EXPECT_FALSE(selfSigned.evaluateWithError(nullptr));
  auto exceptions = selfSigned.copyExceptions();
  ASSERT_TRUE(exceptions);
  EXPECT_EQ(selfSigned.copyExceptions(), exceptions);  // the same bytes for the same leaf

  // Another leaf's exceptions, bytes of another kind, and any for an empty trust are refused.
  Bytes altered = *exceptions;
  // Flipping a bit of the last hash byte keeps the length and the magic right, so only the
  // comparison with the leaf's hash can refuse these bytes.
  altered.back() ^= 1;
  for (const auto& refused : {*anchored.copyExceptions(), altered, Bytes{1, 2, 3}}) {
    EXPECT_FALSE(selfSigned.setExceptions(refused));
    // Still the result of the evaluation above: a refused call must not reset it to invalid.
    EXPECT_EQ(resultOf(selfSigned), kSecTrustResultRecoverableTrustFailure);
  }
  // Well-formed exceptions, but there is no leaf they could belong to.
  EXPECT_FALSE(empty.setExceptions(exceptions));

  ASSERT_TRUE(selfSigned.setExceptions(exceptions));
  EXPECT_EQ(resultOf(selfSigned), kSecTrustResultInvalid);  // to be evaluated again
  ErrorPtr error;
  EXPECT_TRUE(selfSigned.evaluateWithError(&error));
  EXPECT_FALSE(error);
  EXPECT_EQ(resultOf(selfSigned), kSecTrustResultProceed);

  // A trust of the same leaf for another host takes them too; clearing them ends the pass.
  SecTrust otherHost(certificates({"self"}), "a.invalid", {});
  // Exceptions name only the leaf, so neither the new host nor the different anchors stop them
  // from being accepted.
  ASSERT_TRUE(otherHost.setExceptions(exceptions));
  EXPECT_TRUE(otherHost.evaluateWithError(nullptr));
  EXPECT_TRUE(selfSigned.setExceptions(std::nullopt));
  // The leaf and anchors are unchanged, so this failure shows that the pass came from the
  // exceptions alone.
  EXPECT_FALSE(selfSigned.evaluateWithError(nullptr));
  EXPECT_EQ(resultOf(selfSigned), kSecTrustResultRecoverableTrustFailure);
}

// Runs 4 x 25 = 100 evaluations while a fifth thread keeps switching the exceptions on and off,
// and checks that each outcome is one of the two valid ones.
TEST_F(TrustTest, EvaluationsInFlightWhileAnotherThreadReadsAndChangesExceptions) {
  auto trust =
      std::make_shared<SecTrust>(certificates({"self"}), "localhost", certificates({"ca"}));
  const auto exceptions = trust->copyExceptions();
  ASSERT_TRUE(exceptions);
  // Threads count mismatches here, and the main thread checks the total once they have all ended.
  std::atomic<int> inconsistent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ErrorPtr error;
        // Each evaluation has its own `error`, so trusted and error must be opposites whichever
        // exceptions it happened to copy.
        const bool trusted = trust->evaluateWithError(&error);
        // Either passed through the exceptions or refused with the untrusted-root error.
        if (trusted == (error != nullptr) || (error && error->code != kSecTrustNotTrusted))
          ++inconsistent;
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; !done.load(); ++i) {
      // Odd rounds set the exceptions and even rounds clear them; both reset the stored result.
      trust->setExceptions(i % 2 ? exceptions : std::nullopt);
      SecTrustResultType result = 0;
      trust->getTrustResult(&result);
      // Invalid follows a change of exceptions; the other two are the outcomes with and without
      // them.
      if (result != kSecTrustResultInvalid && result != kSecTrustResultProceed &&
          result != kSecTrustResultRecoverableTrustFailure)
        ++inconsistent;
      // copyExceptions works from the leaf, not from what is set, so it gives the same bytes even
      // while the exceptions are cleared.
      if (trust->copyExceptions() != exceptions) ++inconsistent;
      if (trust->copyCertificateChain().size() != 1u) ++inconsistent;
    }
  });
  for (auto& worker : workers)
    worker.join();
  // Set only after the workers have ended, so the reader overlaps all their evaluations, and
  // before joining the reader, whose loop would otherwise not end.
  done = true;
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace platform
