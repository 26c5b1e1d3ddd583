// Every pack type the factory knows, written back to back into one stream and read back.
#include <gtest/gtest.h>

#include <set>

#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/all_packs_fixture.h"

namespace tarvek::pack {
namespace {

TEST(AllPacksStreamTest, FixtureHoldsEveryRegisteredType) {
  std::set<int16_t> registered;
  for (int code = INT16_MIN; code <= INT16_MAX; ++code) {
    if (CreatePack(static_cast<int16_t>(code)) != nullptr) registered.insert(code);
  }
  std::set<int16_t> in_fixture;
  for (const PackPtr& p : testing::OnePackOfEachType()) {
    EXPECT_TRUE(in_fixture.insert(p->GetPackType()).second) << p->GetPackType();
  }
  EXPECT_EQ(in_fixture, registered);
}

TEST(AllPacksStreamTest, ReadBackOneByOne) {
  const std::vector<PackPtr> packs = testing::OnePackOfEachType();
  io::DataOutputX out;
  for (const PackPtr& p : packs) WritePack(out, *p);
  const Bytes stream = out.ToByteArray();

  // Packs are compared by their wire bytes: a pack read back holds present (possibly empty)
  // byte strings where a built one may hold absent ones, which their JSON forms tell apart.
  io::DataInputX in(stream);
  for (const PackPtr& p : packs) {
    PackPtr back = ReadPack(in);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetPackType(), p->GetPackType());
    EXPECT_EQ(ToBytesPack(*back), ToBytesPack(*p)) << GetPackTypeString(p->GetPackType());
  }
  EXPECT_EQ(in.Available(), 0);
}

}  // namespace
}  // namespace tarvek::pack
