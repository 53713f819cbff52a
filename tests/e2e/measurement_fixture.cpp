#include "tests/e2e/measurement_fixture.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/foundation/property_list.h"
#include "platform/testing/gunzip.h"
#include "platform/testing/patience.h"

namespace lumora::e2e {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

json analyticsCall(const std::string& method, json args) {
  return json{
      {"op", "send"},
      {"channel",
       "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi." +
           method},
      {"message", std::move(args)}};
}

json logEventCall(const std::string& name, json parameters) {
  return analyticsCall("logEvent", {{{"eventName", name}, {"parameters", std::move(parameters)}}});
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

// Everything `pipe` writes, then its exit status.
int drain(FILE* pipe, std::string& out) {
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  return ::pclose(pipe);
}

}  // namespace

std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  const int status = drain(pipe, out);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::optional<std::string> runWithInput(const std::string& command, const std::string& input,
                                        const fs::path& scratch) {
  const fs::path in = scratch / "stdin.bin";
  {
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file << input;
  }
  FILE* pipe = ::popen((command + " < " + shellQuoted(in.string())).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  if (drain(pipe, out) != 0) return std::nullopt;
  return out;
}

std::string protocCommand(const std::string& mode, const std::string& type) {
  return "protoc --" + mode + "=devazerirerize." + type + " -I " +
         shellQuoted(LUMORA_E2E_MESSAGES_DIR) + " measurement_messages.proto";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string withoutBlanks(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') flat += c;
  }
  return flat;
}

std::vector<std::string> batchBundles(const std::string& protocText) {
  const std::string flat = withoutBlanks(protocText);
  std::vector<std::string> out;
  const std::string marker = "bundles{";
  for (std::size_t at = flat.find(marker); at != std::string::npos;) {
    const std::size_t next = flat.find(marker, at + marker.size());
    out.push_back(flat.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

std::string intParam(const std::string& name, std::int64_t value) {
  return "params {\n  name: \"" + name + "\"\n  int_value: " + std::to_string(value) + "\n}";
}

std::string stringParam(const std::string& name, const std::string& value) {
  return "params {\n  name: \"" + name + "\"\n  string_value: \"" + value + "\"\n}";
}

bool hasParam(const std::string& event, const std::string& name) {
  return contains(event, "params {\n  name: \"" + name + "\"\n");
}

bool StoredEvent::hasParam(const std::string& param) const {
  return e2e::hasParam(event, param);
}

namespace {

// How often each marker occurs in `bytes`.
// The bytes of `hex` (the sqlite3 shell's hex() of a BLOB).
std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

void countMarkers(const std::string& bytes, std::map<std::string, int>& counts) {
  for (std::size_t at = bytes.find("evt-"); at != std::string::npos;
       at = bytes.find("evt-", at + 1)) {
    if (at + 12 <= bytes.size() && bytes[at + 11] == '!') ++counts[bytes.substr(at, 12)];
  }
}

// The length-delimited fields numbered `number` of the protobuf message `bytes`, and, into
// `varints`, its varint fields by number (the last of each).
std::vector<std::string> protoFields(const std::string& bytes, int number,
                                     std::map<int, std::uint64_t>* varints = nullptr) {
  std::vector<std::string> out;
  std::size_t at = 0;
  const auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  std::uint64_t key = 0;
  while (at < bytes.size() && varint(key)) {
    const int field = static_cast<int>(key >> 3);
    std::uint64_t value = 0;
    switch (key & 7) {
    case 0:
      if (!varint(value)) return out;
      if (varints) (*varints)[field] = value;
      break;
    case 1:
      at += 8;
      break;
    case 2:
      if (!varint(value) || value > bytes.size() - at) return out;
      if (field == number) out.push_back(bytes.substr(at, value));
      at += value;
      break;
    case 5:
      at += 4;
      break;
    default:
      return out;
    }
  }
  return out;
}

// An event (devazerirerize.Event) as "name@timestamp in ms", when it is the host's own (its name
// begins with "_") or named `probe`; else empty. A stored raw event keeps its name in its row, not
// in its message: `name` is that name.
std::string ownEventIn(const std::string& event, const std::string& probe,
                       std::optional<std::string> name = std::nullopt) {
  std::map<int, std::uint64_t> varints;
  const auto names = protoFields(event, 2, &varints);
  if (!name && !names.empty()) name = names[0];
  if (!name) return {};
  if (name->rfind('_', 0) != 0 && (probe.empty() || *name != probe)) return {};
  return *name + "@" + std::to_string(varints[3]);
}

}  // namespace

std::shared_ptr<HeldUploads> HeldUploads::install(fakes::FakeMeasurementService& service,
                                                  std::string part) {
  auto held = std::make_shared<HeldUploads>();
  held->part_ = std::move(part);
  service.respondWith(1, [held](const fakes::FakeMeasurementService::Request& request) {
    std::unique_lock lock(held->mutex_);
    if (held->holding_ &&
        (held->part_.empty() || request.body.find(held->part_) != std::string::npos)) {
      ++held->held_;
      held->changed_.notify_all();
      held->changed_.wait_for(
          lock, platform::testing::patience(std::chrono::duration<double>(kPatienceSeconds)),
          [&] { return !held->holding_; });
    }
    return fakes::FakeMeasurementService::Answer{204, {}, {}};
  });
  return held;
}

void HeldUploads::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
  held_ = 0;
}

void HeldUploads::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

int HeldUploads::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

bool HeldUploads::waitForOne(const std::function<bool()>& waiting) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return held_ > 0; }))
        return true;
    }
    if (!waiting()) return held() > 0;
  }
}

