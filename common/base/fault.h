// Fault: the one exception type of the agent. A fault carries the exact message text that the
// caller's task loop logs; nothing else is attached to it.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvek {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
};

// The message of the exception being handled ("unknown fault" for one that is not a
// std::exception). Call inside a catch block only.
std::string CurrentFaultText();

}  // namespace tarvek
