#include "platform/foundation/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/damaged_property_lists_for_testing.h"
#include "platform/foundation/testing/lock_holder_for_testing.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/foundation/testing/stored_file_cases_for_testing.h"
#include "platform/log/log.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

constexpr const char* kApp = "com.lumora.tests";

std::string runProbe(const std::string& home, const std::string& command) {
  std::string line =
      "env LUMORA_HOME='" + home + "' LUMORA_BUNDLE= '" LUMORA_PREFERENCES_PROBE "' " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe))
    out += buf;
  int status = ::pclose(pipe);
  return status == 0 ? out : "<exit " + std::to_string(status) + ">" + out;
}

TEST(PreferencesAcrossProcesses, ValuesWrittenByOneRunAreReadByTheNext) {
  ScratchDirForTesting home;
  EXPECT_EQ(runProbe(home.path(), "write"), "");
  // The application's domain file sits under the state root, named after the bundle identifier.
  EXPECT_TRUE(FileManager::defaultManager().fileExists(home / "Preferences/com.lumora.host.plist"));
  EXPECT_TRUE(
      FileManager::defaultManager().fileExists(home / "Preferences/com.lumora.probe.suite.plist"));
  std::string expected =
      "probe|42|" +
      Value::map({{"list", Value::list({1, 2.5, true})}, {"when", Value::date(1709208000.5)}})
          .debugString() +
      "|1\n";
  EXPECT_EQ(runProbe(home.path(), "read"), expected);
}

class PreferencesTest : public ::testing::Test {
 protected:
  ScopedPreferencesForTesting store_{kApp};
};

TEST_F(PreferencesTest, SuiteNamesThePlatformRefuses) {
  for (const char* name : {kApp, "NSGlobalDomain", "../escape", "a/b", ".hidden", "tab\there"}) {
    EXPECT_EQ(Preferences::withSuiteName(name), nullptr) << name;
  }
  EXPECT_EQ(Preferences::withSuiteName(std::string(201, 'x')), nullptr);
  auto empty = Preferences::withSuiteName("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->domain(), kApp);
  auto suite = Preferences::withSuiteName("group.shared");
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->domain(), "group.shared");
}

TEST_F(PreferencesTest, TypedReadConversions) {
  struct Case {
    Value stored;
    std::int64_t integer;
    double real;
    bool boolean;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"42", 42, 42, true, "42"},
      {" -17 apples", -17, -17, true, " -17 apples"},
      {"3.9", 3, 3.9, true, "3.9"},
      {"abc", 0, 0, false, "abc"},
      {"YES", 0, 0, true, "YES"},
      {"true", 0, 0, true, "true"},
      {"NO", 0, 0, false, "NO"},
      {"0", 0, 0, false, "0"},
      {"007", 7, 7, true, "007"},
      {"99999999999999999999", INT64_MAX, 1e20, true, "99999999999999999999"},
      {7, 7, 7, true, "7"},
      {0, 0, 0, false, "0"},
      {-2.75, -2, -2.75, true, "-2.75"},
      {1e30, INT64_MAX, 1e30, true, "1e+30"},
      {std::nan(""), 0, std::nan(""), true, "nan"},
      {true, 1, 1, true, "1"},
      {false, 0, 0, false, "0"},
      {Value::date(5), 0, 0, false, std::nullopt},
      {Bytes{1}, 0, 0, false, std::nullopt},
      {Value::list({1}), 0, 0, false, std::nullopt},
      {Value(), 0, 0, false, std::nullopt},
  };
  auto prefs = Preferences::standard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.debugString());
    ASSERT_TRUE(prefs->setObject("k", c.stored));
    EXPECT_EQ(prefs->integerForKey("k"), c.integer);
    if (std::isnan(c.real)) {
      EXPECT_TRUE(std::isnan(prefs->doubleForKey("k")));
    } else {
      EXPECT_DOUBLE_EQ(prefs->doubleForKey("k"), c.real);
    }
    EXPECT_EQ(prefs->boolForKey("k"), c.boolean);
    EXPECT_EQ(prefs->stringForKey("k"), c.text);
  }
}

