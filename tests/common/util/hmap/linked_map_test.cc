/*
 * Checks the insertion-ordered map and set that take compound keys, using a key class that reports
 * a chosen hash and counts the calls made to it. The counters and the switchable fault show how
 * the containers talk to keys: the caller's key is hashed, and stored keys are asked for equality.
 * Other tests cover placement under a bound, the different types an Any result can hold, and
 * enumerators that outlive a Sort. Map and set differ in their neutral results, so they are tested
 * apart.
 */
#include "common/util/hmap/linked_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/util/hmap/linked_set.h"

namespace tarvek::hmap {
namespace {

// A compound key of a name and a hash it reports, counting how often it is asked.
class NameKey : public LinkedKey {
 public:
  NameKey(std::string name, uint64_t hash) : name_(std::move(name)), hash_(hash) {}
  bool Equals(const LinkedKey& other) const override {
    ++equals_calls;
    auto* o = dynamic_cast<const NameKey*>(&other);
    // The call is counted before the throw, so a failing comparison still shows up in
    // equals_calls.
    if (throw_on_equals) throw Fault("equals failed");
    return o != nullptr && o->name_ == name_;
  }
  uint64_t Hash() const override {
    ++hash_calls;
    return hash_;
  }
  std::string ToString() const override { return name_; }

  const std::string& name() const { return name_; }
  // Changing the hash of a key that is already stored breaks lookup by that key; one test does so
  // on purpose.
  void set_hash(uint64_t h) { hash_ = h; }

  // Mutable because Hash and Equals are const but still have to count their calls.
  mutable int hash_calls = 0;
  mutable int equals_calls = 0;
  bool throw_on_equals = false;

