// The 32-bit hash that feeds the distinct-count estimator.
//
// MurmurHashLong(v) is MurmurHash2 over the eight bytes of v, low 32-bit half as the first block
// and high half as the second, starting from 0 (no length mixed in), with the usual final
// avalanche. All arithmetic is on unsigned 32-bit values modulo 2^32 and every shift is logical.
// MurmurHash(v) is MurmurHashLong of v widened without sign. The hash decides which register an
// offer lands in, and the registers travel to the collector, so every step is fixed.
#pragma once

#include <cstdint>

namespace tarvek::hll {

uint32_t MurmurHash(uint32_t v);
uint32_t MurmurHashLong(uint64_t v);

}  // namespace tarvek::hll
