/*
 * Rethrows the exception in flight to learn its type; with none active, std::terminate runs.
 */
#include "common/base/fault.h"

#include <exception>

namespace tarvek {

std::string CurrentFaultText() {
  try {
    throw;
  } catch (const std::exception& fault) {
    return fault.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace tarvek
