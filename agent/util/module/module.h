// Modules of the agent: parts built as shared objects beside the program and loaded only when
// their feature starts, so that an agent without the feature never maps their libraries. A
// module exports C entry functions; it takes the agent's own functions from the program.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/result.h"

namespace tarvek::agent::module {

// One load of a module, unloaded when it goes unless kept. Every symbol the module needs is
// bound at Open, so that a missing one fails there, with its name.
class LoadedModule {
 public:
  // The module at `path`, or why it cannot be had (the loader's error text).
  static Result<LoadedModule> Open(const std::string& path);

  LoadedModule() = default;
  LoadedModule(LoadedModule&& other) noexcept;
  LoadedModule& operator=(LoadedModule&& other) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();

  // The entry `symbol`, or why there is none.
  Result<void*> Entry(const char* symbol) const;
  // Leaves the module loaded for the life of the process, for modules whose threads or static
  // state would not survive an unload.
  void Keep() { handle_ = nullptr; }

 private:
  explicit LoadedModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  void* handle_ = nullptr;
  std::string path_;
};

// The entry `symbol` of the module at `path`, which stays loaded for the life of the process, or
// why it cannot be had.
Result<void*> LoadModuleEntry(const std::string& path, const char* symbol);

// The path of `file` in the running program's folder (that of /proc/self/exe); empty when the
// program's path cannot be read.
std::string ProgramFolderFile(std::string_view file);

}  // namespace tarvek::agent::module
