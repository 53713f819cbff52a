#include "measurement/storage/apm_pending_resets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "measurement/storage/storage_test_support.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"

namespace {

constexpr const char* kX = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kY = "FEDCBA9876543210FEDCBA9876543210";
constexpr const char* kZ = "00000000000000000000000000000001";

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
  ASSERT_TRUE(platform::FileManager::defaultManager().writeAtomically(a->movedDatabasePath(2),
                                                                      std::string_view("db")));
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

}  // namespace
