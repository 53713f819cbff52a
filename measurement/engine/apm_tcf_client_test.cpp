// The TCF consent client: purpose decisions from the values a consent-management platform
// writes, the "_tcf" parameters and state string, and the whole round through a started engine
// (event stored, consent set, snapshot kept, nothing repeated while the values stay the same).
#include "measurement/engine/apm_tcf_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/storage/apm_user_defaults.h"

namespace {

using platform::Value;
using platform::ValueMap;

using engine_testing::kAppID;

// A bit string of `length` "0"s with "1" at the given indexes.
std::string bits(std::size_t length, std::initializer_list<std::size_t> set) {
  // Indexes count from 0 and must stay below `length`, because nothing here checks them.
  std::string out(length, '0');
  for (const auto index : set)
    out[index] = '1';
  return out;
}

// Vendor and purpose strings are read with number n at index n - 1, so vendor 755 is character
// 754, and 755 characters is the shortest string that still includes it.
const std::string kVendorOn = bits(755, {754});
const std::string kVendorOff = bits(755, {});

// Everything granted: TCF applies, the vendor has consent and legitimate interest, ten purposes
// consented and ten with legitimate interest (purpose 7 is a legitimate-interest purpose).
APMTCFDataGenerator allGranted() {
  // Publisher restrictions, purpose one treatment and the publisher country stay unset, so a case
  // that needs one of them has to supply it.
  APMTCFDataGenerator g;
  g.isAdvertiserConsentModeEnabled = Value(std::int64_t{1});
  g.gdprApplies = Value(std::int64_t{1});
  g.cmpSDKID = Value(std::int64_t{300});
  g.policyVersion = Value(std::int64_t{4});
  g.vendorConsents = kVendorOn;
  g.purposeConsents = "1111111111";
  g.vendorLegitimateInterests = kVendorOn;
  g.purposeLegitimateInterests = "1111111111";
  return g;
}

TEST(TCFDataTest, PurposeDecisions) {
  // `reasons` holds APMTCFConsentReason values as numbers: 1 is granted, 3 not allowed, 4 and 5
  // mean the vendor lacks consent or legitimate interest, 6 and 7 the same for the purpose, and 8
  // no legal basis.
  struct Case {
    const char* what;
    std::function<void(APMTCFDataGenerator&)> change;
    std::vector<std::int64_t> reasons;  // purposes 1, 3, 4, 7
    bool adStorage, adPersonalization, adUserData;
  };
  // Builds a change that restricts purpose 1 alone. Entry 0 of the ten is purpose 1, and the nine
  // left as "" mean no restriction. The returned lambda keeps only the pointer `r`, so pass string
  // literals, which outlive it.
  auto restrict1 = [](const char* r) {
    return [r](APMTCFDataGenerator& g) {
      g.publisherRestrictions = std::vector<std::string>(10);
      g.publisherRestrictions[0] = r;
    };
  };
  // In these rows ad storage follows purpose 1, ad personalization is lost when purpose 4 is
  // refused, and ad user data needs purposes 1 and 7 as well as policy version 4. That is why the
  // two policy version rows lose ad user data although all four reasons are 1.
  const Case cases[] = {
      {"all granted", [](APMTCFDataGenerator&) {}, {1, 1, 1, 1}, true, true, true},
      {"policy version 3",
       [](APMTCFDataGenerator& g) { g.policyVersion = Value(std::int64_t{3}); },
       {1, 1, 1, 1},
       true,
       true,
       false},
      {"no policy version",
       [](APMTCFDataGenerator& g) { g.policyVersion = Value(); },
       {1, 1, 1, 1},
       true,
       true,
       false},
      {"consents only, no legitimate-interest signals",
       [](APMTCFDataGenerator& g) {
         // With both strings gone, purpose 7 reports 5 and not 7, since the vendor's signal is
         // checked before the purpose's. Purposes 1, 3 and 4 rest on consent and keep their 1.
         g.vendorLegitimateInterests.reset();
         g.purposeLegitimateInterests.reset();
       },
       {1, 1, 1, 5},
       true,
       true,
       false},
      {"purpose 1 needs legitimate interest", restrict1("2"), {8, 1, 1, 1}, false, true, false},
      {"purpose 1 not allowed", restrict1("0"), {3, 1, 1, 1}, false, true, false},
      {"purpose 1 consent required", restrict1("1"), {1, 1, 1, 1}, true, true, true},
      {"vendor without consent",
       [](APMTCFDataGenerator& g) { g.vendorConsents = kVendorOff; },
       {4, 4, 4, 1},
       false,
       false,
       false},
      {"vendor string too short",
       [](APMTCFDataGenerator& g) { g.vendorConsents = std::string(754, '1'); },
       {4, 4, 4, 1},
       false,
       false,
       false},
      {"purpose 4 not consented",
       [](APMTCFDataGenerator& g) { g.purposeConsents = "1110111111"; },
       {1, 1, 6, 1},
       true,
       false,
       true},
      {"purpose one treatment in CH",
       [](APMTCFDataGenerator& g) {
         // The leading 0 refuses purpose 1, yet its reason stays 1: the treatment flag together
         // with publisher country "CH" grants it without the consent bit.
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = Value(std::int64_t{1});
         g.publisherCC = "CH";
       },
       {1, 1, 1, 1},
       true,
       true,
       true},
      {"purpose one treatment elsewhere",
       [](APMTCFDataGenerator& g) {
         // Same refusal and same flag as the row before, but with another country the consent bit
         // counts again. Purpose 1 gives 6, which takes ad storage and ad user data down with it.
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = Value(std::int64_t{1});
         g.publisherCC = "DE";
       },
       {6, 1, 1, 1},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    // A fresh generator for each row keeps one row's change from leaking into the next.
    auto g = allGranted();
    c.change(g);
    const auto data = g.generateData();
    std::vector<std::int64_t> reasons;
    // The order must match `Case::reasons`, because the two vectors are compared position by
    // position.
    for (const std::int64_t purpose : {1, 3, 4, 7})
      reasons.push_back(
          data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
    EXPECT_EQ(reasons, c.reasons) << c.what;
    EXPECT_EQ(data.isAdStoragePurposeGranted(), c.adStorage) << c.what;
    EXPECT_EQ(data.isAdPersonalizationPurposeGranted(), c.adPersonalization) << c.what;
    EXPECT_EQ(data.isAdUserDataPurposeGranted(), c.adUserData) << c.what;
  }
}

TEST(TCFDataTest, PurposeSevenUsesLegitimateInterest) {
  auto g = allGranted();
  // Only the seventh character is set, so the grant can come from no other purpose's bit.
  g.purposeLegitimateInterests = "0000001000";
  // Purpose 7 is a legitimate-interest purpose: its consent bit is not what counts.
  g.purposeConsents = "1111110111";
  auto data = g.generateData();
  EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7), 1);
  g.vendorLegitimateInterests = kVendorOff;
  // The data is a snapshot of the generator, so it has to be built again after each change to `g`.
  data = g.generateData();
  EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7), 5);
  // The vendor bit goes back on so that the check gets past the vendor and reaches the purpose's
  // own 0, which gives 7 in place of 5.
  g.vendorLegitimateInterests = kVendorOn;
  g.purposeLegitimateInterests = "1111110111";
  data = g.generateData();
  EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7), 7);
  // Flexible purpose restricted to consent: consent decides.
  g.publisherRestrictions = std::vector<std::string>(10);
  // Index 6 is purpose 7, and "1" demands consent. The legitimate-interest string still has 0
  // there, so the grant below can only come from the consent basis, which the legal basis check
  // reports as 2.
  g.publisherRestrictions[6] = "1";
  g.purposeConsents = "1111111111";
  data = g.generateData();
  EXPECT_EQ(data.legalBasisCheckFromPurposeID(7), 2);
  EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7), 1);
}

