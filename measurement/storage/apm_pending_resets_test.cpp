#include "measurement/storage/apm_pending_resets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace {

constexpr const char* kX = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kY = "FEDCBA9876543210FEDCBA9876543210";
constexpr const char* kZ = "00000000000000000000000000000001";
constexpr const char* kW = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// The identifiers of the records outside the folder that planted links point at.
constexpr const char* kOutsideGiven = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kOutsideRemoved = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// The start of a database file as SQLite writes it (its header string, with the NUL).
constexpr char kSQLiteFile[] = "SQLite format 3\0\x10\0\x01\x01";

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  return platform::folderContentsForTesting(folder);
}

// A process id no process can have: above the kernel's largest.
long deadProcessID() {
  long max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max + 1;
}

// Each APMPendingResets stands for one process on the state root: the records are files every
// object of the same folder sees, and a finishing turn is a lock another object's try meets as
// another process's would (a lock is per open file).
class APMPendingResetsTest : public apm_testing::StorageTest {
 protected:
  std::string folder() const { return scratch_ / "Measurement/pending_resets"; }
  std::unique_ptr<APMPendingResets> process() {
    return std::make_unique<APMPendingResets>(folder());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    platform::FileSystem::current()->listDirectory(folder(), &names);
    std::sort(names.begin(), names.end());
    return names;
  }
  void plant(const std::string& name, std::string_view content) {
    ASSERT_TRUE(platform::FileManager::defaultManager().createDirectory(folder(), true));
    ASSERT_TRUE(
        platform::FileManager::defaultManager().writeAtomically(folder() + "/" + name, content));
  }
};

// A reset's record is decided at its call: what it removes and what it gives, under the next
// number, which every process sees at once and orders against without a clock.
TEST_F(APMPendingResetsTest, RecordsAreNumberedInOrderAndNameWhatTheyRemoveAndGive) {
  auto asking = process();
  auto other = process();
  EXPECT_EQ(other->latest(), 0u);  // no folder yet
  EXPECT_EQ(asking->recordAsked({kX}, std::string(kY)), 1u);
  EXPECT_EQ(other->latest(), 1u);
  // Storage denied at the call: it gives none, and still names what it removes.
  EXPECT_EQ(other->recordAsked({kY}, std::nullopt), 2u);
  EXPECT_EQ(asking->latest(), 2u);

  const auto look = asking->look();
  EXPECT_EQ(look.latest, 2u);
  ASSERT_EQ(look.unfinished.size(), 2u);
  EXPECT_EQ(look.unfinished[0].number, 1u);
  EXPECT_EQ(look.unfinished[0].appInstanceID, kY);
  EXPECT_EQ(look.unfinished[1].removedAppInstanceIDs, std::vector<std::string>{kY});
  EXPECT_FALSE(look.unfinished[1].appInstanceID);
  EXPECT_EQ(look.removed, (std::vector<std::string>{kX, kY}));
  const auto named = other->named();
  EXPECT_EQ(named.removed, (std::vector<std::string>{kX, kY}));
  EXPECT_FALSE(named.given);  // the newest gives none
}

