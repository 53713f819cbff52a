/*
 * Builds immutable snapshots of the process environment and hands out the one in force through a
 * single mutex-guarded slot. The first request fills the slot from the live variables and the
 * password database; later ones share the same object. Changing a variable means copying a
 * snapshot, and a test scope swaps such a copy into the slot and puts the old one back at its end.
 */
#include "platform/foundation/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// The mutex guards the pointer only; a null snapshot means none has been captured yet.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const Environment> snapshot;
};

Slot& slot() {
  // Never deleted, so code still running during process exit can lock the mutex.
  static Slot* s = new Slot;
  return *s;
}

// The state root, made absolute against the working directory now: every path built from it
// later (the folders handed to the application, file URLs) is absolute and means the same
// whatever the working directory becomes.
std::string absoluteStateRoot(const std::string& given) {
  if (given.empty() || given.front() == '/') return given;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(given, error);
  if (error) return given;
  folder = folder.lexically_normal();
  // A trailing slash leaves an empty file name, so it is dropped: with /work as the working
  // directory, "state/" becomes /work/state. The root itself keeps its slash.
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  return folder.string();
}

constexpr std::string_view kStateRoot = "LUMORA_HOME";

}  // namespace

std::shared_ptr<const Environment> Environment::capture() {
  std::map<std::string, std::string, std::less<>> variables;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". For a repeated name, emplace
    // keeps the first entry.
    variables.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (auto root = variables.find(kStateRoot); root != variables.end())
    root->second = absoluteStateRoot(root->second);
  std::string passwordHome;
  // The reentrant form: capture may run while another thread looks up users.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero result with a null `found` means the user has no entry. The strings point into
  // `buffer`, so the home path is copied out.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    passwordHome = found->pw_dir;
  }
  return std::make_shared<const Environment>(std::move(variables), std::move(passwordHome));
}

std::shared_ptr<const Environment> Environment::current() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // Capturing under the lock means racing first callers get one and the same snapshot.
  if (!s.snapshot) s.snapshot = capture();
  return s.snapshot;
}

Environment::Environment(std::map<std::string, std::string, std::less<>> variables,
                         std::string passwordHome)
    : variables_(std::move(variables)), passwordHome_(std::move(passwordHome)) {}

std::optional<std::string> Environment::value(std::string_view name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::nonEmpty(std::string_view name) const {
  auto v = value(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string Environment::homeDirectory() const {
  return nonEmpty("HOME").value_or(passwordHome_);
}

std::shared_ptr<const Environment>
Environment::with(std::string_view name, const std::optional<std::string>& value) const {
  auto variables = variables_;
  if (value) {
    variables[std::string(name)] = name == kStateRoot ? absoluteStateRoot(*value) : *value;
  } else if (auto it = variables.find(name); it != variables.end()) {
    variables.erase(it);
  }
  return std::make_shared<const Environment>(std::move(variables), passwordHome_);
}

ScopedEnvironmentForTesting::ScopedEnvironmentForTesting(Changes changes) {
  // current() locks the slot's mutex itself, and that mutex is not recursive, so the copy is
  // finished before the lock below. Changes apply in order; the last one for a name wins.
  auto next = Environment::current();
  for (const auto& [name, value] : changes)
    next = next->with(name, value);
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.snapshot);
  s.snapshot = std::move(next);
}

ScopedEnvironmentForTesting::~ScopedEnvironmentForTesting() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // Nested scopes must end in reverse order, or an older snapshot would replace the one still
  // wanted.
  s.snapshot = std::move(previous_);
}

}  // namespace platform