std::string MeasurementHostTest::marker(int run, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "evt-%02d%05d!", run, n);
  return text;
}

std::vector<nlohmann::json> MeasurementHostTest::events(const std::string& name, int run,
                                                        int count) {
  std::vector<nlohmann::json> commands;
  for (int n = 0; n < count; ++n)
    commands.push_back(logEventCall(name, {{"id", marker(run, n)}}));
  return commands;
}

std::set<std::string> MeasurementHostTest::markersReported(const std::string& text,
                                                           const std::string& report) {
  std::set<std::string> markers;
  for (std::size_t at = text.find(report); at != std::string::npos;
       at = text.find(report, at + report.size())) {
    const std::size_t end = text.find("\n}", at);
    const std::size_t marker = text.find("evt-", at);
    if (marker == std::string::npos || marker > end || marker + 12 > text.size() ||
        text[marker + 11] != '!')
      continue;
    markers.insert(text.substr(marker, 12));
  }
  return markers;
}

std::vector<nlohmann::json>
MeasurementHostTest::answers(const Host& host, const std::vector<nlohmann::json>& commands) {
  const PeerRun run = runPeer(host, commands);
  EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host.log();
  std::vector<nlohmann::json> out;
  for (const auto& line : run.withOp("reply"))
    out.push_back(line.value("reply", nlohmann::json()));
  return out;
}

std::string MeasurementHostTest::appInstanceID(const Host& host) {
  const auto answered = answers(host, {analyticsCall("getAppInstanceId", nlohmann::json::array())});
  if (answered.size() != 1 || !answered[0].is_array() || answered[0].size() != 1 ||
      !answered[0][0].is_string()) {
    ADD_FAILURE() << "no identifier answered: "
                  << (answered.empty() ? std::string("nothing") : answered[0].dump()) << "\n"
                  << host.log();
    return {};
  }
  return answered[0][0].get<std::string>();
}

bool MeasurementHostTest::awaitEventTakenUp(const Host& host, const std::string& name,
                                            std::size_t count) {
  const std::string line = "[I-ACS023051] Logging event: origin, name, params: app, " + name + ",";
  return host.awaitLogLines(line, count, kPatienceSeconds).size() >= count;
}

std::map<std::string, int> MeasurementHostTest::markerCounts(const std::string& name,
                                                             std::size_t* delivered) {
  return markerCounts(std::vector<std::string>{name}, delivered);
}