TEST_F(PreferencesTest, KindReadsReturnOnlyTheirKind) {
  auto prefs = Preferences::standard();
  prefs->setObject("list", Value::list({"a", "b"}));
  prefs->setObject("mixed", Value::list({"a", 1}));
  prefs->setObject("map", Value::map({{"x", 1}}));
  prefs->setObject("data", Bytes{9});
  EXPECT_EQ(prefs->arrayForKey("list"), (ValueList{"a", "b"}));
  EXPECT_EQ(prefs->stringArrayForKey("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prefs->stringArrayForKey("mixed"), std::nullopt);
  EXPECT_EQ(prefs->arrayForKey("map"), std::nullopt);
  EXPECT_EQ(prefs->dictionaryForKey("map"), (ValueMap{{"x", 1}}));
  EXPECT_EQ(prefs->dictionaryForKey("list"), std::nullopt);
  EXPECT_EQ(prefs->dataForKey("data"), (Bytes{9}));
  EXPECT_EQ(prefs->dataForKey("map"), std::nullopt);
}

TEST_F(PreferencesTest, SearchListIsDomainThenGlobalThenRegistered) {
  auto app = Preferences::standard();
  auto suite = Preferences::withSuiteName("suite.one");
  app->registerDefaults({{"k", "registered"}, {"only registered", 1}});
  EXPECT_EQ(suite->objectForKey("k"), Value("registered"));
  ASSERT_TRUE(app->setPersistentDomain({{"k", "global"}}, kGlobalPreferencesDomain));
  EXPECT_EQ(suite->objectForKey("k"), Value("global"));
  suite->setString("k", "suite");
  EXPECT_EQ(suite->objectForKey("k"), Value("suite"));
  EXPECT_EQ(app->objectForKey("k"), Value("global"));  // suites do not leak into the app

  EXPECT_EQ(suite->dictionaryRepresentation(), (ValueMap{{"k", "suite"}, {"only registered", 1}}));
  EXPECT_EQ(suite->keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(app->persistentDomainForName("suite.one"), (ValueMap{{"k", "suite"}}));
  EXPECT_EQ(app->persistentDomainForName("never.written"), std::nullopt);

  EXPECT_TRUE(suite->removeObjectForKey("k"));
  EXPECT_EQ(suite->objectForKey("k"), Value("global"));
  EXPECT_TRUE(suite->keys().empty());
}

TEST_F(PreferencesTest, RefusedValuesChangeNothing) {
  auto prefs = Preferences::standard();
  ASSERT_TRUE(prefs->setString("k", "kept"));
  for (const Value& bad : {Value(Int32List{1}), Value::map({{1, 2}}), Value::list({Value()})}) {
    ErrorPtr error;
    EXPECT_FALSE(prefs->setObject("k", bad, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kPropertyListWriteInvalidError);
  }
  EXPECT_EQ(prefs->objectForKey("k"), Value("kept"));
}

TEST_F(PreferencesTest, ValuesAndDomainsPastTheSizeLimitsAreRefusedAndChangeNothing) {
  auto prefs = Preferences::standard();
  ASSERT_TRUE(prefs->setString("k", "kept"));
  ErrorPtr error;
  EXPECT_FALSE(prefs->setObject("k", Bytes(kPreferencesMaxValueBytes, 1), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kPropertyListWriteInvalidError);
  EXPECT_EQ(prefs->objectForKey("k"), Value("kept"));

  // Values that fit one by one fill the domain until the next one would pass its limit.
  const Bytes large(kPreferencesMaxValueBytes - 256, 2);
  const std::uint64_t fit = kPreferencesMaxDomainBytes / large.size();
  for (std::uint64_t i = 0; i < fit; ++i) {
    ASSERT_TRUE(prefs->setObject("large" + std::to_string(i), large)) << i;
  }
  error.reset();
  EXPECT_FALSE(prefs->setObject("one too many", large, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kPropertyListWriteInvalidError);
  EXPECT_TRUE(prefs->objectForKey("one too many").isNull());
  // Shrinking is always possible.
  EXPECT_TRUE(prefs->removeObjectForKey("large0"));
  EXPECT_TRUE(prefs->setObject("one too many", large));

  ValueMap whole;
  for (std::uint64_t i = 0; i <= fit; ++i)
    whole[Value("w" + std::to_string(i))] = large;
  EXPECT_FALSE(prefs->setPersistentDomain(whole, "suite.whole", &error));
  EXPECT_EQ(error->code, kPropertyListWriteInvalidError);
  EXPECT_EQ(prefs->persistentDomainForName("suite.whole"), std::nullopt);
}

TEST_F(PreferencesTest, ConcurrentWritersAndReadersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto prefs = t % 2 ? Preferences::standard() : Preferences::withSuiteName("");
      for (int i = 0; i < 200; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        prefs->setInteger(key, i);
        EXPECT_EQ(prefs->integerForKey(key), i);
        prefs->dictionaryRepresentation();
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(Preferences::standard()->keys().size(), 800u);
}

class FilePreferencesTest : public ::testing::Test {
 protected:
  ScratchDirForTesting root_;
  std::string path(const std::string& domain) { return root_ / (domain + ".plist"); }
};

TEST_F(FilePreferencesTest, WritesReachTheFileAndANewStoreReadsThem) {
  {
    ScopedPreferencesForTesting store(kApp, root_.path());
    EXPECT_EQ(Preferences::pathForDomain(kApp), path(kApp));
    ASSERT_TRUE(Preferences::standard()->setInteger("n", 5));
    auto onDisk = readPropertyListFile(path(kApp));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, Value::map({{"n", 5}}));
    struct stat st {};
    ASSERT_EQ(::stat(path(kApp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ScopedPreferencesForTesting again(kApp, root_.path());
  EXPECT_EQ(Preferences::standard()->integerForKey("n"), 5);
  // Removing the last key removes the file.
  ASSERT_TRUE(Preferences::standard()->removeObjectForKey("n"));
  EXPECT_FALSE(FileManager::defaultManager().fileExists(path(kApp)));
}

TEST_F(FilePreferencesTest, CrashBetweenTemporaryFileAndRenameLeavesTheOldFile) {
  {
    ScopedPreferencesForTesting store(kApp, root_.path());
    ASSERT_TRUE(Preferences::standard()->setString("k", "old"));
  }
  // What a writer leaves behind when it dies after writing its temporary file but before the
  // rename: the new content sits beside the domain file, which still holds the old content.
  long pidMax = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  const std::string stray = temporaryNameFor(path(kApp), pidMax + 1, 1);
  const std::string torn = temporaryNameFor(path(kApp), pidMax + 1, 2);
  auto newer = dataFromPropertyList(Value::map({{"k", "new"}}), PropertyListFormat::Binary);
  std::ofstream(stray, std::ios::binary)
      .write(reinterpret_cast<const char*>(newer->data()), newer->size());
  std::ofstream(torn, std::ios::binary) << "half-writ";
  // Another program's file that merely looks temporary is not ours to remove.
  std::ofstream(path(kApp) + ".tmp-4242-1") << "someone else's";

  ScopedPreferencesForTesting restarted(kApp, root_.path());
  EXPECT_EQ(Preferences::standard()->stringForKey("k"), "old");
  // The restart removed the strays of the dead writer.
  auto& fm = FileManager::defaultManager();
  EXPECT_FALSE(fm.fileExists(stray));
  EXPECT_FALSE(fm.fileExists(torn));
  EXPECT_TRUE(fm.fileExists(path(kApp) + ".tmp-4242-1"));
  ASSERT_TRUE(Preferences::standard()->setString("k", "newest"));
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"k", "newest"}}));
}

TEST_F(FilePreferencesTest, DamagedDomainFileIsMovedAsideNotOverwritten) {
  // The second could be read once but never written back: a key that is not UTF-8. Each damage
  // keeps its own copy: the second goes beside the first.
  const std::string damages[] = {
      "this is not a property list",
      "<plist><dict><key>\xC3\x28</key><string>v</string></dict></plist>"};
  const std::string copies[] = {path(kApp) + ".damaged", path(kApp) + ".damaged.1"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(damages[i]);
    std::ofstream(path(kApp)) << damages[i];
    ScopedPreferencesForTesting store(kApp, root_.path());
    ScopedLogCapture log;
    EXPECT_TRUE(Preferences::standard()->objectForKey("k").isNull());
    EXPECT_EQ(log.count("is damaged"), 1u);
    for (int k = 0; k <= i; ++k) {
      std::ifstream aside(copies[k]);
      std::string kept((std::istreambuf_iterator<char>(aside)), {});
      EXPECT_EQ(kept, damages[k]);
    }
    ASSERT_TRUE(Preferences::standard()->setString("k", "v"));
    EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"k", "v"}}));
  }
}

// Every way a stored domain is damaged: the start reads an empty domain and goes on, the file
// is kept aside byte for byte, one error line names it and the reason, and the next write makes a
// good file without touching the copy. (Each row's copy is removed after it: a later damage
// would keep its own beside it, see DamagedFileTest.)
TEST_F(FilePreferencesTest, EveryDamagedDomainFileIsKeptAsideByteForByteAndNamedWithItsReason) {
  const std::string aside = path(kApp) + ".damaged";
  for (const auto& row : damagedPropertyListsForTesting("instance_id")) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FileManager::defaultManager().writeAtomically(path(kApp), row.bytes));
    ScopedPreferencesForTesting store(kApp, root_.path());
    ScopedLogCapture log;
    EXPECT_TRUE(Preferences::standard()->objectForKey("instance_id").isNull());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, LogType::Error);
    EXPECT_NE(lines[0].message.find(path(kApp) + " is damaged ("), std::string::npos)
        << lines[0].message;
    EXPECT_NE(lines[0].message.find(row.reason), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("kept aside as " + aside), std::string::npos)
        << lines[0].message;
    EXPECT_EQ(FileManager::defaultManager().contentsAtPath(aside), row.bytes);
    ASSERT_TRUE(Preferences::standard()->setString("instance_id", "fresh"));
    EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"instance_id", "fresh"}}));
    EXPECT_EQ(FileManager::defaultManager().contentsAtPath(aside), row.bytes);
    // A later start finds a good file: nothing more is kept or said.
    ScopedPreferencesForTesting restarted(kApp, root_.path());
    EXPECT_EQ(Preferences::standard()->stringForKey("instance_id"), "fresh");
    EXPECT_EQ(log.lines().size(), 1u);
    // One copy, and no other file, beside the domain's.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kApp) + ".plist",
                                               std::string(kApp) + ".plist.damaged"}));
    std::filesystem::remove(aside);
  }
}

