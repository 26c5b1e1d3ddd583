/*
 * Checks an ordered map from text to shared values: where keys hash, how the table grows, how the
 * put modes order keys and how the bound evicts them. Much of it concerns lifetime, since
 * enumerators and entries refer to live records that can leave the map, or outlive it, while a
 * caller still holds them. Remove clears a record's value and links, whereas Clear and Sort leave
 * the old records readable, and several tests depend on that difference. Results come back as Any,
 * so the helpers turn them into text that also shows which type was inside.
 */
#include "common/util/hmap/string_key_linked_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvek::hmap {
namespace {

// A value with a text form of its own, shared by reference as the maps' values are.
struct Text {
  std::string s;
  std::string ToString() const { return s; }
};
using Ref = std::shared_ptr<const Text>;
using Map = StringKeyLinkedMap<Ref>;
using Entry = StringKeyLinkedEntry<Ref>;
using Strings = std::vector<std::string>;

Ref T(const char* s) { return std::make_shared<const Text>(Text{s}); }

std::string TextOf(const Ref& r) { return r == nullptr ? "<none>" : r->s; }
// The prefix keeps the neutral results apart: a new key gives \"string:\", removal from an empty
// map gives \"int64:0\", and a stored value gives its bare text. Without it an empty text and an
// empty stored value would compare equal.
std::string TextOf(const Any& a) {
  if (IsNone(a)) return "<none>";
  if (auto* s = AnyAs<std::string>(a)) return "string:" + *s;
  if (auto* i = AnyAs<int64_t>(a)) return "int64:" + std::to_string(*i);
  if (auto* r = AnyAs<Ref>(a)) return TextOf(*r);
  return "<other>";
}

// Each value is its key with a leading v, so a test can tell from the value alone which key it
// came from. Taking and returning a reference lets the call wrap SetMax.
Map& Fill(Map& m, const Strings& keys) {
  for (const auto& k : keys) m.Put(k, T(("v" + k).c_str()));
  return m;
}

TEST(StringKeyLinkedMapTest, TextKeysHashSignExtended) {
  // The 32-bit CRC of \"a\" is 0xE8B7BE43, whose top bit is set, so widening it as a signed number
  // fills the upper half with ones. That changes the bucket: the widened hash mod 101 is 29, while
  // the plain 32-bit number would give 18, the bucket checked to be empty below.
  EXPECT_EQ(TextKeyHash("a"), 0xFFFFFFFFE8B7BE43u);
  Map m;
  m.Put("a", T("1"));
  m.Put("abc", T("2"));
  auto& core = CoreAccess::Of(m);
  EXPECT_EQ(core.BucketCount(), 101u);
  // 101 * 0.75 = 75.75 is cut to 75.
  EXPECT_EQ(core.Threshold(), 75);
  EXPECT_EQ(core.BucketKeys(29), Strings{"a"});
  EXPECT_EQ(core.BucketKeys(18), Strings{});
  EXPECT_EQ(core.BucketKeys(67), Strings{"abc"});
}

TEST(StringKeyLinkedMapTest, GrowsAtTheSeventySixthKeyKeepingOrder) {
  Map m;
  Strings keys;
  for (int i = 0; i < 75; ++i) keys.push_back("k" + std::to_string(i));
  Fill(m, keys);
  auto& core = CoreAccess::Of(m);
  EXPECT_EQ(core.BucketCount(), 101u);
  keys.push_back("k75");
  m.Put("k75", T("x"));
  // Growth goes to twice the old count plus one, 2 * 101 + 1 = 203, and happens before the map
  // holds more keys than its threshold.
  EXPECT_EQ(core.BucketCount(), 203u);
  EXPECT_EQ(core.Threshold(), 152);
  EXPECT_EQ(m.KeyArray(), keys);
  for (const auto& k : keys) EXPECT_TRUE(m.ContainsKey(k)) << k;
  // These 77 keys bring the total to 153, one above the threshold of 152, so only the last of them
  // makes the table grow again, to 2 * 203 + 1 = 407.
  for (int i = 76; i < 153; ++i) m.Put("k" + std::to_string(i), nullptr);
  EXPECT_EQ(core.BucketCount(), 407u);
  EXPECT_EQ(core.Threshold(), 305);

  // Clear keeps the grown table.
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(core.BucketCount(), 407u);
  EXPECT_EQ(m.KeyArray(), Strings{});
  EXPECT_FALSE(m.ContainsKey("k1"));
}

TEST(StringKeyLinkedMapTest, PutModesMoveAndReturnThePreviousValue) {
  struct Case {
    const char* name;
    Any (Map::*put)(std::string_view, Ref);
    const char* key;
    Strings order;
  };
  // Every row starts from a, b, c and puts a key that is already present, so the size stays 3 and
  // the old value comes back; only the resulting order tells the modes apart.
  const Case cases[] = {
      {"Put keeps place", &Map::Put, "b", {"a", "b", "c"}},
      {"PutLast moves to end", &Map::PutLast, "a", {"b", "c", "a"}},
      {"PutLast of last", &Map::PutLast, "c", {"a", "b", "c"}},
      {"PutFirst moves to front", &Map::PutFirst, "c", {"c", "a", "b"}},
      {"PutFirst of first", &Map::PutFirst, "a", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    Map m;
    Fill(m, {"a", "b", "c"});
    Any previous = (m.*c.put)(c.key, T("new"));
    EXPECT_EQ(TextOf(previous), std::string("v") + c.key) << c.name;
    EXPECT_EQ(m.KeyArray(), c.order) << c.name;
    EXPECT_EQ(TextOf(m.Get(c.key)), "new") << c.name;
    EXPECT_EQ(m.Size(), 3) << c.name;
  }
  // A present key whose value was none gives none back.
  Map m;
  m.Put("a", nullptr);
  EXPECT_TRUE(IsNone(m.Put("a", T("x"))));
}

TEST(StringKeyLinkedMapTest, BoundEvictsFromTheOppositeEnd) {
  struct Case {
    const char* name;
    Any (Map::*put)(std::string_view, Ref);
    const char* key;
    Strings order;
  };
  // A new key pushes out the key at the end it does not enter: Put and PutLast append d and drop
  // a, while PutFirst places d in front and drops c. A present key needs no room, so nothing is
  // dropped even though the map is full.
  const Case cases[] = {
      {"Put new", &Map::Put, "d", {"b", "c", "d"}},
      {"PutLast new", &Map::PutLast, "d", {"b", "c", "d"}},
      {"PutFirst new", &Map::PutFirst, "d", {"d", "a", "b"}},
      {"Put present", &Map::Put, "b", {"a", "b", "c"}},
      {"PutLast present", &Map::PutLast, "a", {"b", "c", "a"}},
  };
  for (const Case& c : cases) {
    Map m;
    Fill(m.SetMax(3), {"a", "b", "c"});
    EXPECT_TRUE(m.IsFull());
    (m.*c.put)(c.key, T("x"));
    EXPECT_EQ(m.KeyArray(), c.order) << c.name;
  }
}

TEST(StringKeyLinkedMapTest, LoweredBoundShrinksOnlyAsNewKeysArrive) {
  Map m;
  Fill(m, {"a", "b", "c", "d", "e"});
  m.SetMax(2);
  EXPECT_EQ(m.Size(), 5);
  EXPECT_TRUE(m.IsFull());
  m.Put("c", T("x"));  // present: no eviction
  EXPECT_EQ(m.Size(), 5);
  m.Put("f", T("y"));
  // One new key evicts as many as the lowered bound requires: a, b, c and d go until a single
  // place is left, then f joins e. The earlier Put of c had replaced its value without moving it,
  // so c gets no protection from having been used recently.
  EXPECT_EQ(m.KeyArray(), (Strings{"e", "f"}));
  // A bound of 0 means no bound, so the map can't be full.
  m.SetMax(0);
  EXPECT_FALSE(m.IsFull());
}

TEST(StringKeyLinkedMapTest, EmptyMapGivesNeutralResults) {
  Map m;
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetFirstKey(), "");
  EXPECT_EQ(m.GetLastKey(), "");
  EXPECT_EQ(m.GetFirstValue(), nullptr);
  EXPECT_EQ(m.GetLastValue(), nullptr);
  // Removal by position gives the number 0 on an empty map, while lookup and removal by key give a
  // null reference.
  EXPECT_EQ(TextOf(m.RemoveFirst()), "int64:0");
  EXPECT_EQ(TextOf(m.RemoveLast()), "int64:0");
  EXPECT_EQ(m.Get("x"), nullptr);
  EXPECT_EQ(m.Remove("x"), nullptr);
  EXPECT_EQ(m.ToString(), "{}");
  // A new key gives the empty text, not none.
  EXPECT_EQ(TextOf(m.Put("x", T("1"))), "string:");
  EXPECT_EQ(TextOf(m.PutFirst("y", T("2"))), "string:");
}

TEST(StringKeyLinkedMapTest, EndsAndRemoval) {
  Map m;
  Fill(m, {"a", "b", "c"});
  EXPECT_EQ(m.GetFirstKey(), "a");
  EXPECT_EQ(m.GetLastKey(), "c");
  EXPECT_EQ(TextOf(m.GetFirstValue()), "va");
  EXPECT_EQ(TextOf(m.GetLastValue()), "vc");
  EXPECT_EQ(TextOf(m.RemoveFirst()), "va");
  EXPECT_EQ(TextOf(m.RemoveLast()), "vc");
  EXPECT_EQ(TextOf(m.Remove("b")), "vb");
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.KeyArray(), Strings{});
}

