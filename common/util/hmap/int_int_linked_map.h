// IntIntLinkedMap: an insertion-ordered hash map from signed 32-bit keys to signed 32-bit numbers,
// optionally bounded (see number_linked_map.h for the shared rules and the map body).
//
// Sums wrap at 32 bits. AddNoOver counts into present keys but refuses a new key when the map is
// full, so a bounded table keeps counting the keys it holds and ignores new ones. NONE is always
// 0. ToObject keeps the low 32 bits of every number it reads. Text form "{1=300, -2=5}".
#pragma once

#include <cstdint>
#include <memory>

#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/number_linked_map.h"

namespace tarvek::hmap {

using IntIntLinkedTraits = NumberLinkedTraits<int32_t, int32_t>;
using IntIntLinkedEntry = LinkedRecord<IntIntLinkedTraits>;

// The enumerator of IntIntLinkedMap. NextInt gives the key (Keys) or the number (Values), 0 past
// the end; NextElement gives the entry record (std::shared_ptr<IntIntLinkedEntry> in the Any),
// none past the end. Each step moves on before handing out, so the caller may remove the entry
// it has just received.
class IntIntEnumer final : public IntEnumer, public Enumeration {
 public:
  IntIntEnumer(std::shared_ptr<LinkedCore<IntIntLinkedTraits>> core, bool is_key);

  bool HasMoreElements() override;
  int32_t NextInt() override;
  Any NextElement() override;

 private:
  LinkedCursor<IntIntLinkedTraits> cursor_;
  const bool is_key_;
};

class IntIntLinkedMap final : public NumberLinkedMap<int32_t, int32_t, IntIntLinkedMap> {
 public:
  // 101 buckets, load factor 0.75 (threshold 75), unbounded, NONE 0.
  IntIntLinkedMap();

  // Add at the end for a present key (summed, place kept). A new key is stored at the end when
  // the map is not full; when it is full nothing changes. NONE for a new or refused key.
  int32_t AddNoOver(int32_t k, int32_t d);

  std::unique_ptr<IntEnumer> Keys() const;
  std::unique_ptr<IntEnumer> Values() const;
  std::unique_ptr<Enumeration> Entries() const;
};

std::shared_ptr<IntIntLinkedMap> NewIntIntLinkedMap();

}  // namespace tarvek::hmap
