// The agent's HTTP module (kHttpModuleFile, installed beside the program): the only part of the
// agent that links the HTTP library and, through it, the TLS and compression libraries. It holds
// the diagnostics server (pprof/http_server.h, which loads it when the pages are switched on) and
// the cloud probe, which the boot runs once through IsKicThroughModule.
#pragma once

#include <string>

namespace tarvek::agent::module {

inline constexpr char kHttpModuleFile[] = "tarvek_http.so";

extern "C" {
// Whether the metadata service at `*base_url` names the "kr-central-1" zone.
using IsKicFn = bool(const std::string* base_url);
}
inline constexpr char kIsKicSymbol[] = "TarvekIsKic";

// The cloud probe run in the module, which is loaded for the call and unloaded after it, so that
// the HTTP library does not stay mapped in an agent that never serves the diagnostics pages.
// False on any failure, a module that cannot be loaded included.
bool IsKicThroughModule(const std::string& base_url);

}  // namespace tarvek::agent::module
