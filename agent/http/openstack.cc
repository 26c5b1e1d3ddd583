/*
 * Fetches a URL with one HTTP GET and uses it to tell which cloud zone the host runs in. IsKIC
 * asks GetAvailabilityZone, which adds the metadata path to the base address and calls
 * GetStringContents. Failures travel back as a Result, exceptions included, and end as false in
 * IsKIC.
 */
#include "agent/http/openstack.h"

#include <httplib.h>

#include <chrono>
#include <exception>

#include "common/base/format.h"

namespace tarvek::agent::http {
namespace {

constexpr std::chrono::seconds kLimit{1};
constexpr std::string_view kKicZone = "kr-central-1";

Result<std::string> Failure(const std::string& url, std::string_view reason) {
  return Result<std::string>::Failure(Sprintf("Get %q: %s", url, reason));
}

}  // namespace

Result<std::string> GetStringContents(const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  try {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return Failure(url, "unsupported protocol scheme");
    const size_t path_start = url.find('/', scheme_end + 3);
    const std::string origin = url.substr(0, path_start);
    const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

    httplib::Client client(origin);
    if (!client.is_valid()) return Failure(url, "unsupported protocol scheme");
    client.set_connection_timeout(kLimit);
    client.set_read_timeout(kLimit);
    client.set_write_timeout(kLimit);

    std::string body;
    bool late = false;
    httplib::Result result = client.Get(path, [&](const char* data, size_t size) {
      if (std::chrono::steady_clock::now() > deadline) {
        late = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    // Tested first, because stopping the read also makes result an error, which would hide the
    // real reason.
    if (late) return Failure(url, "timeout exceeded while reading body");
    if (!result) return Failure(url, httplib::to_string(result.error()));
    return body;
  } catch (const std::exception& e) {
    return Failure(url, e.what());
  }
}

Result<std::string> GetAvailabilityZone(std::string_view base_url) {
  return GetStringContents(std::string(base_url) + std::string(kAvailabilityZonePath));
}

bool IsKIC(std::string_view base_url) {
  const Result<std::string> zone = GetAvailabilityZone(base_url);
  // A prefix test: "kr-central-1a" matches, and a shorter or empty body does not.
  return zone.ok() && zone.value().compare(0, kKicZone.size(), kKicZone) == 0;
}

}  // namespace tarvek::agent::http