std::map<std::string, int> MeasurementHostTest::markerCounts(const std::vector<std::string>& names,
                                                             std::size_t* delivered) {
  std::string named;
  for (const std::string& name : names)
    named += (named.empty() ? "'" : ", '") + name + "'";
  // Read in the order an event moves while a host runs: a raw event, then in a queued bundle,
  // then delivered (and its bundle deleted). An event that moves on between two reads is then
  // found by the later one, never missed (it may be counted twice while a host runs).
  std::map<std::string, int> stored;
  for (const auto& line :
       splitLines(sqlOnceMade("SELECT hex(data) FROM raw_events WHERE name IN (" + named + ")")
                      .value_or("")))
    countMarkers(bytesOfHex(line), stored);
  std::map<std::string, int> queued;
  std::map<std::string, int> takenStillQueued;
  std::set<std::int64_t> takenRows;
  for (const auto& [run, left] : exitLeftByRun_)
    takenRows.insert(left.takenStillQueued.begin(), left.takenStillQueued.end());
  for (const auto& line :
       splitLines(sqlOnceMade("SELECT rowid || ' ' || hex(data) FROM queue").value_or(""))) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const auto bundle = platform::testing::gunzip(bytesOfHex(line.substr(space + 1)));
    EXPECT_TRUE(bundle) << "a queued bundle is not gzip data";
    if (!bundle) continue;
    countMarkers(*bundle,
                 takenRows.contains(std::stoll(line.substr(0, space))) ? takenStillQueued : queued);
  }
  std::map<std::string, int> counts;
  for (const auto& request : service_.requests()) {
    if (request.method == "POST") countMarkers(request.body, counts);
  }
  *delivered = counts.size();
  const std::map<std::string, int> deliveredCounts = counts;
  for (const auto* part : {&stored, &queued}) {
    for (const auto& [marker, count] : *part)
      counts[marker] += count;
  }
  // Taken by the service and left for the next start to delete: an event delivered is not counted
  // again here.
  for (const auto& [marker, count] : takenStillQueued) {
    if (!deliveredCounts.contains(marker)) counts[marker] += count;
  }
  return counts;
}

void MeasurementHostTest::expectEveryEventOnce(const std::string& name, std::size_t events) {
  std::size_t delivered = 0;
  const std::map<std::string, int> counts = markerCounts(name, &delivered);
  EXPECT_EQ(counts.size(), events) << delivered << " delivered, the rest stored";
  std::vector<std::string> twice;
  for (const auto& [marker, count] : counts) {
    if (count != 1) twice.push_back(marker + " x" + std::to_string(count));
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " events more than once, e.g. " << twice.front();
}

std::set<std::string> MeasurementHostTest::eventsFound(const std::string& probe) {
  // Read in the order an event moves, as markerCounts reads: one moving on between two reads is
  // found by the later one, and found once, whatever the number of places it is seen in.
  std::set<std::string> found;
  const auto add = [&](const std::string& event, std::optional<std::string> name = std::nullopt) {
    if (std::string own = ownEventIn(event, probe, std::move(name)); !own.empty())
      found.insert(std::move(own));
  };
  for (const auto& line :
       splitLines(sqlOnceMade("SELECT name || ' ' || hex(data) FROM raw_events").value_or(""))) {
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) add(bytesOfHex(line.substr(space + 1)), line.substr(0, space));
  }
  for (const auto& line : splitLines(sqlOnceMade("SELECT hex(data) FROM queue").value_or(""))) {
    const auto bundle = platform::testing::gunzip(bytesOfHex(line));
    EXPECT_TRUE(bundle) << "a queued bundle is not gzip data";
    if (!bundle) continue;
    for (const std::string& event : protoFields(*bundle, 2))
      add(event);
  }
  for (const auto& request : service_.requests()) {
    if (request.method != "POST") continue;
    for (const std::string& bundle : protoFields(request.body, 1)) {
      for (const std::string& event : protoFields(bundle, 2))
        add(event);
    }
  }
  return found;
}