// Through the engine: the application's preferences hold the TCF values.
class TCFClientTest : public engine_testing::EngineTest {
 protected:
  // Preferences outlive the process, so they are cleared before a test as well as after it; values
  // left by an interrupted run would otherwise change the result.
  TCFClientTest() { clearTCFState(); }
  ~TCFClientTest() override { clearTCFState(); }

  static void clearTCFState() {
    APMUserDefaults::sharedUserDefaults()->clearAllData();
    // The snapshot suite must go too: a snapshot equal to the next test's values would count as
    // unchanged, and no event would be logged.
    APMUserDefaults::initWithSuiteName(APMTCFUserDefaultSuiteName)->clearAllData();
  }

  static void setApp(const char* key, Value value) {
    APMUserDefaults::sharedUserDefaults()->setObject(value, Value(key));
  }

  // The same signals as allGranted(), but written to the application's preferences. Call it before
  // start(), and override single values after it, since it writes each of its keys again.
  static void setAllGranted(std::int64_t policyVersion = 4) {
    setApp(APMTCFDataGdprAppliesUserDefaultsKey, Value(std::int64_t{1}));
    setApp(APMTCFDataAdvertiserConsentModeEnabledUserDefaultsKey, Value(std::int64_t{1}));
    setApp(APMTCFDataVendorConsentsUserDefaultsKey, Value(kVendorOn));
    setApp(APMTCFDataPurposeConsentsUserDefaultsKey, Value("1111111111"));
    setApp(APMTCFDataCmpSDKIDUserDefaultsKey, Value(std::int64_t{300}));
    setApp(APMTCFDataPolicyVersionUserDefaultsKey, Value(policyVersion));
    setApp(APMTCFDataVendorLegitimateInterestsUserDefaultsKey, Value(kVendorOn));
    setApp(APMTCFDataPurposeLegitimateInterestsUserDefaultsKey, Value("1111111111"));
  }

