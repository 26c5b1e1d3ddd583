/*
 * Thin layer over the shared ordered core: the map passes core_ to an enumerator that steps a
 * cursor along it. NextInt chooses key or number by is_key_, while NextElement ignores that flag.
 */
#include "common/util/hmap/int_int_linked_map.h"

#include <utility>

namespace tarvek::hmap {

namespace {
using Cursor = LinkedCursor<IntIntLinkedTraits>;
}  // namespace

IntIntEnumer::IntIntEnumer(std::shared_ptr<LinkedCore<IntIntLinkedTraits>> core, bool is_key)
    : cursor_(std::move(core)), is_key_(is_key) {}

bool IntIntEnumer::HasMoreElements() { return cursor_.HasMore(); }

int32_t IntIntEnumer::NextInt() {
  // Stays 0 when no record is left, since the cursor then never calls the lambda.
  int32_t out = 0;
  cursor_.Next([&](const auto& r, const auto& value) { out = is_key_ ? Cursor::KeyOf(r) : value; });
  return out;
}

Any IntIntEnumer::NextElement() {
  Any out;
  cursor_.Next([&](const auto& r, const auto&) { out = Any(r); });
  return out;
}

IntIntLinkedMap::IntIntLinkedMap() : NumberLinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}

int32_t IntIntLinkedMap::AddNoOver(int32_t k, int32_t d) {
  return Store(k, d, PUT_KEEP_LAST, true, true);
}

std::unique_ptr<IntEnumer> IntIntLinkedMap::Keys() const {
  return std::make_unique<IntIntEnumer>(core_, true);
}
std::unique_ptr<IntEnumer> IntIntLinkedMap::Values() const {
  return std::make_unique<IntIntEnumer>(core_, false);
}
std::unique_ptr<Enumeration> IntIntLinkedMap::Entries() const {
  // The false is only a filler here: callers reach NextElement alone, which gives the record
  // either way.
  return std::make_unique<IntIntEnumer>(core_, false);
}

std::shared_ptr<IntIntLinkedMap> NewIntIntLinkedMap() {
  return std::make_shared<IntIntLinkedMap>();
}

}  // namespace tarvek::hmap