void MeasurementHostTest::awaitTheStartsOwnEvents(int run) {
  // An event the application gives waits for the start's own events: they are written as
  // measurement starts, and what the application gave meanwhile is written after them, in order.
  drive({logEventCall("start_probe", {{"run", run}})});
  ++probesGiven_;
  std::set<std::string> found;
  const bool stored = waitUntil([&] {
    found = eventsFound("start_probe");
    return std::count_if(found.begin(), found.end(), [](const std::string& event) {
             return event.rfind("start_probe@", 0) == 0;
           }) >= probesGiven_;
  });
  ASSERT_TRUE(stored) << "the event given after the start was not stored\n"
                      << databaseMissing() << "\n"
                      << whatTheHostSaid();
  ownEventsAtTheBurst_[run] = std::move(found);
}

std::optional<std::int64_t> MeasurementHostTest::ExitLeft::mayBeMissing() const {
  if (!notStored) return std::nullopt;
  return *notStored + cutShort;
}

void MeasurementHostTest::ExitLeft::add(const ExitLeft& other) {
  said = said || other.said;
  heldElsewhere = heldElsewhere || other.heldElsewhere;
  if (notStored && other.notStored) {
    *notStored += *other.notStored;
  } else {
    notStored.reset();
  }
  cutShort += other.cutShort;
  changes += other.changes;
  sentAgain = sentAgain || other.sentAgain;
  sentAgainBundles.insert(other.sentAgainBundles.begin(), other.sentAgainBundles.end());
  everyQueuedBundleSentAgain = everyQueuedBundleSentAgain || other.everyQueuedBundleSentAgain;
  takenStillQueued.insert(other.takenStillQueued.begin(), other.takenStillQueued.end());
  mayComeTwice.insert(other.mayComeTwice.begin(), other.mayComeTwice.end());
}

MeasurementHostTest::ExitLeft MeasurementHostTest::exitLeftIn(const std::string& text) {
  ExitLeft left;
  const auto rowsOf = [](const std::string& list, std::set<std::int64_t>& rows) {
    std::istringstream items(list);
    for (std::string row; std::getline(items, row, ',');)
      rows.insert(std::stoll(row));
  };
  // The lines of bundles the service took that are still queued: "queued bundle 7 was" or
  // "queued bundles 7, 9 were", then what became of them.
  static const std::regex taken("queued bundles? ([0-9, ]+) (was|were) taken by the service (.*)");
  // The exit's own line, in either of its forms, and what it names after the reason.
  static const std::regex exitLine(
      "measurement work was still (running when the exit bound of [0-9]+ s was reached|waiting "
      "for another process, which stopped while it held the measurement database, past the "
      "exit's wait of [0-9.]+ s for it): (.*)$");
  // What the exit's lines name, each line once: (held elsewhere, what it names).
  std::set<std::pair<bool, std::string>> named;
  for (const std::string& line : splitLines(text)) {
    std::smatch match;
    if (contains(line, "taken by the service") && std::regex_search(line, match, taken)) {
      left.said = true;
      const std::string what = match[3].str();
      if (contains(what, "sent again at the next start")) {
        left.sentAgain = true;
        rowsOf(match[1].str(), left.sentAgainBundles);
      } else if (what.rfind("and not deleted yet", 0) == 0) {
        rowsOf(match[1].str(), left.takenStillQueued);
      }
      continue;
    }
    if (contains(line, "measurement work was still") && std::regex_search(line, match, exitLine))
      named.emplace(match[1].str().rfind("waiting", 0) == 0, match[2].str());
  }
  static const std::regex notStored(
      "^([0-9]+) accepted events?( and [0-9]+ user property changes?)? (was|were) not stored");
  static const std::regex cutShort("([0-9]+) (more|(accepted )?events?)( and [0-9]+ user property "
                                   "changes?)? in a write the exit cut short");
  static const std::regex changes("([0-9]+) user property changes?");
  static const std::regex unanswered(
      "queued bundles? ([0-9, ]+) (was|were) sent with no answer before exit and may be sent "
      "again");
  for (const auto& [heldElsewhere, line] : named) {
    left.said = true;
    left.heldElsewhere = left.heldElsewhere || heldElsewhere;
    std::smatch match;
    if (line.rfind("accepted events still queued", 0) == 0) {
      left.notStored.reset();
    } else if (std::regex_search(line, match, notStored) && left.notStored) {
      *left.notStored += std::stoll(match[1].str());
    }
    if (std::regex_search(line, match, cutShort)) left.cutShort += std::stoll(match[1].str());
    for (auto it = std::sregex_iterator(line.begin(), line.end(), changes);
         it != std::sregex_iterator(); ++it)
      left.changes += std::stoll((*it)[1].str());
    if (std::regex_search(line, match, unanswered)) {
      left.sentAgain = true;
      rowsOf(match[1].str(), left.sentAgainBundles);
    } else if (contains(line, "the upload in flight will be sent again at the next start")) {
      left.sentAgain = true;
      left.everyQueuedBundleSentAgain = true;
    }
  }
  return left;
}

