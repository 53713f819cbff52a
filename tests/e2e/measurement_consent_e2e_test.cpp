// Analytics storage consent across uploads through the real host: an application whose
// information property list denies analytics storage by default uploads while denied, then the
// application grants it. What was counted while denied must not reach the first granted upload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using platform::Value;

constexpr const char* kBundleID = "com.example.consent";

class MeasurementConsentEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementConsentEndToEndTest()
      : MeasurementHostTest(kBundleID, {{Value("ZIRIZA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE"),
                                         Value(false)}}) {}

  // The events of one bundle (protoc text without blanks), each as its own text.
  static std::vector<std::string> eventsOf(const std::string& bundle) {
    std::vector<std::string> out;
    const std::string marker = "events{";
    for (std::size_t at = bundle.find(marker); at != std::string::npos;
         at = bundle.find(marker, at + 1)) {
      int depth = 0;
      std::size_t end = at + marker.size() - 1;
      for (; end < bundle.size(); ++end) {
        if (bundle[end] == '{') ++depth;
        if (bundle[end] == '}' && --depth == 0) break;
      }
      out.push_back(bundle.substr(at, end + 1 - at));
    }
    return out;
  }

  // The uploaded "level_up" events (from request `from` on) whose "round" is `round`, each with
  // its bundle's consent signals.
  struct Uploaded {
    std::string event;
    std::string bundle;
  };
  std::vector<Uploaded> levelUps(const std::string& round, std::size_t from = 0) {
    std::vector<Uploaded> out;
    for (const auto& bundle : uploadedBundles(from)) {
      for (const auto& event : eventsOf(bundle)) {
        if (contains(event, "name:\"level_up\"") &&
            contains(event, "params{name:\"round\"string_value:\"" + round + "\"}")) {
          out.push_back({event, bundle});
        }
      }
    }
    return out;
  }
};

TEST_F(MeasurementConsentEndToEndTest, TheFirstGrantedUploadCarriesNothingCountedWhileDenied) {
  ASSERT_FALSE(service_.baseURL().empty());
  startHost({.debug = true});

  // A fresh install, analytics storage denied by the property list: the events are counted and
  // uploaded (without identifiers) all the same.
  replies({logEventCall("level_up", {{"round", "denied-1"}}),
           logEventCall("level_up", {{"round", "denied-2"}})});
  ASSERT_TRUE(uploadHolds("denied-1")) << hostLog();
  ASSERT_TRUE(uploadHolds("denied-2")) << hostLog();
  const auto second = levelUps("denied-2");
  ASSERT_EQ(second.size(), 1u) << hostLog();
  EXPECT_TRUE(contains(second[0].bundle, "consent_signals:\"G1-0\"")) << second[0].bundle;
  // Counting went on while denied: the second event knows the first.
  EXPECT_TRUE(contains(second[0].event, "previous_timestamp_millis:")) << second[0].event;

  const std::size_t before = service_.requests().size();
  replies({analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", true}}}),
           logEventCall("level_up", {{"round", "granted"}})});
  ASSERT_TRUE(uploadHolds("granted", before)) << hostLog();
  const auto granted = levelUps("granted", before);
  ASSERT_EQ(granted.size(), 1u) << hostLog();
  EXPECT_TRUE(contains(granted[0].bundle, "consent_signals:\"G1-1\"")) << granted[0].bundle;
  // The granted-time counts come back: the events logged while denied are not its previous ones.
  EXPECT_FALSE(contains(granted[0].event, "previous_timestamp_millis:")) << granted[0].event;
}

}  // namespace
}  // namespace lumora::e2e
