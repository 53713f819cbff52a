// Runs the real measurement-probe binary over a fresh state root, several times where a rule
// spans launches.
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tools/measurement-probe/probe_test_support.h"
#include "tools/testing/reader_goes_away.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

using probe_testing::ProbeRun;

// All runs in one test share the state root under home(), so what one run() leaves on disk is what
// the next one starts from. The tests below depend on the order of their launches for that reason.
class MeasurementProbeTest : public probe_testing::ProbeTest {
 protected:
  // This is the place where the configuration must end up, under Application Support.
  // PersistedConfigurationAcrossLaunches plants a file of the same name under Preferences and
  // expects it to arrive here.
  std::string configFile() const {
    return home() + "/Application Support/Ziriza/Measurement/com.ziriza.duz.measurement.plist";
  }
  // The file is read afresh on each call, so call this after the run whose effect is wanted. A
  // file that cannot be read, or whose root is not a map, gives an empty map, and a lookup then
  // fails as a missing key.
  platform::ValueMap configContents() const {
    auto stored = platform::readPropertyListFile(configFile());
    return stored && stored->isMap() ? stored->asMap() : platform::ValueMap{};
  }
};

// The message holds "% " and "%d" on purpose. Both must come out verbatim, which would not happen
// if the text were used as a format string somewhere on its way to the log. The code 99001 is
// padded to six digits in the printed form, I-ACS099001.
const std::string kDebugLine = R"({"op":"log","level":7,"code":99001,"message":"100% %d done"})";
const std::string kPrinted = "11.15.0 - <DevAzerirerize>[I-ACS099001] 100% %d done";

// The launches form one chain: off by default, refused in a store build, switched on, still on
// without the argument, switched off, still off. Reordering them changes what the stored flag
// holds at each step.
TEST_F(MeasurementProbeTest, DebugModeFollowsTheArgumentsAndPersistsAcrossLaunches) {
  EXPECT_THAT(run("", {kDebugLine}).log, Not(HasSubstr(kPrinted)));
  // The same argument that works in the next launch has no effect together with --store-build. The
  // probe's own option stands before the "--", the argument that sets debug mode after it.
  EXPECT_THAT(run("--store-build -- -APMAnalyticsDebugEnabled", {kDebugLine}).log,
              Not(HasSubstr(kPrinted)));

  const auto enabled = run("-- -APMAnalyticsDebugEnabled", {kDebugLine});
  EXPECT_THAT(enabled.log, HasSubstr(kPrinted));
  EXPECT_THAT(enabled.log, HasSubstr("[I-ACS024000] Debug mode is on"));
  // The flag is looked up in the host application's preferences and not in the measurement
  // configuration file that configFile() names.
  const auto preferences =
      platform::readPropertyListFile(home() + "/Preferences/com.lumora.host.plist");
  ASSERT_TRUE(preferences && preferences->isMap());
  EXPECT_EQ(*preferences->find(platform::Value("/ziriza/measurement/debug_mode")),
            platform::Value(true));

  // This launch gets no argument, so the line can be printed only because of the flag stored by
  // the launch before.
  EXPECT_THAT(run("", {kDebugLine}).log, HasSubstr(kPrinted));
  // The "no" form must do two things: silence this launch, and replace the stored true so that the
  // following launch, again without arguments, stays silent too.
  EXPECT_THAT(run("-- -noAPMAnalyticsDebugEnabled", {kDebugLine}).log, Not(HasSubstr(kPrinted)));
  EXPECT_THAT(run("", {kDebugLine}).log, Not(HasSubstr(kPrinted)));
}

// A level 2 report takes only one of the two routes: it shows up among the probe's output lines,
// while the log file has no trace of its code.
TEST_F(MeasurementProbeTest, SilentReportsArePrintedByTheProbeButNotLogged) {
  const auto result = run("", {R"({"op":"log","level":2,"code":19000,"message":"quiet"})"});
  EXPECT_THAT(result.reportedCodes(), testing::ElementsAre(19000));
  EXPECT_EQ(result.lines[0]["level"], 2);
  EXPECT_THAT(result.log, Not(HasSubstr("I-ACS019000")));
}

