/*
 * Asks the desktop's screen saver service over D-Bus to stay inhibited, and offers a double that
 * grants or refuses without a bus. The real implementation does its bus work on one serial queue,
 * where State holds the connection and maps the ids given to callers to the service's cookies.
 * create() queues the request and delivers its outcome on the main queue; release() goes through
 * the same serial queue, so it runs after the requests queued before it.
 */
#include "platform/appkit/power_assertion.h"

#include <systemd/sd-bus.h>

#include "platform/core/loadable_module.h"
#include "platform/dispatch/pending_work.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace platform {

namespace {

// Guards g_shared, which shared() fills on first use and setShared() may replace from another
// thread.
std::mutex g_sharedMutex;
std::shared_ptr<PowerAssertions> g_shared;

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
// Two seconds, the longest one call waits for a reply; work queued behind it waits as well.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

std::shared_ptr<Log> powerLog() {
  static const auto log = Log::cached("com.lumora.appkit", "power");
  return log;
}

// The D-Bus functions of libsystemd used here, from a library opened when the first assertion is
// made rather than linked: the host then does not map it and its own dependencies at every
// start for a facility most runs never use.
struct BusApi {
  bool loaded = false;
  std::string error;  // why not, when it is not loaded
  // decltype takes each signature from the systemd header without calling the function, so the
  // pointers match the declarations and no link to the library is needed.
  decltype(&::sd_bus_open_user) open_user = nullptr;
  decltype(&::sd_bus_is_open) is_open = nullptr;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&::sd_bus_message_append) message_append = nullptr;
  decltype(&::sd_bus_call) call = nullptr;
  decltype(&::sd_bus_message_read) message_read = nullptr;
  decltype(&::sd_bus_message_unref) message_unref = nullptr;
  decltype(&::sd_bus_error_has_name) error_has_name = nullptr;
  decltype(&::sd_bus_error_free) error_free = nullptr;
};

BusApi loadBusApi() {
  BusApi api;
  void* library = openSystemLibrary("libsystemd.so.0", api.error);
  // The chain stops at the first function that cannot be bound, so error describes that one, and
  // loaded is true only when all of them are set.
  api.loaded =
      library && bindLibraryFunction(library, "sd_bus_open_user", api.open_user, api.error) &&
      bindLibraryFunction(library, "sd_bus_is_open", api.is_open, api.error) &&
      bindLibraryFunction(library, "sd_bus_flush_close_unref", api.flush_close_unref, api.error) &&
      bindLibraryFunction(library, "sd_bus_message_new_method_call", api.message_new_method_call,
                          api.error) &&
      bindLibraryFunction(library, "sd_bus_message_append", api.message_append, api.error) &&
      bindLibraryFunction(library, "sd_bus_call", api.call, api.error) &&
      bindLibraryFunction(library, "sd_bus_message_read", api.message_read, api.error) &&
      bindLibraryFunction(library, "sd_bus_message_unref", api.message_unref, api.error) &&
      bindLibraryFunction(library, "sd_bus_error_has_name", api.error_has_name, api.error) &&
      bindLibraryFunction(library, "sd_bus_error_free", api.error_free, api.error);
  return api;
}

// Opened once, on the assertions' queue, and kept for the process.
const BusApi& busApi() {
  // A failed load is kept too: later requests report the same error instead of trying to open the
  // library again.
  static const BusApi api = loadBusApi();
  return api;
}

}  // namespace

std::shared_ptr<PowerAssertions> PowerAssertions::shared() {
  std::lock_guard<std::mutex> guard(g_sharedMutex);
  if (!g_shared) g_shared = std::make_shared<ScreenSaverPowerAssertions>();
  return g_shared;
}

// Passing null makes the next shared() build a new screen saver implementation. Callers that still
// hold the former object keep it alive.
void PowerAssertions::setShared(std::shared_ptr<PowerAssertions> assertions) {
  std::lock_guard<std::mutex> guard(g_sharedMutex);
  g_shared = std::move(assertions);
}

// Everything here is touched only on `queue`.
struct ScreenSaverPowerAssertions::State {
  QueuePtr queue = makeSerialQueue("com.lumora.power-assertions");
  sd_bus* bus = nullptr;
  // Starts at 1 because id 0 is what a failed request reports.
  PowerAssertionID nextID = 1;
  std::map<PowerAssertionID, std::uint32_t> cookies;

  ~State() {
    // Queued work shares ownership of the state, so this runs only after the last such task has
    // let go of it. A non-null bus implies that the library was loaded.
    if (bus) busApi().flush_close_unref(bus);
  }

  bool connect() {
    if (bus && busApi().is_open(bus) > 0) return true;
    if (bus) {
      // The connection broke: the service has dropped what it held for us.
      busApi().flush_close_unref(bus);
      bus = nullptr;
      // A cookie belongs to the connection that obtained it. Forgetting the old ones keeps a late
      // release() from sending a stale number over the new connection, where it could match
      // another request. nextID is not reset, so old ids cannot name new entries.
      cookies.clear();
    }
    if (!busApi().loaded) {
      powerLog()->error("no session bus: " + busApi().error);
      return false;
    }
    int r = busApi().open_user(&bus);
    if (r < 0) {
      // Leaves a clear "not connected" state, so the next request tries to open the bus again.
      bus = nullptr;
      powerLog()->error(std::string("no session bus: ") + strerror(-r));
      return false;
    }
    return true;
  }

