// The one failure type of the host: bad input from outside (arguments, ini file, script, a module
// refused by the loader) or a request that could not run its operations. The message is complete
// and fit to print as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvek::host {

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvek::host
