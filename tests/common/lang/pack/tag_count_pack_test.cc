#include "common/lang/pack/tag_count_pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/summary_values.h"
#include "common/lang/value/text_values.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::Cat;
using testing::RoundTrip;
using testing::Txt;

std::string TextOf(const value::ValuePtr& v) {
  auto t = std::dynamic_pointer_cast<value::TextValue>(v);
  return t == nullptr ? "<not text>" : t->Val;
}

TEST(TagCountPackTest, TagHashVector) {
  TagCountPack p;
  p.Category = "c";
  p.PutTag("a", "b");
  const Bytes tags{80, 1, 1, 1, 97, 50, 1, 98};
  EXPECT_EQ(TagBytes(p.Tags.get()), tags);
  const Bytes body = BodyOf(p);
  EXPECT_EQ(p.GetTagHash(), -71777216976481728);
  // reserved 0, category, the hash as an 8-byte decimal, tags, empty data.
  EXPECT_EQ(
      body,
      Cat({{0}, Txt("c"), {8, 0xff, 0x00, 0xff, 0x00, 0x5f, 0x26, 0x92, 0x40}, tags, {80, 0}}));
}

TEST(TagCountPackTest, HashIsCachedFromTheFirstWrite) {
  TagCountPack p;
  p.PutTag("a", "b");
  const Bytes first = BodyOf(p);
  const int64_t hash = p.GetTagHash();
  EXPECT_EQ(BodyOf(p), first);
  p.PutTag("late", "x");  // does not change the cached hash
  BodyOf(p);
  EXPECT_EQ(p.GetTagHash(), hash);

  TagCountPack none;
  BodyOf(none);
  BodyOf(none);
  EXPECT_EQ(none.GetTagHash(), 0);

  TagCountPack same, swapped;
  same.PutTag("a", "1");
  same.PutTag("b", "2");
  swapped.PutTag("b", "2");
  swapped.PutTag("a", "1");
  TagCountPack again;
  again.PutTag("a", "1");
  again.PutTag("b", "2");
  BodyOf(same);
  BodyOf(swapped);
  BodyOf(again);
  EXPECT_EQ(same.GetTagHash(), again.GetTagHash());
  EXPECT_NE(same.GetTagHash(), swapped.GetTagHash());
}

TEST(TagCountPackTest, PutConvertsByType) {
  TagCountPack p;
  p.Put("bool", true);
  p.Put("nil", nullptr);
  p.Put("u16", uint16_t{7});
  p.Put("i8", int8_t{-3});
  p.Put("text", std::string("x"));
  p.Put("i16", int16_t{-5});
  p.Put("i32", int32_t{-6});
  p.Put("u64", UINT64_MAX);
  p.Put("f", 1.5f);
  p.Put("d", 2.9);
  p.Put("value", value::NewLongValue(4));
  EXPECT_EQ(TextOf(p.Get("bool")), "true");
  EXPECT_EQ(TextOf(p.Get("nil")), "<nil>");
  EXPECT_EQ(TextOf(p.Get("u16")), "7");
  EXPECT_EQ(TextOf(p.Get("i8")), "-3");
  EXPECT_EQ(TextOf(p.Get("text")), "x");
  EXPECT_EQ(p.Get("i16")->GetValueType(), value::kTypeDecimal);
  EXPECT_EQ(p.GetLong("i32"), -6);
  EXPECT_EQ(p.GetLong("u64"), -1);  // keeps its bits
  EXPECT_EQ(p.Get("f")->GetValueType(), value::kTypeFloat);
  EXPECT_EQ(p.Get("d")->GetValueType(), value::kTypeDouble);
  EXPECT_EQ(p.Get("value")->GetValueType(), value::kTypeLong);
  EXPECT_EQ(p.Size(), 11);
}

TEST(TagCountPackTest, NumbersReadBack) {
  TagCountPack p;
  p.Put("d", 2.9);
  p.Put("neg", -2.9);
  p.Put("n", int64_t{5});
  auto s = value::NewLongSummary();
  s->Sum = 10;
  s->Count = 4;
  p.Put("sum", s);
  p.Put("t", "3");
  EXPECT_EQ(p.GetLong("d"), 2);
  EXPECT_EQ(p.GetLong("neg"), -2);
  EXPECT_EQ(p.GetFloat("n"), 5.0);
  EXPECT_EQ(p.GetFloat("sum"), 2.5);
  EXPECT_EQ(p.GetLong("sum"), 2);
  EXPECT_EQ(p.GetLong("t"), 0);
  EXPECT_EQ(p.GetFloat("missing"), 0);
  p.PutTag("host", "h");
  p.Tags->PutLong("num", 1);
  EXPECT_EQ(p.GetTag("host"), "h");
  EXPECT_EQ(p.GetTag("num"), "");
}

TEST(TagCountPackTest, ClearKeepsTagsAndHash) {
  TagCountPack p;
  p.PutTag("a", "b");
  p.Put("x", 1);
  BodyOf(p);
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.GetTag("a"), "b");
  EXPECT_EQ(p.GetTagHash(), -71777216976481728);
}

TEST(TagCountPackTest, RoundTripAndBadMaps) {
  TagCountPack p;
  p.Category = "server_nvidiasmi";
  p.PutTag("gpu", "0");
  p.Put("util", 87.5);
  auto back = RoundTrip<TagCountPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Category, "server_nvidiasmi");
  EXPECT_EQ(back->GetTagHash(), p.GetTagHash());
  EXPECT_EQ(back->GetTag("gpu"), "0");
  EXPECT_EQ(back->GetFloat("util"), 87.5);
  EXPECT_EQ(ToBytesPack(*back), ToBytesPack(p));

  Bytes b = ToBytesPack(p);
  Bytes bad_data = b;
  // The data map: code, count (2), key "util" (5), double code and 8 bytes.
  bad_data[bad_data.size() - 17] = value::kTypeIntMap;
  EXPECT_THROW(ToPack(bad_data), Fault);
  EXPECT_THROW(ToPack(ByteView(b.data(), b.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