// The wipe is done once, by whichever process gets its turn; the database file's move for a
// later reset covers the older ones; finished records are pruned but for the newest, so the
// numbers keep growing.
TEST_F(APMPendingResetsTest, OneProcessFinishesEachResetAndTheNumbersKeepGrowing) {
  auto a = process();
  auto b = process();
  ASSERT_EQ(a->recordAsked({kX}, std::string(kY)), 1u);
  ASSERT_EQ(a->recordAsked({kY}, std::string(kZ)), 2u);
  EXPECT_FALSE(b->databaseMovedSince(1));
  // What a move leaves: the database file, which starts with SQLite's header.
  ASSERT_TRUE(platform::FileManager::defaultManager().writeAtomically(
      a->movedDatabasePath(2), std::string_view(kSQLiteFile, sizeof kSQLiteFile - 1)));
  EXPECT_TRUE(b->databaseMovedSince(1));
  EXPECT_TRUE(b->databaseMovedSince(2));
  EXPECT_TRUE(b->look().unfinished[0].databaseMoved);

  auto turn = a->takeFinishingTurn(1);
  ASSERT_TRUE(turn);
  EXPECT_FALSE(b->takeFinishingTurn(1));  // a finishes it now
  a->markFinished(1, std::move(turn));
  EXPECT_FALSE(b->takeFinishingTurn(1));  // finished
  auto second = b->takeFinishingTurn(2);
  ASSERT_TRUE(second);
  b->markFinished(2, std::move(second));
  EXPECT_TRUE(a->look().unfinished.empty());
  EXPECT_FALSE(platform::FileManager::defaultManager().fileExists(a->movedDatabasePath(2)));

  for (int i = 0; i < 20; ++i) {
    const auto number = a->recordAsked({}, std::string(kZ));
    ASSERT_TRUE(number);
    auto finishing = b->takeFinishingTurn(*number);
    ASSERT_TRUE(finishing);
    b->markFinished(*number, std::move(finishing));
  }
  EXPECT_EQ(b->latest(), 22u);
  EXPECT_LT(files().size(), 2u * 18u);  // the older finished ones went
  EXPECT_EQ(process()->recordAsked({}, std::nullopt), 23u);
}

// Records are untrusted where they are read: one that names no reset this system would write (not
// a property list, an identifier that is not one it draws, a removed entry of another kind) is
// removed and said, and its number is never given again; a good one beside it stays.
TEST_F(APMPendingResetsTest, ARecordThatCannotBeUsedIsRemovedAndItsNumberStaysGiven) {
  auto asking = process();
  ASSERT_EQ(asking->recordAsked({kX}, std::string(kY)), 1u);
  plant("reset-2.plist", "not a list");
  plant("reset-3.plist",
        "<plist><dict><key>removed_app_instance_ids</key><array/><key>app_instance_id</key>"
        "<string>not an id!</string></dict></plist>");
  plant("reset-4.plist",
        "<plist><dict><key>removed_app_instance_ids</key><array><integer>1</integer></array>"
        "</dict></plist>");
  auto other = process();
  const auto look = other->look();
  ASSERT_EQ(look.unfinished.size(), 1u);
  EXPECT_EQ(look.unfinished[0].appInstanceID, kY);
  EXPECT_EQ(other->named().given, kY);  // never the malformed one
  EXPECT_EQ(look.latest, 4u);
  const auto codes = reportedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27007), 3);
  // Their numbers stay given, and moved nothing.
  EXPECT_FALSE(other->databaseMovedSince(1));
  EXPECT_EQ(asking->recordAsked({}, std::nullopt), 5u);
}

// A record of the earlier form (named by its process, held by its lock) whose process is gone is
// taken in under a number: what it removes is the identifier the state root held then.
TEST_F(APMPendingResetsTest, ARecordOfTheEarlierFormIsTakenInOnceItsProcessIsGone) {
  plant("123.abc-1.plist", std::string("<plist><dict><key>app_instance_id</key><string>") + kY +
                               "</string><key>asked_at</key><real>1</real></dict></plist>");
  std::unique_ptr<platform::FileLock> held;
  ASSERT_EQ(platform::FileSystem::current()->tryLock(folder() + "/123.abc-1.lock",
                                                     platform::LockTarget::kItem, &held),
            0);
  auto other = process();
  EXPECT_TRUE(other->look().unfinished.empty());  // its process still holds it
  held.reset();
  const auto look = other->look();
  ASSERT_EQ(look.unfinished.size(), 1u);
  EXPECT_EQ(look.unfinished[0].appInstanceID, kY);
  EXPECT_EQ(files(), std::vector<std::string>{"reset-1.plist"});
}

