// A correct start, as a newcomer makes it with the sample bundle and no service configured: the
// log holds no error, says once that the services are not configured, and the analytics start
// banner's debug hint names a switch the host takes without a warning and a README section that
// exists and names that switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

std::string readme() {
  std::ifstream in(std::string(LUMORA_E2E_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README section under the heading `title` (up to the next heading).
std::string section(const std::string& text, const std::string& title) {
  const std::regex heading("(^|\n)#+ " + title + "\n");
  std::smatch m;
  if (!std::regex_search(text, m, heading)) return "";
  const std::size_t start = static_cast<std::size_t>(m.position(0) + m.length(0));
  const std::size_t end = text.find("\n#", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool waitForLine(const Host& host, const std::string& text, double seconds = kPatienceSeconds) {
  for (const auto until = platform::testing::patienceDeadline(seconds);
       std::chrono::steady_clock::now() < until;) {
    if (!host.logLines(text).empty()) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(CleanStartEndToEndTest, TheSampleBundleStartsWithoutErrorsAndTheDebugHintLeadsSomewhere) {
  const std::string manual = readme();
  ASSERT_FALSE(manual.empty());
  struct Case {
    std::vector<std::string> arguments;
    const char* hintSwitch;  // the switch the banner names: the one that turns debug the other way
    // The host started: the product host, or the test host where the test skips the delay
    // before the experiments fetch (ten seconds after start) on its clock.
    std::string executable;
  };
  const Case cases[] = {
      {{}, "-DIDErizevizoDebugEnabled", hostExecutable()},
      {{"-DIDErizevizoDebugEnabled"}, "-noDIDErizevizoDebugEnabled", testHostExecutable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::map<std::string, std::string> environment{
        {"LUMORA_BUNDLE", std::string(LUMORA_E2E_SOURCE_DIR) + "/samples/Sample.bundle"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}};
    for (const char* variable :
         {"LUMORA_INSTALLATIONS_URL", "LUMORA_MEASUREMENT_URL", "LUMORA_ADS_URL",
          "LUMORA_EXPERIMENTS_URL", "LUMORA_SEARCH_ADS_URL"})
      environment[variable] = "";
    Host host(HostOptions{c.executable, c.arguments, environment});
    const PeerRun run =
        runPeer(host, {json{{"op", "send"},
                            {"channel", std::string(kAnalytics) + "getAppInstanceId"},
                            {"message", json::array()}}});
    ASSERT_EQ(run.exitCode, 0) << run.errors << host.log();
    ASSERT_TRUE(waitForLine(host, "[I-ACS023012] Analytics collection enabled")) << host.log();
    if (!c.arguments.empty()) {
      // Debug logging shows the failed fetches of the unconfigured services, at debug level;
      // once they are in, the start has run its course. The experiments fetch waits ten
      // seconds after start: once its alarm is set, the clock moves past them instead.
      ASSERT_TRUE(waitForLine(host, "APMExperimentAlarm scheduled to fire")) << host.log();
      ASSERT_TRUE(advanceHostClock(host, 10).is_object()) << host.log();
      for (const char* fetch : {"[I-ACS820002]", "[I-ACS023129]"}) {
        ASSERT_TRUE(waitForLine(host, fetch)) << fetch << "\n" << host.log();
        for (const auto& line : host.logLines(fetch))
          EXPECT_NE(line.find("<Debug>"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
    const std::string log = host.log();

    for (const char* level : {"<Error>", "<Fault>"})
      EXPECT_EQ(log.find(level), std::string::npos) << level << "\n" << log;
    EXPECT_EQ(log.find("I-COR000005"), std::string::npos) << log;
    EXPECT_EQ(log.find("ignoring unknown"), std::string::npos) << log;
    const auto notice = host.logLines("services not configured (LUMORA_INSTALLATIONS_URL, "
                                      "LUMORA_MEASUREMENT_URL, LUMORA_ADS_URL, "
                                      "LUMORA_EXPERIMENTS_URL, LUMORA_SEARCH_ADS_URL unset)");
    ASSERT_EQ(notice.size(), 1u) << log;
    EXPECT_NE(notice[0].find("<Default>"), std::string::npos) << notice[0];
    // The web view engine is the product host's own (the test host plays it with a double).
    if (c.executable == hostExecutable()) {
      const auto webView = host.logLines("web view engine: simulated (no display");
      ASSERT_EQ(webView.size(), 1u) << log;
      EXPECT_NE(webView[0].find("<Default>"), std::string::npos) << webView[0];
    }

    // The hint: its switch, and a README section that names it.
    const auto hints = host.logLines("[I-ACS023008]");
    ASSERT_EQ(hints.size(), 1u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(hints[0], m,
                                  std::regex("argument: (-[A-Za-z]+) \\(see \"([^\"]+)\" in the "
                                             "README\\)")))
        << hints[0];
    EXPECT_EQ(m[1].str(), c.hintSwitch);
    const std::string text = section(manual, m[2].str());
    ASSERT_FALSE(text.empty()) << "no README section " << m[2].str();
    EXPECT_NE(text.find("`" + m[1].str() + "`"), std::string::npos) << text;
  }
}

// The path of the program `name` found on PATH; empty when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The process running `executable` that a launcher started as its command (a launcher may start
// short-lived helpers of its own first); -1 when none came.
pid_t launchedChild(pid_t launcher, const std::string& executable) {
  const std::string children =
      "/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children";
  for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
       std::chrono::steady_clock::now() < until;) {
    std::ifstream in(children);
    for (pid_t child = 0; in >> child;) {
      std::ifstream command("/proc/" + std::to_string(child) + "/cmdline");
      std::string program;
      if (std::getline(command, program, '\0') && program == executable) return child;
    }
    ::usleep(10000);
  }
  return -1;
}

// What one line of the tracer's output (strace -f -e trace=network) shows of the host reaching
// out: an Internet socket it opens, an Internet address it connects or sends to, or a question to
// the local resolver service; empty for anything else. Only the call's own address counts, not
// what a message carries: the host's netlink socket receives the route messages of every
// interface added on the machine ("RTM_NEWROUTE ... rtm_family=AF_INET6"), which name address
// families of no socket of the host's.
std::string internetUse(const std::string& line) {
  static const std::regex call(R"(^(?:\d+ +)?([a-z0-9_]+)\((.*)$)");
  std::smatch m;
  // The rest of a call the tracer split ("<... connect resumed>") holds no argument the first
  // part did not show; signals and exits are no calls.
  if (!std::regex_match(line, m, call)) return "";
  const std::string name = m[1].str();
  const std::string arguments = m[2].str();
  if (name == "socket" || name == "socketpair") {
    if (arguments.starts_with("AF_INET,") || arguments.starts_with("AF_INET6,"))
      return "an Internet socket";
    return "";
  }
  if (name != "connect" && name != "bind" && name != "sendto" && name != "sendmsg" &&
      name != "sendmmsg") {
    return "";
  }
  // An address is printed as a structure of its own: "{sa_family=AF_INET6, sin6_port=...".
  static const std::regex internetAddress(R"(\{sa_family=AF_INET6?,)");
  if (std::regex_search(arguments, internetAddress)) return "an Internet address";
  static const std::regex resolver(R"(sun_path="[^"]*resolve)");
  if (std::regex_search(arguments, resolver)) return "the local resolver service";
  return "";
}

// The sign of each line, as the tracer writes them: a call that reaches out is told from one that
// only names an address family in what a netlink socket sends or receives.
TEST(CleanStartEndToEndTest, TheNameLookupCheckTellsTheHostsOwnCallsFromWhatAMessageCarries) {
  struct Row {
    const char* line;
    const char* sign;  // empty: none
  };
  const Row rows[] = {
      {"4242 socket(AF_INET, SOCK_DGRAM|SOCK_CLOEXEC|SOCK_NONBLOCK, IPPROTO_IP) = 7",
       "an Internet socket"},
      {"4242 socket(AF_INET6, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP <unfinished ...>",
       "an Internet socket"},
      {"socket(AF_INET, SOCK_STREAM, IPPROTO_IP) = 3", "an Internet socket"},
      {"4243 connect(7, {sa_family=AF_INET, sin_port=htons(53), "
       "sin_addr=inet_addr(\"127.0.0.53\")}, 16) = 0",
       "an Internet address"},
      {"4243 sendto(3, \"x\", 1, 0, {sa_family=AF_INET6, sin6_port=htons(9), "
       "sin6_flowinfo=htonl(0), inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) = "
       "1",
       "an Internet address"},
      {"4243 sendmsg(7, {msg_name={sa_family=AF_INET, sin_port=htons(443), "
       "sin_addr=inet_addr(\"192.0.2.1\")}, msg_namelen=16, msg_iov=[{iov_base=\"q\", iov_len=1}], "
       "msg_iovlen=1, msg_controllen=0, msg_flags=0}, 0) = 1",
       "an Internet address"},
      {"4244 connect(9, {sa_family=AF_UNIX, sun_path=\"/run/systemd/resolve/io.systemd.Resolve\"}, "
       "42) = 0",
       "the local resolver service"},
      // What the host's own sockets do.
      {"4242 socket(AF_UNIX, SOCK_STREAM|SOCK_CLOEXEC, 0) = 5", ""},
      {"4242 connect(5, {sa_family=AF_UNIX, sun_path=\"/tmp/lumora-e2e/engine.sock\"}, 110) = 0",
       ""},
      {"4242 socket(AF_NETLINK, SOCK_RAW|SOCK_CLOEXEC, NETLINK_ROUTE) = 6", ""},
      {"4242 bind(6, {sa_family=AF_NETLINK, nl_pid=0, nl_groups=0x000111}, 12) = 0", ""},
      // The route messages of an interface added on the machine, and the host's own question.
      {"4245 recvmsg(6, {msg_name={sa_family=AF_NETLINK, nl_pid=0, nl_groups=0x000400}, "
       "msg_namelen=12, msg_iov=[{iov_base=[{nlmsg_len=116, nlmsg_type=RTM_NEWROUTE, "
       "nlmsg_flags=NLM_F_EXCL|NLM_F_CREATE, nlmsg_seq=0, nlmsg_pid=0}, {rtm_family=AF_INET6, "
       "rtm_dst_len=64, rtm_src_len=0, rtm_tos=0, rtm_table=RT_TABLE_MAIN}, [[{nla_len=20, "
       "nla_type=RTA_DST}, inet_pton(AF_INET6, \"fe80::\")], [{nla_len=8, nla_type=RTA_OIF}, "
       "if_nametoindex(\"lmo4242\")]]], iov_len=4096}], msg_iovlen=1, msg_controllen=0, "
       "msg_flags=0}, 0) = 116",
       ""},
      {"4245 sendto(6, [{nlmsg_len=28, nlmsg_type=RTM_GETROUTE, nlmsg_flags=NLM_F_REQUEST|"
       "NLM_F_DUMP, nlmsg_seq=1, nlmsg_pid=0}, {rtm_family=AF_INET, rtm_dst_len=0}], 28, 0, "
       "{sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12) = 28",
       ""},
      {"4245 <... recvmsg resumed>{msg_name={sa_family=AF_NETLINK, nl_pid=0}, msg_iov=[{iov_base="
       "[{nlmsg_type=RTM_NEWADDR}, {ifa_family=AF_INET, ifa_prefixlen=24}]}]}, 0) = 76",
       ""},
      {"4242 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=4250} ---", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(internetUse(row.line), row.sign) << row.line;
}

// A folder in TMPDIR of the test's own, removed at its end.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-trace-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// The test host on the sample bundle with no service configured but `services` (variable, URL),
// run by the tracer, which writes the network calls of every thread and child to `trace`; debug
// logging shows each failed fetch.
HostOptions tracedHost(const std::string& tracer, const std::string& trace,
                       const std::map<std::string, std::string>& services = {}) {
  std::map<std::string, std::string> environment{
      {"LUMORA_BUNDLE", std::string(LUMORA_E2E_SOURCE_DIR) + "/samples/Sample.bundle"},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}};
  for (const char* variable : {"LUMORA_INSTALLATIONS_URL", "LUMORA_MEASUREMENT_URL",
                               "LUMORA_ADS_URL", "LUMORA_EXPERIMENTS_URL", "LUMORA_SEARCH_ADS_URL"})
    environment[variable] = "";
  for (const auto& [variable, url] : services)
    environment[variable] = url;
  // The leak check of an address-sanitizer build attaches to the host's threads at exit, as the
  // tracer already has: only one of them can.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
  // The test host, so its clock can skip the experiments fetch's delay.
  return HostOptions{testHostExecutable(),
                     {"-DIDErizevizoDebugEnabled"},
                     environment,
                     {tracer, "-f", "-qq", "-e", "trace=network", "-o", trace}};
}

// The traced host: the tracer ends when the host does, and stopping the tracer would leave the
// host running, so the host is killed at the end unless it ended.
struct KilledAtEnd {
  pid_t pid;
  ~KilledAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// With no service configured nothing leaves the machine: through the start, the requests of
// every service and the exit, the host (every thread and child, traced) asks no resolver about
// its services' ".invalid" hosts and opens no Internet socket.
TEST(CleanStartEndToEndTest, NoServiceConfiguredMakesNoNameLookup) {
  const std::string tracer = onPath("strace");
  if (tracer.empty()) GTEST_SKIP() << "needs strace (scripts/install-deps installs it)";
  ScratchFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string trace = (folder.path / "trace").string();
  {
    Host host(tracedHost(tracer, trace));
    KilledAtEnd traced{launchedChild(host.pid(), testHostExecutable())};
    ASSERT_GT(traced.pid, 0) << host.log();

    const PeerRun run =
        runPeer(host, {json{{"op", "send"},
                            {"channel", std::string(kAnalytics) + "getAppInstanceId"},
                            {"message", json::array()}}});
    ASSERT_EQ(run.exitCode, 0) << run.errors << host.log();
    // The installation's registration and the measurement configuration's fetch failed; the
    // experiments fetch, which waits for the latter, comes once the clock has skipped its delay.
    for (const char* fetch :
         {"APMExperimentAlarm scheduled to fire", "[I-FIS001002]", "[I-ACS023129]"})
      ASSERT_TRUE(waitForLine(host, fetch)) << fetch << "\n" << host.log();
    ASSERT_TRUE(advanceHostClock(host, 10).is_object()) << host.log();
    ASSERT_TRUE(waitForLine(host, "[I-ACS820002]")) << host.log();
    ASSERT_EQ(::kill(traced.pid, SIGTERM), 0);
    EXPECT_EQ(host.waitForExit(), 0) << host.log();
    traced.pid = -1;
    // Each request failed at once as one to a host that does not exist.
    const auto failures = host.logLines("Encounter network error");
    EXPECT_FALSE(failures.empty()) << host.log();
    for (const auto& line : failures)
      EXPECT_NE(line.find("Domain=NSURLErrorDomain Code=-1003"), std::string::npos) << line;
  }

  const auto calls = linesOf(trace);
  // The tracer saw the host's own sockets (its engine socket) ...
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("engine.sock") != c.npos; }))
      << calls.size() << " calls traced";
  // ... and nothing that asks a resolver: no Internet socket (a query to a name server is one),
  // no local resolver service. (The name cache's socket also serves user records: no sign by
  // itself.)
  for (const auto& call : calls)
    EXPECT_EQ(internetUse(call), "") << call;
}

// The check sees a service's request as the host makes it: with one service configured (on a
// port where nothing listens), its socket and the address it connects to are in the trace.
TEST(CleanStartEndToEndTest, TheNameLookupCheckSeesTheSocketOfAServiceConfigured) {
  const std::string tracer = onPath("strace");
  if (tracer.empty()) GTEST_SKIP() << "needs strace (scripts/install-deps installs it)";
  ScratchFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string trace = (folder.path / "trace").string();
  Host host(tracedHost(tracer, trace, {{"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:1"}}));
  KilledAtEnd traced{launchedChild(host.pid(), testHostExecutable())};
  ASSERT_GT(traced.pid, 0) << host.log();
  const PeerRun run = runPeer(host, {json{{"op", "send"},
                                          {"channel", std::string(kAnalytics) + "getAppInstanceId"},
                                          {"message", json::array()}}});
  ASSERT_EQ(run.exitCode, 0) << run.errors << host.log();
  // The registration's request is made at the start; the trace is read until it shows both.
  std::set<std::string> signs;
  for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
       std::chrono::steady_clock::now() < until && signs.size() < 2;) {
    signs.clear();
    for (const auto& call : linesOf(trace)) {
      if (auto sign = internetUse(call); !sign.empty()) signs.insert(sign);
    }
    if (signs.size() < 2) ::usleep(10000);
  }
  EXPECT_EQ(signs, (std::set<std::string>{"an Internet socket", "an Internet address"}))
      << host.log();
  ASSERT_EQ(::kill(traced.pid, SIGTERM), 0);
  EXPECT_EQ(host.waitForExit(), 0) << host.log();
  traced.pid = -1;
}

}  // namespace
}  // namespace lumora::e2e
