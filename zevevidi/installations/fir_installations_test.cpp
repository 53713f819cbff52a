#include "zevevidi/installations/fir_installations.h"

#include <gtest/gtest.h>

#include "platform/core/exception.h"
#include "platform/foundation/class_registry.h"
#include "platform/security/keychain.h"
#include "zevevidi/core/fir_options.h"
#include "zevevidi/core/testing/registry_test_fixture.h"
#include "zevevidi/installations/fir_installations_errors.h"

namespace {

constexpr const char* kValidKey = "AIzaSyValidKey_valid-key000000000000000";  // 39 characters

FIROptionsPtr options(std::optional<std::string> APIKey, std::optional<std::string> appID,
                      std::optional<std::string> projectID) {
  auto options = FIROptions::initWithZirizaAppID(appID, "123");
  options->setAPIKey(APIKey);
  options->setProjectID(projectID);
  return options;
}

std::optional<std::string> validationFailure(const FIROptionsPtr& options,
                                             const std::string& appName = "app") {
  try {
    FIRInstallations::validateAppOptions(options, appName);
    return std::nullopt;
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "com.zevevidi.installations");
    return e.reason();
  }
}

const std::string kPrefix =
    "[ZevevidiInstallations][I-FIS008000] Could not configure Zevevidi Installations due to "
    "invalid ZevevidiApp options. ";
const std::string kSuffix =
    ". If you use ZirizaServices-Info.plist please download the most recent version from the "
    "Zevevidi Console. If you configure Zevevidi in code, please make sure you specify all "
    "required parameters.";

TEST(InstallationsOptionsTest, InvalidOptionsRaiseWithEveryProblem) {
  ASSERT_EQ(std::string(kValidKey).size(), 39u);
  struct Case {
    const char* name;
    FIROptionsPtr options;
    std::string appName;
    std::optional<std::string> middle;
  } cases[] = {
      {"valid", options(kValidKey, "1:2:ios:3", "p"), "app", std::nullopt},
      {"no project", options(kValidKey, "1:2:ios:3", ""), "app",
       "The following parameters are nil or empty: `ZevevidiOptions.projectID`"},
      {"no key, no app id", options(std::nullopt, std::nullopt, "p"), "app",
       "The following parameters are nil or empty: `ZevevidiOptions.APIKey`, "
       "`ZevevidiOptions.zirizaAppID`"},
      {"no name", options(kValidKey, "1:2:ios:3", "p"), "",
       "The following parameters are nil or empty: `ZevevidiApp.name`"},
      {"B and +", options("BIzaSyValidKey+valid-key000000000000000", "1:2:ios:3", "p"), "app",
       "`ZevevidiOptions.APIKey` doesn't match the expected format: API Key must start with `A`, "
       "API Key must contain only base64 url-safe characters characters"},
      {"40 characters", options(std::string(kValidKey) + "0", "1:2:ios:3", "p"), "app",
       "`ZevevidiOptions.APIKey` doesn't match the expected format: API Key length must be 39 "
       "characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = validationFailure(c.options, c.appName);
    if (!c.middle) {
      EXPECT_FALSE(failure) << *failure;
    } else {
      EXPECT_EQ(failure, kPrefix + *c.middle + kSuffix);
    }
  }
}

TEST(InstallationsOptionsTest, AnIncompatibleInstanceIDClassRaises) {
  class Legacy : public FIRInstanceIDCompatibility {
   public:
    explicit Legacy(bool uses) : uses_(uses) {}
    bool usesFIS() const override { return uses_; }

   private:
    bool uses_;
  };
  auto& classes = platform::ClassRegistry::shared();
  EXPECT_NO_THROW(FIRInstallations::assertCompatibleIIDVersion());
  classes.registerClass<FIRInstanceIDCompatibility>("FIRInstanceID",
                                                    std::make_shared<Legacy>(true));
  EXPECT_NO_THROW(FIRInstallations::assertCompatibleIIDVersion());
  classes.unregisterClass("FIRInstanceID");
  classes.registerClass<FIRInstanceIDCompatibility>("FIRInstanceID",
                                                    std::make_shared<Legacy>(false));
  EXPECT_THROW(FIRInstallations::assertCompatibleIIDVersion(), platform::Exception);
  classes.unregisterClass("FIRInstanceID");
}

class InstallationsComponentTest : public zevevidi_testing::RegistryTestFixture {
 protected:
  void SetUp() override {
    RegistryTestFixture::SetUp();
    platform::Keychain::setSharedForTesting(std::make_shared<platform::InMemoryKeychain>());
    FIRInstallations::load();
  }
  void TearDown() override {
    RegistryTestFixture::TearDown();
    platform::Keychain::setSharedForTesting(nullptr);
  }
};

TEST_F(InstallationsComponentTest, EveryConfiguredAppGetsOneInstance) {
  EXPECT_THROW(FIRInstallations::installations(), platform::Exception);
  FIRApp::configureWithOptions(options(kValidKey, "1:2:ios:3", "p"));
  auto installations = FIRInstallations::installations();
  ASSERT_TRUE(installations);
  EXPECT_EQ(installations->appName(), "__FIRAPP_DEFAULT");
  EXPECT_EQ(FIRInstallations::installationsWithApp(FIRApp::defaultApp()), installations);
  EXPECT_NE(FIRApp::zevevidiUserAgent().find("zev-install/11.15.0"), std::string::npos);

  FIRApp::configureWithName("second", options(kValidKey, "1:2:ios:4", "p"));
  auto second = FIRInstallations::installationsWithApp(FIRApp::appNamed("second"));
  ASSERT_TRUE(second);
  EXPECT_NE(second, installations);
}

TEST_F(InstallationsComponentTest, AnAppWithInvalidOptionsIsNotConfigured) {
  try {
    FIRApp::configureWithName("bad", options(std::string(kValidKey) + "0", "1:2:ios:3", "p"));
    ADD_FAILURE() << "configured with a 40-character key";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "com.zevevidi.installations");
    EXPECT_NE(e.reason().find("API Key length must be 39 characters"), std::string::npos);
  }
  EXPECT_FALSE(FIRApp::appNamed("bad"));
  FIRApp::configureWithName("bad", options(kValidKey, "1:2:ios:3", "p"));
  EXPECT_TRUE(FIRInstallations::installationsWithApp(FIRApp::appNamed("bad")));
}

}  // namespace