// Entries planted in the folder (by another program, a hand, a stray copy) are read strictly:
// a number past the bound, a name of the earlier form that is not a readable record of it, a
// link, a folder, a moved database that is not one, is removed and said at warning level (27007),
// never taken for what its name says and never followed out of the folder. The valid record
// beside them keeps all it says, a later reset gets a number every look sees, and both wipes can
// be finished.
TEST_F(APMPendingResetsTest, PlantedEntriesAreVoidedNeverFollowedAndLeaveTheNumbersInRange) {
  struct Row {
    const char* name;
    // Plants in `records`; links point into `outside`, at files there or at "made", never there.
    std::function<void(const fs::path& records, const fs::path& outside)> plant;
    std::vector<std::string> voided;  // the entries said and removed
  };
  const std::string twoTo52 = "4503599627370496";
  const std::string pastTheBound = std::to_string(APMPendingResets::kNumberMax + 1);
  const std::string earlierRecord = std::string("<plist><dict><key>app_instance_id</key><string>") +
                                    kOutsideGiven +
                                    "</string><key>asked_at</key><real>1</real></dict></plist>";
  const Row rows[] = {
      {"an empty done marker numbered 2^52",
       [&](const fs::path& records, const fs::path&) {
         writeFile(records / ("reset-" + twoTo52 + ".done"), "");
       },
       {"reset-" + twoTo52 + ".done"}},
      {"a record numbered 2^52 holding garbage",
       [&](const fs::path& records, const fs::path&) {
         writeFile(records / ("reset-" + twoTo52 + ".plist"), "garbage");
       },
       {"reset-" + twoTo52 + ".plist"}},
      {"a void marker one past the bound",
       [&](const fs::path& records, const fs::path&) {
         writeFile(records / ("reset-" + pastTheBound + ".void"), "");
       },
       {"reset-" + pastTheBound + ".void"}},
      {"a done marker of twenty digits",
       [](const fs::path& records, const fs::path&) {
         writeFile(records / "reset-18446744073709551617.done", "");
       },
       {"reset-18446744073709551617.done"}},
      {"a done marker with a leading zero",
       [](const fs::path& records, const fs::path&) { writeFile(records / "reset-07.done", ""); },
       {"reset-07.done"}},
      {"an earlier form's name without its number, holding garbage",
       [](const fs::path& records, const fs::path&) {
         writeFile(records / "foo-bar.plist", "garbage");
       },
       {"foo-bar.plist"}},
      {"an earlier form's record that is a folder",
       [](const fs::path& records, const fs::path&) {
         fs::create_directory(records / "999999.abcd1234-1.plist");
         writeFile(records / "999999.abcd1234-1.plist" / "inside", "x");
       },
       {"999999.abcd1234-1.plist"}},
      {"an earlier form's record of 10 MiB of zeros",
       [](const fs::path& records, const fs::path&) {
         writeFile(records / "999999.abcd1234-1.plist", std::string(10u << 20, '\0'));
       },
       {"999999.abcd1234-1.plist"}},
      {"an earlier form's dictionary without its time",
       [](const fs::path& records, const fs::path&) {
         writeFile(records / "4242.ab-2.plist",
                   std::string("<plist><dict><key>app_instance_id</key><string>") + kOutsideGiven +
                       "</string></dict></plist>");
       },
       {"4242.ab-2.plist"}},
      {"an earlier form's record linked to a valid one outside",
       [&](const fs::path& records, const fs::path& outside) {
         writeFile(outside / "earlier.plist", earlierRecord);
         fs::create_symlink(outside / "earlier.plist", records / "4242.ab-1.plist");
       },
       {"4242.ab-1.plist"}},
      {"a record linked to a valid one outside",
       [](const fs::path& records, const fs::path& outside) {
         fs::create_symlink(outside / "record.plist", records / "reset-2.plist");
       },
       {"reset-2.plist"}},
      {"a record that is a folder",
       [](const fs::path& records, const fs::path&) {
         fs::create_directory(records / "reset-2.plist");
       },
       {"reset-2.plist"}},
      {"a record that is a FIFO",
       [](const fs::path& records, const fs::path&) {
         ASSERT_EQ(::mkfifo((records / "reset-2.plist").c_str(), 0600), 0);
       },
       {"reset-2.plist"}},
      {"a turn linked to a path outside",
       [](const fs::path& records, const fs::path& outside) {
         fs::create_symlink(outside / "made", records / "reset-1.lock");
       },
       {"reset-1.lock"}},
      {"a done marker linked to a path outside",
       [](const fs::path& records, const fs::path& outside) {
         fs::create_symlink(outside / "made", records / "reset-1.done");
       },
       {"reset-1.done"}},
      {"a void marker that is a folder",
       [](const fs::path& records, const fs::path&) {
         fs::create_directory(records / "reset-2.void");
       },
       {"reset-2.void"}},
      {"a moved database beside the record that is not a database",
       [](const fs::path& records, const fs::path&) {
         writeFile(records / "reset-1.sql", "not a database at all");
       },
       {"reset-1.sql"}},
      {"a moved database linked to a database outside",
       [](const fs::path& records, const fs::path& outside) {
         fs::create_symlink(outside / "database", records / "reset-1.sql");
       },
       {"reset-1.sql"}},
  };
  // Each row on a folder of its own; a row that fails stops only itself.
  const auto check = [&](const Row& row, const fs::path& root) {
    SCOPED_TRACE(row.name);
    const fs::path records = root / "pending_resets";
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    writeFile(outside / "record.plist",
              std::string("<plist><dict><key>removed_app_instance_ids</key><array><string>") +
                  kOutsideRemoved + "</string></array><key>app_instance_id</key><string>" +
                  kOutsideGiven + "</string></dict></plist>");
    writeFile(outside / "database", std::string_view(kSQLiteFile, sizeof kSQLiteFile - 1));
    APMPendingResets asking(records.string());
    ASSERT_EQ(asking.recordAsked({kX}, std::string(kY)), 1u);
    row.plant(records, outside);
    const auto outsideBefore = snapshot(outside);
    clearReports();

    // Another process finds them: the valid record is all there is.
    APMPendingResets other(records.string());
    EXPECT_FALSE(other.databaseMovedSince(1));
    const auto look = other.look();
    ASSERT_EQ(look.unfinished.size(), 1u);
    EXPECT_EQ(look.unfinished[0].number, 1u);
    EXPECT_EQ(look.unfinished[0].removedAppInstanceIDs, std::vector<std::string>{kX});
    EXPECT_EQ(look.unfinished[0].appInstanceID, kY);
    EXPECT_FALSE(look.unfinished[0].databaseMoved);
    EXPECT_EQ(look.removed, std::vector<std::string>{kX});
    EXPECT_LE(look.latest, 2u);
    // Gone (a void marker made anew as a file of its own, to keep its number).
    for (const auto& name : row.voided) {
      const auto found = fs::symlink_status(records / name);
      EXPECT_TRUE(!fs::exists(found) ||
                  (name.find(".void") != std::string::npos && fs::is_regular_file(found)))
          << name;
    }

    // The next reset's number is in range, above every one given, and every look sees it.
    const auto number = other.recordAsked({kY}, std::string(kW));
    ASSERT_TRUE(number);
    EXPECT_GT(*number, look.latest);
    APMPendingResets third(records.string());
    EXPECT_EQ(third.latest(), *number);
    const auto after = third.look();
    ASSERT_TRUE(after.newest);
    EXPECT_EQ(after.newest->number, *number);
    EXPECT_EQ(after.unfinished.size(), 2u);
    const auto named = third.named();
    EXPECT_EQ(named.removed, (std::vector<std::string>{kX, kY}));
    EXPECT_EQ(named.given, kW);
    for (const std::uint64_t finishing : {std::uint64_t{1}, *number}) {
      auto turn = third.takeFinishingTurn(finishing);
      ASSERT_TRUE(turn) << finishing;
      third.markFinished(finishing, std::move(turn));
    }
    EXPECT_TRUE(third.look().unfinished.empty());

    // Each planted entry was said, at warning level; only this system's entries are left, and
    // nothing outside was made or changed.
    std::set<std::string> said;
    for (const auto& report : reports()) {
      if (report.code != 27007) continue;
      EXPECT_EQ(report.level, APMLogLevelWarningConsoleAndSample);
      ASSERT_EQ(report.contexts.size(), 1u);
      said.insert(report.contexts[0].asString());
    }
    EXPECT_EQ(said, std::set<std::string>(row.voided.begin(), row.voided.end()));
    for (const auto& [name, content] : snapshot(records)) {
      EXPECT_EQ(name.rfind("reset-", 0), 0u) << name;
      EXPECT_EQ(content.rfind("-> ", 0), std::string::npos) << name;
      EXPECT_NE(content, "<folder>") << name;
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));
  };
  int index = 0;
  for (const Row& row : rows)
    check(row, scratch_ / ("row-" + std::to_string(index++)));
}

