/*
 * Checks that the estimator bytes of a RealtimeUserPack survive a round trip and that an empty
 * pack's body is a single zero.
 */
#include "common/lang/pack/realtime_user_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

TEST(RealtimeUserPackTest, CarriesTheEstimatorBytes) {
  EXPECT_EQ(testing::BodyOf(RealtimeUserPack{}), Bytes{0});

  RealtimeUserPack p;
  p.Logbits = Bytes(692, 0x11);  // the size of a log2m 10 estimator
  auto back = testing::RoundTrip<RealtimeUserPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Logbits, p.Logbits);

  // Without its last byte the blob is shorter than its announced length.
  Bytes b = ToBytesPack(p);
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
