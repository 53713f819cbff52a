// The programs' command lines as a reader tries them first: --help prints the usage, with every
// command, on standard output and exits 0; the host's --version prints its version.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

struct Output {
  int status = -1;
  std::string out;  // standard output, or standard error when that was asked for
};

enum class Stream { Out, Err };

// Runs `command` (standard input empty) and reads one of its outputs; the other is discarded.
Output run(const std::string& command, Stream read = Stream::Out) {
  Output output;
  const char* redirect =
      read == Stream::Out ? " </dev/null 2>/dev/null" : " </dev/null 2>&1 >/dev/null";
  FILE* pipe = ::popen((command + redirect).c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    output.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(CommandLineEndToEndTest, HelpPrintsTheUsageWithEveryCommandToStandardOutput) {
  struct Case {
    std::string program;
    std::vector<std::string> names;   // what the usage must hold
    std::vector<std::string> tokens;  // words it must hold whole
  };
  const Case cases[] = {
      {peerExecutable(),
       {"usage: lumora-peer", "--socket PATH", "--connect-timeout", "  send ", "  invoke ",
        "  listen ", "  cancel ", "  raw ", "  answer ", "  reply ", "  await ", "  sleep ",
        "noWait", "incoming", "Exit status"},
       {}},
      // One command of every area the probe registers, and its options.
      {LUMORA_E2E_PROBE,
       {"usage: measurement-probe", "--mock-clock T", "--store-build", "-APMAnalyticsDebugEnabled",
        "\"advance\"", "Commands (\"op\"):"},
       {"log", "unescape", "consentSet", "event", "storeOpen", "rawEventMetadataInsert",
        "audience-filter", "settings", "exp-snapshot", "exp-manager", "engineStart",
        "engineConditionalPropertySet", "measurementEnabledState"}},
      {LUMORA_E2E_SCRIPT_RUN,
       {"usage: script-run", "--mock-clock", "--program FILE", "--edit-config FILE",
        "--edit-program FILE", "\"program\"", "\"then\"", "\"collections\"", "\"edit\"",
        "\"events\"", "inputError"},
       {}},
      {hostExecutable(),
       {"usage: ", "--engine-socket PATH", "--version", "-DIDErizevizoDebugEnabled",
        "-FIRDebugEnabled", "Exit status"},
       {}},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(c.program + " " + flag);
      const Output output = run(c.program + " " + flag);
      EXPECT_EQ(output.status, 0);
      for (const auto& name : c.names)
        EXPECT_NE(output.out.find(name), std::string::npos) << name << "\n" << output.out;
      std::istringstream words(output.out);
      const std::set<std::string> seen{std::istream_iterator<std::string>(words),
                                       std::istream_iterator<std::string>()};
      for (const auto& token : c.tokens)
        EXPECT_TRUE(seen.count(token)) << token << "\n" << output.out;
    }
  }
}

TEST(CommandLineEndToEndTest, TheHostPrintsItsVersion) {
  const Output output = run(hostExecutable() + " --version");
  EXPECT_EQ(output.status, 0);
  EXPECT_TRUE(std::regex_match(output.out, std::regex("lumora [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << output.out;
}

TEST(CommandLineEndToEndTest, TheHostRefusesASecondEngineSocket) {
  for (const char* sockets : {"--engine-socket a.sock --engine-socket b.sock",
                              "--engine-socket=a.sock --engine-socket b.sock"}) {
    SCOPED_TRACE(sockets);
    // Bounded: a host that took one of them would listen until killed.
    const Output output = run("timeout 20 " + hostExecutable() + " " + sockets, Stream::Err);
    EXPECT_EQ(output.status, 2);
    EXPECT_NE(output.out.find("--engine-socket given more than once"), std::string::npos)
        << output.out;
  }
}

// The test script's command line: --help prints the lines of its header, anything else is refused
// before the run starts.
TEST(CommandLineEndToEndTest, TheTestScriptPrintsItsUsageAndRefusesAnUnknownArgument) {
  const std::string script = std::string(LUMORA_E2E_SOURCE_DIR) + "/scripts/test.sh";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // Bounded: a script that started the run would build for minutes.
    const Output output = run("timeout 20 " + script + " " + flag);
    EXPECT_EQ(output.status, 0);
    for (const char* text :
         {"usage: scripts/test.sh", "runs every test", "LUMORA_SANITIZE=address scripts/test.sh",
          "LUMORA_SANITIZE=thread  scripts/test.sh"})
      EXPECT_NE(output.out.find(text), std::string::npos) << text << "\n" << output.out;
  }
  const Output refused = run("timeout 20 " + script + " --bogus", Stream::Err);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("unknown argument --bogus"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("usage: scripts/test.sh"), std::string::npos) << refused.out;
}

// `text` as one single-quoted shell word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A copy of scripts/run.sh in a source tree of its own, under `scratch`, whose neighbours it calls
// stand in for the slow parts: installing and building do nothing, and the "host" writes down the
// folder it was started in, its environment and its arguments (in `report`).
struct RunScriptTree {
  explicit RunScriptTree(const std::filesystem::path& scratch)
      : root(std::filesystem::canonical(scratch)), tree(root / "source"),
        report(root / "host-report") {
    std::filesystem::create_directories(tree / "scripts");
    std::filesystem::copy_file(std::filesystem::path(LUMORA_E2E_SOURCE_DIR) / "scripts" / "run.sh",
                               tree / "scripts" / "run.sh");
    writeExecutable(tree / "scripts" / "install-deps", "#!/bin/sh\nexit 0\n");
    writeExecutable(tree / "scripts" / "configure-run", "#!/bin/sh\nexit 0\n");
    writeExecutable(root / "bin" / "cmake", "#!/bin/sh\nexit 0\n");
    writeExecutable(tree / "build-run" / "runner" / "lumora",
                    "#!/bin/sh\n{ echo \"folder=$(pwd)\"; echo \"home=$LUMORA_HOME\";"
                    " echo \"bundle=$LUMORA_BUNDLE\"; for a in \"$@\"; do echo \"arg=$a\"; done; }"
                    " > " +
                        quoted(report.string()) + "\n");
  }
  // The shell command that runs the script with `argument`, its state root and runtime folder
  // under `root` and the stand-ins first on its PATH. Started from the folder `from` by the
  // relative path `as` when they are given, else by its absolute path.
  std::string command(const std::string& argument, const std::filesystem::path& from = {},
                      const std::string& as = {}) const {
    return (from.empty() ? std::string() : "cd " + quoted(from.string()) + " && ") +
           "env LUMORA_HOME=" + quoted((root / "state").string()) +
           " XDG_RUNTIME_DIR=" + quoted((root / "runtime").string()) +
           " PATH=" + quoted((root / "bin").string()) + ":\"$PATH\" timeout 20 " +
           (as.empty() ? quoted((tree / "scripts" / "run.sh").string()) : as) + " " + argument;
  }
  std::filesystem::path root;
  std::filesystem::path tree;
  std::filesystem::path report;
};

// scripts/run.sh takes a relative LUMORA_HOME, LUMORA_BUNDLE, LUMORA_ENGINE_SOCKET or
// --engine-socket against the folder it is run from, as the host does, whatever that folder is.
// The script runs as it is, in a RunScriptTree.
TEST(CommandLineEndToEndTest, TheRunScriptTakesRelativePathsAgainstTheFolderItIsRunFrom) {
  namespace fs = std::filesystem;
  platform::ScratchDirForTesting scratch;
  const RunScriptTree script(scratch.path());
  const fs::path& root = script.root;
  const fs::path& tree = script.tree;
  const fs::path& report = script.report;
  const fs::path user = root / "user" / "work";
  fs::create_directories(user);
  // The bundles the cases name are there: the script refuses one that is not, as the host does.
  fs::create_directories(user / "app.bundle");
  fs::create_directories(tree / "samples" / "Sample.bundle");
  const std::string runtime = (root / "runtime").string();
  const std::string defaultSocket = runtime + "/lumora-engine.sock";

  struct Case {
    const char* name;
    fs::path from;  // where the script is run
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    fs::path stateRoot;
    std::string bundle;
    std::vector<std::string> hostArguments;
  };
  const Case cases[] = {
      {"relative state root and bundle",
       user,
       {{"LUMORA_HOME", "state"}, {"LUMORA_BUNDLE", "app.bundle"}},
       {},
       user / "state",
       (user / "app.bundle").string(),
       {"--engine-socket", defaultSocket}},
      {"a state root above the folder",
       user,
       {{"LUMORA_HOME", "../other/./state"}},
       {"-FIRDebugEnabled"},
       root / "user" / "other" / "state",
       "",
       {"--engine-socket", defaultSocket, "-FIRDebugEnabled"}},
      {"absolute paths stay as given",
       user,
       {{"LUMORA_HOME", (root / "abs-state").string()}, {"LUMORA_ENGINE_SOCKET", "/x/e.sock"}},
       {},
       root / "abs-state",
       "",
       {"--engine-socket", "/x/e.sock"}},
      {"a relative socket in the environment",
       user,
       {{"LUMORA_HOME", "s"}, {"LUMORA_ENGINE_SOCKET", "e.sock"}},
       {},
       user / "s",
       "",
       {"--engine-socket", (user / "e.sock").string()}},
      {"a relative socket on the command line",
       user,
       {{"LUMORA_HOME", "s"}},
       {"--engine-socket", "a.sock", "-x"},
       user / "s",
       "",
       {"--engine-socket", (user / "a.sock").string(), "-x"}},
      {"a socket named --version is a path, not the version asked",
       user,
       {{"LUMORA_HOME", "s"}},
       {"--engine-socket", "--version"},
       user / "s",
       "",
       {"--engine-socket", (user / "--version").string()}},
      {"a relative socket with its path joined",
       user,
       {{"LUMORA_HOME", "s"}},
       {"--engine-socket=sub/b.sock"},
       user / "s",
       "",
       {"--engine-socket=" + (user / "sub" / "b.sock").string()}},
      {"a relative XDG_DATA_HOME is ignored, as the host ignores it",
       user,
       {{"XDG_DATA_HOME", "data"}, {"HOME", (root / "home").string()}},
       {},
       root / "home" / ".local" / "share" / "lumora",
       "",
       {"--engine-socket", defaultSocket}},
      {"run from the source tree",
       tree,
       {{"LUMORA_HOME", "state"}, {"LUMORA_BUNDLE", "samples/Sample.bundle"}},
       {},
       tree / "state",
       (tree / "samples" / "Sample.bundle").string(),
       {"--engine-socket", defaultSocket}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report);
    std::string command =
        "cd " + quoted(c.from.string()) + " && env -u LUMORA_HOME" +
        " -u LUMORA_BUNDLE -u LUMORA_ENGINE_SOCKET -u XDG_DATA_HOME XDG_RUNTIME_DIR=" +
        quoted(runtime) + " PATH=" + quoted((root / "bin").string()) + ":\"$PATH\"";
    for (const auto& [name, value] : c.environment)
      command += " " + name + "=" + quoted(value);
    command += " timeout 20 " + quoted((tree / "scripts" / "run.sh").string());
    for (const auto& argument : c.arguments)
      command.append(" ").append(quoted(argument));
    const Output output = run(command);
    EXPECT_EQ(output.status, 0) << command;
    // What it says, and where the driver is from the caller's folder.
    EXPECT_NE(output.out.find("the host's state root is " + c.stateRoot.string() +
                              "; once it logs \"listening on "),
              std::string::npos)
        << output.out;
    const std::string peer = c.from == tree ? std::string("build-run/tools/lumora-peer")
                                            : (tree / "build-run/tools/lumora-peer").string();
    EXPECT_NE(output.out.find("  " + peer + " --socket "), std::string::npos) << output.out;

    std::ifstream in(report);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);)
      seen.push_back(line);
    std::vector<std::string> expected{
        "folder=" + c.stateRoot.string(),
        "home=" + (c.environment.count("LUMORA_HOME") ? c.stateRoot.string() : std::string()),
        "bundle=" + c.bundle};
    for (const auto& argument : c.hostArguments)
      expected.push_back("arg=" + argument);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(fs::is_directory(c.stateRoot));
    // Made as the host makes it: only the user may enter.
    EXPECT_EQ(static_cast<unsigned>(fs::status(c.stateRoot).permissions() & fs::perms::mask),
              0700u);
  }
  // The runtime folder the script made for its socket is the user's only.
  EXPECT_EQ(static_cast<unsigned>(fs::status(runtime).permissions() & fs::perms::mask), 0700u);
  // A state root, a main bundle or a named socket's folder the host would refuse, or a socket
  // flag it would refuse, is refused before the host starts and before anything is made, with the
  // status the host ends with, a line naming where it came from, and no word of a start.
  std::ofstream(root / "file") << "not a folder";
  const fs::path unmade = root / "refused-state";
  struct Refusal {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string said;
    std::vector<std::string> arguments = {};
    int status = 3;
  };
  const std::string file = (root / "file").string();
  // A folder anyone may write in, without the sticky bit: anyone could replace a socket there.
  const fs::path open = root / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const std::string openRefused =
      "the engine socket folder \"" + open.string() +
      "\" cannot be used: anyone may write in it, and without the sticky bit (mode 0777) anyone "
      "may replace the socket";
  const Refusal refusals[] = {
      {"a file at LUMORA_HOME",
       {{"LUMORA_HOME", file}},
       "the state root LUMORA_HOME=\"" + file + "\" cannot be used: it is not a folder"},
      {"a relative LUMORA_HOME under a file",
       {{"LUMORA_HOME", "../../file/state"}},
       "the state root LUMORA_HOME=\"" + file + "/state\" cannot be used: \"" + file +
           "\" is not a folder"},
      {"a file at XDG_DATA_HOME",
       {{"XDG_DATA_HOME", file}},
       "the state folder \"" + file + "/lumora\" (from XDG_DATA_HOME=\"" + file +
           "\") cannot be used: \"" + file + "\" is not a folder"},
      {"a mistyped relative LUMORA_BUNDLE",
       {{"LUMORA_BUNDLE", "app.bundel"}, {"LUMORA_HOME", unmade.string()}},
       "the main bundle LUMORA_BUNDLE=\"" + (user / "app.bundel").string() +
           "\" cannot be used: there is no such folder"},
      {"a file at LUMORA_BUNDLE",
       {{"LUMORA_BUNDLE", file}, {"LUMORA_HOME", unmade.string()}},
       "the main bundle LUMORA_BUNDLE=\"" + file + "\" cannot be used: it is not a folder"},
      {"LUMORA_ENGINE_SOCKET in a folder anyone may write in",
       {{"LUMORA_ENGINE_SOCKET", (open / "e.sock").string()}, {"LUMORA_HOME", unmade.string()}},
       openRefused},
      {"--engine-socket in a folder anyone may write in",
       {{"LUMORA_HOME", unmade.string()}},
       openRefused,
       {"--engine-socket=" + (open / "e.sock").string()}},
      {"--engine-socket without a path",
       {{"LUMORA_HOME", unmade.string()}},
       "--engine-socket needs a socket path",
       {"--engine-socket"},
       2},
      {"--engine-socket with an empty path",
       {{"LUMORA_HOME", unmade.string()}},
       "--engine-socket needs a socket path",
       {"--engine-socket=", "-x"},
       2},
      {"--engine-socket twice",
       {{"LUMORA_HOME", unmade.string()}},
       "--engine-socket given more than once: name one socket",
       {"--engine-socket=a.sock", "--engine-socket", "b.sock"},
       2},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    fs::remove(report);
    std::string command = "cd " + quoted(user.string()) + " && env -u LUMORA_HOME" +
                          " -u XDG_DATA_HOME XDG_RUNTIME_DIR=" + quoted(runtime) +
                          " PATH=" + quoted((root / "bin").string()) + ":\"$PATH\"";
    for (const auto& [name, value] : c.environment)
      command += " " + name + "=" + quoted(value);
    // Standard output goes to a file, standard error is read.
    const fs::path said = root / "said";
    command += " timeout 20 " + quoted((tree / "scripts" / "run.sh").string());
    for (const auto& argument : c.arguments)
      command.append(" ").append(quoted(argument));
    command += " >" + quoted(said.string());
    const Output output = run("{ " + command + "; }", Stream::Err);
    EXPECT_EQ(output.status, c.status) << command;
    EXPECT_EQ(output.out, "cannot start the host: " + c.said + "\n");
    std::ifstream in(said);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
    EXPECT_FALSE(fs::exists(report)) << "the host was started";
    EXPECT_TRUE(fs::is_regular_file(root / "file"));
    EXPECT_FALSE(fs::exists(unmade));
  }
  // Nothing was made in the source tree but what was run from there.
  EXPECT_FALSE(fs::exists(tree / "s"));
  EXPECT_FALSE(fs::exists(tree / "other"));
  EXPECT_FALSE(fs::exists(tree / "data"));
  EXPECT_FALSE(fs::exists(tree / "runtime"));
  EXPECT_FALSE(fs::exists(user / "runtime"));
}

// Without a usable XDG_RUNTIME_DIR (unset, or relative, which the XDG rules make invalid) the
// script's socket lies in /tmp/lumora-<uid>, which it makes 0700. Anyone may make a folder in
// /tmp: one that is a link, not a folder, or another user's is refused before anything starts
// or is made, the state root included (that user could take the socket's place and read what the
// application sends); one of this user's own with looser rights is tightened. The script runs with
// a /tmp of its own (a mount namespace with a fresh /tmp, the test's scratch folder mounted back
// where it was), so the test writes nothing into the real one, also when suites run side by side
// (each row's /tmp is its own); that needs root. Nothing is made or run when the /tmp in the
// namespace is not a fresh one, and the user's real folder is checked to be as it was.
TEST(CommandLineEndToEndTest, TheRunScriptsSocketFolderInTmpIsTheUsersOwn) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "a /tmp of the test's own needs root";
  platform::ScratchDirForTesting scratch;
  const RunScriptTree script(scratch.path());
  const std::string folder = "/tmp/lumora-" + std::to_string(::getuid());
  const std::string socket = folder + "/lumora-engine.sock";
  // The real folder, as `stat` says it (nothing when there is none): another user's left there
  // would keep the user's own scripts/run.sh from starting.
  const auto realFolder = [&] {
    return run("stat -c 'type=%F owner=%u mode=%a inode=%i' " + quoted(folder) + " 2>/dev/null")
        .out;
  };
  const std::string realBefore = realFolder();
  // Run in a fresh /tmp: `prepare` sets the socket folder up first, then the script runs; its
  // exit status, then the folder's type, owner and rights as `stat` says them, are printed. A
  // /tmp that is not a fresh file system of its own (one the mount did not replace) stops it
  // before anything is made.
  const auto inOwnTmp = [&](const std::string& prepare, const std::string& runtime) {
    const std::string inside =
        "set -e; mount --make-rprivate /; mount -t tmpfs tmpfs /mnt; mkdir /mnt/tmp;"
        " mount --bind /tmp /mnt/tmp; mount -t tmpfs -o mode=1777 tmpfs /tmp;"
        " if [ \"$(stat -c %d /tmp)\" = \"$(stat -c %d /mnt/tmp)\" ] || [ -n \"$(ls -A /tmp)\" ];"
        " then echo 'no /tmp of its own'; exit 1; fi;"
        " root=" +
        quoted(script.root.string()) +
        "; case \"$root\" in /tmp/*)"
        " mkdir -p \"$root\"; mount --bind \"/mnt/tmp/${root#/tmp/}\" \"$root\";; esac;"
        " cd \"$root\"; " +
        prepare + "; set +e; env -u LUMORA_ENGINE_SOCKET " + runtime +
        " LUMORA_HOME=\"$root/state\" PATH=\"$root/bin:$PATH\" timeout 20 " +
        quoted((script.tree / "scripts" / "run.sh").string()) +
        " >\"$root/out\" 2>&1;"
        " echo \"status=$?\"; stat -c 'type=%F owner=%u mode=%a' " +
        quoted(folder) + " 2>/dev/null; stat -L -c 'target=%F' " + quoted(folder) +
        " 2>/dev/null; true";
    return run("unshare --mount sh -c " + quoted(inside));
  };
  // Whether a mount namespace can be had here at all.
  if (run("unshare --mount true").status != 0) GTEST_SKIP() << "no mount namespace here";
  const auto said = [&] {
    std::ifstream in(script.root / "out");
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  const auto hostArguments = [&] {
    std::ifstream in(script.report);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg=", 0) == 0) arguments.push_back(line.substr(4));
    }
    return arguments;
  };
  const std::string own = std::to_string(::getuid());
  struct Case {
    const char* name;
    std::string prepare;  // shell commands in the fresh /tmp before the script runs
    std::string runtime;  // the XDG_RUNTIME_DIR setting given to the script
    std::string after;    // what stat says of the folder afterwards
    std::string refused;  // the reason the script gives, or empty when it starts the host
  };
  const Case cases[] = {
      {"made when missing", "true", "-u XDG_RUNTIME_DIR",
       "type=directory owner=" + own + " mode=700", ""},
      {"a relative XDG_RUNTIME_DIR is ignored, as if unset", "true", "XDG_RUNTIME_DIR=runtime",
       "type=directory owner=" + own + " mode=700", ""},
      {"the user's own with looser rights is tightened", "mkdir -m 0777 " + quoted(folder),
       "-u XDG_RUNTIME_DIR", "type=directory owner=" + own + " mode=700", ""},
      {"another user's is refused",
       "mkdir -m 0777 " + quoted(folder) + "; chown 65534 " + quoted(folder), "-u XDG_RUNTIME_DIR",
       "type=directory owner=65534 mode=777", "it belongs to another user (uid 65534)"},
      {"a link to a folder is refused",
       "mkdir -m 0700 /tmp/elsewhere; ln -s /tmp/elsewhere " + quoted(folder), "-u XDG_RUNTIME_DIR",
       "type=symbolic link owner=" + own + " mode=777", "it is a symbolic link"},
      {"a file is refused", "echo x > " + quoted(folder), "-u XDG_RUNTIME_DIR",
       "type=regular file owner=" + own + " mode=644", "it is not a folder"},
  };
  const fs::path stateRoot = script.root / "state";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(script.report);
    fs::remove_all(stateRoot);
    const Output output = inOwnTmp(c.prepare, c.runtime);
    if (c.refused.empty()) {
      EXPECT_NE(output.out.find("status=0\n"), std::string::npos) << output.out << said();
      EXPECT_EQ(hostArguments(), (std::vector<std::string>{"--engine-socket", socket})) << said();
      EXPECT_TRUE(fs::is_directory(stateRoot));
    } else {
      EXPECT_NE(output.out.find("status=3\n"), std::string::npos) << output.out << said();
      EXPECT_EQ(said(), "cannot start the host: the socket folder \"" + folder +
                            "\" cannot be used: " + c.refused + "\n");
      EXPECT_FALSE(fs::exists(script.report)) << "the host was started";
      // Refused before anything is made.
      EXPECT_FALSE(fs::exists(stateRoot));
    }
    EXPECT_NE(output.out.find(c.after + "\n"), std::string::npos) << output.out;
  }
  EXPECT_EQ(realFolder(), realBefore) << "the real " << folder << " was changed";
}