// What a move leaves (the database file, with SQLite's header) counts as moved; an empty file
// there moved nothing (every file put at the database's path is made whole), and is voided.
TEST_F(APMPendingResetsTest, WhatAMoveLeavesCountsAsMoved) {
  int index = 0;
  for (const std::string_view content :
       {std::string_view(kSQLiteFile, sizeof kSQLiteFile - 1), std::string_view()}) {
    const bool moved = !content.empty();
    SCOPED_TRACE(moved ? "with the header" : "empty");
    clearReports();
    APMPendingResets resets(scratch_ / ("moved-" + std::to_string(index++)));
    ASSERT_EQ(resets.recordAsked({kX}, std::string(kY)), 1u);
    ASSERT_EQ(resets.recordAsked({kY}, std::string(kZ)), 2u);
    writeFile(resets.movedDatabasePath(1), content);
    EXPECT_EQ(resets.databaseMovedSince(1), moved);
    EXPECT_FALSE(resets.databaseMovedSince(2));
    const auto look = resets.look();
    ASSERT_EQ(look.unfinished.size(), 2u);
    EXPECT_EQ(look.unfinished[0].databaseMoved, moved);
    EXPECT_FALSE(look.unfinished[1].databaseMoved);
    EXPECT_EQ(fs::exists(resets.movedDatabasePath(1)), moved);
    const auto codes = reportedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 27007) > 0, !moved);
  }
}