TEST_F(FilePreferencesTest, AnAbsentDomainFileIsNotDamagedAndNothingIsSaid) {
  ScopedPreferencesForTesting store(kApp, root_.path());
  ScopedLogCapture log;
  EXPECT_TRUE(Preferences::standard()->objectForKey("k").isNull());
  EXPECT_TRUE(Preferences::standard()->synchronize());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(FileManager::defaultManager().fileExists(path(kApp) + ".damaged"));
}

TEST_F(FilePreferencesTest, FailedWriteIsReportedAndRetriedBySynchronize) {
  std::string blocked = root_ / "prefs";
  std::ofstream(blocked) << "a file where the folder should be";
  ScopedPreferencesForTesting store(kApp, blocked);
  auto prefs = Preferences::standard();
  ErrorPtr error;
  EXPECT_FALSE(prefs->setObject("k", "v", &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(prefs->stringForKey("k"), "v");  // kept in memory, pending
  EXPECT_FALSE(prefs->synchronize());

  std::remove(blocked.c_str());
  EXPECT_TRUE(prefs->synchronize());
  EXPECT_EQ(readPropertyListFile(blocked + "/" + kApp + ".plist"), Value::map({{"k", "v"}}));
}

// A write that comes after the state root was removed (a queue finishing its work once the state
// was deleted under the process) does not bring the root back: it fails and its change stays
// pending. The root is made only by the first write that does not find it, and the preferences
// folder alone, when removed, is made again.
TEST_F(FilePreferencesTest, ALateWriteDoesNotBringARemovedStateRootBack) {
  for (const bool foundAtStart : {false, true}) {
    SCOPED_TRACE(foundAtStart ? "state root found at start" : "state root made by the store");
    const std::string stateRoot = root_ / (foundAtStart ? "found" : "made");
    const std::string file = stateRoot + "/Preferences/" + kApp + ".plist";
    if (foundAtStart) std::filesystem::create_directories(stateRoot);
    ScopedPreferencesForTesting store(kApp, stateRoot + "/Preferences");
    auto prefs = Preferences::standard();
    ASSERT_TRUE(prefs->setInteger("n", 1));
    EXPECT_EQ(readPropertyListFile(file), Value::map({{"n", 1}}));

    std::filesystem::remove_all(stateRoot + "/Preferences");
    ASSERT_TRUE(prefs->setInteger("n", 2));
    EXPECT_EQ(readPropertyListFile(file), Value::map({{"n", 2}}));

    std::filesystem::remove_all(stateRoot);
    ErrorPtr error;
    EXPECT_FALSE(prefs->setObject("n", Value(3), &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(prefs->synchronize());
    EXPECT_FALSE(std::filesystem::exists(stateRoot));
    EXPECT_EQ(prefs->integerForKey("n"), 3);  // kept in memory, pending
  }
}

// A look at a lock that takes its time: every tryLock waits until `slow` is cleared, and says
// when one has begun (`looking`).
class SlowLook : public FaultInjectingFileSystem {
 public:
  int tryLock(const std::string& path, LockTarget target, std::unique_ptr<FileLock>* out) override {
    {
      std::unique_lock lock(mutex);
      if (slow) {
        looking = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !slow; });
      }
    }
    return FaultInjectingFileSystem::tryLock(path, target, out);
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool slow = true;      // guarded by mutex
  bool looking = false;  // guarded by mutex
};

// Debug lines are captured while it lives (the line that says why a change is held is one).
struct ScopedDebugLines {
  ScopedDebugLines() { setMinimumLogType(LogType::Debug); }
  ~ScopedDebugLines() { setMinimumLogType(kDefaultMinimumLogType); }
};

// Lifts the end of the waits for other processes' locks that a test set, as the exit sets it.
struct ScopedLockWaitsEnd {
  ~ScopedLockWaitsEnd() { setFileLockWaitsEndBy(std::nullopt); }
};

// Waits (on the system clock, up to `seconds` of patience) until `condition` holds; the outcome.
bool eventually(const std::function<bool()>& condition,
                double seconds = platform::testing::kMustComeSeconds) {
  const auto until = platform::testing::patienceDeadline(seconds);
  while (!condition() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

// Another process holding the preferences folder's lock, stopped in the middle of its own write
// or at work (a slow disk), holds no caller here for longer than the short bound: the change is
// held, answered as written and read back at once, and the changes that follow join it without a
// wait of their own. It is written by itself once the lock goes, with no further write; the
// retries meanwhile wait for the neighbour themselves.
TEST_F(FilePreferencesTest, AChangeTheLockKeepsOutIsHeldAndWrittenByItselfOnceTheLockGoes) {
  for (const auto state :
       {LockHolderForTesting::State::kStopped, LockHolderForTesting::State::kAtWork}) {
    const bool stopped = state == LockHolderForTesting::State::kStopped;
    SCOPED_TRACE(stopped ? "a stopped neighbour" : "a neighbour at work");
    TestEnvironment env;  // the lock and the retries are waited for on the clock
    ScopedLogCapture log;
    ScopedDebugLines debug;
    ScratchDirForTesting root;
    const auto file = [&](const std::string& domain) {
      return readPropertyListFile(root / (domain + ".plist"));
    };
    ScopedPreferencesForTesting store(kApp, root.path());
    auto prefs = Preferences::standard();
    auto suite = Preferences::withSuiteName("com.lumora.tests.suite");
    ASSERT_TRUE(prefs->setInteger("n", 1));
    LockHolderForTesting neighbour(root.path(), state);
    ASSERT_TRUE(neighbour.held());

    const double start = env.uptime();
    ErrorPtr error;
    EXPECT_TRUE(prefs->setObject("n", Value(2), &error));
    EXPECT_FALSE(error) << error->localizedDescription();
    EXPECT_NEAR(env.uptime() - start, kFileLockWaitSeconds, 1e-6);
    const double held = env.uptime();
    EXPECT_TRUE(prefs->setObject("m", Value(3)));
    EXPECT_TRUE(suite->setObject("s", Value("x")));
    EXPECT_TRUE(prefs->synchronize());
    EXPECT_EQ(env.uptime(), held);
    EXPECT_EQ(prefs->integerForKey("n"), 2);
    EXPECT_EQ(suite->stringForKey("s"), "x");
    EXPECT_TRUE(prefs->changeIsHeld("n"));
    EXPECT_TRUE(prefs->changeIsHeld("m"));
    EXPECT_TRUE(suite->changeIsHeld("s"));
    EXPECT_FALSE(prefs->changeIsHeld("never set"));
    EXPECT_EQ(file(kApp), Value::map({{"n", 1}}));
    EXPECT_FALSE(file("com.lumora.tests.suite"));
    // Said once, at debug level, naming the holder.
    const std::string holder = "another process (pid " + std::to_string(neighbour.pid()) +
                               (stopped ? ", stopped)" : ")") + " has held it";
    EXPECT_EQ(log.count(holder), 1u);
    EXPECT_EQ(log.count("the changes are held and written once it is free"), 1u);

    // Held for as long as the neighbour holds on.
    env.advance(2 * kFileLockLiveHolderSeconds);
    EXPECT_EQ(file(kApp), Value::map({{"n", 1}}));
    EXPECT_TRUE(prefs->changeIsHeld("n"));
    neighbour.letGo();
    env.advance(1);
    EXPECT_EQ(file(kApp), Value::map({{"m", 3}, {"n", 2}}));
    EXPECT_EQ(file("com.lumora.tests.suite"), Value::map({{"s", "x"}}));
    EXPECT_FALSE(prefs->changeIsHeld("n"));
    EXPECT_FALSE(suite->changeIsHeld("s"));
    // Nothing held any more: the next write reaches the file itself.
    EXPECT_TRUE(prefs->setObject("n", Value(4)));
    EXPECT_EQ(file(kApp), Value::map({{"m", 3}, {"n", 4}}));
    EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5), std::vector<std::string>{});
  }
}

// What the exit still finds held is tried once more, every domain after a single look at the lock
// (the exit's start has cut the waits), and named a domain each, but for the changes their callers
// keep elsewhere too; no retry follows. Tried again with the lock free, it is written.
TEST_F(FilePreferencesTest, TheExitTriesTheHeldChangesOnceAndNamesThoseLeftButWhatIsKeptElsewhere) {
  TestEnvironment env;
  ScopedPreferencesForTesting store(kApp, root_.path());
  auto prefs = Preferences::standard();
  auto suite = Preferences::withSuiteName("com.lumora.tests.suite");
  auto many = Preferences::withSuiteName("com.lumora.tests.many");
  auto kept = Preferences::withSuiteName("com.lumora.tests.kept");
  ASSERT_TRUE(prefs->setInteger("n", 1));
  LockHolderForTesting neighbour(root_.path(), LockHolderForTesting::State::kAtWork);
  ASSERT_TRUE(neighbour.held());
  EXPECT_TRUE(prefs->setObject("n", Value(2)));
  EXPECT_TRUE(suite->setObject("a\nb", Value("x")));
  // A long key is cut at a character's start; past ten keys only their number is said.
  std::string accents = "x";  // the 64th byte falls inside a character
  for (int i = 0; i < 40; ++i)
    accents += "\xC3\xA9";  // U+00E9, two bytes
  EXPECT_TRUE(suite->setObject(accents, Value(1)));
  std::string named;
  for (int i = 0; i < 11; ++i) {
    EXPECT_TRUE(many->setObject("k" + std::to_string(i + 10), Value(i)));
    if (i < 10) named += (i ? ", \"k" : "\"k") + std::to_string(i + 10) + "\"";
  }
  // Kept elsewhere: a whole domain's change, one key of another, and one kept, then changed.
  EXPECT_TRUE(kept->setObject("marker", Value(true)));
  kept->setChangeKeptElsewhere("marker");
  EXPECT_TRUE(prefs->setObject("kept", Value(1)));
  prefs->setChangeKeptElsewhere("kept");
  EXPECT_TRUE(prefs->setObject("changed after", Value(1)));
  prefs->setChangeKeptElsewhere("changed after");
  EXPECT_TRUE(prefs->setObject("changed after", Value(2)));

  ScopedLockWaitsEnd lift;
  endFileLockWaits();
  const double exitStart = env.uptime();
  const std::vector<std::string> left{"com.lumora.tests (\"changed after\", \"n\")",
                                      "com.lumora.tests.many (" + named + " and 1 more)",
                                      "com.lumora.tests.suite (\"a?b\", \"" +
                                          accents.substr(0, 63) + "\")"};
  EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5), left);
  // The neighbour at work was waited for the short bound, not past it.
  EXPECT_NEAR(env.uptime() - exitStart, kFileLockWaitSeconds, 0.01);
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 1}}));

  // No retry follows the exit's try.
  neighbour.letGo();
  env.advance(2);
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 1}}));
  EXPECT_TRUE(prefs->changeIsHeld("n"));
  EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5), std::vector<std::string>{});
  EXPECT_EQ(readPropertyListFile(path(kApp)),
            Value::map({{"changed after", 2}, {"kept", 1}, {"n", 2}}));
  EXPECT_EQ(readPropertyListFile(path("com.lumora.tests.kept")), Value::map({{"marker", true}}));
  EXPECT_EQ(readPropertyListFile(path("com.lumora.tests.many"))->asMap().size(), 11u);
}

