/*
 * Writes a pack that carries other packs with ToBytesPack and decodes it again with ToPack. The
 * byte offsets follow from the layout: two bytes of type code, 13 of zero header, a 16-bit count,
 * then the inner packs, each led by its own type code.
 */
#include "common/lang/pack/composite_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/text_pack.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

TEST(CompositePackTest, EmptyBody) {
  Bytes b = ToBytesPack(CompositePack{});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x17, 0x00}));
  EXPECT_EQ(Bytes(b.begin() + 15, b.end()), (Bytes{0x00, 0x00}));
}

TEST(CompositePackTest, PacksReadBackInOrder) {
  CompositePack c;
  c.header.Pcode = 8;
  auto param = NewParamPack();
  param->Id = 4;
  // The list gets a copy of this pack, so the records are still at hand for the comparison after
  // the read.
  auto text = NewTextPack();
  text->AddText({1, 2, "t"});
  // A null entry is skipped.
  c.pack = testing::PackList(std::move(param), nullptr, testing::CopyOf(*text));

  auto back = PackAs<CompositePack>(ToPack(ToBytesPack(c)));
  EXPECT_EQ(back->GetPCODE(), 8);
  ASSERT_EQ(back->pack.size(), 2u);
  EXPECT_EQ(static_cast<ParamPack&>(*back->pack[0]).Id, 4);
  EXPECT_EQ(static_cast<TextPack&>(*back->pack[1]).records, text->records);
}

TEST(CompositePackTest, CountIsCutAtTheSixteenBitLimit) {
  CompositePack c;
  // The count is a signed 16-bit number. A longer list has to be cut, since a count that wrapped
  // to a negative one would be refused by the reader.
  for (int i = 0; i < kMaxCompositePacks + 2; ++i) c.pack.push_back(NewTextPack());
  auto back = PackAs<CompositePack>(ToPack(ToBytesPack(c)));
  EXPECT_EQ(back->pack.size(), static_cast<size_t>(kMaxCompositePacks));
}

TEST(CompositePackTest, BadInputFailsTheRead) {
  Bytes negative = ToBytesPack(CompositePack{});
  negative[negative.size() - 2] = 0x80;  // count -32768
  EXPECT_THROW(ToPack(negative), Fault);

  CompositePack c;
  c.pack.push_back(NewTextPack());
  // The inner type code starts at offset 17, after 15 bytes of outer code and header and 2 of
  // count.
  Bytes unknown_inner = ToBytesPack(c);
  unknown_inner[17] = 0x03;  // the inner code becomes 0x0302, which the factory does not know
  unknown_inner[18] = 0x02;
  EXPECT_THROW(ToPack(unknown_inner), Fault);

  Bytes truncated = ToBytesPack(c);
  // The count still promises one inner pack, but its end is gone.
  truncated.resize(truncated.size() - 8);
  EXPECT_THROW(ToPack(truncated), Fault);
}

}  // namespace
}  // namespace tarvek::pack