// No entry planted in the folder leaves the numbering without room. A number up to
// kLoneNumberMax is taken on its own; one above it only as the next of the run held from below.
// Anything else above it (at the bound, far above, past a gap in the run) is removed and said
// (27007), and leaves no marker: its number was never held. Each reset asked for after the
// planting is recorded under the next number, which another process's look sees, and the run
// above kLoneNumberMax outlives the pruning of finished records.
TEST_F(APMPendingResetsTest, NoPlantedEntryLeavesAResetUnrecorded) {
  constexpr std::uint64_t kLone = APMPendingResets::kLoneNumberMax;
  constexpr std::uint64_t kBound = APMPendingResets::kNumberMax;
  constexpr std::uint64_t kFar = kLone + (std::uint64_t{1} << 20);
  const auto named = [](std::uint64_t number, const char* extension) {
    return "reset-" + std::to_string(number) + extension;
  };
  const std::string record =
      std::string("<plist><dict><key>removed_app_instance_ids</key><array><string>") +
      kOutsideRemoved + "</string></array><key>app_instance_id</key><string>" + kOutsideGiven +
      "</string></dict></plist>";
  const std::string database(kSQLiteFile, sizeof kSQLiteFile - 1);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> planted;  // name, content
    std::vector<std::string> voided;                           // said and removed
    std::uint64_t first;  // the number of the first reset asked for after the planting
    int resets;           // asked for and finished one after another
  };
  const Row rows[] = {
      {"an empty done marker at the bound",
       {{named(kBound, ".done"), ""}},
       {named(kBound, ".done")},
       1,
       2},
      {"a record far above the lone numbers",
       {{named(kFar, ".plist"), record}},
       {named(kFar, ".plist")},
       1,
       2},
      {"a void marker far above the lone numbers",
       {{named(kFar, ".void"), ""}},
       {named(kFar, ".void")},
       1,
       2},
      {"a turn far above the lone numbers",
       {{named(kFar, ".lock"), ""}},
       {named(kFar, ".lock")},
       1,
       2},
      {"a moved database far above the lone numbers",
       {{named(kFar, ".sql"), database}},
       {named(kFar, ".sql")},
       1,
       2},
      // Twenty finished resets, enough for the pruning to reach the start of the run: it stays
      // whole.
      {"a done marker at the last lone number, beside one at the bound",
       {{named(kLone, ".done"), ""}, {named(kBound, ".done"), ""}},
       {named(kBound, ".done")},
       kLone + 1,
       20},
      {"a run above the lone numbers continued by a planted marker, and one past its gap",
       {{named(kLone, ".done"), ""},
        {named(kLone + 1, ".done"), ""},
        {named(kLone + 3, ".done"), ""}},
       {named(kLone + 3, ".done")},
       kLone + 2,
       2},
  };
  // Each row on a folder of its own; a row that fails stops only itself.
  const auto check = [&](const Row& row, const fs::path& records) {
    SCOPED_TRACE(row.name);
    fs::create_directories(records);
    for (const auto& [name, content] : row.planted)
      writeFile(records / name, content);
    clearReports();
    APMPendingResets asking(records.string());
    APMPendingResets finishing(records.string());
    for (int reset = 0; reset < row.resets; ++reset) {
      SCOPED_TRACE(reset);
      const auto number = asking.recordAsked({kX}, std::string(kW));
      ASSERT_EQ(number, row.first + reset);
      // What the first reset's numbering voided is gone, and nothing of its number is left in
      // its place (a later reset may be given that number).
      for (const auto& name : reset == 0 ? row.voided : std::vector<std::string>{}) {
        const std::string prefix = name.substr(0, name.find('.') + 1);
        for (const auto& [left, content] : snapshot(records))
          EXPECT_NE(left.rfind(prefix, 0), 0u) << left;
      }
      // A process that looks now sees it, and it alone.
      APMPendingResets other(records.string());
      EXPECT_EQ(other.latest(), *number);
      EXPECT_FALSE(other.databaseMovedSince(*number));
      const auto look = other.look();
      ASSERT_TRUE(look.newest);
      EXPECT_EQ(look.newest->number, *number);
      ASSERT_EQ(look.unfinished.size(), 1u);
      EXPECT_EQ(look.unfinished[0].number, *number);
      EXPECT_EQ(look.removed, std::vector<std::string>{kX});
      EXPECT_EQ(other.named().given, kW);
      auto turn = finishing.takeFinishingTurn(*number);
      ASSERT_TRUE(turn);
      finishing.markFinished(*number, std::move(turn));
    }
    const auto codes = reportedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 27006), 0);
    std::set<std::string> said;
    for (const auto& report : reports()) {
      if (report.code == 27007 && report.contexts.size() == 1)
        said.insert(report.contexts[0].asString());
    }
    EXPECT_EQ(said, std::set<std::string>(row.voided.begin(), row.voided.end()));
  };
  int index = 0;
  for (const Row& row : rows)
    check(row, fs::path(scratch_ / ("planted-" + std::to_string(index++))) / "pending_resets");
}

