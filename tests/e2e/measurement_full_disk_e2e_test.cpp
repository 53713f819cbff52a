// A full disk under the real host: the state root is a small tmpfs of its own, filled with
// events while the measurement collector fails every upload. Once the collector takes uploads
// again, everything the host stored drains to it, events are stored again, and what could not
// be stored meanwhile is counted in the log (at error level, not one failure line per event).
// Mounting needs root: the test is skipped where it is not allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;

constexpr const char* kBundleID = "com.example.fulldisk";
constexpr int kEventsPerRun = 200;
constexpr const char* kNothingToUpload = "[I-ACS023024]";
// What the schedule decides after each event: a new upload timer, or the one already set, which
// fires no later.
constexpr const char* kUploadScheduled = "[I-ACS023028]";
constexpr const char* kUploadAlreadyScheduled = "[I-ACS023027]";

// 100 characters that compress poorly, different for every event and key.
std::string noise(int n, int key) {
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::string out;
  std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(n * 16 + key + 1);
  while (out.size() < 100) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += kDigits[x & 63];
  }
  return out;
}

class MeasurementFullDiskEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementFullDiskEndToEndTest() : MeasurementHostTest(kBundleID) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small state root needs root";
    if (::mount("lumora-full-disk", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=3m,mode=0700") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    stopHost();
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }

  // Logs the fill events `from` .. `from` + count - 1.
  void logFill(int from, int count) {
    std::vector<json> commands;
    for (int n = from; n < from + count; ++n) {
      json parameters{{"n", n}};
      for (int key = 0; key < 8; ++key)
        parameters[std::string("p").append(std::to_string(key))] = noise(n, key);
      commands.push_back(logEventCall("fill", parameters));
    }
    drive(commands);
  }
  int logLinesWith(const std::string& part) const {
    int count = 0;
    for (const auto& line : splitLines(hostLog()))
      count += contains(line, part) ? 1 : 0;
    return count;
  }
  // The sum of the counts the host reported as not stored.
  long long reportedNotStored() const {
    long long total = 0;
    static const std::regex last(R"((\d+)\D*$)");
    for (const auto& line : splitLines(hostLog())) {
      if (!contains(line, "I-ACS012059")) continue;
      std::smatch m;
      if (std::regex_search(line, m, last)) total += std::stoll(m[1]);
    }
    return total;
  }
  // Waits (up to `seconds`) until the running host logs `part` after what it has logged so
  // far. Only what the host appends is read: the debug log of a full disk is long. Each wait
  // reads on from the end of the line the previous one found, so that lines the host logs in
  // an order are awaited in that order.
  class LogWatch {
   public:
    explicit LogWatch(const Host& host, std::string part = "")
        : path_(host.directory() / "host.log"), part_(std::move(part)) {
      // The host opens its log once it runs: a log not there yet is read from its start.
      std::error_code missing;
      const auto size = fs::file_size(path_, missing);
      offset_ = missing ? 0 : static_cast<std::streamoff>(size);
    }
    bool wait(double seconds) { return waitForAny({part_}, seconds); }
    // A line holding any of `parts`.
    bool waitForAny(const std::vector<std::string>& parts, double seconds) {
      for (const auto until = platform::testing::patienceDeadline(seconds);
           std::chrono::steady_clock::now() < until;) {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(offset_);
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A line may be cut at the end: keep its start for the next read.
        const std::size_t complete = added.rfind('\n');
        if (complete != std::string::npos) {
          std::size_t found = std::string::npos;
          for (const auto& part : parts)
            found = std::min(found, added.substr(0, complete).find(part));
          if (found != std::string::npos) {
            offset_ += static_cast<std::streamoff>(added.find('\n', found) + 1);
            return true;
          }
          offset_ += static_cast<std::streamoff>(complete + 1);
        }
        usleep(20000);
      }
      return false;
    }

   private:
    fs::path path_;
    std::string part_;
    std::streamoff offset_ = 0;
  };
  // Logs an event and waits until the host has logged it (stored or not: on a full disk it is
  // counted) and decided on the upload it starts: a timer of its own, or one already set that
  // fires no later. Debug mode puts that upload a second after the event, so moving the clock
  // by a second then makes it run, whether or not real time already did.
  void logAndAwaitItsUpload(const std::string& name, const json& parameters) {
    LogWatch watch(*host_);
    drive({logEventCall(name, parameters)});
    ASSERT_TRUE(
        watch.waitForAny({"[I-ACS023051] Logging event: origin, name, params: app, " + name + ","},
                         kPatienceSeconds))
        << "the " << name << " event was not logged\n"
        << hostLog();
    ASSERT_TRUE(watch.waitForAny({kUploadScheduled, kUploadAlreadyScheduled}, kPatienceSeconds))
        << "no upload was scheduled after the " << name << " event\n"
        << hostLog();
  }
  // Logs an "after" event and moves the clock past the upload it schedules.
  void logAndSkipTheUploadDelay(int attempt) {
    logAndAwaitItsUpload("after", {{"attempt", attempt}});
    if (HasFatalFailure()) return;
    advanceClock(1);
  }
  bool diskFullLogged() const { return logLinesWith("I-ACS012058") > 0; }
  bool reserveHeld() const { return fs::exists(database().string() + "-reserve"); }

  // Starts the test host with a configuration of small bundles and batches (many uploads, each
  // well within what the fake service takes) while every upload fails. Verbose logging says
  // when the store has nothing left to upload (I-ACS023024). On the test host the debug mode's
  // upload delay passes on the clock, moved by the test.
  void startWithFailingCollector() {
    ASSERT_FALSE(service_.baseURL().empty());
    const auto config = runWithInput(protocCommand("encode", "MeasurementConfig"),
                                     std::string("version: 1 app_id: \"") + kMeasurementAppID +
                                         "\" settings { name: \"measurement.upload.max_batch_size\""
                                         " value: \"4096\" }",
                                     scratch_.path());
    ASSERT_TRUE(config);
    service_.scriptConfig({}, FakeMeasurementService::Answer{200, *config, {}});
    service_.scriptUpload({}, FakeMeasurementService::Answer{500, {}, {}});
    startHost({.executable = testHostExecutable(),
               .debug = true,
               .arguments = {"-DIDErizevizoVerboseLoggingEnabled"}});
    // The first upload fetches the configuration, moves the stored events into bundles and is
    // refused. The fill relies on that having happened while there was room: on a full disk the
    // time of the fetch could not be written, and uploads would rightly wait out the hour. So
    // the clock is moved past it, and the refusal awaited (real time may have come to it first),
    // before anything is filled, however soon or late the fill would have come to it.
    LogWatch refused(*host_, "[I-ACS023043] Network upload failed");
    logAndAwaitItsUpload("start", json::object());
    if (HasFatalFailure()) return;
    advanceClock(1);
    ASSERT_TRUE(refused.wait(kPatienceSeconds)) << "the first upload was not refused\n"
                                                << hostLog();
    const auto requests = service_.requests();
    ASSERT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "GET";
    })) << "the configuration was not fetched";
    ASSERT_GT(posts(), 0u) << "nothing was posted";
    EXPECT_NE(sql("SELECT COUNT(*) FROM queue"), "0\n") << "nothing is queued for upload";
  }
  // Logs fill events until the host finds the disk full; answers how many were logged.
  int fillTheDisk() {
    int logged = 0;
    while (logged < 60 * kEventsPerRun && !diskFullLogged()) {
      logFill(logged, kEventsPerRun);
      logged += kEventsPerRun;
    }
    EXPECT_TRUE(awaitLogged("I-ACS012058")) << "the disk never filled\n" << hostLog();
    return logged;
  }
  // Whether the "after" event of attempt 0 is in the uploads from request `from` on (a zero may
  // be left out of the decoded text).
  bool firstAttemptDelivered(std::size_t from) {
    static const std::regex firstAttempt(R"(params\{name:"attempt"(int_value:0)?\})");
    for (const auto& bundle : uploadedBundles(from))
      if (std::regex_search(bundle, firstAttempt)) return true;
    return false;
  }
  // Waits (up to the patience bound) until nothing is stored: every raw event and queued bundle
  // delivered.
  std::string drained() {
    std::string left;
    for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
         std::chrono::steady_clock::now() < until;) {
      left = sql("SELECT (SELECT COUNT(*) FROM raw_events) + (SELECT COUNT(*) FROM queue)");
      if (left == "0\n") break;
      usleep(100000);
    }
    return left;
  }
  // The fill event numbers in the uploads from request `from` on, each as often as it was sent.
  std::multiset<long long> uploadedNumbers(std::size_t from) {
    std::multiset<long long> numbers;
    static const std::regex param(R"(params\{name:"n"int_value:(\d+)\})");
    for (const auto& bundle : uploadedBundles(from)) {
      for (auto it = std::sregex_iterator(bundle.begin(), bundle.end(), param);
           it != std::sregex_iterator(); ++it)
        numbers.insert(std::stoll((*it)[1]));
    }
    return numbers;
  }

  bool mounted_ = false;
};

