/*
 * Splits listen addresses, judges whether a host stays on this machine, and obtains servers from
 * the loaded HTTP module. The host checks look at the text alone and resolve no names, so a name
 * other than localhost counts as not loopback whatever it maps to. The module's entry point is
 * kept in one pointer under a mutex; a caller copies it under the lock and makes its server
 * outside.
 */
#include "agent/pprof/http_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "agent/util/module/http_module.h"
#include "agent/util/module/module.h"
#include "common/base/mutex.h"
#include "common/base/strconv.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::pprof {

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with("[")) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Result<ListenAddress>::Failure("address " + std::string(address) +
                                            ": missing port in address");
    }
    // For [::1]:8080 the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Result<ListenAddress>::Failure("address " + std::string(address) +
                                            ": missing port in address");
    }
    host = address.substr(0, colon);
    // A bare IPv6 address such as ::1:80 splits at its last colon into ::1 and 80; the colon left
    // in the host shows that brackets are needed.
    if (host.find(':') != std::string_view::npos) {
      return Result<ListenAddress>::Failure("address " + std::string(address) +
                                            ": too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  const Parsed<int64_t> n = ParseInt(port);
  if (!n.ok() || n.value < 0 || n.value > 65535) {
    return Result<ListenAddress>::Failure("address " + std::string(address) + ": invalid port");
  }
  return ListenAddress{std::string(host), static_cast<int>(n.value)};
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLocalhostName(host)) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsLocalhostName(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  // The sizes are compared first, since std::equal reads as many characters of kLocalhost as host
  // has.
  return host.size() == kLocalhost.size() &&
         std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

namespace {

// The module's maker, loaded once; a failure is tried again at the next start, when the module
// may have come.
Mutex module_mu;
NewHttpServerFn* module_maker GUARDED_BY(module_mu) = nullptr;

}  // namespace

Result<std::shared_ptr<HttpServer>> NewModuleHttpServer(dateutil::Clock* clock) {
  NewHttpServerFn* maker;
  {
    MutexLock lock(module_mu);
    if (module_maker == nullptr) {
      const Result<void*> entry = module::LoadModuleEntry(
          module::ProgramFolderFile(module::kHttpModuleFile), kNewHttpServerSymbol);
      if (!entry.ok()) return Result<std::shared_ptr<HttpServer>>::Failure(entry.error());
      module_maker = reinterpret_cast<NewHttpServerFn*>(entry.value());
    }
    maker = module_maker;
  }
  return std::shared_ptr<HttpServer>(maker(clock));
}

}  // namespace tarvek::agent::pprof
