/*
 * Wraps one dlopen handle in a move-only owner, so that a module is unloaded when its LoadedModule
 * goes, unless Keep() has let go of the handle. A null handle means nothing is owned: moved-from
 * and kept objects pass through the destructor without a dlclose and yield no entries.
 * LoadModuleEntry chains Open, Entry and Keep for modules that must stay mapped.
 */
#include "agent/util/module/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <utility>

namespace tarvek::agent::module {

Result<LoadedModule> LoadedModule::Open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Result<LoadedModule>::Failure(why != nullptr ? why : "cannot load " + path);
  }
  return LoadedModule(handle, path);
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    // The load held so far is released first; overwriting its handle would leave that module
    // mapped with no owner.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> LoadedModule::Entry(const char* symbol) const {
  void* entry = handle_ != nullptr ? ::dlsym(handle_, symbol) : nullptr;
  if (entry == nullptr) return Result<void*>::Failure(path_ + ": no " + symbol);
  return entry;
}

Result<void*> LoadModuleEntry(const std::string& path, const char* symbol) {
  Result<LoadedModule> opened = LoadedModule::Open(path);
  if (!opened.ok()) return Result<void*>::Failure(opened.error());
  LoadedModule module = std::move(opened).value();
  Result<void*> entry = module.Entry(symbol);
  // Kept only once the entry is found; otherwise `module` unloads the file on return.
  if (entry.ok()) module.Keep();
  return entry;
}

std::string ProgramFolderFile(std::string_view file) {
  char exe[4096];
  // readlink adds no terminating zero, so the text is taken by the length `n`.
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
