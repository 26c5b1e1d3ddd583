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
//   that names a function of a loaded shared object; 413 for a body over the limit.
// - "/debug/pprof/trace": 501: there is no execution tracer in this runtime.
// Memory, allocation, lock and blocking profiles would need an instrumented allocator or runtime
// and are not offered.
//
// Each connection carries one request and is closed after its answer. What a client can hold of
// the server is bounded by its Limits: the body, the time for the whole request, and the
// connections served at once; past them the client is refused and the others are still served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/pprof/http_server.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::pprof {

// Built into the module that http_server.h loads; the tests link it directly.
class PProfHttpServer final : public HttpServer {
 public:
  // What one client can take of the server: past them its request is refused or its connection
  // closed, and the server goes on serving the others.
  struct Limits {
    // A request body, in any transfer encoding: a longer one is answered 413. Nothing is read
    // past it and 16 KiB for the request line, headers and chunk framing: a request that runs on
    // is answered 400 there and its connection closed.
    size_t max_body = 64 * 1024;
    // The whole request (line, headers, body) must arrive within this many milliseconds of its
    // connection being taken up; a connection still idle or trickling then is closed.
    int64_t request_timeout_ms = 5000;
    // Connections served at once; a connection accepted beyond them is closed at once.
    int max_connections = 8;
  };

  // `clock` (required; not owned) performs the profile period.
  explicit PProfHttpServer(dateutil::Clock* clock) : PProfHttpServer(clock, Limits{}) {}
  PProfHttpServer(dateutil::Clock* clock, Limits limits);
  // Closes and waits for serving to end.
  ~PProfHttpServer() override;
  PProfHttpServer(const PProfHttpServer&) = delete;
  PProfHttpServer& operator=(const PProfHttpServer&) = delete;

  std::string ListenAndServe(const std::string& address) override;
  std::string Close() override;
  int Port() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvek::agent::pprof
