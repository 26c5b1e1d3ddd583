// The HTTP diagnostics pages of the agent, under "/debug/pprof/" (plain HTTP, no authentication:
// the self-diagnostics serve them on loopback addresses unless remote access is allowed).
//
// Routes:
// - "/debug/pprof/": an HTML index of what is available; "/debug/pprof/<name>" serves the profile
//   of that name ("threads": the live threads of the process, id and name) or answers 404
//   "Unknown profile" (so does the literal path "/debug/pprof/{category}").
// - "/debug/pprof/cmdline": the command line, arguments separated by NUL bytes.
// - "/debug/pprof/profile?seconds=N": a CPU profile of N seconds (30 when absent, malformed or not
//   positive) in the profiler's own format; 500 while another CPU profile runs. Closing the
//   server ends the period early.
// - "/debug/pprof/symbol": GET gives "num_symbols: 1"; with a query or a POST body of addresses
//   joined by "+" (0x-prefixed hexadecimal, or decimal) one line "0x<addr> <function>" per address
//   that names a function of a loaded shared object.
// - "/debug/pprof/trace": 501: there is no execution tracer in this runtime.
// Memory, allocation, lock and blocking profiles would need an instrumented allocator or runtime
// and are not offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::pprof {

// A listen address "host:port": the host may be empty (every interface), a name, an IPv4 address
// or an IPv6 address in brackets; the port is a decimal number 0 to 65535 (0: any free port).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// The address, or the reason why it is none.
Result<ListenAddress> ParseListenAddress(std::string_view address);
// Whether a host names the loopback interface only: "localhost" (any case), an IPv4 address in
// 127.0.0.0/8, or ::1. The empty host (every interface) is not.
bool IsLoopbackHost(std::string_view host);

class PProfHttpServer {
 public:
  // Closed-server error returned by ListenAndServe after Close.
  static constexpr std::string_view kServerClosed = "http: server closed";

  // `clock` (required; not owned) performs the profile period.
  explicit PProfHttpServer(dateutil::Clock* clock);
  // Closes and waits for serving to end.
  ~PProfHttpServer();
  PProfHttpServer(const PProfHttpServer&) = delete;
  PProfHttpServer& operator=(const PProfHttpServer&) = delete;

  // Binds the address ("localhost" binds 127.0.0.1) and serves until Close or a failure. Always
  // returns the error that ended it: the address or bind failure, the accept failure, or
  // kServerClosed. Call once.
  std::string ListenAndServe(const std::string& address);
  // Ends serving (also before ListenAndServe: then it never serves) and waits until the serving
  // call has returned. The close error, or "".
  std::string Close();
  // The bound port while serving, else 0.
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvek::agent::pprof