// A neighbour whose own write (or its exit's) holds the lock as the exit starts costs no change
// held here when it lets go within the short bound: the exit's tries, the one at its start (in the
// background) and its last one, wait that long for it, and one that never lets go costs them the
// short bound in all; every other wait stays cut.
TEST_F(FilePreferencesTest, TheExitsTriesWaitTheShortBoundForTheLocksHolder) {
  TestEnvironment env;
  ScopedPreferencesForTesting store(kApp, root_.path());
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  ScopedFileSystemForTesting installed(fs);
  auto prefs = Preferences::standard();
  ASSERT_TRUE(prefs->setInteger("n", 1));
  fs->setLockHolder(root_.path(), LockHolder{4242, false});
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK);
  EXPECT_TRUE(prefs->setObject("n", Value(2)));
  EXPECT_TRUE(prefs->changeIsHeld("n"));

  ScopedLockWaitsEnd lift;
  endFileLockWaits();
  const double exitStart = env.uptime();
  // About a tenth of a second of looks each time (4 ms apart once the first few have passed).
  fs->clear();
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK, 30);
  Preferences::tryHeldChangesAtExitStart(env.uptime() + 5);
  env.runUntilIdle();
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 2}}));
  EXPECT_FALSE(prefs->changeIsHeld("n"));

  fs->inject(kFileLock, root_.path(), EWOULDBLOCK, 30);
  double start = env.uptime();
  EXPECT_TRUE(prefs->setObject("n", Value(3)));
  EXPECT_EQ(env.uptime(), start);  // a single look
  EXPECT_TRUE(prefs->changeIsHeld("n"));
  start = env.uptime();
  EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5), std::vector<std::string>{});
  EXPECT_GT(env.uptime() - start, 0.05);
  EXPECT_LT(env.uptime() - start, kFileLockWaitSeconds);
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 3}}));

  // A holder that never lets go: the exit's tries have waited the short bound in all, no more.
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK);
  EXPECT_TRUE(prefs->setObject("n", Value(4)));
  Preferences::tryHeldChangesAtExitStart(env.uptime() + 5);
  env.runUntilIdle();
  EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5),
            std::vector<std::string>{std::string(kApp) + " (\"n\")"});
  EXPECT_NEAR(env.uptime() - exitStart, kFileLockWaitSeconds, 0.01);
}