  void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    // Start-up work is queued, so the queues are run dry before the core and its database are
    // checked.
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
  }

  // Stops the engine and the facade as a process end would, keeping every file.
  void restart() {
    // Work still queued is finished first, so that events and the snapshot are stored before the
    // shared instances are dropped.
    env_.runUntilIdle();
    ZEVOveverizuru::resetSharedInstanceForTesting();
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    env_.runUntilIdle();
    start();
  }

  std::vector<ValueMap> tcfEvents() {
    std::vector<ValueMap> out;
    // The database is read on the worker queue. The block fills `out` by reference, so the queues
    // must run before this method returns. The ASSERT inside compiles because the lambda returns
    // nothing, unlike the method around it.
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        if (event && event->name() == "_tcf") out.push_back(event->parameters());
      }
    });
    env_.runUntilIdle();
    return out;
  }

  static std::string text(const ValueMap& map, const char* key) {
    // A missing key and a value that is not a string both give "", so a wrong parameter shows up
    // as a failed comparison.
    const auto found = map.find(Value(key));
    return found != map.end() && found->second.isString() ? found->second.asString() : "";
  }

  static std::string consent(const char* type) {
    const auto settings = APMConsentSettingsUtil::consentSettings();
    return settings ? text(*settings, type) : "";
  }

  static std::optional<std::string> snapshotString() {
    // Opens the suite by name and does not ask the client, so it shows what was really stored. An
    // empty optional means that no snapshot was written.
    return APMUserDefaults::initWithSuiteName(APMTCFUserDefaultSuiteName)
        ->stringForKey(Value(APMTCFDataStringRepresentationUserDefaultsKey));
  }
};