TEST_F(MeasurementProbeTest, HealthTextAfterThePeriodUnderTheMockClock) {
  // The period is measured on the mock clock, so nothing here waits for real time. Three reports
  // share level 1 and code 34019 and differ only in their text. The single reports at levels 0 and
  // 3 must not be the ones the health text shows.
  const auto result =
      run("--mock-clock 1700000000",
          {R"({"op":"log","level":1,"code":34019,"message":"Failed one"})",
           R"({"op":"log","level":1,"code":34019,"message":"Failed two"})",
           R"({"op":"log","level":1,"code":34019,"message":"Failed three"})",
           R"({"op":"log","level":0,"code":1,"message":"zero"})",
           R"({"op":"log","level":3,"code":3,"message":"three"})", R"({"op":"health","period":60})",
           R"({"op":"advance","seconds":61})", R"({"op":"health","period":60})"});
  const auto replies = result.replies();
  // There is one reply for each of the eight commands, so index 5 is the health command before the
  // clock moves and index 7 the one after it.
  ASSERT_EQ(replies.size(), 8u);
  // No mock time has passed yet, which is less than the period of 60, so there is no text. After
  // the advance 61 seconds have passed and the second request gets one.
  EXPECT_TRUE(replies[5]["result"].is_null());
  // Which of the three messages is kept as the sample is not fixed, so each of them is accepted.
  // The rest of the text must match exactly.
  EXPECT_THAT(replies[7]["result"].get<std::string>(),
              testing::AnyOf("3:1E_111500:Failed one", "3:1E_111500:Failed two",
                             "3:1E_111500:Failed three"));
}

TEST_F(MeasurementProbeTest, PersistedConfigurationAcrossLaunches) {
  // An older version's file in the preferences folder is moved on start.
  platform::FileManager::defaultManager().createDirectory(home() + "/Preferences", true);
  // The "legacy" key is a marker: finding it later in the new file shows that the contents were
  // carried over and not just that the old file was deleted.
  platform::writePropertyListFile(home() + "/Preferences/com.ziriza.duz.measurement.plist",
                                  platform::Value::map({{"legacy", 1}}),
                                  platform::PropertyListFormat::Binary);
  // The first value has a null inside a list, which a property list cannot represent. It has to be
  // turned away without spoiling the changes around it, so "deep" is missing from the file at the
  // end while "last" is there.
  const auto first =
      run("--mock-clock 1700000000",
          {R"({"op":"configSet","key":"deep","value":[1,null]})", R"({"op":"midnightOffset"})",
           R"({"op":"measurementEnabledState","state":1})",
           R"({"op":"configSet","key":"last","value":"just before the end"})"});
  EXPECT_THAT(first.log, HasSubstr("[I-ACS043003]"));
  EXPECT_FALSE(platform::FileManager::defaultManager().fileExists(
      home() + "/Preferences/com.ziriza.duz.measurement.plist"));
  // Replies are in command order, so index 1 is the answer to midnightOffset.
  const double offset = first.replies()[1]["result"].get<double>();
  // The offset lies within one day of 86400 seconds, with the upper end excluded.
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 86400);
  // The offset must be a whole number of milliseconds. For example 1234.567 survives the rounding
  // unchanged, while 1234.5678 would become 1234.568 and fail.
  EXPECT_EQ(std::round(offset * 1000) / 1000, offset);
  // The last change was still waiting for its timed write when the input ended.
  const auto contents = configContents();
  EXPECT_EQ(contents.at(platform::Value("last")), platform::Value("just before the end"));
  EXPECT_EQ(contents.at(platform::Value("legacy")), platform::Value(1));
  EXPECT_EQ(contents.count(platform::Value("deep")), 0u);

  // Removing the configuration file separates the two kinds of state. The enabled state set in the
  // first launch must still read 1, so it cannot depend on this file.
  platform::FileManager::defaultManager().removeItem(configFile());
  const auto second =
      run("", {R"({"op":"measurementEnabledState"})", R"({"op":"midnightOffset"})"});
  EXPECT_EQ(second.replies()[0]["result"], 1);
  const auto third = run("", {R"({"op":"midnightOffset"})"});
  // Only the second and third launches are compared. The first one's offset is left out because
  // the configuration file was removed after it.
  EXPECT_EQ(third.replies()[0]["result"], second.replies()[1]["result"]);
}

// The first block throws and the second must still run, so an exception costs only its own block
// and the worker goes on. The third throws in synchronous mode.
TEST_F(MeasurementProbeTest, WorkerBlocks) {
  const auto result = run("", {R"({"op":"worker","throw":true,"blockID":"Probe:1"})",
                               R"({"op":"worker","blockID":"Probe:2"})",
                               R"({"op":"worker","throw":true,"sync":true,"blockID":"Probe:3"})"});
  // The list is exact and ordered, so an additional report, or one from the block that does not
  // throw, fails here.
  EXPECT_THAT(result.reportedCodes(), testing::ElementsAre(30000, 30003, 30004));
  const auto replies = result.replies();
  EXPECT_EQ(replies[0]["result"]["ran"], false);
  EXPECT_EQ(replies[1]["result"]["ran"], true);
  EXPECT_THAT(result.log, HasSubstr("[I-ACS030000] Exception on worker queue. Block ID=Probe:1."));
}

