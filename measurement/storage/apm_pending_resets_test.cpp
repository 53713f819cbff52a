#include "measurement/storage/apm_pending_resets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "measurement/storage/storage_test_support.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"

namespace {

// Each APMPendingResets stands for one process on the state root: its records are held by locks
// of its own, which another object's look meets as another process's would (a lock is per open
// file). Destroying one, with its records still pending, stands for that process ending first.
class APMPendingResetsTest : public apm_testing::StorageTest {
 protected:
  std::string folder() const { return scratch_ / "Measurement/pending_resets"; }
  std::unique_ptr<APMPendingResets> process() {
    return std::make_unique<APMPendingResets>(folder());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    platform::FileSystem::current()->listDirectory(folder(), &names);
    return names;
  }
};

TEST_F(APMPendingResetsTest, ARecordIsPendingWhileItsProcessHoldsItAndGoesWithItsWipe) {
  auto asking = process();
  auto other = process();
  EXPECT_FALSE(other->look().any());  // no folder yet
  ASSERT_TRUE(asking->recordAsked(1, "new-id", 1000.5));
  ASSERT_TRUE(asking->recordAsked(2, std::nullopt, 1001));
  EXPECT_TRUE(asking->holdsOwnRecords());
  EXPECT_FALSE(asking->look().any());  // its own are not another's

  const auto look = other->look();
  ASSERT_EQ(look.pending.size(), 2u);
  EXPECT_TRUE(look.leftBehind.empty());
  EXPECT_EQ(look.pending[0].appInstanceID, "new-id");
  EXPECT_EQ(look.pending[0].askedAt, 1000.5);
  EXPECT_FALSE(look.pending[1].appInstanceID);
  EXPECT_FALSE(other->takeLeftBehind());

  asking->recordEnded(1);
  asking->recordEnded(2);
  EXPECT_FALSE(asking->holdsOwnRecords());
  EXPECT_FALSE(other->look().any());
  EXPECT_TRUE(files().empty());
}

// A process that ends before its reset's wipe ran leaves its record unheld. The next process to
// find it takes it, so that a third finds it held (pending) and does not finish it too; once
// finished it is gone.
TEST_F(APMPendingResetsTest, ARecordLeftBehindIsTakenByOneProcessAndGoesOnceFinished) {
  auto asking = process();
  ASSERT_TRUE(asking->recordAsked(7, "kept-id", 2000));
  asking.reset();

  auto finishing = process();
  auto third = process();
  const auto look = third->look();
  ASSERT_EQ(look.leftBehind.size(), 1u);
  EXPECT_TRUE(look.pending.empty());
  auto taken = finishing->takeLeftBehind();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->record.appInstanceID, "kept-id");
  EXPECT_EQ(taken->record.askedAt, 2000);
  EXPECT_EQ(third->look().pending.size(), 1u);
  EXPECT_FALSE(third->takeLeftBehind());

  finishing->finished(std::move(*taken));
  EXPECT_FALSE(third->look().any());
  EXPECT_TRUE(files().empty());
}

// Records are untrusted where they are read: one that names no reset (not a property list, no
// time, an identifier that is not one) is removed once unheld, and said; a good one beside it
// stays.
TEST_F(APMPendingResetsTest, ARecordThatCannotBeReadIsRemovedAndSaid) {
  auto asking = process();
  ASSERT_TRUE(asking->recordAsked(1, "good", 10));
  auto& files = platform::FileManager::defaultManager();
  ASSERT_TRUE(files.writeAtomically(folder() + "/1.x-1.plist", std::string_view("not a list")));
  ASSERT_TRUE(files.writeAtomically(folder() + "/2.x-1.plist",
                                    std::string_view("<plist><dict><key>app_instance_id</key>"
                                                     "<string></string><key>asked_at</key>"
                                                     "<real>1</real></dict></plist>")));
  auto other = process();
  const auto look = other->look();
  ASSERT_EQ(look.pending.size(), 1u);
  EXPECT_EQ(look.pending[0].appInstanceID, "good");
  EXPECT_TRUE(look.leftBehind.empty());
  const auto codes = reportedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27007), 2);
  asking->recordEnded(1);
  EXPECT_TRUE(this->files().empty());
}

}  // namespace