 private:
  std::string name_;
  uint64_t hash_;
};

using KeyRef = std::shared_ptr<NameKey>;
// The hash is the first character, so names with the same first letter collide and must be told
// apart by Equals.
KeyRef K(const std::string& name) {
  return std::make_shared<NameKey>(name, name.empty() ? 0 : name[0]);
}

using Ref = std::shared_ptr<const std::string>;
using Map = LinkedMap<Ref>;
using Strings = std::vector<std::string>;

Ref S(const char* s) { return std::make_shared<const std::string>(s); }

Strings Names(const std::vector<LinkedKeyPtr>& keys) {
  Strings out;
  for (const auto& k : keys) out.push_back(k->ToString());
  return out;
}

Map& Fill(Map& m, const Strings& names) {
  for (const auto& n : names) m.Put(K(n), S(("v" + n).c_str()));
  return m;
}

TEST(LinkedMapTest, BucketIsTheKeysHashModTheTable) {
  Map m;
  m.Put(std::make_shared<NameKey>("max", UINT64_MAX), S("x"));
  // The hash is used as an unsigned 64-bit number: 2^64-1 mod 101 is 78.
  EXPECT_EQ(Names(CoreAccess::Of(m).BucketKeys(78)), Strings{"max"});
}

TEST(LinkedMapTest, PutModesAndBound) {
  struct Case {
    const char* name;
    Any (Map::*put)(const LinkedKeyPtr&, Ref);
    const char* key;
    Strings order;
  };
  // Starting from a, b, c with a bound of 3, a new key drops the entry at the opposite end. A
  // present key has its value replaced without a drop, and only PutFirst and PutLast change its
  // position.
  const Case cases[] = {
      {"Put new", &Map::Put, "d", {"b", "c", "d"}},
      {"PutFirst new", &Map::PutFirst, "d", {"d", "a", "b"}},
      {"Put present", &Map::Put, "b", {"a", "b", "c"}},
      {"PutLast present", &Map::PutLast, "a", {"b", "c", "a"}},
      {"PutFirst present", &Map::PutFirst, "c", {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    Map m;
    Fill(m.SetMax(3), {"a", "b", "c"});
    (m.*c.put)(K(c.key), S("new"));
    EXPECT_EQ(Names(m.KeyArray()), c.order) << c.name;
    EXPECT_EQ(*m.Get(K(c.key)), "new") << c.name;
  }

  Map m;
  Fill(m, {"a", "b", "c", "d", "e"});
  m.SetMax(2);
  // Lowering the bound doesn't trim by itself. The next new key makes room for itself by dropping
  // a, b, c and d, which leaves e and f.
  EXPECT_EQ(m.Size(), 5);
  m.Put(K("f"), S("vf"));
  EXPECT_EQ(Names(m.KeyArray()), (Strings{"e", "f"}));
}

TEST(LinkedMapTest, StoredKeyObjectStaysAndResultsAreDistinct) {
  Map m;
  auto k1 = K("a");
  auto k2 = K("a");
  EXPECT_EQ(*AnyAs<std::string>(m.Put(k1, S("1"))), "");  // new key: the empty text
  EXPECT_EQ(**AnyAs<Ref>(m.Put(k2, S("2"))), "1");
  EXPECT_EQ(m.Size(), 1);
  // Replacing a value keeps the key object that was stored first, so the map still holds k1 after
  // the put with k2.
  EXPECT_EQ(m.GetFirstKey(), k1);
  EXPECT_EQ(*m.Get(k2), "2");
  m.Put(k2, nullptr);
  // Put has three kinds of result: an empty text for a new key, the old value when there was one,
  // and none when the key was present with a null value.
  EXPECT_TRUE(IsNone(m.Put(k1, S("3"))));  // previous value none

  Map empty;
  EXPECT_EQ(*AnyAs<int64_t>(empty.RemoveFirst()), 0);
  EXPECT_EQ(*AnyAs<int64_t>(empty.RemoveLast()), 0);
  EXPECT_EQ(empty.GetFirstKey(), nullptr);
  EXPECT_EQ(empty.GetLastValue(), nullptr);
  EXPECT_EQ(empty.ToString(), "{}");
  EXPECT_TRUE(empty.KeyArray().empty());
  EXPECT_EQ(*AnyAs<std::string>(empty.Keys()->NextElement()), "");
  EXPECT_EQ(empty.Remove(k1), nullptr);
}

TEST(LinkedMapTest, AsksTheCallersKeyOnceAndTheStoredKeysForEquality) {
  Map m;
  auto stored = K("a");
  m.Put(stored, S("1"));
  auto probe = K("a");
  EXPECT_TRUE(m.ContainsKey(probe));
  // The hash is taken once per lookup, so a costly Hash in a key class is paid once and not per
  // chain step.
  EXPECT_EQ(probe->hash_calls, 1);
  EXPECT_EQ(probe->equals_calls, 0);  // the stored key is the one asked
  EXPECT_EQ(stored->equals_calls, 1);

  // A fault from Equals reaches the caller and leaves the map unlocked and unchanged.
  stored->throw_on_equals = true;
  EXPECT_THROW(m.Put(probe, S("2")), Fault);
  stored->throw_on_equals = false;
  EXPECT_EQ(*m.Get(probe), "1");

  // A null key is refused with a Fault on both writing and reading.
  EXPECT_THROW(m.Put(nullptr, S("x")), Fault);
  EXPECT_THROW(m.Get(nullptr), Fault);
}

TEST(LinkedMapTest, EvictionEndsEvenWhenAStoredKeyChangedItsHash) {
  Map m;
  m.SetMax(2);
  auto a = K("a");
  m.Put(a, S("1"));
  m.Put(K("b"), S("2"));
  // The record was filed under 97, the code of 'a', in bucket 97, but 12345 mod 101 leads to
  // bucket 23. Eviction must still unlink it; a loop that only removed by lookup would miss it and
  // not get below the bound.
  a->set_hash(12345);  // misuse: the stored key no longer finds itself
  m.Put(K("c"), S("3"));
  EXPECT_EQ(Names(m.KeyArray()), (Strings{"b", "c"}));
}

TEST(LinkedMapTest, EnumeratorsSortAndText) {
  Map m;
  Fill(m, {"c", "a", "b"});
  EXPECT_EQ(m.ToString(), "{c=vc, a=va, b=vb}");
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  EXPECT_EQ((*AnyAs<LinkedKeyPtr>(keys->NextElement()))->ToString(), "c");
  EXPECT_EQ(**AnyAs<Ref>(values->NextElement()), "vc");
  auto e = *AnyAs<std::shared_ptr<LinkedEntry<Ref>>>(entries->NextElement());
  EXPECT_EQ(e->ToString(), "c=vc");
  EXPECT_EQ(e->HashCode(), static_cast<uint64_t>('c'));
  EXPECT_TRUE(e->Equals(*e));

  m.SetMax(2);
  m.Sort(
      [](const LinkedKeyPtr& x, const LinkedKeyPtr& y) { return x->ToString() < y->ToString(); });
  // Sorting re-adds a, b, c under the bound of 2, so the smallest key is the one pushed out.
  EXPECT_EQ(Names(m.KeyArray()), (Strings{"b", "c"}));
  EXPECT_EQ(*e->GetValue(), "vc");  // Sort leaves old records as they were
  while (keys->HasMoreElements()) keys->NextElement();
  EXPECT_EQ(*AnyAs<std::string>(keys->NextElement()), "");

  auto grown = NewLinkedMap<Ref>(309, 1.0f);
  EXPECT_EQ(CoreAccess::Of(*grown).Threshold(), 309);
  auto d = NewLinkedMapDefault<Ref>();
  // These names start with the same letter and share a chain, so the growth is driven by the count
  // and not by how the keys spread.
  for (int i = 0; i < 76; ++i) d->Put(K("k" + std::to_string(i)), nullptr);
  EXPECT_EQ(CoreAccess::Of(*d).BucketCount(), 203u);
  EXPECT_EQ(CoreAccess::Of(*d).Threshold(), 152);
}

TEST(LinkedSetTest, MembersAndResults) {
  LinkedSet s;
  auto k1 = K("a");
  auto k2 = K("a");
  EXPECT_TRUE(IsNone(s.Put(k1)));
  // Put and Remove hand back the key object that was passed in, while GetFirst shows the stored
  // one, so equal keys can be different objects.
  EXPECT_EQ(*AnyAs<LinkedKeyPtr>(s.Put(k2)), k2);  // the caller's key
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.GetFirst(), k1);  // the stored key stays
  EXPECT_TRUE(s.Contains(k2));
  EXPECT_EQ(*AnyAs<LinkedKeyPtr>(s.Remove(k2)), k2);
  EXPECT_TRUE(IsNone(s.Remove(k2)));

  EXPECT_EQ(*AnyAs<int64_t>(s.RemoveFirst()), 0);
  EXPECT_EQ(*AnyAs<int64_t>(s.RemoveLast()), 0);
  EXPECT_EQ(s.GetFirst(), nullptr);
  EXPECT_EQ(s.GetLast(), nullptr);
  EXPECT_EQ(s.ToString(), "{}");
  // The set's enumerator gives none past the end, where the map's key enumerator gives an empty
  // text.
  EXPECT_TRUE(IsNone(s.Keys()->NextElement()));
}

TEST(LinkedSetTest, PutModesBoundSortAndText) {
  struct Case {
    const char* name;
    Any (LinkedSet::*put)(const LinkedKeyPtr&);
    const char* key;
    Strings order;
  };
  const Case cases[] = {
      {"Put new", &LinkedSet::Put, "c", {"b", "c"}},
      {"PutFirst new", &LinkedSet::PutFirst, "c", {"c", "a"}},
      {"Put present", &LinkedSet::Put, "a", {"a", "b"}},
      {"PutLast present", &LinkedSet::PutLast, "a", {"b", "a"}},
  };
  for (const Case& c : cases) {
    LinkedSet s;
    // Two members fill the set exactly, so the next new key has to displace one: Put drops the
    // first, PutFirst the last.
    s.SetMax(2);
    s.Put(K("a"));
    s.Put(K("b"));
    EXPECT_TRUE(s.IsFull());
    (s.*c.put)(K(c.key));
    EXPECT_EQ(Names(s.KeyArray()), c.order) << c.name;
  }

  LinkedSet s;
  for (const char* n : {"c", "a", "b"}) s.Put(K(n));
  EXPECT_EQ(s.ToString(), "{c, a, b}");
  EXPECT_EQ(s.GetLast()->ToString(), "b");
  auto keys = s.Keys();
  // Sort builds new records and leaves the old chain intact, which is why the walk begun before it
  // still yields c, a, b.
  s.Sort(
      [](const LinkedKeyPtr& x, const LinkedKeyPtr& y) { return x->ToString() < y->ToString(); });
  EXPECT_EQ(s.ToString(), "{a, b, c}");
  Strings old_walk;  // made before Sort: runs on over the old records
  while (keys->HasMoreElements())
    old_walk.push_back((*AnyAs<LinkedKeyPtr>(keys->NextElement()))->ToString());
  EXPECT_EQ(old_walk, (Strings{"c", "a", "b"}));
  EXPECT_TRUE(IsNone(keys->NextElement()));
  EXPECT_EQ((*AnyAs<LinkedKeyPtr>(s.RemoveLast()))->ToString(), "c");
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(NewLinkedSet()->Size(), 0);
}

}  // namespace
}  // namespace tarvek::hmap
