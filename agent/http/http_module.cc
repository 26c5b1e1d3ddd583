// The entry points of the agent's HTTP module (tarvek_http.so, util/module/http_module.h).
#include "agent/util/module/http_module.h"

#include <string>

#include "agent/http/openstack.h"
#include "agent/pprof/http/http_pprof.h"
#include "agent/pprof/http_server.h"

extern "C" tarvek::agent::pprof::NewHttpServerFn TarvekNewPProfHttpServer;
extern "C" tarvek::agent::pprof::HttpServer* TarvekNewPProfHttpServer(
    tarvek::dateutil::Clock* clock) {
  // Ownership passes to the caller, which wraps the server at once.
  return new tarvek::agent::pprof::PProfHttpServer(clock);
}

extern "C" tarvek::agent::module::IsKicFn TarvekIsKic;
extern "C" bool TarvekIsKic(const std::string* base_url) {
  return tarvek::agent::http::IsKIC(*base_url);
}
