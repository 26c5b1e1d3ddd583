/*
 * Checks the extension pack, which carries a text-keyed header table and an integer-keyed value
 * map, the latter written with its own type code.
 */
#include "common/lang/pack/extension_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/value/map_value.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::RoundTrip;

TEST(ExtensionPackTest, EmptyBody) {
  // The last two bytes are the type code 0x51 of the value and its entry count 0, so an empty map
  // is still written.
  EXPECT_EQ(BodyOf(ExtensionPack{}), (Bytes{0, 0, 0, 0x51, 0}));
}

TEST(ExtensionPackTest, RoundTrip) {
  ExtensionPack p;
  p.IsProjectWide = true;
  p.Header.Put("b", 2);
  p.Header.Put("a", -1);
  p.Value->PutLong(7, 1);
  auto back = RoundTrip<ExtensionPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->IsProjectWide);
  // Insertion order survives the trip; sorted keys would put "a" first.
  EXPECT_EQ(back->Header.KeyArray(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(back->Header.Get("a"), -1);
  EXPECT_TRUE(back->Value->Equals(p.Value.get()));
}

TEST(ExtensionPackTest, ValueOfAnotherKindOrShortInputFails) {
  Bytes b = ToBytesPack(ExtensionPack{});
  Bytes text_map = b;
  // The second byte from the end is the value's type code. Another map kind is refused, not
  // converted.
  text_map[text_map.size() - 2] = value::kTypeMap;
  EXPECT_THROW(ToPack(text_map), Fault);
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
  // A huge header count with nothing behind it fails instead of looping.
  Bytes huge(b.begin(), b.begin() + 17);
  // A length byte of 4 and then 2147483647 as the count.
  for (uint8_t x : {4, 0x7f, 0xff, 0xff, 0xff}) huge.push_back(x);
  EXPECT_THROW(ToPack(huge), Fault);
}

}  // namespace
}  // namespace tarvek::pack
