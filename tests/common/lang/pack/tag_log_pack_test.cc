#include "common/lang/pack/tag_log_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/value/text_values.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

TEST(TagLogPackTest, RoundTrip) {
  TagLogPack p;
  p.Category = "log";
  p.PutTag("a", "b");
  p.PutTagLong("pid", 42);
  p.Put("msg", "hello");
  p.Put("n", int64_t{3});
  auto back = testing::RoundTrip<TagLogPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Category, "log");
  EXPECT_EQ(back->GetTag("a"), "b");
  EXPECT_EQ(back->Tags->GetLong("pid"), 42);
  EXPECT_EQ(back->GetLong("n"), 3);
  EXPECT_EQ(ToBytesPack(*back), ToBytesPack(p));  // same cached hash
  EXPECT_EQ(back->ToString(), back->header.ToString() + ",category=log,tags=" +
                                  back->Tags->ToString() + ",fields=" + back->Fields->ToString());
}

TEST(TagLogPackTest, WideIntegersAreStoredAsText) {
  TagLogPack p;
  p.Put("u32", uint32_t{4000000000});
  p.Put("i16", int16_t{-2});
  p.Put("i64", int64_t{-2});
  auto text = [&](const char* k) {
    auto t = std::dynamic_pointer_cast<value::TextValue>(p.Get(k));
    return t == nullptr ? std::string("<not text>") : t->Val;
  };
  EXPECT_EQ(text("u32"), "4000000000");
  EXPECT_EQ(text("i16"), "-2");
  EXPECT_EQ(p.GetLong("i64"), -2);
}

}  // namespace
}  // namespace tarvek::pack