// Neighbours that take the lock in turn as the exit starts (their own exits' writes), each for less
// than the short bound but longer than that together, are waited for: the exit's try writes.
TEST_F(FilePreferencesTest, TheExitsTriesWaitForNeighboursHoldingTheLockInTurn) {
  TestEnvironment env;
  ScopedPreferencesForTesting store(kApp, root_.path());
  class InTurn : public FaultInjectingFileSystem {
   public:
    // While `turns` is on, the first 100 looks find the lock held by one neighbour, the next 100
    // by another (about 0.4 s each, 4 ms apart), and the lock is free after them.
    int tryLock(const std::string& path, LockTarget target,
                std::unique_ptr<FileLock>* out) override {
      if (turns && path == root && looks.fetch_add(1) < 200) return EWOULDBLOCK;
      return FaultInjectingFileSystem::tryLock(path, target, out);
    }
    int lockHolder(const std::string& path, LockHolder* out) override {
      if (!turns || path != root || looks >= 200) {
        return FaultInjectingFileSystem::lockHolder(path, out);
      }
      *out = LockHolder{looks < 100 ? 1111 : 2222, false};
      return 0;
    }
    std::string root;
    std::atomic<bool> turns{false};
    std::atomic<int> looks{0};
  };
  auto fs = std::make_shared<InTurn>();
  fs->root = root_.path();
  ScopedFileSystemForTesting installed(fs);
  auto prefs = Preferences::standard();
  fs->setLockHolder(root_.path(), LockHolder{4242, false});
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK);
  EXPECT_TRUE(prefs->setObject("n", Value(1)));
  EXPECT_TRUE(prefs->changeIsHeld("n"));

  ScopedLockWaitsEnd lift;
  endFileLockWaits();
  fs->clear();
  fs->setLockHolder(root_.path(), std::nullopt);
  fs->turns = true;
  const double exitStart = env.uptime();
  EXPECT_EQ(Preferences::changesLockedOutAtExit(env.uptime() + 5), std::vector<std::string>{});
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 1}}));
  EXPECT_GT(env.uptime() - exitStart, kFileLockWaitSeconds);
  EXPECT_LT(env.uptime() - exitStart, 2 * kFileLockWaitSeconds);
}