TEST(StringKeyLinkedMapTest, TextForm) {
  Map m;
  m.Put("x", T("1"));
  m.Put("y", T("b"));
  m.Put("z", nullptr);
  EXPECT_EQ(m.ToString(), "{x=1, y=b, z=<nil>}");
  auto entries = m.Entries();
  auto first = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
  EXPECT_EQ(first->ToString(), "x=1");
  // The value plays no part in an entry's hash, so changing it with SetValue leaves the hash
  // alone.
  EXPECT_EQ(first->HashCode(), TextKeyHash("x"));
}

TEST(StringKeyLinkedMapTest, EnumeratorsWalkInOrderAndGiveTheEmptyTextPastTheEnd) {
  Map m;
  Fill(m, {"a", "b"});
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  Strings seen;
  while (keys->HasMoreElements()) seen.push_back(keys->NextString());
  while (values->HasMoreElements()) seen.push_back(TextOf(values->NextElement()));
  while (entries->HasMoreElements()) {
    auto e = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
    seen.push_back(e->GetKey() + "=" + TextOf(e->GetValue()));
  }
  EXPECT_EQ(seen, (Strings{"a", "b", "va", "vb", "a=va", "b=vb"}));
  // The second pass shows that reading past the end is repeatable. Value and entry enumerators
  // also give the empty text there, not a null value or entry, so a caller must test
  // HasMoreElements before converting the result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(keys->NextString(), "");
    EXPECT_EQ(TextOf(values->NextElement()), "string:");
    EXPECT_EQ(TextOf(entries->NextElement()), "string:");
  }
}

