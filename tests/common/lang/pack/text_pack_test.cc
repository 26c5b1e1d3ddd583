#include "common/lang/pack/text_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::pack {
namespace {

using ::testing::ElementsAre;

// The body after the zero header: pack code and header stripped.
Bytes BodyOf(const Pack& p) {
  Bytes b = ToBytesPack(p);
  return Bytes(b.begin() + 2 + 13, b.end());
}

TEST(TextPackTest, GoldenBodies) {
  TextPack empty;
  EXPECT_EQ(BodyOf(empty), Bytes{0x00});

  // The count is a decimal (tag 1, then 1), then Div, Hash and the text "ab".
  TextPack one;
  one.AddText({1, 258, "ab"});
  EXPECT_EQ(BodyOf(one), (Bytes{0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x02, 0x61, 0x62}));
}

TEST(TextPackTest, RecordsReadBackInOrder) {
  TextPack p;
  p.header.Time = 1700000000000;
  p.AddText({0, -1, ""});
  p.AddTexts({{255, 0x7fffffff, "svc/a"}, {3, 17, std::string(300, 'q')}});
  auto back = PackAs<TextPack>(ToPack(ToBytesPack(p)));
  EXPECT_EQ(back->GetTime(), 1700000000000);
  EXPECT_EQ(back->records, p.records);
}

TEST(TextPackTest, BadCountsFailTheRead) {
  TextPack p;
  Bytes bytes = ToBytesPack(p);
  bytes.back() = 0x01;    // count 1 ...
  bytes.push_back(0xff);  // ... as the decimal -1
  EXPECT_THROW(ToPack(bytes), Fault);

  // A count far beyond the input fails at its end instead of allocating for it.
  Bytes huge = ToBytesPack(p);
  huge.back() = 0x04;
  huge.insert(huge.end(), {0x7f, 0xff, 0xff, 0xff, 1, 0, 0, 0, 1, 0});
  EXPECT_THROW(ToPack(huge), Fault);
}

}  // namespace
}  // namespace tarvek::pack