const MeasurementHostTest::ExitLeft&
MeasurementHostTest::noteWhatTheExitLeft(int run, const std::string& log) {
  exitLogsByRun_[run] += log;
  ExitLeft left = exitLeftIn(log);
  if (!left.sentAgainBundles.empty() || left.everyQueuedBundleSentAgain) {
    // The bundles named are still queued: the next start sends them again.
    for (const auto& row :
         splitLines(sqlOnceMade("SELECT rowid || ' ' || hex(data) FROM queue").value_or(""))) {
      const std::size_t space = row.find(' ');
      if (space == std::string::npos) continue;
      if (!left.everyQueuedBundleSentAgain &&
          !left.sentAgainBundles.contains(std::stoll(row.substr(0, space))))
        continue;
      const auto bundle = platform::testing::gunzip(bytesOfHex(row.substr(space + 1)));
      EXPECT_TRUE(bundle) << "a queued bundle is not gzip data";
      if (!bundle) continue;
      std::map<std::string, int> markers;
      countMarkers(*bundle, markers);
      for (const auto& [marker, count] : markers)
        left.mayComeTwice.insert(marker);
    }
  }
  if (const auto before = ownEventsAtTheBurst_.find(run); before != ownEventsAtTheBurst_.end()) {
    // The host has ended: what it logged of its own is stored or delivered by now, or never. Past
    // the start's, that is the engagement it logs as the application stops being active at the
    // exit, once: its measurement had started.
    std::vector<std::string> since;
    for (const std::string& event : eventsFound("start_probe")) {
      if (!before->second.contains(event) && event.rfind("start_probe@", 0) != 0)
        since.push_back(event);
    }
    const bool onlyTheExits = since.empty() || (since.size() == 1 && since[0].rfind("_e@", 0) == 0);
    EXPECT_TRUE(onlyTheExits) << "run " << run << ": own events past the start other than the "
                              << "exit's engagement: " << ::testing::PrintToString(since) << "\n"
                              << whatTheHostSaid();
    ownEventsMissing_[run] += since.empty() ? 1 : 0;
    ownEventsAtTheBurst_.erase(before);
  }
  ExitLeft& noted = exitLeftByRun_[run];
  noted.add(left);
  return noted;
}