// A neighbour at work (its own write on a slow disk) holds a caller no longer than the short bound,
// on any thread: the change is held. The retry, background work, waits for that neighbour past the
// short bound, and writes the change once it lets go.
TEST_F(FilePreferencesTest, ANeighbourAtWorkHoldsACallerForTheShortBoundAndTheRetryWaitsForIt) {
  TestEnvironment env;
  ScopedPreferencesForTesting store(kApp, root_.path());
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  ScopedFileSystemForTesting installed(fs);
  fs->setLockHolder(root_.path(), LockHolder{4242, false});
  // About 1.2 s of looks (4 ms apart once the first few have passed).
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK, 300);
  const double start = env.uptime();
  ErrorPtr error;
  EXPECT_TRUE(Preferences::standard()->setObject("n", Value(1), &error));
  EXPECT_FALSE(error);
  EXPECT_NEAR(env.uptime() - start, kFileLockWaitSeconds, 1e-6);
  EXPECT_TRUE(Preferences::standard()->changeIsHeld("n"));
  EXPECT_FALSE(readPropertyListFile(path(kApp)));
  // The first retry comes a tenth of a second later and waits out the rest of the neighbour's
  // write (0.7 s or so): more than the short bound.
  env.advance(kFileLockLiveHolderSeconds);
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"n", 1}}));
  EXPECT_FALSE(Preferences::standard()->changeIsHeld("n"));
}

// A caller never waits for this process's other writer past the short bound either: here that
// writer is in its look at the folder's lock, which takes its time. The caller's change is held,
// and written by the retry once the other write is done.
TEST_F(FilePreferencesTest, ACallerWaitsForThisProcesssOtherWriterWithinTheShortBoundOnly) {
  ScopedPreferencesForTesting store(kApp, root_.path());
  auto fs = std::make_shared<SlowLook>();
  ScopedFileSystemForTesting installed(fs);
  bool first = false;
  std::thread other([&] { first = Preferences::standard()->setObject("first", Value(1)); });
  {
    std::unique_lock lock(fs->mutex);
    fs->cv.wait(lock, [&] { return fs->looking; });
  }
  auto suite = Preferences::withSuiteName("com.lumora.tests.suite");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(suite->setObject("second", Value(2)));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Returned while the other writer still looks: it waited for it no longer than its bound (the
  // margin is a loaded machine's, never as much as reaches the bound of a holder at work).
  EXPECT_GE(took.count(), kFileLockWaitSeconds - 0.01);
  EXPECT_LT(took.count(),
            kFileLockWaitSeconds +
                platform::testing::slackBelow(kFileLockLiveHolderSeconds - kFileLockWaitSeconds));
  EXPECT_TRUE(suite->changeIsHeld("second"));
  {
    std::lock_guard lock(fs->mutex);
    fs->slow = false;
  }
  fs->cv.notify_all();
  other.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"first", 1}}));
  EXPECT_TRUE(eventually([&] {
    return readPropertyListFile(path("com.lumora.tests.suite")) == Value::map({{"second", 2}});
  }));
  EXPECT_FALSE(suite->changeIsHeld("second"));
}

// A domain held first for this process's other writer is said again when that writer finds the
// lock held by another process: the line names the holder.
TEST_F(FilePreferencesTest, TheHolderIsNamedWhenTheDomainWasHeldFirstForTheOtherWriter) {
  ScopedLogCapture log;
  ScopedDebugLines debug;
  ScopedPreferencesForTesting store(kApp, root_.path());
  LockHolderForTesting neighbour(root_.path(), LockHolderForTesting::State::kStopped);
  ASSERT_TRUE(neighbour.held());
  auto fs = std::make_shared<SlowLook>();
  ScopedFileSystemForTesting installed(fs);
  bool first = false;
  std::thread other([&] { first = Preferences::standard()->setObject("first", Value(1)); });
  {
    std::unique_lock lock(fs->mutex);
    fs->cv.wait(lock, [&] { return fs->looking; });
  }
  // Held for the other writer, which still looks.
  EXPECT_TRUE(Preferences::standard()->setObject("second", Value(2)));
  EXPECT_EQ(log.count("another write of this process is waiting"), 1u);
  {
    std::lock_guard lock(fs->mutex);
    fs->slow = false;
  }
  fs->cv.notify_all();
  other.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(Preferences::standard()->changeIsHeld("first"));
  EXPECT_TRUE(Preferences::standard()->changeIsHeld("second"));
  EXPECT_EQ(log.count("another process (pid " + std::to_string(neighbour.pid()) +
                      ", stopped) has held it"),
            1u);
}

