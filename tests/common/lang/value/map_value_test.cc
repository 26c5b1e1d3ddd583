/*
 * Covers the string-keyed map of typed values that carries tags, including its nested lists and
 * maps. Each entry is written as a length-prefixed key, a type code and the value's body, in
 * insertion order, so equal maps may still differ in bytes. Reading adds to the existing entries
 * and trusts the end of the input, not the announced count, to stop it. Values are shared
 * pointers, so maps may hold the same object, and replacing a value keeps the key's place.
 */
#include "common/lang/value/map_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/summary_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<std::string> KeysOf(const MapValue& map) {
  std::vector<std::string> out;
  for (auto keys = map.Keys(); keys->HasMoreElements();) out.push_back(keys->NextString());
  return out;
}

// Includes the map's type code 0x50, unlike MapValue::Write, which starts at the entry count.
Bytes Encoded(const MapValue& map) {
  io::DataOutputX out;
  WriteMapValue(out, map);
  return out.ToByteArray();
}

// A tag map as the packs carry it: a text, a decimal, a float, a nested list and a nested map.
std::shared_ptr<MapValue> TagMap() {
  auto tags = NewMapValue();
  tags->PutString("host", "web1");
  tags->PutLong("count", 300);
  tags->Put("ratio", NewFloatValue(1.5f));
  // NewList stores the list in the map before returning it, so elements added afterwards still
  // become part of the tags.
  auto items = tags->NewList("items");
  items->AddString("x");
  items->AddLong(5);
  auto inner = NewMapValue();
  inner->PutLong("k", -1);
  tags->Put("inner", inner);
  return tags;
}

// Keys carry a bare length byte and no type code, while each value starts with its code. Nested
// containers repeat the same layout without a total length, so their end is known only by counting
// entries.
const Bytes kTagMapBytes = {
    0x50, 0x01, 0x05,                                                  // map, 5 entries
    0x04, 'h',  'o',  's',  't',  0x32, 0x04, 'w',  'e',  'b',  '1',   // host: text web1
    0x05, 'c',  'o',  'u',  'n',  't',  0x14, 0x02, 0x01, 0x2C,        // count: decimal 300
    0x05, 'r',  'a',  't',  'i',  'o',  0x1E, 0x3F, 0xC0, 0x00, 0x00,  // ratio: float 1.5
    0x05, 'i',  't',  'e',  'm',  's',  0x46, 0x01, 0x02,              // items: list of 2
    0x32, 0x01, 'x',  0x14, 0x01, 0x05,                                //   text x, decimal 5
    0x05, 'i',  'n',  'n',  'e',  'r',  0x50, 0x01, 0x01,              // inner: map of 1
    0x01, 'k',  0x14, 0x01, 0xFF,                                      //   k: decimal -1
};

TEST(MapValue, TagMapMatchesHandAssembledBytesAndReadsBack) {
  const auto tags = TagMap();
  EXPECT_EQ(Encoded(*tags), kTagMapBytes);

  io::DataInputX in(kTagMapBytes);
  const ValuePtr read = ReadValue(in);
  EXPECT_EQ(in.Available(), 0);
  // The type check has to abort the test on failure, because the static_cast below does not verify
  // anything.
  ASSERT_EQ(read->GetValueType(), kTypeMap);
  const auto& back = static_cast<const MapValue&>(*read);
  EXPECT_TRUE(back.Equals(tags.get()));
  EXPECT_EQ(back.CompareTo(tags.get()), 0);
  EXPECT_THAT(KeysOf(back), ElementsAre("host", "count", "ratio", "items", "inner"));
  EXPECT_EQ(back.GetString("host"), "web1");
  EXPECT_EQ(back.GetLong("count"), 300);
  EXPECT_EQ(back.GetFloat("ratio"), 1.5f);
  // Encoding the map that was read gives the same bytes only if the entry order survived too,
  // which Equals does not check.
  EXPECT_EQ(Encoded(back), kTagMapBytes);
}

TEST(MapValue, SmallBodiesAndReadMapValue) {
  MapValue map;
  EXPECT_EQ(Encoded(map), (Bytes{0x50, 0x00}));
  map.PutString("a", "x");
  io::DataOutputX body;
  map.Write(body);
  EXPECT_EQ(body.ToByteArray(), (Bytes{0x01, 0x01, 0x01, 0x61, 0x32, 0x01, 0x78}));

  // Another code: none, the code byte consumed and nothing else.
  const Bytes text = {0x32, 0x00};
  io::DataInputX in_text(text);
  EXPECT_EQ(ReadMapValue(in_text), nullptr);
  // The body of the rejected value is left in the stream, so the caller has to deal with that byte
  // before reading on.
  EXPECT_EQ(in_text.Available(), 1);

  const Bytes empty = {0x50, 0x00};
  io::DataInputX in_empty(empty);
  const auto got = ReadMapValue(in_empty);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->IsEmpty());
}

