// StringLongLinkedMap: the text-keyed, insertion-ordered map of signed 64-bit numbers (see
// string_number_linked_map.h).
#pragma once

#include <cstdint>
#include <memory>

#include "common/util/hmap/string_number_linked_map.h"

namespace tarvek::hmap {

using StringLongLinkedMap = StringNumberLinkedMap<int64_t>;

inline std::shared_ptr<StringLongLinkedMap> NewStringLongLinkedMap(int64_t init_capacity,
                                                                   float load_factor) {
  return std::make_shared<StringLongLinkedMap>(init_capacity, load_factor);
}

}  // namespace tarvek::hmap
