// Decoding packs within a budget (ToPackWithin): each limit refuses exactly what goes beyond it,
// a refusal leaves the thread as it was, what is charged covers the memory the decoded objects
// take, and a pack decoded within a budget writes back the very bytes it came from.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "common/io/decode_budget.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/value/int_map_value.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/hmap/insert_watch.h"
#include "common/util/hmap/linked_map_core.h"
#include "tests/common/lang/pack/all_packs_fixture.h"

namespace tarvek::pack {
namespace {

constexpr io::DecodeLimits kUnlimited{INT64_MAX / 2, INT64_MAX / 2, 1000, 1000000};

// `n` keys that all fall in one bucket of a new text-keyed table (101 buckets).
std::vector<std::string> SameBucketKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < static_cast<size_t>(n); ++i) {
    std::string k = "k" + std::to_string(i);
    if (hmap::TextKeyHash(k) % 101 == 29) keys.push_back(k);
  }
  return keys;
}

Bytes ParamWith(const std::string& key, value::ValuePtr v) {
  ParamPack p;
  p.Id = 9;
  p.Put(key, std::move(v));
  return ToBytesPack(p);
}

// Lists nested `depth` deep around a null.
value::ValuePtr Nested(int depth) {
  value::ValuePtr v = value::NULL_VALUE();
  for (int i = 0; i < depth; ++i) {
    auto l = value::NewListValue();
    l->Add(v);
    v = l;
  }
  return v;
}

std::string RefusalOf(ByteView stream, const io::DecodeLimits& limits) {
  io::DecodeBudget budget(limits);
  try {
    ToPackWithin(stream, budget);
  } catch (const io::DecodeRefused& e) {
    EXPECT_TRUE(budget.Refused());
    return e.what();
  }
  return "";
}