TEST_F(TCFClientTest, ChangedValuesAreLoggedOnceAndGrantConsentFromSourceFive) {
  setAllGranted();
  start();
  auto events = tcfEvents();
  ASSERT_EQ(events.size(), 1u);
  // After the leading 1, CMP 300 is 4 * 64 + 44, written as "4" and "I" in the 64-character
  // alphabet. Then comes policy version 4, and last the flags: DMA 1, gdpr 2, TCF enabled 4 and
  // advertiser mode 8 add up to 15, "f".
  EXPECT_EQ(text(events[0], "_tcfd"), "14I4f");
  // After the leading 2 come the reasons for purposes 1, 3, 4 and 7, in that order.
  EXPECT_EQ(text(events[0], "_tcfd2"), "21111");
  // First run with the current state string missing, but the vendor has consent: no fix; the
  // snapshot was empty, so the consent differs from it.
  EXPECT_EQ(text(events[0], "_tcfm"), "01");
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 5);
  EXPECT_EQ(consent("ad_storage"), "granted");
  EXPECT_EQ(consent("ad_personalization"), "granted");
  EXPECT_EQ(consent("ad_user_data"), "granted");
  const auto stored = snapshotString();
  ASSERT_TRUE(stored);
  // The long vendor strings are reduced to one yes or no for vendor 755, while the purpose strings
  // are kept whole. A change that touches only other vendors therefore leaves this string the
  // same.
  EXPECT_EQ(*stored, "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,"
                     "hasZirizaInVendorConsents=1,hasZirizaInVendorLegitimateInterests=1,"
                     "gdprApplies=1,policyVersion=4,purposeConsents=1111111111,"
                     "purposeLegitimateInterests=1111111111");

  // Unchanged values at the next launch: nothing logged again.
  restart();
  // The database survives the restart, so this counts the events of both launches: still 1 means
  // the second launch added none.
  EXPECT_EQ(tcfEvents().size(), 1u);

  // A change is logged again; policy version 3 denies ad user data only.
  setApp(APMTCFDataPolicyVersionUserDefaultsKey, Value(std::int64_t{3}));
  restart();
  events = tcfEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events[1], "_tcfd"), "14I3f");
  EXPECT_EQ(text(events[1], "_tcfm"), "01");
  EXPECT_EQ(consent("ad_storage"), "granted");
  EXPECT_EQ(consent("ad_personalization"), "granted");
  EXPECT_EQ(consent("ad_user_data"), "denied");
}

TEST_F(TCFClientTest, NoTCFValuesDoNothing) {
  start();
  EXPECT_TRUE(tcfEvents().empty());
  EXPECT_FALSE(snapshotString());
  EXPECT_NE(APMConsentSettingsUtil::consentSource(), 5);
}

TEST_F(TCFClientTest, WhenTCFStopsApplyingTheEventIsLoggedButNoConsentSet) {
  setAllGranted();
  // Must follow setAllGranted(), which writes 1 here. A stored 0 is a present value, unlike a
  // missing key, so there is still something to log.
  setApp(APMTCFDataGdprAppliesUserDefaultsKey, Value(std::int64_t{0}));
  start();
  const auto events = tcfEvents();
  ASSERT_EQ(events.size(), 1u);
  // DMA on, TCF enabled, advertiser mode on, gdpr off: flags 13.
  EXPECT_EQ(text(events[0], "_tcfd"), "14I4d");
  EXPECT_NE(APMConsentSettingsUtil::consentSource(), 5);
  // The snapshot is kept even though no consent was set.
  EXPECT_TRUE(snapshotString());
}

TEST_F(TCFClientTest, TheOneTimeVendorFixSetsTheDeniedConsent) {
  setAllGranted();
  setApp(APMTCFDataVendorConsentsUserDefaultsKey, Value(kVendorOff));
  // A snapshot from an older version without "_v_=2" in its state string.
  APMUserDefaults::initWithSuiteName(APMTCFUserDefaultSuiteName)
      ->setObject(Value("isTCFDataEnabled=1"),
                  Value(APMTCFDataStringRepresentationUserDefaultsKey));
  start();
  const auto events = tcfEvents();
  ASSERT_EQ(events.size(), 1u);
  // Purposes 1, 3 and 4 fail with 4 because the vendor has no consent. Purpose 7 stays at 1, as it
  // rests on the vendor's legitimate interest, which is still on.
  EXPECT_EQ(text(events[0], "_tcfd2"), "24441");
  // The fix applies; the previous snapshot had no values, so all three were denied already.
  EXPECT_EQ(text(events[0], "_tcfm"), "10");
  // Consent is set here although the "0" above says it did not change: the fix alone is enough.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 5);
  EXPECT_EQ(consent("ad_storage"), "denied");
}

