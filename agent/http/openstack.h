// The cloud availability-zone probe: one plain HTTP GET to the instance-metadata service.
//
// The metadata service answers at a link-local address; the base address is a parameter so that
// tests can point the probe at a loopback server.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace tarvek::agent::http {

inline constexpr std::string_view kMetadataBaseUrl = "http://169.254.169.254:80";
inline constexpr std::string_view kAvailabilityZonePath =
    "/latest/meta-data/placement/availability-zone";

// One GET of `url` ("http://host[:port]/path"), limited to 1 second: the connection and the wait
// for the response head are each limited to 1 s, and the body is abandoned once 1 s has passed
// since the call began. The whole body, whatever the status code. Errors read
// `Get "<url>": <reason>`.
Result<std::string> GetStringContents(const std::string& url);

// The availability zone named by the metadata service at `base_url`.
Result<std::string> GetAvailabilityZone(std::string_view base_url = kMetadataBaseUrl);

// Whether the availability zone could be read and begins with "kr-central-1"; false on any
// failure, the 1 s limit included.
bool IsKIC(std::string_view base_url = kMetadataBaseUrl);

}  // namespace tarvek::agent::http