void MeasurementHostTest::expectEveryEventOnceOrNamed(const std::string& name,
                                                      std::vector<std::size_t> loggedPerRun) {
  std::size_t delivered = 0;
  const std::map<std::string, int> counts = markerCounts(name, &delivered);
  // What an exit's lines allow to be missing, for a failure's message.
  const auto namedText = [](const ExitLeft* left) -> std::string {
    if (!left || !left->said) return "its exit named nothing";
    if (!left->notStored) return "its exit named the events still queued without a count";
    return "its exit named " + std::to_string(*left->notStored) + " not stored and " +
           std::to_string(left->cutShort) + " in a write cut short";
  };
  // A run's failure shows what that run's host said, which is not the last host's once another
  // has started.
  const auto runSaid = [&](std::size_t run) {
    const auto found = exitLogsByRun_.find(static_cast<int>(run));
    return "run " + std::to_string(run) + "'s host said:\n" +
           (found == exitLogsByRun_.end() ? std::string("(not noted)") : found->second);
  };
  // How often each marker may come more than once: once for every exit whose line named its
  // bundle as sent again.
  std::map<std::string, int> again;
  for (const auto& [run, left] : exitLeftByRun_) {
    for (const std::string& marker : left.mayComeTwice)
      ++again[marker];
  }
  std::vector<std::string> tooOften;
  std::vector<std::string> notLogged;
  for (const auto& [marker, count] : counts) {
    const std::size_t run = std::stoul(marker.substr(4, 2));
    const std::size_t n = std::stoul(marker.substr(6, 5));
    if (run >= loggedPerRun.size() || n >= loggedPerRun[run]) notLogged.push_back(marker);
    const auto extra = again.find(marker);
    if (count > 1 + (extra == again.end() ? 0 : extra->second))
      tooOften.push_back(marker + " x" + std::to_string(count));
  }
  EXPECT_TRUE(notLogged.empty()) << notLogged.size() << " events never logged, e.g. "
                                 << notLogged.front();
  EXPECT_TRUE(tooOften.empty()) << tooOften.size()
                                << " events more often than the exits' lines allow, e.g. "
                                << tooOften.front() << "\n"
                                << whatTheHostSaid();
  // Each run against its own exit's line: what is missing of it is its last events (none missing
  // before one that is there), no more than that line named.
  for (std::size_t run = 0; run < loggedPerRun.size(); ++run) {
    std::optional<std::string> firstMissing;
    std::size_t missing = 0;
    bool tail = true;
    for (std::size_t n = 0; n < loggedPerRun[run]; ++n) {
      const std::string marker =
          MeasurementHostTest::marker(static_cast<int>(run), static_cast<int>(n));
      if (!counts.contains(marker)) {
        ++missing;
        if (!firstMissing) firstMissing = marker;
      } else if (firstMissing && tail) {
        tail = false;
        ADD_FAILURE() << "run " << run << ": " << *firstMissing << " is missing while " << marker
                      << ", logged after it, is there: what an exit leaves is the tail of what "
                         "was given\n"
                      << whatTheHostSaid();
      }
    }
    const auto found = exitLeftByRun_.find(static_cast<int>(run));
    const ExitLeft* left = found == exitLeftByRun_.end() ? nullptr : &found->second;
    const std::optional<std::int64_t> allowed = left ? left->mayBeMissing() : 0;
    if (!allowed) continue;
    if (const auto own = ownEventsMissing_.find(static_cast<int>(run));
        own != ownEventsMissing_.end()) {
      // The line counts the host's own events with the row's: together they are what it names.
      // A write the exit cut short lands whole when the file system finished it on its own, or
      // not at all: its events are all missing, or none of them is.
      const std::int64_t named = static_cast<std::int64_t>(missing) + own->second;
      EXPECT_TRUE(named == *allowed ||
                  (left && left->cutShort > 0 && named == *allowed - left->cutShort))
          << "run " << run << ": " << missing << " of its " << loggedPerRun[run]
          << " events neither stored nor delivered (the first " << firstMissing.value_or("none")
          << ") and " << own->second << " of the host's own, and " << namedText(left) << "; "
          << delivered << " delivered in all\n"
          << runSaid(run);
      continue;
    }
    EXPECT_LE(missing, static_cast<std::size_t>(*allowed))
        << "run " << run << ": " << missing << " of its " << loggedPerRun[run]
        << " events neither stored nor delivered (the first " << firstMissing.value_or("none")
        << "), and " << namedText(left) << "; " << delivered << " delivered in all\n"
        << runSaid(run);
  }
}

