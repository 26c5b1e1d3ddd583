/*
 * Handles null keys for the containers: hashing one raises a fault, while its text is a fixed
 * placeholder.
 */
#include "common/util/hmap/linked_key.h"

#include "common/base/fault.h"

namespace tarvek::hmap {

uint64_t LinkedKeyHash(const LinkedKeyPtr& key) {
  if (key == nullptr) throw Fault("LinkedKey is nil");
  return key->Hash();
}

std::string LinkedKeyText(const LinkedKeyPtr& key) {
  return key == nullptr ? std::string("<nil>") : key->ToString();
}

}  // namespace tarvek::hmap