TEST_F(MeasurementFullDiskEndToEndTest, StoredEventsDrainOnceTheCollectorRecovers) {
  startWithFailingCollector();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(reserveHeld());

  // Fill the disk while every upload fails.
  int logged = fillTheDisk();
  ASSERT_TRUE(diskFullLogged());
  // The held space went to the journals of what still has to be written.
  EXPECT_FALSE(reserveHeld());
  // More while it is full.
  logFill(logged, kEventsPerRun);
  logged += kEventsPerRun;

  // The collector takes uploads again. The first event logged may still find the disk full and
  // not be stored; stored or not, it starts the next upload, which goes on until nothing is left.
  service_.scriptUpload({}, FakeMeasurementService::Answer{204, {}, {}});
  const std::size_t from = service_.requests().size();
  const auto postedSince = [&](const std::string& part) {
    return [&, part](const std::vector<FakeMeasurementService::Request>& requests) {
      for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i].method == "POST" && contains(requests[i].body, part)) return true;
      return false;
    };
  };
  LogWatch nothingLeft(*host_, kNothingToUpload);
  logAndSkipTheUploadDelay(0);
  ASSERT_TRUE(service_.waitFor(postedSince(""), kPatienceSeconds))
      << "nothing was uploaded after the collector recovered\n"
      << hostLog();
  // The uploads go on until the host finds nothing left to upload.
  ASSERT_TRUE(nothingLeft.wait(kPatienceSeconds)) << "the uploads did not empty the store\n"
                                                  << hostLog();
  EXPECT_EQ(drained(), "0\n") << "stored events were left undelivered\n" << hostLog();
  // With room again, an event is stored and delivered.
  logAndSkipTheUploadDelay(1);
  ASSERT_TRUE(service_.waitFor(postedSince("attempt"), kPatienceSeconds))
      << "nothing logged after the collector recovered was delivered\n"
      << hostLog();
  EXPECT_EQ(drained(), "0\n") << "stored events were left undelivered\n" << hostLog();

  // Every fill event was either delivered or counted as not stored, and not both; so was the
  // event that started the upload, which may have found the disk still full.
  const auto sent = uploadedNumbers(from);
  const std::set<long long> numbers(sent.begin(), sent.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_LT(*numbers.rbegin(), logged);
  const long long notStored = reportedNotStored();
  EXPECT_GT(notStored, 0) << hostLog();
  EXPECT_EQ(static_cast<long long>(numbers.size()) + notStored,
            logged + (firstAttemptDelivered(from) ? 0 : 1))
      << hostLog();
  // One line per stretch, not one per event.
  EXPECT_LE(logLinesWith("I-ACS023071") + logLinesWith("I-ACS012056"), 10) << hostLog();
  EXPECT_LE(logLinesWith("I-ACS012059"), 10) << hostLog();
}