MeasurementHostTest::MeasurementHostTest(std::string bundleID, platform::ValueMap info)
    : bundleID_(std::move(bundleID)), bundle_(fs::path(scratch_.path()) / "Lumora.bundle"),
      home_(fs::path(scratch_.path()) / "home") {
  fs::create_directories(bundle_ / "Resources");
  fs::create_directories(home_);
  info[Value("CFBundleIdentifier")] = Value(bundleID_);
  platform::writePropertyListFile((bundle_ / "Info.plist").string(), Value(std::move(info)),
                                  platform::PropertyListFormat::Xml);
  platform::ValueMap options{{Value("ZIRIZA_APP_ID"), Value(kMeasurementAppID)},
                             {Value("API_KEY"), Value("AIzaAnalyticsKey_e2e-000000000000000000")},
                             {Value("ZCM_SENDER_ID"), Value("1234567890")},
                             {Value("PROJECT_ID"), Value("project-1")},
                             {Value("BUNDLE_ID"), Value(bundleID_)}};
  platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                  Value(std::move(options)), platform::PropertyListFormat::Xml);
}

MeasurementHostTest::~MeasurementHostTest() {
  stopHost();
}

void MeasurementHostTest::startHost(Launch launch) {
  stopHost();
  if (launch.measurementURL.empty()) {
    ASSERT_FALSE(service_.baseURL().empty()) << "the fake measurement service did not listen";
    launch.measurementURL = service_.baseURL();
  }
  if (launch.debug) launch.arguments.insert(launch.arguments.begin(), "-DIDErizevizoDebugEnabled");
  std::map<std::string, std::string> environment{
      {"LUMORA_BUNDLE", bundle_.string()},
      {"LUMORA_HOME", home_.string()},
      {"LUMORA_MEASUREMENT_URL", launch.measurementURL},
      {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}};
  for (auto& [name, value] : launch.environment)
    environment[name] = std::move(value);
  HostOptions options{std::move(launch.executable), std::move(launch.arguments),
                      std::move(environment)};
  options.output = launch.output;
  options.hangUpIgnored = launch.hangUpIgnored;
  host_ = std::make_unique<Host>(std::move(options));
}

void MeasurementHostTest::stopHost() {
  if (!host_) return;
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
  EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
  lastLog_ = host_->log();
  host_.reset();
}

void MeasurementHostTest::killHost() {
  if (!host_) return;
  host_->stop(SIGKILL);
  EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
  lastLog_ = host_->log();
  host_.reset();
}

std::string MeasurementHostTest::hostLog() const {
  return host_ ? host_->log() : lastLog_;
}

bool MeasurementHostTest::awaitLogged(const std::string& text, double timeoutSeconds) const {
  return host_ ? !host_->awaitLogLines(text, 1, timeoutSeconds).empty() : contains(lastLog_, text);
}

PeerRun MeasurementHostTest::drive(const std::vector<json>& commands) {
  if (!host_) startHost();
  if (!host_) return PeerRun{};
  PeerRun run = runPeer(*host_, commands);
  EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host_->log();
  return run;
}

void MeasurementHostTest::advanceClock(double seconds) {
  ASSERT_TRUE(host_) << "no host runs";
  const json reading = advanceHostClock(*host_, seconds);
  ASSERT_TRUE(reading.is_object()) << "the host's clock did not move\n" << host_->log();
}

std::vector<json> MeasurementHostTest::replies(const std::vector<json>& commands) {
  const PeerRun run = drive(commands);
  std::vector<json> out;
  for (const auto& line : run.withOp("reply"))
    out.push_back(line.value("reply", json()));
  EXPECT_EQ(out.size(), commands.size()) << json(run.lines).dump();
  out.resize(commands.size());
  return out;
}

Value MeasurementHostTest::measurementPreference(const std::string& key) const {
  std::error_code error;
  for (fs::recursive_directory_iterator it(home_, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() != "com.ziriza.duz.measurement.plist") continue;
    const Value plist = platform::readPropertyListFile(it->path().string()).value_or(Value());
    if (!plist.isMap()) return Value();
    const auto found = plist.asMap().find(Value(key));
    return found == plist.asMap().end() ? Value() : found->second;
  }
  return Value();
}

fs::path MeasurementHostTest::database() const {
  return home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
}