TEST(StringKeyLinkedMapTest, EnumeratorsAreLiveViews) {
  Map m;
  Fill(m, {"a", "b", "c", "d"});
  // An enumerator holds the record it will hand out next and follows the links only when asked.
  // That is why later changes to the map show up in the walk.
  auto keys = m.Keys();
  EXPECT_EQ(keys->NextString(), "a");  // now stands on b
  m.Remove("a");                       // the key just handed out: the walk goes on
  m.Remove("c");                       // ahead of it: skipped
  m.Put("e", T("ve"));                 // behind the end: seen
  Strings rest;
  while (keys->HasMoreElements()) rest.push_back(keys->NextString());
  EXPECT_EQ(rest, (Strings{"b", "d", "e"}));

  // The record it would hand out next is removed: it is still handed out (value none), then the
  // walk ends because removal cleared its links.
  auto values = m.Values();
  EXPECT_EQ(TextOf(values->NextElement()), "vb");  // now stands on d
  m.Remove("d");
  EXPECT_TRUE(values->HasMoreElements());
  EXPECT_EQ(TextOf(values->NextElement()), "<none>");
  EXPECT_FALSE(values->HasMoreElements());
}

TEST(StringKeyLinkedMapTest, EnumeratorMadeBeforeClearRunsOnOverTheOldRecords) {
  Map m;
  Fill(m, {"a", "b", "c"});
  auto keys = m.Keys();
  EXPECT_EQ(keys->NextString(), "a");
  // Clear detaches the records without cutting the links between them, so the enumerator standing
  // on b still reaches c. The new key z starts a separate chain that the old records don't lead
  // to.
  m.Clear();
  m.Put("z", T("vz"));
  Strings rest;
  while (keys->HasMoreElements()) rest.push_back(keys->NextString());
  EXPECT_EQ(rest, (Strings{"b", "c"}));
  auto fresh = m.Keys();
  EXPECT_EQ(fresh->NextString(), "z");
}

