/*
 * Opens a shared object, finds its entry function and three seam variables, and returns them once
 * the entry passes validation. A guard owns the handle from dlopen until the result is complete,
 * so a throw in between closes the library. All symbols are looked up before get_module runs, so a
 * library lacking one is refused without that call.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include "engine/runtime.h"
#include "host_error.h"

namespace tarvek::host {
namespace {

// Closes the library on every refusal.
class HandleGuard {
 public:
  explicit HandleGuard(void* handle) : handle_(handle) {}
  ~HandleGuard() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  void* Release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  void* handle_;
};

template <typename T>
T FindSymbol(void* handle, const char* name, const std::string& path) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw HostError(path + ": refused: no symbol " + name + " (not a module for this host)");
  }
  return reinterpret_cast<T>(symbol);
}

}  // namespace

LoadedModule LoadModuleFile(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading the message also clears it, so a second dlerror() here would give null.
    const char* why = dlerror();
    throw HostError(path + ": cannot load: " + (why != nullptr ? why : "unknown error"));
  }
  HandleGuard guard(handle);
  auto get_module = FindSymbol<zend_module_entry* (*)()>(handle, "get_module", path);
  LoadedModule loaded;
  // The symbol is a variable holding a function pointer, hence the double pointer: the host can
  // redirect the module's calls by writing through it.
  loaded.seam.gettimeofday =
      FindSymbol<int (**)(struct timeval*, void*)>(handle, "tarvek_sys_gettimeofday", path);
  loaded.seam.clock_gettime =
      FindSymbol<int (**)(clockid_t, struct timespec*)>(handle, "tarvek_sys_clock_gettime", path);
  loaded.seam.getrusage =
      FindSymbol<int (**)(int, struct rusage*)>(handle, "tarvek_sys_getrusage", path);
  loaded.entry = get_module();
  if (loaded.entry == nullptr) throw HostError(path + ": refused: get_module gave no module entry");
  std::string why = engine::ValidateModule(loaded.entry);
  if (!why.empty()) throw HostError(path + ": refused: " + why);
  loaded.entry->type = MODULE_PERSISTENT;
  loaded.entry->handle = handle;
  // Entry and seam point into the library, so it must stay open after return.
  loaded.handle = guard.Release();
  return loaded;
}

}  // namespace tarvek::host
