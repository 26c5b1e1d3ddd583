/*
 * Mixes a signed key's higher bits into its lower ones for bucket choice.
 */
#include "common/util/hmap/int_key_map.h"

namespace tarvek::hmap {

uint64_t IntKeyMapHash(int32_t key) {
  const int32_t h = key ^ (key >> 20) ^ (key >> 12) ^ (key >> 7) ^ (key >> 4);
  return static_cast<uint64_t>(h & 0x7FFFFFFF);
}

}  // namespace tarvek::hmap
