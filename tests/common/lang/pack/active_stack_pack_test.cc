/*
 * Writes active stack packs to bytes and reads them back, checking the size of an empty body, the
 * fields of a filled pack and the older layout, made by editing a new pack's bytes.
 */
#include "common/lang/pack/active_stack_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::RoundTrip;

TEST(ActiveStackPackTest, EmptyStackBytes) {
  Bytes body = BodyOf(ActiveStackPack{});
  ASSERT_EQ(body.size(), 1u + 8 + 8 + 4 + 4 + 2 + 1);
  EXPECT_EQ(body[0], 1);                                           // version
  EXPECT_EQ(Bytes(body.end() - 3, body.end()), (Bytes{0, 0, 0}));  // count 0, Elapsed 0
}

TEST(ActiveStackPackTest, RoundTripAndVersionZero) {
  ActiveStackPack p;
  p.Seq = 1;
  p.ProfileSeq = -2;
  p.Service = 3;
  p.CallStack = {10, 20, -30};
  p.CallStackHash = 4;
  // 70000 is above 32767, so it takes three bytes after its tag; the cut of four bytes below
  // relies on that.
  p.Elapsed = 70000;
  auto back = RoundTrip<ActiveStackPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Seq, 1);
  EXPECT_EQ(back->ProfileSeq, -2);
  EXPECT_EQ(back->Service, 3);
  EXPECT_EQ(back->CallStack, p.CallStack);
  EXPECT_EQ(back->CallStackHash, 4);
  EXPECT_EQ(back->Elapsed, 70000);

  // Version 0: no Elapsed follows.
  Bytes b = ToBytesPack(p);
  b[15] = 0;
  b.resize(b.size() - 4);  // drop the decimal 70000 (tag 3 and three bytes)
  auto old = PackAs<ActiveStackPack>(ToPack(b));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Elapsed, 0);
  EXPECT_EQ(old->CallStack, p.CallStack);

  // With Elapsed gone the bytes end in the call stack, so losing one more leaves its last element
  // short.
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