TEST(MapValue, ReadAddsToExistingEntries) {
  MapValue map;
  // An entry that exists before the read keeps the first place, though its value changes from a
  // decimal to the text y.
  map.PutLong("b", 1);
  // Entries a: 2, b: text y, a: 3.
  const Bytes body = {0x01, 0x03, 0x01, 'a', 0x14, 0x01, 0x02, 0x01, 'b', 0x32,
                      0x01, 'y',  0x01, 'a', 0x14, 0x01, 0x03, 0xEE, 0xEE};
  io::DataInputX in(body);
  map.Read(in);
  // The two 0xEE bytes follow the third entry and must be left alone.
  EXPECT_EQ(in.Available(), 2);
  EXPECT_THAT(KeysOf(map), ElementsAre("b", "a"));  // a keeps its first place, the last value
  EXPECT_EQ(map.GetString("b"), "y");
  EXPECT_EQ(map.GetLong("a"), 3);

  // A count of 0 and a count of -1 both mean no entries: the count is consumed, the following 0xEE
  // stays, and the map is unchanged. A list faults on the negative count instead.
  for (const Bytes& nothing : {Bytes{0x00, 0xEE}, Bytes{0x01, 0xFF, 0xEE}}) {
    io::DataInputX in2(nothing);
    map.Read(in2);
    EXPECT_EQ(in2.Available(), 1);
    EXPECT_EQ(map.Size(), 2);
  }
}

TEST(MapValue, HugeCountFailsAtTheEndOfInputKeepingWhatWasRead) {
  // Count 2^62, one whole entry, then a key with no value.
  const Bytes body = {0x08, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01, 'a', 0x00, 0x01, 'b'};
  io::DataInputX in(body);
  MapValue map;
  // Memory must not be reserved from the count, which is far beyond what could be allocated. Key
  // "b" has no value behind it, so it never enters the map, while "a" with its null value (code
  // 0x00) stays.
  EXPECT_THROW(map.Read(in), Fault);
  EXPECT_THAT(KeysOf(map), ElementsAre("a"));
  EXPECT_TRUE(map.Get("a")->Equals(NULL_VALUE().get()));
}

TEST(MapValue, PutKeepsPlacesAndSharesValues) {
  MapValue map;
  const ValuePtr first = NewDecimalValue(1);
  map.Put("a", first);
  map.PutString("b", "old");
  map.Put("a", NewTextValue("new"));
  EXPECT_THAT(KeysOf(map), ElementsAre("a", "b"));
  EXPECT_EQ(map.GetString("a"), "new");

  MapValue other;
  const ValuePtr shared = NewTextValue("other b");
  other.Put("b", shared);
  other.PutString("c", "c");
  // The existing "b" takes the other map's value in its old place, and the new key "c" goes to the
  // end.
  map.PutAll(other);
  EXPECT_THAT(KeysOf(map), ElementsAre("a", "b", "c"));
  EXPECT_EQ(map.Get("b"), shared);  // the very object, not a copy

  EXPECT_THAT([&] { map.Put("z", nullptr); }, ThrowsMessage<Fault>(StrEq("absent value")));
  // The null is refused before the key is stored, so no entry without a value is left behind.
  EXPECT_FALSE(map.ContainsKey("z"));
  map.Clear();
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.Size(), 0);
}

// Small maps are scanned, larger ones indexed: places, lookups and replacement hold across the
// change and after a Clear.
TEST(MapValue, ManyKeysKeepTheirPlacesAndAreFound) {
  MapValue map;
  std::vector<std::string> expected;
  // The second round refills the same map, so an index entry surviving Clear would send a key to a
  // wrong place.
  for (int round = 0; round < 2; ++round) {
    expected.clear();
    for (int i = 0; i < 40; ++i) {
      expected.push_back("k" + std::to_string(i));
      map.PutLong(expected.back(), i);
    }
    // One key from the start and one from late in the sequence are replaced, which must neither
    // move them nor add a second entry.
    map.PutString("k3", "three");
    map.PutString("k30", "thirty");
    EXPECT_EQ(KeysOf(map), expected);
    EXPECT_EQ(map.GetString("k3"), "three");
    EXPECT_EQ(map.GetString("k30"), "thirty");
    EXPECT_EQ(map.GetLong("k39"), 39);
    EXPECT_FALSE(map.ContainsKey("k40"));
    map.Clear();
    EXPECT_FALSE(map.ContainsKey("k1"));
  }
}