// The numbering never gives a number every look would void: when the entries that held the run
// above kLoneNumberMax are removed from under a process that saw it, its next reset goes
// unrecorded, said so (27006), rather than under a number no look takes.
TEST_F(APMPendingResetsTest, ANumberNoLookWouldTakeIsNeverGiven) {
  const std::string lone = std::to_string(APMPendingResets::kLoneNumberMax);
  plant("reset-" + lone + ".done", "");
  auto asking = process();
  ASSERT_EQ(asking->recordAsked({kX}, std::string(kY)), APMPendingResets::kLoneNumberMax + 1);
  for (const auto& name : files())
    fs::remove(folder() + "/" + name);
  EXPECT_FALSE(asking->recordAsked({kY}, std::string(kZ)));
  const auto codes = reportedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27006), 1);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// A listing made while another process replaces an entry of the run above kLoneNumberMax (a
// record by its ".void" marker) may see neither: the number under the next one is then looked up
// in the folder, and the next record, which that number keeps taken, stays.
TEST_F(APMPendingResetsTest, ARunAListingMissedIsLookedUpInTheFolder) {
  // The folder's listing without the entries named.
  class ListingMissing : public platform::FaultInjectingFileSystem {
   public:
    explicit ListingMissing(std::set<std::string> missed) : missed_(std::move(missed)) {}
    int listDirectory(const std::string& path, std::vector<std::string>* names) override {
      const int error = FaultInjectingFileSystem::listDirectory(path, names);
      names->erase(std::remove_if(names->begin(), names->end(),
                                  [&](const std::string& name) { return missed_.count(name) > 0; }),
                   names->end());
      return error;
    }

   private:
    const std::set<std::string> missed_;
  };
  const std::uint64_t lone = APMPendingResets::kLoneNumberMax;
  plant("reset-" + std::to_string(lone) + ".done", "");
  auto asking = process();
  ASSERT_EQ(asking->recordAsked({kX}, std::string(kY)), lone + 1);
  ASSERT_EQ(asking->recordAsked({kY}, std::string(kZ)), lone + 2);
  {
    platform::ScopedFileSystemForTesting missing(std::make_shared<ListingMissing>(
        std::set<std::string>{"reset-" + std::to_string(lone + 1) + ".plist"}));
    auto other = process();
    const auto look = other->look();
    EXPECT_EQ(look.latest, lone + 2);
    ASSERT_TRUE(look.newest);
    EXPECT_EQ(look.newest->number, lone + 2);
    EXPECT_EQ(other->named().given, kZ);
  }
  const auto codes = reportedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27007), 0);
  EXPECT_EQ(process()->look().unfinished.size(), 2u);
}

