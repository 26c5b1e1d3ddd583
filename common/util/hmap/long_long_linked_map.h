// LongLongLinkedMap: an insertion-ordered hash map from signed 64-bit keys to signed 64-bit
// numbers, optionally bounded (see number_linked_map.h for the shared rules and the map body).
//
// Sums wrap at 64 bits. NONE, the answer for a missing key, is 0 until SetNullValue sets it; the
// first / last value and RemoveFirst / RemoveLast still give 0 on an empty map. Text form
// "{1=2, 3=4}".
#pragma once

#include <cstdint>
#include <memory>

#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"
#include "common/util/hmap/number_linked_map.h"

namespace tarvek::hmap {

using LongLongLinkedTraits = NumberLinkedTraits<int64_t, int64_t>;
using LongLongLinkedEntry = LinkedRecord<LongLongLinkedTraits>;

// The enumerator of LongLongLinkedMap. NextLong gives the key (Keys) or the number (Values), 0
// past the end; NextElement gives the entry record (std::shared_ptr<LongLongLinkedEntry> in the
// Any), none past the end. Each step moves on before handing out.
class LongLongLinkedEnumer final : public LongEnumer, public Enumeration {
 public:
  LongLongLinkedEnumer(std::shared_ptr<LinkedCore<LongLongLinkedTraits>> core, bool is_key);

  bool HasMoreElements() override;
  int64_t NextLong() override;
  Any NextElement() override;

 private:
  LinkedCursor<LongLongLinkedTraits> cursor_;
  const bool is_key_;
};

class LongLongLinkedMap final : public NumberLinkedMap<int64_t, int64_t, LongLongLinkedMap> {
 public:
  // 101 buckets, load factor 0.75 (threshold 75), unbounded, NONE 0.
  LongLongLinkedMap();
  // init_capacity buckets (0 gives one), threshold buckets x load_factor. Raises
  // "Capacity Error: %d" for init_capacity < 0 and "Load Count Error: %f" for a load factor that
  // is not above 0 (NaN included).
  LongLongLinkedMap(int64_t init_capacity, float load_factor);

  // Sets NONE, the number that a missing key reads and a removed record is left with.
  LongLongLinkedMap& SetNullValue(int64_t v);

  std::unique_ptr<LongEnumer> Keys() const;
  std::unique_ptr<LongEnumer> Values() const;
  std::unique_ptr<Enumeration> Entries() const;
};

// A map of init_capacity buckets and that load factor; none (nullptr) when the constructor
// refuses its arguments.
std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMap(int64_t init_capacity, float load_factor);
// 101 buckets, load factor 0.75.
std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMapDefault();

}  // namespace tarvek::hmap
