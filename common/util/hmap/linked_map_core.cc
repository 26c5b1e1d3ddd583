/*
 * Computes the growth threshold and the key hashes that the containers reduce to a bucket number.
 */
#include "common/util/hmap/linked_map_core.h"

#include "common/base/arith.h"
#include "common/util/hash/hash.h"

namespace tarvek::hmap {

int64_t GrowthThreshold(int64_t buckets, float load_factor) {
  const float threshold = static_cast<float>(buckets) * load_factor;
  return FloatToInt64(threshold);
}

uint64_t TextKeyHash(std::string_view key) {
  return static_cast<uint64_t>(static_cast<int64_t>(hash::HashStr(key)));
}

uint64_t IntKeyHash(int32_t key) { return static_cast<uint64_t>(key & 0x7FFFFFFF); }

// Key -1 hashes to 0, because -1 >> 32 is again -1 and the XOR cancels.
uint64_t LongKeyHash(int64_t key) { return static_cast<uint64_t>(key ^ (key >> 32)); }

}  // namespace tarvek::hmap
