// Service base URLs left at their defaults. Every service's default base URL lies under the
// reserved ".invalid" domain, so nothing leaves the machine until a deployment sets it; such a
// service fails every request, which is expected rather than an error. Pure function.
#pragma once

#include <string_view>

// Whether `url` names a host under the reserved ".invalid" domain: a service whose base URL was
// never set, which no request can reach. Its failures are logged at debug level; the host says
// once at start that the services are not configured.
bool GULIsUnconfiguredServiceURL(std::string_view url);