// The dependency check (scripts/install-deps) asks the package manager about every package: it
// runs at the first start and then only when the script changes (a package added, say), --help
// included. A check that fails ends the start and runs again at the next one.
TEST(CommandLineEndToEndTest, TheRunScriptChecksTheDependenciesOnceForEachVersionOfTheCheck) {
  namespace fs = std::filesystem;
  platform::ScratchDirForTesting scratch;
  const RunScriptTree script(scratch.path());
  const fs::path checks = script.root / "checks";
  struct Step {
    const char* name;
    std::string version;  // a line that makes the check's script another version
    int checkStatus;      // how the check ends
    const char* argument;
    int checksSoFar;
    int status;  // the script's
  };
  const Step steps[] = {
      {"the first start checks", "one", 0, "", 1, 0},
      {"the next start does not", "one", 0, "", 1, 0},
      {"nor does --help", "one", 0, "--help", 1, 0},
      {"a changed check runs", "two", 0, "", 2, 0},
      {"a failed check ends the start", "three", 1, "", 3, 1},
      {"and runs again at the next", "three", 1, "", 4, 1},
      {"until it passes", "three", 0, "", 5, 0},
      {"and then not again", "three", 0, "", 5, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    writeExecutable(script.tree / "scripts" / "install-deps",
                    "#!/bin/sh\n# " + step.version + "\necho checked >>" + quoted(checks.string()) +
                        "\nexit " + std::to_string(step.checkStatus) + "\n");
    fs::remove(script.report);
    const Output output = run(script.command(step.argument));
    EXPECT_EQ(output.status, step.status);
    std::ifstream in(checks);
    int checked = 0;
    for (std::string line; std::getline(in, line);)
      ++checked;
    EXPECT_EQ(checked, step.checksSoFar);
    // The host runs only after a check that passed.
    EXPECT_EQ(fs::exists(script.report), step.status == 0);
  }
}

// --help and -h are answered at once: the script's usage, then the host's own when it is built
// (asked with --help alone), and nothing checked, built, made or started; a fresh clone gets the
// usage without a build, and so does a script started by a relative path from another folder.
// --version goes to the host as it is, and the script says nothing of its own before it.
TEST(CommandLineEndToEndTest, TheRunScriptAnswersHelpAtOnceAndPassesVersionToTheHost) {
  namespace fs = std::filesystem;
  platform::ScratchDirForTesting scratch;
  const RunScriptTree script(scratch.path());
  // The check and the build write down that they ran.
  const fs::path ran = script.root / "ran";
  writeExecutable(script.tree / "scripts" / "install-deps",
                  "#!/bin/sh\necho install-deps >>" + quoted(ran.string()) + "\n");
  writeExecutable(script.root / "bin" / "cmake",
                  "#!/bin/sh\necho cmake >>" + quoted(ran.string()) + "\n");
  const fs::path host = script.tree / "build-run" / "runner" / "lumora";
  const fs::path builtHost = script.root / "lumora";
  fs::copy_file(host, builtHost);
  struct Case {
    const char* asked;
    bool built;
    std::string said;    // how standard output begins
    std::string report;  // what the host wrote down; empty: it did not run
    bool checkedAndBuilt;
    fs::path from = {};  // where the script is started, by the relative path `as`
    std::string as = {};
  };
  const std::string usage = "usage: scripts/run.sh [HOST ARGUMENTS...]\nInstalls dependencies, ";
  const std::string hostReport = "folder=" + script.tree.string() +
                                 "\nhome=" + (script.root / "state").string() + "\nbundle=\narg=";
  const Case cases[] = {
      {"--help", true, usage, hostReport + "--help\n", false},
      {"-h", true, usage, hostReport + "--help\n", false},
      {"--help", false, usage, "", false},
      {"--version", true, "", hostReport + "--version\n", true},
      {"--help", true, usage, hostReport + "--help\n", false, script.tree / "scripts", "./run.sh"},
      {"--help", false, usage, "", false, script.root, "./source/scripts/run.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + (c.built ? " with the host built" : " on a fresh clone") +
                 (c.as.empty() ? "" : " as " + c.as + " from " + c.from.string()));
    fs::remove(script.report);
    fs::remove(ran);
    fs::remove(script.tree / "build-run" / "install-deps-passed");
    if (c.built) {
      if (!fs::exists(host)) fs::copy_file(builtHost, host);
    } else {
      fs::remove(host);
    }
    const Output output = run(script.command(c.asked, c.from, c.as));
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.out.substr(0, c.said.size()), c.said) << output.out;
    if (c.said.empty()) {
      EXPECT_EQ(output.out, "") << "the script spoke before the host";
    } else {
      // The script's own notes for its developers stay out of the usage.
      EXPECT_EQ(output.out.find("install-deps-passed"), std::string::npos) << output.out;
      EXPECT_NE(output.out.find(c.built ? "The host's own usage (build-run/runner/lumora --help):"
                                        : "The host's own usage is printed here once "
                                          "scripts/run.sh has built it"),
                std::string::npos)
          << output.out;
    }
    std::ifstream in(script.report);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.report);
    EXPECT_EQ(fs::exists(ran), c.checkedAndBuilt);
    EXPECT_FALSE(fs::exists(script.root / "state"));
    EXPECT_FALSE(fs::exists(script.root / "runtime"));
  }
}

}  // namespace
}  // namespace lumora::e2e