// The lock beside a record of the earlier form is a file of the folder's own: a link there is
// removed (said), never followed to make a file elsewhere, and the record is taken in once a
// look finds the lock its own.
TEST_F(APMPendingResetsTest, TheEarlierFormsLockIsNeverFollowed) {
  plant("123.abc-1.plist", std::string("<plist><dict><key>app_instance_id</key><string>") + kY +
                               "</string><key>asked_at</key><real>1</real></dict></plist>");
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "made", folder() + "/123.abc-1.lock");
  auto other = process();
  other->look();
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));
  const auto reported = reports();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].code, 27007);
  EXPECT_EQ(reported[0].contexts, platform::ValueList{platform::Value("123.abc-1.lock")});
  const auto look = other->look();
  ASSERT_EQ(look.unfinished.size(), 1u);
  EXPECT_EQ(look.unfinished[0].appInstanceID, kY);
  EXPECT_EQ(files(), std::vector<std::string>{"reset-1.plist"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));
}

// What killed hosts and finished records leave goes when the next record is finished: claims
// whose process is gone or that are a minute old, what a killed claim's write left, and the
// turns beside finished records. A live process's fresh claim and the turn of a record not
// finished stay.
TEST_F(APMPendingResetsTest, LeftoversOfGoneProcessesAndFinishedRecordsGoAtTheNextFinish) {
  auto a = process();
  auto b = process();
  ASSERT_EQ(a->recordAsked({kX}, std::string(kY)), 1u);
  ASSERT_EQ(a->recordAsked({kY}, std::string(kZ)), 2u);
  ASSERT_EQ(a->recordAsked({kZ}, std::string(kW)), 3u);
  auto turn = a->takeFinishingTurn(1);
  ASSERT_TRUE(turn);
  a->markFinished(1, std::move(turn));
  // A look for the turn after the finish makes the turn's file, and finds the record finished.
  EXPECT_FALSE(b->takeFinishingTurn(1));
  EXPECT_TRUE(fs::exists(folder() + "/reset-1.lock"));
  // The turn of record 3 taken by a process killed before it finished it.
  EXPECT_TRUE(b->takeFinishingTurn(3));

  const long dead = deadProcessID();
  const std::string live = std::to_string(::getppid());
  const std::string deadClaim = ".claim-" + std::to_string(dead) + "-00aa11bb22cc.plist";
  const std::string deadClaimsWrite =
      platform::temporaryNameFor(folder() + "/" + deadClaim, dead, 1).substr(folder().size() + 1);
  const std::string oldClaim = ".claim-" + live + "-0123456789ab.plist";
  const std::string freshClaim = ".claim-" + live + "-ba9876543210.plist";
  for (const auto& name : {deadClaim, deadClaimsWrite, oldClaim, freshClaim})
    writeFile(folder() + "/" + name, "claimed");
  fs::last_write_time(folder() + "/" + oldClaim,
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));

  auto second = b->takeFinishingTurn(2);
  ASSERT_TRUE(second);
  b->markFinished(2, std::move(second));
  EXPECT_EQ(files(),
            (std::vector<std::string>{freshClaim, "reset-1.done", "reset-1.plist", "reset-2.done",
                                      "reset-2.plist", "reset-3.lock", "reset-3.plist"}));
  EXPECT_EQ(b->look().unfinished.size(), 1u);
}

}  // namespace