// The retry writes what is held one domain per hold of the store's lock, and a read that waits
// meanwhile goes in before the next domain: the application's reads wait for one domain's write
// (two syncs), not for all of them.
TEST_F(FilePreferencesTest, TheRetryLetsReadsInBetweenDomains) {
  ScopedPreferencesForTesting store(kApp, root_.path());
  class CountingWrites : public FaultInjectingFileSystem {
   public:
    int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) override {
      {
        std::lock_guard lock(mutex);
        readsAtWrite.push_back(reads.load());
      }
      return FaultInjectingFileSystem::writeFile(path, data, mode);
    }
    std::atomic<int> reads{0};
    std::mutex mutex;
    std::vector<int> readsAtWrite;  // guarded by mutex
  };
  auto fs = std::make_shared<CountingWrites>();
  ScopedFileSystemForTesting installed(fs);
  constexpr int kDomains = 40;
  const auto suiteName = [](int i) { return "com.lumora.tests.suite" + std::to_string(i); };
  // Held for a stopped neighbour.
  fs->setLockHolder(root_.path(), LockHolder{4242, true});
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK);
  for (int i = 0; i < kDomains; ++i)
    ASSERT_TRUE(Preferences::withSuiteName(suiteName(i))->setObject("k", Value(i)));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    auto prefs = Preferences::standard();
    while (reading) {
      prefs->objectForKey("k");
      ++fs->reads;
    }
  });
  // The neighbour lets go: the next retry writes them all.
  fs->clear();
  fs->setLockHolder(root_.path(), std::nullopt);
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < kDomains; ++i) {
      if (readPropertyListFile(path(suiteName(i))) != Value::map({{"k", i}})) return false;
    }
    return true;
  }));
  reading = false;
  reader.join();
  std::lock_guard lock(fs->mutex);
  ASSERT_EQ(fs->readsAtWrite.size(), static_cast<std::size_t>(kDomains));
  // A read between nearly every two domains; held for all of them, none would be.
  EXPECT_GE(fs->readsAtWrite.back() - fs->readsAtWrite.front(), kDomains / 2);
}

// A try that outlives its store writes nothing: once ScopedPreferencesForTesting has ended (and
// the test removed its folder), neither the retry of what was held nor a write through an object
// that still holds the store makes the folder again or writes in it.
TEST_F(FilePreferencesTest, AStoreThatEndedWritesNothingAndMakesNoFolder) {
  TestEnvironment env;
  const std::string folder = root_ / "prefs";
  std::shared_ptr<Preferences> suite;
  {
    ScopedPreferencesForTesting store(kApp, folder);
    suite = Preferences::withSuiteName("com.lumora.tests.suite");
    ASSERT_TRUE(suite->setObject("k", Value(1)));
    LockHolderForTesting neighbour(folder, LockHolderForTesting::State::kStopped);
    ASSERT_TRUE(neighbour.held());
    EXPECT_TRUE(suite->setObject("k", Value(2)));
    EXPECT_TRUE(suite->changeIsHeld("k"));
  }
  std::filesystem::remove_all(folder);
  // The retry's time comes.
  env.advance(kFileLockLiveHolderSeconds);
  EXPECT_FALSE(std::filesystem::exists(folder));
  ErrorPtr error;
  EXPECT_FALSE(suite->setObject("k", Value(3), &error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("the preferences store has ended"),
            std::string::npos)
      << error->localizedDescription();
  EXPECT_FALSE(suite->synchronize());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(suite->integerForKey("k"), 3);  // in memory
}

// The exit's last try ends within its bound whatever holds the store: here a retry's write, stuck
// in the kernel (a state root that stopped taking writes), with the store's lock. What is held is
// still named, and the try, once it goes on, writes no further domain.
TEST_F(FilePreferencesTest, TheExitsLastTryEndsWithinItsBoundAndWritesNothingAfterIt) {
  ScopedPreferencesForTesting store(kApp, root_.path());
  class StalledWrites : public FaultInjectingFileSystem {
   public:
    int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) override {
      {
        std::unique_lock lock(mutex);
        ++writes;
        if (stall) {
          stalled = true;
          cv.notify_all();
          cv.wait(lock, [&] { return !stall; });
        }
      }
      return FaultInjectingFileSystem::writeFile(path, data, mode);
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool stall = false;    // guarded by mutex
    bool stalled = false;  // guarded by mutex
    int writes = 0;        // guarded by mutex
  };
  auto fs = std::make_shared<StalledWrites>();
  ScopedFileSystemForTesting installed(fs);
  constexpr int kDomains = 150;
  // Held for a stopped neighbour, in many domains.
  fs->setLockHolder(root_.path(), LockHolder{4242, true});
  fs->inject(kFileLock, root_.path(), EWOULDBLOCK);
  for (int i = 0; i < kDomains; ++i) {
    auto suite = Preferences::withSuiteName("com.lumora.tests.suite" + std::to_string(i));
    EXPECT_TRUE(suite->setObject("k", Value(i)));
  }
  {
    std::lock_guard lock(fs->mutex);
    fs->stall = true;
  }
  // The neighbour lets go: the next retry's first write stalls.
  fs->clear();
  fs->setLockHolder(root_.path(), std::nullopt);
  {
    std::unique_lock lock(fs->mutex);
    fs->cv.wait(lock, [&] { return fs->stalled; });
  }
  ScopedLockWaitsEnd lift;
  endFileLockWaits();
  const auto start = std::chrono::steady_clock::now();
  constexpr double kExitBound = 0.2;
  const auto left = Preferences::changesLockedOutAtExit(Clock::current().uptime() + kExitBound);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The machine's margin never reaches the bound of a holder at work, which a try that waited for
  // the stuck write would keep.
  EXPECT_LT(took.count(),
            kExitBound + platform::testing::slackBelow(kFileLockLiveHolderSeconds - kExitBound));
  // The domain under way among them: it was not written.
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kDomains));
  {
    std::lock_guard lock(fs->mutex);
    fs->stall = false;
  }
  fs->cv.notify_all();
  // The stalled write ends; nothing follows it.
  TestEnvironment env;
  env.runUntilIdle();
  std::lock_guard lock(fs->mutex);
  EXPECT_EQ(fs->writes, 1);
}

