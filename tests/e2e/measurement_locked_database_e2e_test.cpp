// Someone reading the measurement database while the host runs (the sqlite3 shell holding a
// read transaction, as a user inspecting the file or a backup would): events logged meanwhile
// through the analytics channel wait for the reader instead of being lost, and every one of them
// is stored and uploaded once to the fake measurement service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

constexpr const char* kBundleID = "com.example.lockeddatabase";
constexpr int kEvents = 20;

// A second process, the sqlite3 shell, holding a read transaction on a database file until
// released. Test thread only.
class OutsideReader {
 public:
  explicit OutsideReader(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("sqlite3", "sqlite3", "-batch", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // The read transaction keeps its shared lock from the first read until it ends. The shell
    // waits for a write of the host's in progress rather than fail.
    write(".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;\n.print holding\n");
    std::string seen;
    char c;
    while (seen.find("holding") == std::string::npos && ::read(output_, &c, 1) == 1)
      seen += c;
    holding_ = seen.find("rows ") != std::string::npos && seen.find("holding") != std::string::npos;
  }
  ~OutsideReader() { release(); }
  OutsideReader(const OutsideReader&) = delete;
  OutsideReader& operator=(const OutsideReader&) = delete;

  bool holding() const { return holding_; }
  void release() {
    if (input_ >= 0) {
      write("COMMIT;\n.quit\n");
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  void write(const std::string& text) {
    if (::write(input_, text.data(), text.size()) < 0) holding_ = false;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool holding_ = false;
};

class MeasurementLockedDatabaseEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementLockedDatabaseEndToEndTest() : MeasurementHostTest(kBundleID) {}

  // How often each of the events was uploaded, by its index.
  std::vector<int> uploadsPerEvent() {
    std::vector<int> counts(kEvents, 0);
    for (const auto& bundle : uploadedBundles()) {
      for (int i = 0; i < kEvents; ++i) {
        const std::string param = "params{name:\"held_index\"int_value:" + std::to_string(i) + "}";
        for (auto at = bundle.find(param); at != std::string::npos;
             at = bundle.find(param, at + param.size()))
          ++counts[i];
      }
    }
    return counts;
  }
};

TEST_F(MeasurementLockedDatabaseEndToEndTest, EventsLoggedWhileAReaderHoldsTheFileAreKept) {
  // Debug mode uploads soon after each event.
  startHost({.debug = true});
  // The database is made and the service answers before the reader comes.
  drive({logEventCall("before_reader")});
  ASSERT_TRUE(uploadHolds("before_reader")) << hostLog();

  std::vector<nlohmann::json> events;
  for (int i = 0; i < kEvents; ++i)
    events.push_back(logEventCall("held", {{"held_index", i}}));
  {
    OutsideReader reader(database().string());
    ASSERT_TRUE(reader.holding());
    const auto heldSince = std::chrono::steady_clock::now();
    // logEvent answers at once; the host stores each event later, on its worker queue, and
    // meets the reader's lock there.
    drive(events);
    std::this_thread::sleep_until(heldSince + std::chrono::milliseconds(500));
    // Nothing of what was logged could be stored while the reader held its lock.
    EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 0));
    reader.release();
  }

  // Every event reaches the service (the uploads are decoded as they come).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<int> counts;
  for (std::size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    service_.waitFor([&](const auto& requests) { return requests.size() > seen; }, 1);
    seen = service_.requests().size();
    counts = uploadsPerEvent();
    if (std::all_of(counts.begin(), counts.end(), [](int n) { return n > 0; })) break;
  }
  ASSERT_TRUE(std::all_of(counts.begin(), counts.end(), [](int n) { return n > 0; }))
      << testing::PrintToString(counts) << "\n"
      << hostLog();
  // The host finishes and uploads what is left before it exits.
  stopHost();
  EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 1));
  EXPECT_FALSE(logged("I-ACS012056")) << hostLog();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'held'"), "0\n");
}

}  // namespace
}  // namespace lumora::e2e
