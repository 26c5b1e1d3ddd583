/*
 * Loads the OTLP receiver's maker from a shared module by symbol name, returning the loader's
 * error on failure; the cast relies on both sides agreeing on the signature.
 */
#include "agent/boot/otlp_module.h"

#include "agent/util/module/module.h"

namespace tarvek::agent::boot {

Result<NewOtlpReceiverFn*> LoadOtlpModule(const std::string& path) {
  const Result<void*> entry = module::LoadModuleEntry(path, kNewOtlpReceiverSymbol);
  if (!entry.ok()) return Result<NewOtlpReceiverFn*>::Failure(entry.error());
  return reinterpret_cast<NewOtlpReceiverFn*>(entry.value());
}

std::string OtlpModulePath() { return module::ProgramFolderFile(kOtlpModuleFile); }

}  // namespace tarvek::agent::boot
