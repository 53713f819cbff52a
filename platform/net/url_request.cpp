/*
 * Keeps header fields in a flat list searched without regard to case, and takes a URL's scheme and
 * host apart with libcurl's URL parser. Setting replaces or appends, so a name occurs at most once
 * and a lookup can stop at its first match. URL parts are parsed afresh on every call.
 */
#include "platform/net/url_request.h"

#include <algorithm>
#include <cctype>

#include "platform/net/curl_api.h"

namespace platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Goes through set, so {"A", "1"}, {"a", "2"} leaves one entry, "A" with "2".
HTTPHeaders::HTTPHeaders(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries)
    set(name, value);
}

void HTTPHeaders::set(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) {
      entry.second = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) return entry.second;
  }
  return std::nullopt;
}

URLRequest URLRequest::withURL(std::string url, double timeout, URLRequestCachePolicy policy) {
  URLRequest request;
  request.url = std::move(url);
  request.timeoutInterval = timeout;
  request.cachePolicy = policy;
  return request;
}

namespace {
// Empty when libcurl is not loaded, the URL does not parse or the part is absent.
std::string urlPart(const std::string& url, CURLUPart part) {
  std::string out;
  if (!curlApi().loaded) return out;
  CURLU* u = curlApi().url();
  if (!u) return out;
  if (curlApi().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curlApi().url_get(u, part, &value, 0) == CURLUE_OK && value) {
      out = value;
      // libcurl allocated the text, so its own free has to release it, after the copy.
      curlApi().free(value);
    }
  }
  curlApi().url_cleanup(u);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::string URLRequest::scheme() const {
  return urlPart(url, CURLUPART_SCHEME);
}
std::string URLRequest::host() const {
  return urlPart(url, CURLUPART_HOST);
}

}  // namespace platform
