/*
 * Pins the 32-bit and 64-bit hashes to fixed values and checks that byte and text input agree, so
 * a change that alters stored or exchanged hashes shows up here.
 */
#include "common/util/hash/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvek::hash {
namespace {

TEST(HashTest, Crc32KnownVectors) {
  EXPECT_EQ(HashStr(""), 0);
  EXPECT_EQ(HashStr("abc"), 891568578);
  // The result is signed: 0xCBF43926 has its top bit set and comes back as -873187034.
  EXPECT_EQ(HashStr("123456789"), static_cast<int32_t>(0xCBF43926u));
  EXPECT_EQ(HashStr("The quick brown fox jumps over the lazy dog"),
            static_cast<int32_t>(0x414FA339u));
}

TEST(HashTest, Hash64SignExtendsTableEntries) {
  EXPECT_EQ(Hash64Str(""), 0);
  EXPECT_EQ(Hash64Str("abc"), 1098620059330);
  EXPECT_EQ(Hash64Str("123456789"), -281474751785175);
  // The low 32 bits differ from CRC-32 once a byte has been hashed.
  EXPECT_NE(static_cast<int32_t>(Hash64Str("a")), HashStr("a"));
}

TEST(HashTest, BytesAndTextAgree) {
  std::string all;
  // Values from 128 up are negative where char is signed.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const Bytes bytes(all.begin(), all.end());
  EXPECT_EQ(Hash(bytes), HashStr(all));
  EXPECT_EQ(Hash64(bytes), Hash64Str(all));
  EXPECT_EQ(Hash64(bytes), 71777217101876919);
}

}  // namespace
}  // namespace tarvek::hash
