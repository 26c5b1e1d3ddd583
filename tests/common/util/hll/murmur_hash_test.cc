#include "common/util/hll/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvek::hll {
namespace {

// Expected values come from a separate model: the block-wise MurmurHash2 body (start value 0,
// eight little-endian bytes) and the two-block closed form, which agree on every entry.
TEST(HyperLogLogMurmurTest, FrozenVectors) {
  struct Case {
    uint64_t v;
    uint32_t want;
  };
  const Case cases[] = {
      {0x0000000000000000ull, 0x00000000u}, {0x0000000000000001ull, 0x5B04C018u},
      {0x0000000000000002ull, 0x86E25492u}, {0x00000000FFFFFFFFull, 0x06D6DA3Du},
      {0x0000000100000000ull, 0xB2408361u}, {0x123456789ABCDEF0ull, 0x954FEAFBu},
      {0xFFFFFFFFFFFFFFFFull, 0x8689D9B7u}, {0x8000000000000000ull, 0x2592F63Bu},
      {0x000000000000002Aull, 0x505F424Cu}, {0x000000003B9ACA07ull, 0xB82753D7u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MurmurHashLong(c.v), c.want) << std::hex << c.v;
  }
}

TEST(HyperLogLogMurmurTest, ThirtyTwoBitFormWidensWithoutSign) {
  EXPECT_EQ(MurmurHash(1), 0x5B04C018u);
  EXPECT_EQ(MurmurHash(0xFFFFFFFFu), 0x06D6DA3Du);
  EXPECT_EQ(MurmurHash(1000000007u), 0xB82753D7u);
}

}  // namespace
}  // namespace tarvek::hll
