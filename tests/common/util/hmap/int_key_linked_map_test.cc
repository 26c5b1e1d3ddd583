/*
 * Exercises an ordered map from int to a value type chosen by the caller, mostly shared pointers
 * to strings. A value may itself be null, so Put and the removals at the ends return an
 * optional-like result that tells "no entry" from a stored null, while Get and GetLRU return the
 * bare value. The tests also fix the bucket layout through CoreAccess, the move to the end on
 * GetLRU, and enumerators that raise past the end.
 */
#include "common/util/hmap/int_key_linked_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/fault.h"

namespace tarvek::hmap {
namespace {

using Ref = std::shared_ptr<const std::string>;
using Map = IntKeyLinkedMap<Ref>;
using Entry = IntKeyLinkedEntry<Ref>;
using Ints = std::vector<int32_t>;

// Makes a new object on each call, so two results with the same text are still different
// references.
Ref S(const char* s) { return std::make_shared<const std::string>(s); }

// Returns the raised Fault's text, or a marker that matches no expected message when f finishes
// normally.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

TEST(IntKeyLinkedMapTest, KeysHashWithTheSignBitCleared) {
  Map m;
  m.Put(-1, S("x"));
  m.Put(5, S("y"));
  auto& core = CoreAccess::Of(m);
  // Clearing the sign bit turns -1 into 2147483647, which leaves 33 when divided by 101.
  EXPECT_EQ(core.BucketKeys(33), Ints{-1});
  EXPECT_EQ(core.BucketKeys(5), Ints{5});
  EXPECT_EQ(*m.Get(-1), "x");
  EXPECT_EQ(*m.Remove(-1), "x");
  EXPECT_FALSE(m.ContainsKey(-1));
}

TEST(IntKeyLinkedMapTest, GrowthWalksOldBucketsFromTheLast) {
  // 5 buckets, threshold 5. Old bucket 1 holds 11, old bucket 0 holds 55 then 0 (chain head
  // first). Growth to 11 buckets pushes 11, then 55, then 0 onto new bucket 0.
  Map m(5, 1.0f);
  for (int32_t k : {0, 11, 55, 2, 3}) m.Put(k, nullptr);
  auto& core = CoreAccess::Of(m);
  EXPECT_EQ(core.BucketKeys(0), (Ints{55, 0}));
  EXPECT_EQ(core.BucketKeys(1), Ints{11});
  // The count 5 has reached the threshold 5, so the table grows before key 4 is stored.
  m.Put(4, nullptr);
  EXPECT_EQ(core.BucketCount(), 11u);
  EXPECT_EQ(core.Threshold(), 11);
  EXPECT_EQ(core.BucketKeys(0), (Ints{0, 55, 11}));
  // Growth reverses parts of the chains, but the map's order is kept apart from them and stays as
  // the keys arrived.
  EXPECT_EQ(m.KeyArray(), (Ints{0, 11, 55, 2, 3, 4}));
}

TEST(IntKeyLinkedMapTest, ConstructorChecks) {
  auto zero = NewIntKeyLinkedMap<Ref>(0, 0.75f);
  ASSERT_NE(zero, nullptr);
  auto& core = CoreAccess::Of(*zero);
  EXPECT_EQ(core.BucketCount(), 1u);
  // One bucket times 0.75 is cut to 0, so the very first key makes the table grow, to 3 buckets
  // and a threshold of 2.25 cut to 2.
  EXPECT_EQ(core.Threshold(), 0);
  zero->Put(1, nullptr);
  EXPECT_EQ(core.BucketCount(), 3u);
  EXPECT_EQ(core.Threshold(), 2);

  EXPECT_EQ(NewIntKeyLinkedMap<Ref>(-1, 0.75f), nullptr);
  EXPECT_EQ(NewIntKeyLinkedMap<Ref>(10, 0), nullptr);
  // Every ordered comparison with NaN is false, so a plain "not above zero is bad" check written
  // as <= 0 would let it in.
  EXPECT_EQ(NewIntKeyLinkedMap<Ref>(10, std::nanf("")), nullptr);
  // The constructor raises for the same arguments that make the factory return null.
  EXPECT_EQ(FaultText([] { Map m(-1, 0.75f); }), "Capacity Error: -1");
  EXPECT_EQ(FaultText([] { Map m(10, -0.5f); }), "Load Count Error: -0.500000");

  auto d = NewIntKeyLinkedMapDefault<Ref>();
  EXPECT_EQ(CoreAccess::Of(*d).BucketCount(), 101u);
  EXPECT_EQ(CoreAccess::Of(*d).Threshold(), 75);
  auto meter = NewIntKeyLinkedMap<Ref>(117, 1.0f);
  EXPECT_EQ(CoreAccess::Of(*meter).Threshold(), 117);
}

TEST(IntKeyLinkedMapTest, NewKeysAndEmptyEndsGiveNone) {
  Map m;
  EXPECT_TRUE(IsNone(m.Put(1, S("a"))));
  EXPECT_TRUE(IsNone(m.PutFirst(2, S("b"))));
  // The first dereference reaches the stored reference, the second its text.
  EXPECT_EQ(**AnyAs<Ref>(m.PutLast(2, S("c"))), "b");
  EXPECT_EQ(m.KeyArray(), (Ints{1, 2}));
  m.Clear();
  EXPECT_TRUE(IsNone(m.RemoveFirst()));
  EXPECT_TRUE(IsNone(m.RemoveLast()));
  // The 0 of an empty map looks just like a real key 0.
  EXPECT_EQ(m.GetFirstKey(), 0);
  EXPECT_EQ(m.GetLastKey(), 0);
  EXPECT_EQ(m.GetFirstValue(), nullptr);
}

TEST(IntKeyLinkedMapTest, EnumeratorRaisesPastTheEnd) {
  Map m;
  m.Put(7, S("a"));
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  EXPECT_EQ(keys->NextInt(), 7);
  EXPECT_EQ(**AnyAs<Ref>(values->NextElement()), "a");
  auto e = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
  EXPECT_EQ(e->GetKey(), 7);
  EXPECT_EQ(e->ToString(), "7=a");
  // Walking with three enumerators took nothing out of the map.
  EXPECT_EQ(m.Size(), 1);

  EXPECT_FALSE(keys->HasMoreElements());
  EXPECT_EQ(FaultText([&] { keys->NextInt(); }), "no more next");
  EXPECT_EQ(FaultText([&] { values->NextElement(); }), "no more next");
  EXPECT_EQ(FaultText([&] { entries->NextElement(); }), "no more next");

  // Type 1 hands keys out as 32-bit integers.
  IntKeyLinkedEnumer<Ref> as_keys(CoreAccess::Shared(m), 1);
  // The enumerator is built straight on the map's shared core, as its general interface is wanted
  // here for keys.
  EXPECT_EQ(*AnyAs<int32_t>(as_keys.NextElement()), 7);
}

TEST(IntKeyLinkedMapTest, GetLRUMovesToTheEnd) {
  Map m;
  m.Put(1, S("a"));
  m.Put(2, S("b"));
  m.Put(3, S("c"));
  EXPECT_EQ(*m.GetLRU(1), "a");
  EXPECT_EQ(m.KeyArray(), (Ints{2, 3, 1}));
  EXPECT_EQ(*m.GetLRU(1), "a");
  // The key is already last, so a second lookup changes nothing.
  EXPECT_EQ(m.KeyArray(), (Ints{2, 3, 1}));
  EXPECT_EQ(m.GetLRU(9), nullptr);
}

TEST(IntKeyLinkedMapTest, ContainsValueComparesReferencesByIdentity) {
  Map m;
  Ref a = S("a");
  m.Put(1, a);
  m.Put(2, nullptr);
  EXPECT_TRUE(m.ContainsValue(a));
  EXPECT_FALSE(m.ContainsValue(S("a")));
  // Null can be stored, as under key 2, but searching for it is refused.
  EXPECT_EQ(FaultText([&] { m.ContainsValue(nullptr); }), "Value is Nil");
  m.Put(3, S("x"));  // the map is still usable after the fault

  IntKeyLinkedMap<int> numbers;
  numbers.Put(1, 5);
  // Plain numbers are compared by value.
  EXPECT_TRUE(numbers.ContainsValue(5));
  EXPECT_FALSE(numbers.ContainsValue(6));
}

TEST(IntKeyLinkedMapTest, TextFormsAndKeySet) {
  Map m;
  EXPECT_EQ(m.ToString(), "{}");
  EXPECT_EQ(m.ToFormatString(), "{}");
  m.Put(1, S("a"));
  m.Put(2, S("b"));
  EXPECT_EQ(m.ToString(), "{1=a, 2=b}");
  // The line break follows each entry and comes before the comma.
  EXPECT_EQ(m.ToFormatString(), "{1=a\n, 2=b\n}");
  m.Put(3, nullptr);
  // The key set gives the keys in its own order, not the map's 1, 2, 3.
  EXPECT_EQ(m.ToKeySet()->ToArray(), (Ints{3, 2, 1}));
}

TEST(IntKeyLinkedMapTest, EntryHashCode) {
  Map m;
  m.Put(-2, nullptr);
  m.Put(5, nullptr);
  auto entries = m.Entries();
  auto neg = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
  auto pos = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
  // A negative key is xored with all ones and a positive one with zeros, which is why 5 stays 5.
  EXPECT_EQ(neg->HashCode(), 1u);  // -2 ^ -1
  EXPECT_EQ(pos->HashCode(), 5u);
}

}  // namespace
}  // namespace tarvek::hmap
