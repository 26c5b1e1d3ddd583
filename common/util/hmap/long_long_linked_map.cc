/*
 * Builds the 64-bit number map and its enumerators on the shared core, checking the constructor's
 * arguments before any table exists. Keys and Values use one enumerator class told apart by a
 * flag, and the factory turns a refused argument into a null pointer.
 */
#include "common/util/hmap/long_long_linked_map.h"

#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::hmap {
namespace {

using Cursor = LinkedCursor<LongLongLinkedTraits>;

// Runs while the base's arguments are evaluated, so a throw leaves no map behind. Capacity is
// checked first: (-1, 0) reports the capacity, (0, 0.75) gives 1 bucket.
int64_t Buckets(int64_t init_capacity, float load_factor) {
  if (init_capacity < 0) throw Fault(Sprintf("Capacity Error: %d", init_capacity));
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(load_factor > 0)) throw Fault(Sprintf("Load Count Error: %f", load_factor));
  return init_capacity == 0 ? 1 : init_capacity;
}

}  // namespace

LongLongLinkedEnumer::LongLongLinkedEnumer(std::shared_ptr<LinkedCore<LongLongLinkedTraits>> core,
                                           bool is_key)
    : cursor_(std::move(core)), is_key_(is_key) {}

bool LongLongLinkedEnumer::HasMoreElements() { return cursor_.HasMore(); }

int64_t LongLongLinkedEnumer::NextLong() {
  int64_t out = 0;
  cursor_.Next([&](const auto& r, const auto& value) { out = is_key_ ? Cursor::KeyOf(r) : value; });
  return out;
}

Any LongLongLinkedEnumer::NextElement() {
  Any out;
  cursor_.Next([&](const auto& r, const auto&) { out = Any(r); });
  return out;
}

LongLongLinkedMap::LongLongLinkedMap() : NumberLinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}

LongLongLinkedMap::LongLongLinkedMap(int64_t init_capacity, float load_factor)
    : NumberLinkedMap(Buckets(init_capacity, load_factor), load_factor) {}

LongLongLinkedMap& LongLongLinkedMap::SetNullValue(int64_t v) {
  core_->SetNoneValue(v);
  return *this;
}

std::unique_ptr<LongEnumer> LongLongLinkedMap::Keys() const {
  return std::make_unique<LongLongLinkedEnumer>(core_, true);
}
std::unique_ptr<LongEnumer> LongLongLinkedMap::Values() const {
  return std::make_unique<LongLongLinkedEnumer>(core_, false);
}
std::unique_ptr<Enumeration> LongLongLinkedMap::Entries() const {
  // The flag has no effect here, since NextElement never reads it.
  return std::make_unique<LongLongLinkedEnumer>(core_, false);
}

std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMap(int64_t init_capacity, float load_factor) {
  try {
    return std::make_shared<LongLongLinkedMap>(init_capacity, load_factor);
  } catch (const Fault&) {
    return nullptr;
  }
}

std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMapDefault() {
  return std::make_shared<LongLongLinkedMap>();
}

}  // namespace tarvek::hmap