TEST_F(TCFClientTest, BundleParameterEncoding) {
  struct Case {
    Value cmp, version, gdpr, advertiser;
    bool dma;
    const char* expected;
  };
  const Value one(std::int64_t{1});
  // The CMP ID takes two characters, so 4095 (64 * 64 - 1) is the largest that fits, and the
  // policy version takes one, up to 63. Values outside that range, such as 5000, 64 or -1, are
  // written as 0, just like absent ones.
  const Case cases[] = {
      {Value(std::int64_t{300}), Value(std::int64_t{4}), one, one, true, "14I4f"},
      {Value(std::int64_t{7}), Value(std::int64_t{2}), one, one, false, "1072e"},
      {Value(), Value(), Value(), Value(), false, "10004"},
      {Value(std::int64_t{5000}), Value(std::int64_t{64}), Value(), Value(), true, "10005"},
      {Value(std::int64_t{4095}), Value(std::int64_t{63}), Value(), Value(), false, "1___4"},
      {Value(std::int64_t{-1}), Value(std::int64_t{-1}), Value(), Value(), false, "10004"},
  };
  for (const auto& c : cases) {
    clearTCFState();
    setApp(APMTCFDataCmpSDKIDUserDefaultsKey, c.cmp);
    setApp(APMTCFDataPolicyVersionUserDefaultsKey, c.version);
    setApp(APMTCFDataGdprAppliesUserDefaultsKey, c.gdpr);
    setApp(APMTCFDataAdvertiserConsentModeEnabledUserDefaultsKey, c.advertiser);
    // A client of its own, without the engine. It starts with no values and with the DMA region
    // on, so each row sets the flag and reads the preferences before encoding.
    APMTCFClient client;
    client.setIsDMARegion(c.dma);
    client.readTCFData();
    EXPECT_EQ(client.tcfBundleParameterValue(), c.expected) << c.expected;
  }
}

TEST_F(TCFClientTest, StateStringListsPresentValuesOnly) {
  APMTCFClient client;
  client.readTCFData();
  // The version mark and the enabled flag are written even with nothing stored, but they do not
  // count as data to read.
  EXPECT_EQ(client.stringRepresentationFromTCFData(), "_v_=2,isTCFDataEnabled=1");
  EXPECT_FALSE(client.hasTCFDataToRead());

  setApp(APMTCFDataVendorLegitimateInterestsUserDefaultsKey, Value(kVendorOff));
  setApp(APMTCFDataPurposeLegitimateInterestsUserDefaultsKey, Value("01"));
  // The key ends in the purpose number, and the 755th character is this vendor's. Of the whole
  // string only "2" is kept, in the third of ten slots joined by nine bars.
  setApp("IABTCF_PublisherRestrictions3", Value(std::string(754, '0') + "2"));
  setApp(APMTCFDataPurposeOneTreatmentUserDefaultsKey, Value(true));
  setApp(APMTCFDataPublisherCCUserDefaultsKey, Value("CH"));
  // Wrongly typed values read as absent.
  setApp(APMTCFDataCmpSDKIDUserDefaultsKey, Value("300"));
  setApp(APMTCFDataPurposeConsentsUserDefaultsKey, Value(std::int64_t{1}));
  // The client keeps its earlier values until it reads again, and that read replaces all of them.
  client.readTCFData();
  EXPECT_EQ(client.stringRepresentationFromTCFData(),
            "_v_=2,isTCFDataEnabled=1,hasZirizaInVendorLegitimateInterests=0,"
            "purposeLegitimateInterests=01,publisherRestrictions=||2|||||||,"
            "isPurposeOneTreatmentEnabled=1,publisherCC=CH");
  EXPECT_TRUE(client.hasTCFDataToRead());
}

}  // namespace
