// Loading a PHP module from a shared object, as the engine's loader would: dlopen (all symbols
// bound at once, so a symbol the host does not provide is reported here), `get_module`, the
// entry's build checks (API number 20121212, thread-safe build, build id "API20121212,TS"),
// and the module's three time-seam pointers, found by name. The library is never unloaded.
#pragma once

#include <string>

#include "fake_clock.h"
#include "php.h"

namespace tarvek::host {

struct LoadedModule {
  void* handle = nullptr;
  zend_module_entry* entry = nullptr;
  TimeSeam seam;
};

// Throws HostError naming the file and what is wrong: a file that cannot be loaded, a missing
// `get_module` or seam symbol, no entry, or an entry built for another engine.
LoadedModule LoadModuleFile(const std::string& path);

}  // namespace tarvek::host