std::optional<std::string> MeasurementHostTest::sqlOnceMade(const std::string& query) {
  // The sqlite3 shell reads the file as anyone would while the host runs: with SQLite's locks,
  // waiting a moment (its own busy time-out) for a write in progress to commit. Its errors come
  // with its answer, so that a failure says what the shell met. A lock held past the shell's own
  // wait (a host's write on a machine loaded many times over) is waited out, as a user would try
  // again, and so is a file set aside between the look and the shell's open; anything else fails
  // the test.
  const std::string command = sqliteShell() + " " + sqliteShellDatabase(database().string()) + " " +
                              shellQuoted(query) + " 2>&1";
  const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
  for (;;) {
    if (!fs::exists(database())) return std::nullopt;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe && drain(pipe, out) == 0) return out;
    const bool again =
        contains(out, "database is locked") || contains(out, "unable to open database");
    if (!again || std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << command << "\n" << out;
      return "";
    }
  }
}

std::string MeasurementHostTest::sql(const std::string& query) {
  const auto answer = sqlOnceMade(query);
  if (!answer) ADD_FAILURE() << "no measurement database at " << database();
  return answer.value_or("");
}

std::string MeasurementHostTest::databaseMissing() const {
  return fs::exists(database()) ? std::string()
                                : "no measurement database at " + database().string();
}

void MeasurementHostTest::waitForEvent(const std::string& name) {
  if (!waitForStoredMeasurementEvent(database().string(), name))
    ADD_FAILURE() << "no stored event " << name << "\n" << hostLog();
}

std::string MeasurementHostTest::decode(const std::string& type, const std::string& blobQuery) {
  const fs::path file = fs::path(scratch_.path()) / "blob.bin";
  fs::remove(file);
  sql("SELECT writefile(" + shellQuoted(file.string()) + ", (" + blobQuery + "))");
  return shellOutput(protocCommand("decode", type) + " < " + shellQuoted(file.string()));
}

std::vector<StoredEvent> MeasurementHostTest::stored() {
  std::vector<StoredEvent> out;
  for (const auto& line :
       splitLines(sql("SELECT rowid || '|' || name || '|' || metadata_fingerprint FROM raw_events "
                      "ORDER BY rowid"))) {
    const auto first = line.find('|'), second = line.rfind('|');
    if (first == std::string::npos || second == first) continue;
    StoredEvent row{line.substr(first + 1, second - first - 1), line.substr(second + 1), "", ""};
    row.event =
        decode("Event", "SELECT data FROM raw_events WHERE rowid = " + line.substr(0, first));
    row.metadata = decode("MeasurementBundle",
                          "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = " +
                              row.fingerprint);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<StoredEvent> MeasurementHostTest::storedNamed(const std::string& name) {
  auto all = stored();
  all.erase(
      std::remove_if(all.begin(), all.end(), [&](const StoredEvent& e) { return e.name != name; }),
      all.end());
  return all;
}

std::vector<std::string> MeasurementHostTest::uploadedBundles(std::size_t from) {
  // The uploads are decoded in one run: serialized messages of one type laid end to end read as
  // one message whose repeated fields hold every part's entries in order, so the batches'
  // bundles come out as one list, and a test with hundreds of uploads starts one decoder.
  std::string bodies;
  const auto all = service_.requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].method == "POST") bodies += all[i].body;
  }
  if (bodies.empty()) return {};
  const auto text =
      runWithInput(protocCommand("decode", "MeasurementBatch"), bodies, scratch_.path());
  EXPECT_TRUE(text) << "protoc could not decode the uploads from " << from;
  if (!text) return {};
  return batchBundles(*text);
}

bool MeasurementHostTest::uploadHolds(const std::string& part, std::size_t from, double seconds) {
  return service_.waitFor(
      [&](const std::vector<FakeMeasurementService::Request>& requests) {
        for (std::size_t i = from; i < requests.size(); ++i) {
          if (requests[i].method == "POST" && contains(requests[i].body, part)) return true;
        }
        return false;
      },
      seconds);
}

std::size_t MeasurementHostTest::posts() const {
  const auto all = service_.requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "POST"; }));
}

}  // namespace lumora::e2e
