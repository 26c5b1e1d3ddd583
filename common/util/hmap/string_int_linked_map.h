// StringIntLinkedMap: the text-keyed, insertion-ordered map of signed 32-bit numbers (see
// string_number_linked_map.h).
#pragma once

#include <cstdint>
#include <memory>

#include "common/util/hmap/string_number_linked_map.h"

namespace tarvek::hmap {

using StringIntLinkedMap = StringNumberLinkedMap<int32_t>;

inline std::shared_ptr<StringIntLinkedMap> NewStringIntLinkedMap(int64_t init_capacity,
                                                                 float load_factor) {
  return std::make_shared<StringIntLinkedMap>(init_capacity, load_factor);
}

}  // namespace tarvek::hmap
