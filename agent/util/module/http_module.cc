#include "agent/util/module/http_module.h"

#include <dlfcn.h>

#include "agent/util/module/module.h"

namespace tarvek::agent::module {

bool IsKicThroughModule(const std::string& base_url) {
  void* module = ::dlopen(ProgramFolderFile(kHttpModuleFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return false;
  bool kic = false;
  if (void* entry = ::dlsym(module, kIsKicSymbol); entry != nullptr) {
    kic = reinterpret_cast<IsKicFn*>(entry)(&base_url);
  }
  // The probe leaves nothing running in the module; a diagnostics server started meanwhile holds
  // a load of its own.
  ::dlclose(module);
  return kic;
}

}  // namespace tarvek::agent::module
