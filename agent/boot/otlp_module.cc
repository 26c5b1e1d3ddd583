#include "agent/boot/otlp_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace tarvek::agent::boot {

Result<NewOtlpReceiverFn*> LoadOtlpModule(const std::string& path) {
  // RTLD_NOW: a symbol the program lacks fails here, with its name, not at its first call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return Result<NewOtlpReceiverFn*>::Failure(why != nullptr ? why : "cannot load " + path);
  }
  void* entry = ::dlsym(module, kNewOtlpReceiverSymbol);
  if (entry == nullptr) {
    return Result<NewOtlpReceiverFn*>::Failure(path + ": no " + kNewOtlpReceiverSymbol);
  }
  return reinterpret_cast<NewOtlpReceiverFn*>(entry);
}

std::string OtlpModulePath() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string program(exe, static_cast<size_t>(n));
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  return program.substr(0, slash + 1) + kOtlpModuleFile;
}

}  // namespace tarvek::agent::boot