TEST_F(FilePreferencesTest, TwoStoresSharingADomainKeepEachOthersKeys) {
  // Two stores over one folder stand for two processes.
  ScopedPreferencesForTesting first(kApp, root_.path());
  auto a = Preferences::standard();
  ScopedPreferencesForTesting second(kApp, root_.path());
  auto b = Preferences::standard();
  ASSERT_NE(a, b);
  EXPECT_TRUE(b->objectForKey("from a").isNull());  // b has read the (empty) domain
  ASSERT_TRUE(a->setString("from a", "1"));
  ASSERT_TRUE(b->setString("from b", "2"));
  ASSERT_TRUE(b->removeObjectForKey("never there"));
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"from a", "1"}, {"from b", "2"}}));
  ASSERT_TRUE(a->removeObjectForKey("from a"));
  EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"from b", "2"}}));
}

// Runs as root too: the refusal to read comes from the file seam, not from the file's mode.
TEST_F(FilePreferencesTest, UnreadableDomainFileIsNeverOverwritten) {
  for (int err : {EACCES, EIO}) {
    SCOPED_TRACE(err);
    ASSERT_TRUE(
        writePropertyListFile(path(kApp), Value::map({{"k", "v"}}), PropertyListFormat::Binary));
    auto fs = std::make_shared<FaultInjectingFileSystem>();
    fs->inject(kFileRead, path(kApp), err);
    ScopedFileSystemForTesting installed(fs);
    ScopedPreferencesForTesting store(kApp, root_.path());
    ScopedLogCapture log;
    ErrorPtr error;
    EXPECT_FALSE(Preferences::standard()->setString("k2", "v2"));
    EXPECT_FALSE(Preferences::standard()->setPersistentDomain({{"k3", 3}}, kApp, &error));
    EXPECT_EQ(log.count("cannot be read"), 1u);  // said once, not at every write
    EXPECT_FALSE(FileManager::defaultManager().fileExists(path(kApp) + ".damaged"));
    fs->clear();
    EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"k", "v"}}));
  }
}

// A stray entry at the copy's name, a file that cannot be read, a FIFO or a folder in the file's
// place, another process's file put there between the read and the rename, a refused rename:
// the domain's bytes are never written over while they are kept nowhere else, a stray entry
// does not refuse writes, and a refusal is said once.
TEST_F(FilePreferencesTest, BytesKeptNowhereElseAreNeverWrittenOverAndStraysRefuseNothing) {
  auto fs = std::make_shared<ReplacingFileSystemForTesting>();
  ScopedFileSystemForTesting installed(fs);
  ScopedLogCapture log;
  std::unique_ptr<ScopedPreferencesForTesting> store;
  StoredFileReaderForTesting reader;
  reader.path = path(kApp);
  reader.fileHolding = [](const std::string& value) {
    return *dataFromPropertyList(Value::map({{"instance_id", value}}), PropertyListFormat::Binary);
  };
  reader.start = [&] {
    store.reset();
    store = std::make_unique<ScopedPreferencesForTesting>(kApp, root_.path());
    return Preferences::standard()->stringForKey("instance_id");
  };
  reader.write = [](const std::string& value) {
    return Preferences::standard()->setString("instance_id", value);
  };
  reader.stop = [&] { store.reset(); };
  reader.lines = [&] { return log.messages(); };
  runStoredFileCasesForTesting(reader, *fs);
}

TEST_F(FilePreferencesTest, DiskFullOrIOErrorOnWriteIsReportedKeepsTheFileAndIsRetried) {
  for (int err : {ENOSPC, EIO}) {
    SCOPED_TRACE(err);
    ScopedPreferencesForTesting store(kApp, root_.path());
    auto prefs = Preferences::standard();
    ASSERT_TRUE(prefs->setString("k", "old"));
    auto fs = std::make_shared<FaultInjectingFileSystem>();
    fs->inject(kFileWrite, root_.path(), err);
    ScopedFileSystemForTesting installed(fs);
    ErrorPtr error;
    EXPECT_FALSE(prefs->setObject("k", "new", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, err == ENOSPC ? kFileWriteOutOfSpaceError : kFileWriteUnknownError);
    EXPECT_EQ(prefs->stringForKey("k"), "new");  // pending in memory
    EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"k", "old"}}));
    EXPECT_FALSE(prefs->synchronize());

    fs->clear();
    EXPECT_TRUE(prefs->synchronize());
    EXPECT_EQ(readPropertyListFile(path(kApp)), Value::map({{"k", "new"}}));
    ASSERT_TRUE(prefs->removeObjectForKey("k"));
  }
}

TEST_F(FilePreferencesTest, SynchronizeSeesWritesOfOtherProcessesAndForgetDropsADomain) {
  ScopedPreferencesForTesting store(kApp, root_.path());
  auto prefs = Preferences::withSuiteName("suite.sync");
  EXPECT_TRUE(prefs->objectForKey("k").isNull());
  ASSERT_TRUE(
      writePropertyListFile(path("suite.sync"), Value::map({{"k", 1}}), PropertyListFormat::Xml));
  EXPECT_TRUE(prefs->objectForKey("k").isNull());  // cached until synchronised
  EXPECT_TRUE(prefs->synchronize());
  EXPECT_EQ(prefs->integerForKey("k"), 1);

  std::remove(path("suite.sync").c_str());
  Preferences::forgetDomain("suite.sync");
  EXPECT_TRUE(prefs->objectForKey("k").isNull());
}

}  // namespace
}  // namespace platform
