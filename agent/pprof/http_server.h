// The HTTP diagnostics server as the self-diagnostics drive it, and the listen addresses it takes.
//
// The server itself (pprof/http/http_pprof.h) links the HTTP library and is built into the
// agent's HTTP module (util/module/http_module.h), loaded when the pages are first switched on.
// The module exports the C function kNewHttpServerSymbol, of type NewHttpServerFn; the caller
// owns the server it returns.
#pragma once

#include <functional>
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
// Whether a host is the name "localhost", in any case.
bool IsLocalhostName(std::string_view host);
// Whether a host names the loopback interface only: "localhost" (any case), an IPv4 address in
// 127.0.0.0/8, or ::1. The empty host (every interface) is not.
bool IsLoopbackHost(std::string_view host);

class HttpServer {
 public:
  // Closed-server error returned by ListenAndServe after Close.
  static constexpr std::string_view kServerClosed = "http: server closed";

  // Closes and waits for serving to end.
  virtual ~HttpServer() = default;

  // Binds the address ("localhost" binds 127.0.0.1) and serves until Close or a failure. Always
  // returns the error that ended it: the address or bind failure, the accept failure, or
  // kServerClosed. Call once.
  virtual std::string ListenAndServe(const std::string& address) = 0;
  // Ends serving (also before ListenAndServe: then it never serves) and waits until the serving
  // call has returned. The close error, or "".
  virtual std::string Close() = 0;
  // The bound port while serving, else 0.
  virtual int Port() const = 0;
};

// Makes a server whose profile periods run on `clock` (required; not owned, outlives the
// server), or says why it cannot.
using HttpServerMaker = std::function<Result<std::shared_ptr<HttpServer>>(dateutil::Clock* clock)>;

extern "C" {
using NewHttpServerFn = HttpServer*(dateutil::Clock* clock);
}
inline constexpr char kNewHttpServerSymbol[] = "TarvekNewPProfHttpServer";

// The agent's maker: loads the module at its first call and keeps it loaded (later calls reuse
// it), and makes the server there; fails with the loader's reason when the module cannot be had.
Result<std::shared_ptr<HttpServer>> NewModuleHttpServer(dateutil::Clock* clock);

}  // namespace tarvek::agent::pprof
