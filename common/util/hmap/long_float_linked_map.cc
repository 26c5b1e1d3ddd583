/*
 * Three kinds of enumerator over one map come from a single class that shares ownership of the
 * map's core, so an enumerator stays usable after the map object is gone. All its Next methods
 * step the same cursor, so mixing them on one object skips entries.
 */
#include "common/util/hmap/long_float_linked_map.h"

#include <utility>

namespace tarvek::hmap {
namespace {
using Cursor = LinkedCursor<LongFloatLinkedTraits>;
}  // namespace

// core_ is declared before cursor_, so the copy is taken before the move empties the argument;
// swapped, core_ would be null and NextFloat would fail at the end.
LongFloatEnumerImpl::LongFloatEnumerImpl(std::shared_ptr<LinkedCore<LongFloatLinkedTraits>> core)
    : core_(core), cursor_(std::move(core)) {}

bool LongFloatEnumerImpl::HasMoreElements() { return cursor_.HasMore(); }

int64_t LongFloatEnumerImpl::NextLong() {
  int64_t out = 0;
  cursor_.Next([&](const auto& r, const auto&) { out = Cursor::KeyOf(r); });
  return out;
}

float LongFloatEnumerImpl::NextFloat() {
  float out = 0;
  if (!cursor_.Next([&](const auto&, const auto& value) { out = value; })) out = core_->NoneValue();
  return out;
}

Any LongFloatEnumerImpl::NextElement() {
  Any out;
  cursor_.Next([&](const auto& r, const auto&) { out = Any(r); });
  return out;
}

LongFloatLinkedMap::LongFloatLinkedMap() : NumberLinkedMap(kDefaultCapacity, kDefaultLoadFactor) {}

std::unique_ptr<LongEnumer> LongFloatLinkedMap::Keys() const {
  return std::make_unique<LongFloatEnumerImpl>(core_);
}
std::unique_ptr<FloatEnumer> LongFloatLinkedMap::Values() const {
  return std::make_unique<LongFloatEnumerImpl>(core_);
}
std::unique_ptr<Enumeration> LongFloatLinkedMap::Entries() const {
  return std::make_unique<LongFloatEnumerImpl>(core_);
}

std::shared_ptr<LongFloatLinkedMap> NewLongFloatLinkedMap() {
  return std::make_shared<LongFloatLinkedMap>();
}

}  // namespace tarvek::hmap
