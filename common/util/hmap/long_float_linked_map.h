// LongFloatLinkedMap: an insertion-ordered hash map from signed 64-bit keys to 32-bit floats,
// optionally bounded (see number_linked_map.h for the shared rules and the map body).
//
// Sums are single-precision additions. NONE is always 0. ContainsValue compares by IEEE equality,
// so it never finds NaN. The map body writes each number as a 4-byte IEEE-754 float. Text form
// "{7=1.500000}" ("%d=%f").
#pragma once

#include <cstdint>
#include <memory>

#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/number_linked_map.h"

namespace tarvek::hmap {

using LongFloatLinkedTraits = NumberLinkedTraits<int64_t, float>;
using LongFloatLinkedEntry = LinkedRecord<LongFloatLinkedTraits>;

// The enumerator of LongFloatLinkedMap; the interface it is used through decides what it gives:
// NextLong the key (0 past the end), NextFloat the number (NONE past the end), NextElement the
// entry record (std::shared_ptr<LongFloatLinkedEntry> in the Any; none past the end).
class LongFloatEnumerImpl final : public LongEnumer, public FloatEnumer, public Enumeration {
 public:
  explicit LongFloatEnumerImpl(std::shared_ptr<LinkedCore<LongFloatLinkedTraits>> core);

  bool HasMoreElements() override;
  int64_t NextLong() override;
  float NextFloat() override;
  Any NextElement() override;

 private:
  std::shared_ptr<LinkedCore<LongFloatLinkedTraits>> core_;
  LinkedCursor<LongFloatLinkedTraits> cursor_;
};

class LongFloatLinkedMap final : public NumberLinkedMap<int64_t, float, LongFloatLinkedMap> {
 public:
  // 101 buckets, load factor 0.75 (threshold 75), unbounded, NONE 0.
  LongFloatLinkedMap();

  std::unique_ptr<LongEnumer> Keys() const;
  std::unique_ptr<FloatEnumer> Values() const;
  std::unique_ptr<Enumeration> Entries() const;
};

std::shared_ptr<LongFloatLinkedMap> NewLongFloatLinkedMap();

}  // namespace tarvek::hmap
