// The loopback collector: answers the requests the host makes of the installations service
// (a new installation, a fresh token), the measurement configuration and the upload endpoint,
// and writes one line per request to `out`, each uploaded bundle's events and user properties
// decoded with the measurement message code. It listens on 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/scripted_http_service.h"

namespace lumora::collector {

// The lines that describe an uploaded batch (the body as sent, gunzipped): per bundle its app,
// app instance and counts, then one line per event (name, time, parameters) and per user
// property. A body that is not a batch gives one line saying so.
std::vector<std::string> describeBatch(const std::string& body);

// The measurement configuration the collector serves for `appID`: version 1, that app, no
// settings (the host's defaults hold), encoded with the measurement message code.
std::string configurationFor(const std::string& appID);

// The largest request body the collector takes, as sent and once inflated; a larger one is
// refused with 413. The host's uploads stay far below it: a batch holds queued bundles up to the
// upload size setting (at most 10 MiB), and the host bounds its own frames and answers to 64 MiB.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class Collector {
 public:
  // Called once, on a server thread and with no lock held, when `out` fails (its reader went
  // away: EPIPE; a write error); nothing more is written then.
  using OutputFailed = std::function<void(int error)>;

  // Listens on 127.0.0.1:`port` (a free port when 0); `out` receives the lines, flushed one by
  // one, and must outlive the collector.
  Collector(int port, std::ostream& out, OutputFailed outputFailed = {});

  // "http://127.0.0.1:<port>"; empty when the port could not be opened.
  std::string baseURL() const { return service_.baseURL(); }

 private:
  // Installs `respond` for `route`; a request whose body was refused as too large is printed and
  // answered 413 in its place.
  void respondWith(std::size_t route, fakes::ScriptedHTTPService::Responder respond);
  void print(const std::vector<std::string>& lines);

  std::ostream& out_;
  OutputFailed outputFailed_;
  std::mutex outMutex_;
  bool outFailed_ = false;  // guarded by outMutex_
  fakes::ScriptedHTTPService service_;
  int installations_ = 0;  // guarded by outMutex_
};

}  // namespace lumora::collector
