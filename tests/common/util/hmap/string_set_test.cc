/*
 * Checks a set of shared texts that also interns them: Put returns the instance already stored for
 * an equal text, or stores the one given. Buckets are chosen by the sign-extended CRC, while a
 * record reports a different hash of its own. The set keeps no arrival order; its walk follows the
 * bucket table, so the growth test rebuilds the expected order from the buckets.
 */
#include "common/util/hmap/string_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvek::hmap {
namespace {

using Texts = std::vector<std::string>;

SharedText T(const char* s) { return std::make_shared<const std::string>(s); }

Texts BucketTexts(const StringSet& s, size_t bucket) {
  Texts out;
  for (const SharedText& t : CoreAccess::Of(s).BucketKeys(bucket)) out.push_back(*t);
  return out;
}

TEST(StringSetTest, TextsHashBySignExtendedCrc) {
  StringSet s;
  s.Put("a");    // CRC-32 e8b7be43, negative as a signed 32-bit number
  s.Put("abc");  // CRC-32 352441c2
  EXPECT_EQ(BucketTexts(s, 29), Texts{"a"});
  EXPECT_EQ(BucketTexts(s, 67), Texts{"abc"});
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_TRUE(s.HasKey("abc"));
  EXPECT_FALSE(s.Contains("b"));
}

TEST(StringSetTest, PutInternsTheFirstInstance) {
  StringSet s;
  const SharedText t1 = T("host");
  const SharedText t2 = T("host");
  EXPECT_EQ(s.Put(t1), t1);
  // Comparing shared pointers compares instances, not texts, so this fails if Put merely finds an
  // equal text and hands back the argument.
  EXPECT_EQ(s.Put(t2), t1);
  EXPECT_EQ(s.Put("host"), t1);
  EXPECT_EQ(s.Size(), 1);

  const SharedText fresh = s.Put("other");
  EXPECT_EQ(*fresh, "other");
  EXPECT_EQ(s.Put(T("other")), fresh);

  EXPECT_TRUE(s.Remove("host"));
  EXPECT_FALSE(s.Remove("host"));
  EXPECT_EQ(*t1, "host");  // a stored text outlives its removal
  EXPECT_EQ(s.Put(t2), t2);
}

TEST(StringSetTest, TheEmptyTextIsNeverAMember) {
  StringSet s;
  EXPECT_EQ(*s.Put(""), "");
  EXPECT_EQ(*s.Put(T("")), "");
  // A null reference is treated like the empty text, and the result can still be dereferenced.
  EXPECT_EQ(*s.Put(SharedText()), "");
  EXPECT_EQ(s.Size(), 0);
  EXPECT_FALSE(s.Contains(""));
  EXPECT_FALSE(s.Remove(""));
}

TEST(StringSetTest, GrowthWalkAndRecords) {
  StringSet s;
  Texts all;
  for (int i = 0; i < 76; ++i) {
    all.push_back("t" + std::to_string(i));
    s.Put(all.back());
  }
  EXPECT_EQ(CoreAccess::Of(s).BucketCount(), 203u);
  EXPECT_EQ(CoreAccess::Of(s).Threshold(), 152);

  Texts walked;
  auto keys = s.Keys();
  while (keys->HasMoreElements()) walked.push_back(keys->NextString());
  EXPECT_EQ(keys->NextString(), "");
  Texts expected;
  // The walk runs from the highest bucket to the lowest. Testing before the decrement visits 202
  // down to 0 and stops without the unsigned index wrapping.
  for (size_t b = 203; b-- > 0;) {
    for (const auto& t : BucketTexts(s, b)) expected.push_back(t);
  }
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(walked.size(), all.size());

  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_FALSE(s.Contains("t1"));
  EXPECT_EQ(CoreAccess::Of(s).BucketCount(), 203u);
}

TEST(StringSetTest, RecordHashIsTheMultiplyBy31Hash) {
  StringSet s;
  s.Put("ab");
  const auto& core = CoreAccess::Of(s);
  std::shared_ptr<StringSetry> record;
  {
    // Records are walked with the set's mutex held; the copied shared pointer keeps the record
    // alive after the guard is gone.
    MutexLock guard(core.mutex());
    for (const auto& r : core.Records()) record = r;
  }
  ASSERT_NE(record, nullptr);
  // 97 * 31 + 98 = 3105, unrelated to the CRC that picks the bucket.
  EXPECT_EQ(record->HashCode(), 97u * 31u + 98u);
  EXPECT_EQ(record->ToString(), "ab");
  EXPECT_EQ(*record->Get(), "ab");
  EXPECT_TRUE(record->Clone()->Equals(*record));
}

}  // namespace
}  // namespace tarvek::hmap