TEST(MapValue, TypedGettersReadOnlyTheirOwnKind) {
  MapValue map;
  map.PutLong("n", 5);
  map.Put("long", NewLongValue(5));
  map.Put("int", NewIntValue(5));
  map.Put("double", NewDoubleValue(2.5));
  map.Put("float", NewFloatValue(2.5f));
  map.Put("flag", NewBoolValue(true));
  map.PutString("text", "t");

  EXPECT_EQ(map.GetLong("n"), 5);
  // GetLong reads decimals only. A LongValue or IntValue holding 5 gives 0, because its type code
  // is different and nothing is converted.
  EXPECT_EQ(map.GetLong("long"), 0);
  EXPECT_EQ(map.GetLong("int"), 0);
  EXPECT_EQ(map.GetFloat("float"), 2.5f);
  EXPECT_EQ(map.GetFloat("double"), 0);
  EXPECT_TRUE(map.GetBool("flag"));
  EXPECT_FALSE(map.GetBool("text"));
  EXPECT_EQ(map.GetString("text"), "t");
  EXPECT_EQ(map.GetString("n"), "");
  EXPECT_EQ(map.GetString("missing"), "");
  // Get is the way to tell a missing key from a stored default, as the typed getters return 0 or
  // an empty text for both.
  EXPECT_EQ(map.Get("missing"), nullptr);
  EXPECT_EQ(map.GetLong("missing"), 0);
}

TEST(MapValue, CompareAndEquals) {
  MapValue a1;
  a1.PutLong("a", 1);
  MapValue b1;
  b1.PutLong("b", 1);
  // Sizes are equal, so the keys are looked up: "a" is not in the other map, which gives 1.
  EXPECT_EQ(a1.CompareTo(&b1), 1);
  EXPECT_FALSE(a1.Equals(&b1));

  MapValue two;
  two.PutLong("a", 1);
  two.PutLong("b", 2);
  MapValue three;
  three.PutLong("a", 1);
  three.PutLong("b", 2);
  three.PutLong("c", 3);
  // The size difference comes first: 2 - 3 is -1, even though the shared entries are equal.
  EXPECT_EQ(two.CompareTo(&three), -1);
  EXPECT_EQ(two.CompareTo(nullptr), 0);
  EXPECT_FALSE(two.Equals(nullptr));
  // The type codes decide between different kinds: 80 (0x50) for a map less 0 for the null value.
  EXPECT_EQ(two.CompareTo(NULL_VALUE().get()), 80);

  // Same keys in another order: equal; a value difference gives the values' CompareTo.
  MapValue reordered;
  reordered.PutLong("b", 2);
  reordered.PutLong("a", 1);
  EXPECT_EQ(two.CompareTo(&reordered), 0);
  EXPECT_TRUE(two.Equals(&reordered));
  reordered.PutLong("b", 9);
  EXPECT_EQ(two.CompareTo(&reordered), 1);  // decimals descending: 2 against 9
  EXPECT_FALSE(two.Equals(&reordered));
}

TEST(MapValue, TextForm) {
  MapValue map;
  EXPECT_EQ(map.ToString(), "{}");
  map.PutString("a", "x");
  map.PutLong("n", 5);
  // Entries print as key=value in insertion order, joined by commas without spaces.
  EXPECT_EQ(map.ToString(), "{a=&{x},n=&{%!s(int64=5)}}");

  auto inner = NewMapValue();
  inner->Put("f", NewFloatValue(0.5f));
  map.Put("m", inner);
  auto sum = NewLongSummary();
  sum->Sum = 3;
  sum->Count = 1;
  map.Put("s", sum);
  // The nested map prints in braces without the "&" that the other values have. The summary shows
  // its sum and count, then two figures still at zero.
  EXPECT_EQ(map.ToString(),
            "{a=&{x},n=&{%!s(int64=5)},m={f=&{%!s(float32=0.5)}},"
            "s=&{%!s(int64=3) %!s(int32=1) %!s(int64=0) %!s(int64=0)}}");
}

}  // namespace
}  // namespace tarvek::value
