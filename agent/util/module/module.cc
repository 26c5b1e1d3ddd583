#include "agent/util/module/module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace tarvek::agent::module {

Result<void*> LoadModuleEntry(const std::string& path, const char* symbol) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return Result<void*>::Failure(why != nullptr ? why : "cannot load " + path);
  }
  void* entry = ::dlsym(module, symbol);
  if (entry == nullptr) return Result<void*>::Failure(path + ": no " + symbol);
  return entry;
}

std::string ProgramFolderFile(std::string_view file) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string_view program(exe, static_cast<size_t>(n));
  const size_t slash = program.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string path(program.substr(0, slash + 1));
  path += file;
  return path;
}

}  // namespace tarvek::agent::module