  // Inhibit; the status and, when granted, the cookie.
  std::pair<int, std::uint32_t> inhibit(const std::string& reason) {
    if (!connect()) return {kPowerAssertionUnavailable, 0};
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int status = kPowerAssertionSuccess;
    std::uint32_t cookie = 0;
    int r = busApi().message_new_method_call(bus, &call, kService, kPath, kService, "Inhibit");
    // Each step runs only if the one before succeeded, so r ends up holding the first failure as a
    // negative errno value. The signature "ss" stands for two strings, and the "u" read from the
    // reply for an unsigned 32-bit cookie.
    if (r >= 0) r = busApi().message_append(call, "ss", "Lumora", reason.c_str());
    if (r >= 0) r = busApi().call(bus, call, kCallTimeoutMicroseconds, &error, &reply);
    if (r >= 0) r = busApi().message_read(reply, "u", &cookie);
    if (r < 0) {
      // Sorts failures for the caller: no answer in time, no such service, object or method on
      // this desktop, and everything else as a refusal.
      if (r == -ETIMEDOUT) {
        status = kPowerAssertionTimedOut;
      } else if (busApi().error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                 busApi().error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                 busApi().error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                 busApi().error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
        status = kPowerAssertionUnavailable;
      } else {
        status = kPowerAssertionRefused;
      }
      // The service's own text is preferred; a failure without one, such as a message that could
      // not be built, falls back to the errno text.
      powerLog()->error(std::string("screen saver refused to inhibit: ") +
                        (error.message ? error.message : strerror(-r)));
    }
    // Freed only now because the log line above reads error.message. The unref calls accept null,
    // which reply still is when no answer came.
    busApi().error_free(&error);
    busApi().message_unref(reply);
    busApi().message_unref(call);
    return {status, cookie};
  }

  void uninhibit(std::uint32_t cookie) {
    // Does not reconnect: a new connection would know nothing of this cookie.
    if (!bus || busApi().is_open(bus) <= 0) return;
    sd_bus_message* call = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = busApi().message_new_method_call(bus, &call, kService, kPath, kService, "UnInhibit");
    if (r >= 0) r = busApi().message_append(call, "u", cookie);
    if (r >= 0) r = busApi().call(bus, call, kCallTimeoutMicroseconds, &error, nullptr);
    if (r < 0) {
      powerLog()->error(std::string("screen saver did not release: ") +
                        (error.message ? error.message : strerror(-r)));
    }
    busApi().error_free(&error);
    busApi().message_unref(call);
  }
};

ScreenSaverPowerAssertions::ScreenSaverPowerAssertions() : state_(std::make_shared<State>()) {}

ScreenSaverPowerAssertions::~ScreenSaverPowerAssertions() = default;

void ScreenSaverPowerAssertions::create(const std::string& /*type*/, int /*level*/,
                                        const std::string& reason, CreateCallback done) {
  auto pending = std::make_shared<PendingWork>();
  // Captures the state rather than this, so the object may be destroyed while the request is still
  // queued or running.
  state_->queue->async([state = state_, reason, done = std::move(done), pending] {
    auto [inhibited, cookie] = state->inhibit(reason);
    // A plain copy to capture below: clang 14 (the fuzzing build) cannot capture a binding.
    const auto status = inhibited;
    PowerAssertionID id = 0;
    if (status == kPowerAssertionSuccess) {
      // An id is used up only by a granted request. With two grants around a refusal, callers
      // receive 1, 0 and 2.
      id = state->nextID++;
      state->cookies[id] = cookie;
    }
    // The callback runs on the main queue, away from the bus calls that can block the serial
    // queue. The pending work is marked done only after the callback has returned.
    mainQueue()->async([done, status, id, pending] {
      if (done) done(status, id);
      pending->done();
    });
  });
}

void ScreenSaverPowerAssertions::release(PowerAssertionID id) {
  state_->queue->async([state = state_, id] {
    auto it = state->cookies.find(id);
    // An unknown id, one already released or one lost with a broken connection ends here without a
    // bus call.
    if (it == state->cookies.end()) return;
    std::uint32_t cookie = it->second;
    // Erased before the call, so the id is spent even if the service fails to answer, and a second
    // release() does nothing.
    state->cookies.erase(it);
    state->uninhibit(cookie);
  });
}

void PowerAssertionsTestDouble::create(const std::string& /*type*/, int /*level*/,
                                       const std::string& reason, CreateCallback done) {
  int status = kPowerAssertionRefused;
  PowerAssertionID id = 0;
  {
    // The decision and bookkeeping happen at once, so held() and created() show a grant before its
    // callback has run. The callback is still queued on the main queue, as in the real
    // implementation.
    std::lock_guard<std::mutex> guard(mutex_);
    if (grants_) {
      status = kPowerAssertionSuccess;
      id = nextID_++;
      held_[id] = reason;
      ++created_;
    }
  }
  mainQueue()->async([done = std::move(done), status, id] {
    if (done) done(status, id);
  });
}

void PowerAssertionsTestDouble::release(PowerAssertionID id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // erase() returns how many entries it removed, 0 or 1, so releasing an unknown id or the same id
  // twice is not counted.
  if (held_.erase(id)) ++released_;
}

void PowerAssertionsTestDouble::setGrants(bool grants) {
  std::lock_guard<std::mutex> guard(mutex_);
  grants_ = grants;
}

int PowerAssertionsTestDouble::created() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return created_;
}

int PowerAssertionsTestDouble::released() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return released_;
}

std::map<PowerAssertionID, std::string> PowerAssertionsTestDouble::held() const {
  // Returns a copy made under the lock, which the caller can go through while other threads create
  // or release.
  std::lock_guard<std::mutex> guard(mutex_);
  return held_;
}

}  // namespace platform