// Most inputs here are edge cases: a repeated key, a key without a value, a broken escape and a
// bad hex digit. A broken escape is a null result, whereas bad hex makes the command itself fail
// with an error.
TEST_F(MeasurementProbeTest, Utilities) {
  const auto replies =
      run("",
          {R"({"op":"lsb64","hex":"010203"})", R"({"op":"md5String","text":"abc"})",
           R"({"op":"parseQuery","query":"a=1&a=2&b"})", R"({"op":"unescape","text":"a+b%20c"})",
           R"({"op":"unescape","text":"%zz"})", R"({"op":"lsb64","hex":"0g"})"})
          .replies();
  ASSERT_EQ(replies.size(), 6u);
  // The last byte is the least significant one: 1 * 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ(replies[0]["result"], 66051);
  EXPECT_EQ(replies[1]["result"], "900150983cd24fb0d6963f7d28e17f72");
  // The first value of a repeated key wins, so "a" is 1 and not 2, and "b" without an equals sign
  // gets an empty string.
  EXPECT_EQ(replies[2]["result"], (json{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(replies[3]["result"], "a b c");
  EXPECT_TRUE(replies[4]["result"].is_null());
  EXPECT_TRUE(replies[5].contains("error"));
}

// The commands act on one store in turn, so each reply shows the state at that moment. Reply 1
// still calls ad_storage granted because the command denying it comes afterwards.
TEST_F(MeasurementProbeTest, ConsentStoreAnswers) {
  const auto replies =
      run("",
          {R"({"op":"consent"})",
           R"({"op":"consentSet","settings":{"analytics_storage":"denied","ad_user_data":"EU_CONSENT_POLICY"}})",
           R"({"op":"consentSet","settings":{"ad_storage":"denied"}})",
           R"({"op":"consentConfigure","delegated":{"ad_user_data":"ad_storage"},"defaults":{"ad_user_data":"granted"}})",
           R"({"op":"consentSource","source":10})", R"({"op":"consentAccepts","source":5})",
           R"({"op":"consentSource","source":30})", R"({"op":"consentAccepts","source":40})"})
          .replies();
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies[0]["result"]["signals"], "G1--");
  EXPECT_EQ(replies[0]["result"]["diagnostics"], "19999");
  EXPECT_EQ(replies[1]["result"]["adUserDataDenied"], true);
  // Only the fourth character is checked: it was 9 in the untouched store and is 8 once the EU
  // consent policy has decided ad_user_data.
  EXPECT_EQ(replies[1]["result"]["diagnostics"].get<std::string>()[3], '8');
  EXPECT_EQ(replies[1]["result"]["description"],
            "ad_storage is granted. analytics_storage is denied. ad_user_data is denied "
            "(eu_consent_policy).");
  // A default of "granted" does not lift the denial. By now ad_user_data has been denied by
  // policy, and ad_storage, to which it is delegated, is denied as well.
  EXPECT_EQ(replies[3]["result"]["adUserDataDenied"], true);
  // Source 5 against a current 10 counts as equal priority and is accepted. Source 40 against a
  // current 30 is neither equal nor accepted.
  EXPECT_EQ(replies[5]["result"], (json{{"equalPriority", true}, {"accepted", true}}));
  EXPECT_EQ(replies[7]["result"], (json{{"equalPriority", false}, {"accepted", false}}));
}

// Standard output that fails ends the probe at once with status 74, whether its reader went away
// (`(endless input) | measurement-probe | head -1`: silently) or a write failed (said on standard
// error); what the commands before did is kept: the configuration change still waiting for its
// timed write (the mock clock never lets it fall due) reaches the file.
TEST_F(MeasurementProbeTest, FailedOutputEndsTheProbeAtOnceAndKeepsWhatWasDone) {
  // The log is read when the lambda is called, not when it is made, because each run below writes
  // the same file anew.
  const auto logText = [this] {
    std::ifstream log(scratch_ / "log");
    std::stringstream all;
    all << log.rdbuf();
    return all.str();
  };
  const std::string kept = R"({"op":"configSet","key":"kept","value":"before the end"})";
  // Each of these commands produces output but changes no configuration, so the probe keeps
  // writing after its reader has gone and "kept" stays the only change to look for.
  std::string endless;
  for (int i = 0; i < 64; ++i)
    endless += std::string(R"({"op":"md5String","text":"abc"})") + "\n";
  const auto run = tool_testing::runWhileTheReaderGoesAway(
      {{LUMORA_MEASUREMENT_PROBE, "--mock-clock", "1700000000"},
       {"LUMORA_HOME=" + home()},
       kept + "\n",
       endless,
       scratch_ / "log",
       // The first line and the end must come: a loaded machine may take many seconds.
       std::chrono::milliseconds(std::llround(platform::testing::kMustComeSeconds * 1000))});
  EXPECT_EQ(json::parse(run.firstLine, nullptr, false).value("op", ""), "configSet")
      << run.firstLine;
  // The order of the conditions matters: the status must exist, and WEXITSTATUS means something
  // only after a normal exit. A probe killed by SIGPIPE would fail at WIFEXITED.
  EXPECT_TRUE(run.waitStatus && WIFEXITED(*run.waitStatus) && WEXITSTATUS(*run.waitStatus) == 74)
      << tool_testing::describeEnd(run.waitStatus);
  EXPECT_EQ(configContents()[platform::Value("kept")], platform::Value("before the end"));
  EXPECT_THAT(logText(), Not(HasSubstr("cannot write standard output")));

  // Onto a full device: the first command runs, the second (read after the failure) does not;
  // the usage fails the same way.
  platform::FileManager::defaultManager().removeItem(configFile());
  {
    // Both lines set the same key, first to "again" and then to "before the end", so the value
    // left in the file tells which of them ran. The inner scope closes the stream, and so flushes
    // the file, before the shell opens it.
    std::ofstream input(scratch_ / "input");
    input << R"({"op":"configSet","key":"kept","value":"again"})"
          << "\n"
          << kept << "\n";
  }
  for (const std::string options : {"--mock-clock 1700000000", "--help"}) {
    SCOPED_TRACE(options);
    // A probe that does not end is stopped after a bound: its status is then timeout's 124.
    const std::string line = "LUMORA_HOME='" + home() + "' timeout " +
                             std::to_string(static_cast<int>(platform::testing::patience(60.0))) +
                             " '" LUMORA_MEASUREMENT_PROBE "' " + options + " < '" +
                             (scratch_ / "input") + "' > /dev/full 2> '" + (scratch_ / "log") + "'";
    // The shell passes on the status of timeout, which in turn passes on that of the probe, so 74
    // arrives here unchanged.
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 74);
    // Writes to /dev/full fail with ENOSPC, whose text ends the message. Unlike a reader that went
    // away, this failure has to be reported.
    EXPECT_THAT(logText(), HasSubstr("measurement-probe: cannot write standard output: No space "
                                     "left on device"));
  }
  // "again" proves two things: the pending change was still written out, and the second command
  // never ran. The --help pass must not have touched the file either.
  EXPECT_EQ(configContents()[platform::Value("kept")], platform::Value("again"));
}

TEST_F(MeasurementProbeTest, EnvironmentFactsComeFromTheProcessSurroundings) {
  const std::string bundle = scratch_ / "App.bundle";
  std::filesystem::create_directories(bundle + "/Resources");
  platform::ValueMap options;
  options[platform::Value("ZIRIZA_APP_ID")] = platform::Value("1:1:ios:1");
  // Info.plist is an empty map, so the application ID expected below can come only from the
  // service file under Resources.
  ASSERT_TRUE(platform::writePropertyListFile(bundle + "/Info.plist", platform::Value::emptyMap(),
                                              platform::PropertyListFormat::Xml));
  ASSERT_TRUE(platform::writePropertyListFile(bundle + "/Resources/ZirizaService-Info.plist",
                                              platform::Value(options),
                                              platform::PropertyListFormat::Xml));
  // POSIX TZ offsets count westward, so their sign is opposite to the result: UTC-5:30 lies east
  // and gives 5 * 60 + 30 = 330, UTC+3:30 gives -210. The language is lowercased with a hyphen,
  // and an empty LANGUAGE with the C locale gives null.
  struct Case {
    std::string environment;
    std::int64_t minutes;
    json language;
  } cases[] = {
      {"TZ=UTC-5:30 LANGUAGE=en_US", 330, "en-us"},
      {"TZ=UTC+3:30 LANGUAGE= LC_ALL=C", -210, nullptr},
  };
  for (const auto& c : cases) {
    // These assignments take effect at the next run(), so they must be set before it. The bundle
    // path is quoted, as it stands in a list of shell-style assignments.
    environment_ = c.environment + " LUMORA_BUNDLE='" + bundle + "'";
    const auto replies = run("", {R"({"op":"environment"})"}).replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["result"]["timeZoneOffsetMinutes"], c.minutes) << c.environment;
    EXPECT_EQ(replies[0]["result"]["language"], c.language) << c.environment;
    EXPECT_EQ(replies[0]["result"]["serviceOptions"]["ZIRIZA_APP_ID"], "1:1:ios:1");
    // The model depends on the machine running the test, so only its presence can be checked.
    EXPECT_FALSE(replies[0]["result"]["deviceModel"].get<std::string>().empty());
  }
}

}  // namespace