// Another process, writing all the while, fills the disk after the host released the space it
// held aside, taking that too (and whatever the host's own journals give back): the bundles of
// the upload the collector takes cannot be deleted, so uploads wait; once the other process
// gives its space back, they resume within a short while on the clock, with nothing sent twice.
class AnotherWriter {
 public:
  explicit AnotherWriter(fs::path path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return;
      const std::string chunk(4096, 'x');
      while (!stop_) {
        if (::write(fd, chunk.data(), chunk.size()) < 0) usleep(200);
      }
      ::close(fd);
    });
    // Until the disk is full.
    for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
         std::chrono::steady_clock::now() < until && freeBytes() > 0;)
      usleep(10000);
  }
  ~AnotherWriter() { giveSpaceBack(); }
  void giveSpaceBack() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  std::uintmax_t freeBytes() const { return fs::space(path_.parent_path()).available; }
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MeasurementFullDiskEndToEndTest, UploadsHeldByAnotherWritersFullDiskResumeOnceSpaceReturns) {
  startWithFailingCollector();
  if (HasFatalFailure()) return;
  int logged = fillTheDisk();
  ASSERT_TRUE(diskFullLogged());
  AnotherWriter other(home_ / "another-writer");
  logFill(logged, kEventsPerRun);
  logged += kEventsPerRun;

  service_.scriptUpload({}, FakeMeasurementService::Answer{204, {}, {}});
  const std::size_t from = service_.requests().size();
  LogWatch undeletable(*host_, "I-ACS023045");
  LogWatch nothingLeft(*host_, kNothingToUpload);
  logAndSkipTheUploadDelay(0);
  ASSERT_TRUE(undeletable.wait(kPatienceSeconds))
      << "the delivered bundles were deleted on a full disk\n"
      << hostLog();
  // Still full: the delete is tried again on the clock, and nothing is sent meanwhile.
  const std::size_t sentWhileFull = posts();
  LogWatch retried(*host_);
  advanceClock(30);
  // The retry ran, failed, and set the next one ten seconds on.
  ASSERT_TRUE(retried.waitForAny({"Measurement timer fired"}, kPatienceSeconds)) << hostLog();
  ASSERT_TRUE(retried.waitForAny({kUploadScheduled}, kPatienceSeconds)) << hostLog();
  usleep(500000);
  EXPECT_EQ(posts(), sentWhileFull);

  // The other process gives its space back: the next retry, moved to at once on the clock,
  // deletes them, and everything drains.
  other.giveSpaceBack();
  advanceClock(10);
  ASSERT_TRUE(nothingLeft.wait(kPatienceSeconds)) << "the uploads did not resume\n" << hostLog();
  EXPECT_EQ(drained(), "0\n") << "stored events were left undelivered\n" << hostLog();
  const auto sent = uploadedNumbers(from);
  const std::set<long long> numbers(sent.begin(), sent.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.size(), sent.size()) << "an event was sent twice";
  // While the disk was full the host may still have stored an event: packing raw events on the
  // clock (real time passing counts) makes room inside the file, and the host's journals give
  // back room the other writer does not always take first. Such an event ends a stretch of
  // events not stored, told then in one line. The stretch still open is told at exit, in one
  // line.
  const int toldWhileRunning = logLinesWith("I-ACS012059");
  EXPECT_LE(toldWhileRunning, 10) << "events not stored were told one by one, not by the stretch\n"
                                  << hostLog();
  stopHost();
  EXPECT_LE(logLinesWith("I-ACS012059"), toldWhileRunning + 1) << hostLog();
  // Every fill event, and the one that started the upload, delivered or counted, and not both:
  // none is lost without a word, and none counted as lost was stored after all.
  EXPECT_EQ(static_cast<long long>(numbers.size()) + reportedNotStored(),
            logged + (firstAttemptDelivered(from) ? 0 : 1))
      << hostLog();
}

}  // namespace
}  // namespace lumora::e2e
