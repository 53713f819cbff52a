/*
 * Finds the host inside a URL by trimming a view, without copying, and tests case-insensitively
 * whether its last label is the reserved one.
 */
#include "zevevidi/utilities/gul_service_url.h"

#include <cctype>
#include <cstddef>

bool GULIsUnconfiguredServiceURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // User info goes before the port, because "user:pw@host" has an earlier colon.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kReserved = "invalid";
  if (host.size() < kReserved.size()) return false;
  const std::string_view last = host.substr(host.size() - kReserved.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(last[i])) != kReserved[i]) return false;
  }
  // "api.invalid" matches at a dot; "notinvalid" does not.
  return host.size() == kReserved.size() || host[host.size() - kReserved.size() - 1] == '.';
}
