// Rng: the one source of loadgen's random choices, a SplitMix64 sequence. Its output depends
// only on the seed, never on the standard library, so a seed gives the same traffic everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvek::loadgen {

// The SplitMix64 finaliser: a bijection of 64-bit values, so distinct inputs give distinct
// outputs.
constexpr uint64_t Scramble(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed of stream `index` of a run seeded with `seed`.
constexpr uint64_t StreamSeed(uint64_t seed, uint64_t index) {
  return Scramble(Scramble(seed) + index * 0x9e3779b97f4a7c15ULL);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() { return Scramble(state_ += 0x9e3779b97f4a7c15ULL); }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Uniform in [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
  }
  // True with probability p.
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

}  // namespace tarvek::loadgen
