#include "agent/util/module/http_module.h"

#include "agent/util/module/module.h"
#include "common/base/result.h"

namespace tarvek::agent::module {

bool IsKicThroughModule(const std::string& base_url) {
  // The probe leaves nothing running in the module, which goes when `module` does; a diagnostics
  // server started meanwhile holds a load of its own.
  const Result<LoadedModule> module = LoadedModule::Open(ProgramFolderFile(kHttpModuleFile));
  if (!module.ok()) return false;
  const Result<void*> entry = module.value().Entry(kIsKicSymbol);
  return entry.ok() && reinterpret_cast<IsKicFn*>(entry.value())(&base_url);
}

}  // namespace tarvek::agent::module