TEST(StringKeyLinkedMapTest, EntriesOutliveTheirMap) {
  std::shared_ptr<Entry> removed, cleared, sorted;
  std::unique_ptr<StringEnumer> keys;
  {
    Map m;
    Fill(m, {"c", "a", "b"});
    auto entries = m.Entries();
    removed = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
    sorted = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
    // The map was filled in the order c, a, b, so removed is c's record, sorted is a's and cleared
    // is b's. The last two are both left behind by Sort below, which is why the later Clear finds
    // b's value untouched.
    cleared = *AnyAs<std::shared_ptr<Entry>>(entries->NextElement());
    m.Remove("c");
    EXPECT_EQ(removed->GetValue(), nullptr);  // removal clears the value
    m.Sort([](const std::string& x, const std::string& y) { return x < y; });
    EXPECT_EQ(m.KeyArray(), (Strings{"a", "b"}));
    // Sort made new records; the old ones keep their values.
    auto after = m.Entries();
    EXPECT_NE(*AnyAs<std::shared_ptr<Entry>>(after->NextElement()), sorted);
    EXPECT_EQ(TextOf(sorted->GetValue()), "va");
    m.Clear();
    EXPECT_EQ(TextOf(cleared->GetValue()), "vb");
    m.Put("x", T("vx"));
    keys = m.Keys();
  }
  // The map is gone; its entries and a live enumerator are still sound.
  EXPECT_EQ(TextOf(cleared->SetValue(T("n"))), "vb");
  EXPECT_EQ(cleared->ToString(), "b=n");
  EXPECT_TRUE(cleared->Equals(*cleared));
  EXPECT_FALSE(cleared->Equals(*sorted));
  // The enumerator was made while x was in the map and keeps that record alive by itself.
  EXPECT_EQ(keys->NextString(), "x");
  EXPECT_FALSE(keys->HasMoreElements());
}

TEST(StringKeyLinkedMapTest, SortOrdersByKeyAndKeepsTheBound) {
  Map m;
  Fill(m, {"c", "a", "b"});
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_EQ(m.KeyArray(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(TextOf(m.Get("a")), "va");
  m.Sort([](const std::string& x, const std::string& y) { return x > y; });
  EXPECT_EQ(m.KeyArray(), (Strings{"c", "b", "a"}));
  m.SetMax(2);
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  // Sorting happens under the bound: the order is a, b, c, but with room for two, a is evicted
  // when c arrives. Sorting a map above its lowered bound therefore loses keys from the front.
  EXPECT_EQ(m.KeyArray(), (Strings{"b", "c"}));

  Map empty;
  empty.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(StringKeyLinkedMapTest, SortSurvivesABrokenComparison) {
  Map m;
  Strings keys;
  for (int i = 0; i < 200; ++i) keys.push_back("k" + std::to_string(i));
  Fill(m, keys);
  // Answering true both ways breaks the strict weak ordering that std::sort requires, which would
  // be undefined behaviour there. The resulting order is left unchecked; what matters is that no
  // key is lost.
  m.Sort([](const std::string&, const std::string&) { return true; });  // not an order
  EXPECT_EQ(m.Size(), 200);
  for (const auto& k : keys) EXPECT_TRUE(m.ContainsKey(k)) << k;

  // A fault from the comparison leaves the map as it was and unlocked.
  const Strings before = m.KeyArray();
  EXPECT_THROW(m.Sort([](const std::string&, const std::string&) -> bool {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(m.KeyArray(), before);
  // If the exception had left the map's lock held, this Put could not complete.
  m.Put("after", nullptr);
  EXPECT_EQ(m.Size(), 201);
}

}  // namespace
}  // namespace tarvek::hmap
