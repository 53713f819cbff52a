// Every way the host ends takes the same road: a log line naming why, the engine socket's file
// removed, and the measurement work finished (what the application logged is stored). The window
// manager's "close" and "destroy" end it from the application's side, a signal from outside; the
// window manager has bound the main window first, as an application does, so a plugin still holds
// the window when the host ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

json windowManager(const std::string& method) {
  return json{{"op", "invoke"}, {"channel", "window_manager"}, {"method", method}};
}

class HostExitEndToEndTest : public MeasurementHostTest {
 protected:
  HostExitEndToEndTest() : MeasurementHostTest("com.example.exit") {}
};

TEST_F(HostExitEndToEndTest, EveryEndingLogsRemovesTheSocketAndFinishesMeasurementWork) {
  struct Case {
    const char* ending;  // a window manager method, or "SIGTERM"
    const char* reason;
  };
  const Case cases[] = {
      {"close", "the last window closed"},
      {"destroy", "terminate requested"},
      {"SIGTERM", "SIGTERM received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    startHost();
    const std::string event = std::string("ended_by_") + c.ending;
    std::vector<json> commands = {logEventCall(event), windowManager("ensureInitialized")};
    const bool signal = std::string(c.ending) == "SIGTERM";
    if (!signal) commands.push_back(windowManager(c.ending));
    const PeerRun run = runPeer(*host_, commands);
    // The host may go away before the peer has read to the end (3) once the last reply is in.
    EXPECT_TRUE(run.exitCode == 0 || (!signal && run.exitCode == 3)) << run.exitCode;
    ASSERT_EQ(run.withOp("result", "window_manager").size(), commands.size() - 1)
        << json(run.lines).dump() << host_->log();
    const std::string socket = host_->socketPath();
    const auto status = signal ? host_->stop(SIGTERM) : host_->waitForExit();
    EXPECT_EQ(status, 0) << host_->log();
    stopHost();

    const std::string line = std::string("ending: ") + c.reason +
                             "; closing the engine socket and finishing measurement work";
    EXPECT_TRUE(logged(line)) << hostLog();
    EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
    // The event went through the facade's queues into the store before the process ended; the
    // upload made while ending may have delivered it since, and then it left the store.
    std::size_t delivered = 0;
    for (const auto& request : service_.requests()) {
      if (request.method == "POST" && contains(request.body, event)) ++delivered;
    }
    // Counted by its row's name: nothing of the stored event needs decoding here.
    const std::size_t stored =
        std::stoul(sql("SELECT count(*) FROM raw_events WHERE name = '" + event + "'"));
    EXPECT_EQ(stored + delivered, 1u) << hostLog();
  }
}

}  // namespace
}  // namespace lumora::e2e
