#include "measurement/storage/apm_queued_bundle_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/stored_file_cases_for_testing.h"

namespace {

using platform::Value;
using platform::ValueList;

std::vector<APMQueuedBundleKey> keysFrom(std::int64_t firstRow, std::size_t count) {
  std::vector<APMQueuedBundleKey> keys;
  for (std::size_t i = 0; i < count; ++i) {
    const auto row = firstRow + static_cast<std::int64_t>(i);
    keys.push_back({row, 1700000000.5 + static_cast<double>(row), 300});
  }
  return keys;
}

// What the preferences file holds is untrusted: only entries of the shape written are read.
TEST(APMQueuedBundleKeyTest, KeysSurviveTheirPropertyListAndEntriesOfAnotherShapeAreLeftOut) {
  const std::vector<APMQueuedBundleKey> keys{{1, 1700000000.5, 300}, {7, 0.1, 1}};
  EXPECT_EQ(APMQueuedBundleKeysFromValue(APMQueuedBundleKeysToValue(keys)), keys);
  const Value good = Value::map({{Value("row"), Value(std::int64_t{2})},
                                 {Value("end"), Value(2.5)},
                                 {Value("size"), Value(std::int64_t{9})}});
  const Value stored = Value::list({
      good,
      Value::map(
          {{Value("row"), Value(2.0)}, {Value("end"), Value(2.5)}, {Value("size"), Value(9)}}),
      Value::map({{Value("row"), Value(2)}, {Value("end"), Value(2)}, {Value("size"), Value(9)}}),
      Value::map({{Value("row"), Value(2)}, {Value("end"), Value(2.5)}}),
      Value("row"),
      Value(),
  });
  EXPECT_EQ(APMQueuedBundleKeysFromValue(stored), (std::vector<APMQueuedBundleKey>{{2, 2.5, 9}}));
  EXPECT_TRUE(APMQueuedBundleKeysFromValue(Value("not a list")).empty());
  EXPECT_TRUE(APMQueuedBundleKeysFromValue(Value()).empty());
}

// The list is read once per key, in its order, and no further than the bound: the entries after
// the one that reached it are counted, whatever they hold (a list read whole counts none).
TEST(APMQueuedBundleKeyTest, DuplicatesAreReadOnceAndAListPastTheBoundIsCut) {
  const std::vector<APMQueuedBundleKey> written{{1, 1.5, 10}, {2, 2.5, 20}, {1, 1.5, 10},
                                                {3, 3.5, 30}, {2, 2.5, 20}, {4, 4.5, 40},
                                                {1, 1.5, 11}};
  const Value stored = APMQueuedBundleKeysToValue(written);
  const struct {
    std::size_t bound;
    std::vector<APMQueuedBundleKey> read;
    std::size_t leftOut;
  } cases[] = {
      {100, {{1, 1.5, 10}, {2, 2.5, 20}, {3, 3.5, 30}, {4, 4.5, 40}, {1, 1.5, 11}}, 0},
      {5, {{1, 1.5, 10}, {2, 2.5, 20}, {3, 3.5, 30}, {4, 4.5, 40}, {1, 1.5, 11}}, 0},
      {3, {{1, 1.5, 10}, {2, 2.5, 20}, {3, 3.5, 30}}, 3},
      {0, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    std::size_t leftOut = 99;
    EXPECT_EQ(APMQueuedBundleKeysFromValue(stored, c.bound, &leftOut), c.read);
    EXPECT_EQ(leftOut, c.leftOut);
  }
  // A long list: the bound of one upload, read from three times as many entries.
  const auto many = keysFrom(0, 30000);
  std::size_t leftOut = 0;
  const auto cut = APMQueuedBundleKeysFromValue(APMQueuedBundleKeysToValue(many),
                                                APMQueuedBundleKeysMaxRead, &leftOut);
  ASSERT_EQ(cut.size(), 10000u);
  EXPECT_EQ(cut.back(), many[9999]);
  EXPECT_EQ(leftOut, 20000u);
  // A key that can name no row (SQLite stores no NaN) is left out like one of another shape.
  const Value nan = Value::list({Value::map({{Value("row"), Value(std::int64_t{1})},
                                             {Value("end"), Value(std::nan(""))},
                                             {Value("size"), Value(std::int64_t{9})}})});
  EXPECT_TRUE(APMQueuedBundleKeysFromValue(nan).empty());
}

class KeptDeliveredBundlesTest : public apm_testing::StorageTest {
 protected:
  std::string configPath() const {
    return APMFilePathForPersistentDictionaryName(APMPersistedConfigName);
  }
  platform::ValueMap fileContents() const {
    auto stored = platform::readPropertyListFile(configPath());
    return stored && stored->isMap() ? stored->asMap() : platform::ValueMap{};
  }
  // The reports of the two lines a record can bring.
  std::vector<apm_testing::Report> recordLines() {
    std::vector<apm_testing::Report> lines;
    for (const auto& report : reports()) {
      if (report.code == 23313 || report.code == 27003) lines.push_back(report);
    }
    return lines;
  }

  platform::TestEnvironment env_;
};

// The record of bundles the service took is read as the configuration opens, before anything
// can write the file again: a value that is not a list of keys leaves the file with the first
// write, a list with entries left out is written back as the keys read, never whole, and each
// says so once (the next start reads what the first one left).
TEST_F(KeptDeliveredBundlesTest, TheRecordIsMadeHarmlessAsTheConfigurationOpensAndSaidOnce) {
  const auto three = keysFrom(1, 3);
  const ValueList entries = APMQueuedBundleKeysToValue(three).asList();
  const Value untidy = Value::list({entries[0], entries[0], entries[1], entries[2], Value("row"),
                                    Value::map({{Value("row"), Value(std::int64_t{9})}})});
  const auto many = keysFrom(1, 30000);
  const std::vector<APMQueuedBundleKey> bound(many.begin(), many.begin() + 10000);
  const struct {
    const char* what;
    Value stored;
    std::optional<std::vector<APMQueuedBundleKey>> kept;  // none: the value is removed
    std::int64_t code;                                    // of the one line, 0 for none
    ValueList contexts;
  } cases[] = {
      {"three keys", APMQueuedBundleKeysToValue(three), three, 0, {}},
      {"three keys, one twice, and entries of another shape", untidy, three, 0, {}},
      {"30,000 keys",
       APMQueuedBundleKeysToValue(many),
       bound,
       23313,
       {Value(std::int64_t{10000}), Value(std::int64_t{20000})}},
      {"a 4 MB string", Value(std::string(4u << 20, 'x')), std::nullopt, 27003, {Value("string")}},
      {"data", Value(platform::Bytes(4096, 7)), std::nullopt, 27003, {Value("data")}},
      {"a dictionary", entries[0], std::nullopt, 27003, {Value("dictionary")}},
      {"an array of strings",
       Value::list({Value("row"), Value("end")}),
       std::nullopt,
       27003,
       {Value("array without a bundle key")}},
      {"a number", Value(std::int64_t{10000}), std::nullopt, 27003, {Value("integer")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearReports();
    platform::FileManager::defaultManager().createDirectory(APMParentDirectory(configPath()), true);
    ASSERT_TRUE(platform::writePropertyListFile(
        configPath(),
        Value::map({{Value(APMPersistedConfigAppInstanceIDKey), Value("kept-id")},
                    {Value(APMPersistedConfigDeliveredBundlesKey), c.stored}}),
        platform::PropertyListFormat::Xml));
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    ASSERT_TRUE(config && config->userDefaults());
    // The first write after the start, for a change of something else, carries no more of the
    // record than the keys read.
    config->setSessionNumber(3);
    env_.advance(2);
    const auto written = fileContents();
    EXPECT_EQ(written.count(Value(APMPersistedConfigSessionNumberKey)), 1u);
    EXPECT_EQ(written.count(Value(APMPersistedConfigAppInstanceIDKey)), 1u);
    const auto record = written.find(Value(APMPersistedConfigDeliveredBundlesKey));
    if (c.kept) {
      ASSERT_NE(record, written.end());
      EXPECT_EQ(record->second, APMQueuedBundleKeysToValue(*c.kept));
    } else {
      EXPECT_EQ(record, written.end());
    }
    EXPECT_EQ(config->deliveredBundles(), c.kept.value_or(std::vector<APMQueuedBundleKey>{}));
    const auto lines = recordLines();
    if (c.code == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, c.code);
      EXPECT_EQ(lines[0].contexts, c.contexts);
    }
    config->flushPendingChanges();
    config.reset();
    env_.runUntilIdle();

    // The next start finds what this one left, and has nothing to say about it.
    clearReports();
    auto next = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    EXPECT_EQ(next->deliveredBundles(), c.kept.value_or(std::vector<APMQueuedBundleKey>{}));
    EXPECT_EQ(next->appInstanceID(), "kept-id");
    EXPECT_TRUE(recordLines().empty());
    EXPECT_FALSE(next->userDefaults()->hasPendingPersistence());
    next.reset();
    env_.runUntilIdle();
  }
}

// A file read again (a damaged one that another host replaced with its good one before it could
// be kept aside) has its record read afresh: the keys the first read met are not taken for keys
// met before.
TEST_F(KeptDeliveredBundlesTest, AFileReadAgainHasItsRecordReadAfresh) {
  const auto three = keysFrom(1, 3);
  const auto good = *platform::dataFromPropertyList(
      Value::map({{Value(APMPersistedConfigDeliveredBundlesKey), APMQueuedBundleKeysToValue(three)},
                  {Value(APMPersistedConfigAppInstanceIDKey), Value("other-host")}}),
      platform::PropertyListFormat::Xml);
  // The same record, then a malformed number after it.
  std::string damaged(good.begin(), good.end());
  const auto end = damaged.rfind("</dict>");
  ASSERT_NE(end, std::string::npos);
  damaged.insert(end, "<key>~</key><integer>12x</integer>\n");
  auto fs = std::make_shared<platform::ReplacingFileSystemForTesting>();
  platform::ScopedFileSystemForTesting seam(fs);
  platform::FileManager::defaultManager().createDirectory(APMParentDirectory(configPath()), true);
  ASSERT_EQ(platform::FileSystem::posix()->writeFile(
                configPath(), platform::Bytes(damaged.begin(), damaged.end()), 0600),
            0);
  fs->replaceAfterFirstRead(configPath(), good);

  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  ASSERT_TRUE(config && config->userDefaults());
  EXPECT_EQ(config->appInstanceID(), "other-host");
  EXPECT_EQ(config->deliveredBundles(), three);
  EXPECT_TRUE(recordLines().empty());
  EXPECT_FALSE(config->userDefaults()->hasPendingPersistence());
  config.reset();
  env_.runUntilIdle();
}

// A file whose dictionary holds the record's key twice (both forms of property list can repeat a
// key, though ours never write one): the last record is the one kept, as for any repeated key,
// and each is read no further than the bound, so neither is ever read whole, and what is said
// counts the one kept.
TEST_F(KeptDeliveredBundlesTest, ARecordWhoseKeyIsRepeatedIsReadInPartEachTime) {
  // Each past the bound: 10,000 keys are kept, and the 2,000 after them are said.
  const auto longRecord = keysFrom(1, 12000);
  const auto other = keysFrom(100001, 12000);
  const std::vector<APMQueuedBundleKey> otherBound(other.begin(), other.begin() + 10000);
  const auto three = keysFrom(200001, 3);
  const struct {
    const char* what;
    std::vector<APMQueuedBundleKey> first;
    std::vector<APMQueuedBundleKey> second;
    std::vector<APMQueuedBundleKey> kept;
    ValueList contexts;  // of the one line 23313; empty when nothing is said
  } cases[] = {
      {"a long record, then another",
       longRecord,
       other,
       otherBound,
       {Value(std::int64_t{10000}), Value(std::int64_t{2000})}},
      {"a long record, then three keys", longRecord, three, three, {}},
  };
  // Written under the key and a twin of it that sorts right after it, then the twin renamed.
  std::string twin = APMPersistedConfigDeliveredBundlesKey;
  ASSERT_EQ(twin.back(), 's');
  twin.back() = 't';
  const auto repeated = [&](const std::vector<APMQueuedBundleKey>& first,
                            const std::vector<APMQueuedBundleKey>& second,
                            platform::PropertyListFormat format) {
    auto data = *platform::dataFromPropertyList(
        Value::map(
            {{Value(APMPersistedConfigAppInstanceIDKey), Value("kept-id")},
             {Value(APMPersistedConfigDeliveredBundlesKey), APMQueuedBundleKeysToValue(first)},
             {Value(twin), APMQueuedBundleKeysToValue(second)}}),
        format);
    const auto at = std::search(data.begin(), data.end(), twin.begin(), twin.end());
    EXPECT_NE(at, data.end());
    if (at != data.end()) at[static_cast<std::ptrdiff_t>(twin.size()) - 1] = 's';
    return data;
  };
  for (const auto format :
       {platform::PropertyListFormat::Xml, platform::PropertyListFormat::Binary}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (format == platform::PropertyListFormat::Xml ? ", XML" : ", binary"));
      clearReports();
      auto& files = platform::FileManager::defaultManager();
      files.createDirectory(APMParentDirectory(configPath()), true);
      ASSERT_TRUE(files.writeAtomically(configPath(), repeated(c.first, c.second, format)));
      auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
      ASSERT_TRUE(config && config->userDefaults());
      EXPECT_EQ(config->appInstanceID(), "kept-id");
      EXPECT_EQ(config->deliveredBundles(), c.kept);
      const auto lines = recordLines();
      if (c.contexts.empty()) {
        EXPECT_TRUE(lines.empty());
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].code, 23313);
        EXPECT_EQ(lines[0].contexts, c.contexts);
      }
      // What the dictionary holds, and so what it writes, is the record kept, once.
      EXPECT_EQ(config->userDefaults()->objectForKey(Value(APMPersistedConfigDeliveredBundlesKey)),
                APMQueuedBundleKeysToValue(c.kept));
      config.reset();
      env_.runUntilIdle();
    }
  }
}

}  // namespace
