// Test helper: a site on 127.0.0.1 whose page keeps data of each kind a web engine stores for it
// (local storage, a cookie, a cached response), each holding a marker of its own, and then posts
// the cached response's text to the page's "lumora" script message handler. Tests look for the
// markers in the files the engine writes (`someFileHolds`). Only test binaries include this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/testing/loopback_http_server.h"

namespace platform::testing {

class PageDataSite {
 public:
  // The markers, unique to this process.
  const std::string stored = "stored-" + std::to_string(::getpid());
  const std::string cookie = "cookie-" + std::to_string(::getpid());
  const std::string cached = "cached-" + std::to_string(::getpid());

  PageDataSite() {
    // One request a connection, so that stopping the server never waits on an idle keep-alive.
    http_.server().set_keep_alive_max_count(1);
    http_.server().Get("/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content("<title>Data</title><script>localStorage.setItem('kept', '" + stored +
                               "');document.cookie = 'kept=" + cookie +
                               "; max-age=3600; path=/';fetch('/kept.txt').then(r => r.text())"
                               ".then(t => window.webkit.messageHandlers.lumora.postMessage(t));"
                               "</script>",
                           "text/html");
    });
    http_.server().Get("/kept.txt", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "max-age=3600");
      response.set_content(cached, "text/plain");
    });
  }

  // Starts serving; false when no port could be bound.
  bool start() { return http_.start(); }
  // The page's address.
  std::string url() const { return http_.url("/"); }

 private:
  LoopbackHTTPServer http_;
};

// Every file under `folder` (folders themselves left out), relative to it.
inline std::vector<std::string> filesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_directory(error))
      out.push_back(std::filesystem::relative(it->path(), folder, error).string());
  }
  return out;
}

// Whether a file under `folder` holds `text`, as UTF-8 or as UTF-16 (local storage keeps its
// values so).
inline bool someFileHolds(const std::filesystem::path& folder, const std::string& text) {
  std::string wide;
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  for (const auto& name : filesUnder(folder)) {
    // The engine goes on writing while this reads: a file listed may be gone, or a folder by now,
    // when it is opened. Only what is a file once open is read.
    const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    std::string bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

}  // namespace platform::testing
