/*
 * Checks the error snapshot pack, whose stack hashes are held as already encoded bytes: SetStack
 * encodes them, the pack carries the bytes unchanged, and ToJson decodes them back into numbers.
 */
#include "common/lang/pack/error_snap_pack1.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::RoundTrip;

TEST(ErrorSnapPack1Test, SetStackWritesAnIntegerArray) {
  ErrorSnapPack1 p;
  const std::vector<int32_t> hashes{1, 2};
  p.SetStack(hashes);
  // A 16-bit count of 2, then each hash in four bytes.
  EXPECT_EQ(*p.Stack, (Bytes{0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));
  // An empty list still gets its count, so the field holds two zero bytes and is not itself empty.
  p.SetStack({});
  EXPECT_EQ(*p.Stack, (Bytes{0, 0}));
}

TEST(ErrorSnapPack1Test, EmptyPackAndRoundTrip) {
  ErrorSnapPack1 empty;
  // Seq, two empty byte strings, AppendType, AppendHash 0.
  EXPECT_EQ(BodyOf(empty), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  ErrorSnapPack1 p;
  p.Seq = -5;
  // A profile without steps encodes to no bytes at all, unlike the empty stack above.
  p.SetProfile(step::StepList{});
  const std::vector<int32_t> hashes{7, -1};
  p.SetStack(hashes);
  p.AppendType = 3;
  p.AppendHash = -123456;
  auto back = RoundTrip<ErrorSnapPack1>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Seq, -5);
  EXPECT_EQ(back->Profile, Bytes{});
  EXPECT_EQ(back->Stack, p.Stack);
  EXPECT_EQ(back->AppendType, 3);
  EXPECT_EQ(back->AppendHash, -123456);
  EXPECT_EQ(back->ToJson()["Stack"], (nlohmann::ordered_json{7, -1}));

  Bytes b = ToBytesPack(p);
  // One missing byte at the end is enough to fail the read.
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
