#include "common/util/hll/murmur_hash.h"

namespace tarvek::hll {
namespace {

constexpr uint32_t kMul = 0x5bd1e995u;

// One mixed block: k * m, then k ^ (k >> 24). The caller multiplies by m once more.
constexpr uint32_t MixBlock(uint32_t k) {
  k *= kMul;
  return k ^ (k >> 24);
}

}  // namespace

uint32_t MurmurHashLong(uint64_t v) {
  const uint32_t low = static_cast<uint32_t>(v);
  const uint32_t high = static_cast<uint32_t>(v >> 32);
  // Starting from h = 0, the first block leaves h = k1 * m, and the second multiplies that by m
  // before XORing in k2 * m.
  uint32_t h = MixBlock(low) * kMul * kMul;
  h ^= MixBlock(high) * kMul;
  h ^= h >> 13;
  h *= kMul;
  h ^= h >> 15;
  return h;
}

uint32_t MurmurHash(uint32_t v) { return MurmurHashLong(uint64_t{v}); }

}  // namespace tarvek::hll