TEST(DecodeWithinTest, EachLimitRefusesExactlyWhatGoesBeyondIt) {
  auto nulls = value::NewListValue();
  for (int i = 0; i < 1000; ++i) nulls->Add(value::NULL_VALUE());
  ParamPack colliding;
  for (const std::string& k : SameBucketKeys(5)) colliding.Put(k, value::NULL_VALUE());
  const Bytes text = ParamWith("t", value::NewTextValue(std::string(5000, 'a')));

  // Each stream is decoded once without limits to learn what it uses; then the limit at that use
  // lets it through and the limit one below refuses it, naming the limit.
  using Need = int64_t (*)(const io::DecodeBudget&);
  struct Case {
    const char* name;
    Bytes stream;
    const char* limit;
    int64_t io::DecodeLimits::*field;
    Need need;
  };
  const Case cases[] = {
      {"a list of nulls", ParamWith("x", nulls), "elements", &io::DecodeLimits::elements,
       [](const io::DecodeBudget& b) { return b.elements(); }},
      {"a long text", text, "bytes", &io::DecodeLimits::bytes,
       [](const io::DecodeBudget& b) { return b.bytes(); }},
      // The pack, 20 lists and the null inside them.
      {"lists nested 20 deep", ParamWith("x", Nested(20)), "nesting", &io::DecodeLimits::depth,
       [](const io::DecodeBudget&) { return int64_t{22}; }},
      // The fifth key joins a chain of four.
      {"five keys in one bucket", ToBytesPack(colliding), "hash chain", &io::DecodeLimits::chain,
       [](const io::DecodeBudget&) { return int64_t{5}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::DecodeBudget used(kUnlimited);
    ASSERT_NE(ToPackWithin(c.stream, used), nullptr);
    const int64_t need = c.need(used);
    io::DecodeLimits limits = kUnlimited;
    limits.*c.field = need;
    EXPECT_EQ(RefusalOf(c.stream, limits), "");
    limits.*c.field = need - 1;
    EXPECT_EQ(RefusalOf(c.stream, limits),
              "decoding refused: " + std::string(c.limit) + " above " + std::to_string(need - 1));
  }
  // What each charge stands for: the 1000 nulls and their list are elements of their own.
  io::DecodeBudget list(kUnlimited);
  ToPackWithin(ParamWith("x", nulls), list);
  EXPECT_EQ(list.elements(), 1 /*pack*/ + 1 /*key*/ + 1 /*list*/ + 1000);
  io::DecodeBudget long_text(kUnlimited);
  ToPackWithin(text, long_text);
  EXPECT_GT(long_text.bytes(), 5000 + kPackBytes + io::kKeyBytes + value::kValueBytes);
}

TEST(DecodeWithinTest, ARefusalLeavesTheThreadAsItWas) {
  const Bytes stream = ParamWith("x", Nested(3));
  io::DecodeBudget budget({100, 1 << 20, 2, 64});
  EXPECT_THROW(ToPackWithin(stream, budget), io::DecodeRefused);
  // The budget stays refused; nothing is charged or watched on the thread any more.
  EXPECT_THROW(budget.Charge(0, 0), io::DecodeRefused);
  EXPECT_EQ(io::DecodeBudget::Current(), nullptr);
  EXPECT_FALSE(hmap::InsertWatch::Active());
  EXPECT_NE(ToPack(stream), nullptr);
  // Malformed input is not a refusal.
  io::DecodeBudget fresh(kUnlimited);
  const Bytes cut(stream.begin(), stream.end() - 3);
  try {
    ToPackWithin(cut, fresh);
    ADD_FAILURE() << "a cut pack decoded";
  } catch (const io::DecodeRefused&) {
    ADD_FAILURE() << "a cut pack was refused";
  } catch (const Fault&) {
  }
  EXPECT_FALSE(fresh.Refused());
}

// Written back, a pack decoded within a budget gives the bytes it came from: the budget and the
// key watch change nothing of what is read, nor the order of the entries of any table.
TEST(DecodeWithinTest, WritesBackTheBytesItCameFrom) {
  std::vector<Bytes> streams;
  for (const PackPtr& p : testing::OnePackOfEachType()) streams.push_back(ToBytesPack(*p));
  ParamPack big;
  auto map = value::NewMapValue();
  auto ints = value::NewIntMapValue();
  for (int i = 0; i < 3000; ++i) {
    const std::string k = std::to_string((i * 7919) % 3001);
    big.Put("p" + k, value::NewDecimalValue(i));
    map->PutString("m" + k, k);
    ints->Put((i * 104729) % 65537 - 30000, value::NewDecimalValue(-i));
  }
  for (const std::string& k : SameBucketKeys(40)) big.Put(k, Nested(5));
  big.Put("map", map);
  big.Put("ints", ints);
  streams.push_back(ToBytesPack(big));
  for (const Bytes& stream : streams) {
    io::DecodeBudget budget({1 << 20, 1 << 30, 16, 64});
    PackPtr p = ToPackWithin(stream, budget);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ToBytesPack(*p), stream) << GetPackTypeString(p->GetPackType());
  }
}

// Bytes in use in the allocator's main arena (this test runs on the main thread).
size_t AllocatedBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The estimate of the bytes charged is at least what the decoded objects take, whatever their
// kind: so a budget bounds memory, not merely the size of the input.
TEST(DecodeWithinTest, ChargesCoverTheMemoryOfWhatIsDecoded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  auto nulls = value::NewListValue();
  auto maps = value::NewListValue();
  auto keyed = value::NewMapValue();
  for (int i = 0; i < 20000; ++i) {
    nulls->Add(value::NULL_VALUE());
    maps->Add(value::NewMapValue());
    keyed->PutLong("key" + std::to_string(i), i);
  }
  TextPack texts;
  texts.records.resize(20000);
  std::vector<Bytes> every_type;
  for (const PackPtr& p : testing::OnePackOfEachType()) every_type.push_back(ToBytesPack(*p));
  struct Group {
    const char* name;
    std::vector<Bytes> streams;
    int copies;
  };
  const Group groups[] = {
      {"a list of nulls", {ParamWith("x", nulls)}, 1},
      {"a list of empty maps", {ParamWith("x", maps)}, 1},
      {"a map of decimals", {ParamWith("x", keyed)}, 1},
      {"lists nested 14 deep", {ParamWith("x", Nested(14))}, 2000},
      {"a text pack of empty records", {ToBytesPack(texts)}, 1},
      {"one pack of each type", every_type, 200},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    std::vector<PackPtr> kept;
    kept.reserve(g.streams.size() * static_cast<size_t>(g.copies));
    io::DecodeBudget budget(kUnlimited);
    const size_t before = AllocatedBytes();
    for (int i = 0; i < g.copies; ++i) {
      for (const Bytes& s : g.streams) kept.push_back(ToPackWithin(s, budget));
    }
    const size_t taken = AllocatedBytes() - before;
    ASSERT_GT(taken, 0u);
    EXPECT_GE(budget.bytes(), static_cast<int64_t>(taken));
  }
}

}  // namespace
}  // namespace tarvek::pack
