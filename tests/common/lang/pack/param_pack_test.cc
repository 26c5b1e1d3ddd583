/*
 * Checks the pack that carries keyed values together with Id, Request and Response numbers. Its
 * entries behave as an ordered map: a key keeps the place of its first Put, a later value replaces
 * the old one, and writing follows that order, so a pack read back gives the same bytes. Typed
 * getters return a neutral result for an absent key or a value of another type. ToResponse and
 * SetMapValue change the pack in place, and both return it.
 */
#include "common/lang/pack/param_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::pack {
namespace {

using ::testing::ElementsAre;

// Drains the enumeration from Keys into a list, keeping its order, so tests can compare it whole.
std::vector<std::string> KeysOf(const ParamPack& p) {
  std::vector<std::string> out;
  for (auto keys = p.Keys(); keys->HasMoreElements();) out.push_back(keys->NextString());
  return out;
}

TEST(ParamPackTest, EmptyPackWithIdTwo) {
  ParamPack p;
  p.Id = 2;
  Bytes expected = {0x01, 0x00};
  expected.insert(expected.end(), 13, 0);  // zero header
  // Id as 4 bytes, then one zero byte each for Request, Response and the entry count.
  expected.insert(expected.end(), {0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(ToBytesPack(p), expected);
}

// The entry count, then each key and typed value in map order: "a" -> text "x" (code 50), "n" ->
// the null value (code 0).
TEST(ParamPackTest, EntriesFollowTheirCount) {
  ParamPack p;
  p.Id = 2;
  p.PutString("a", "x");
  p.Put("n", nullptr);
  Bytes expected = {0x01, 0x00};
  expected.insert(expected.end(), 13, 0);  // zero header
  expected.insert(expected.end(), {0, 0, 0, 2, 0, 0, 1, 2, 1, 'a', 50, 1, 'x', 1, 'n', 0});
  EXPECT_EQ(ToBytesPack(p), expected);
}

TEST(ParamPackTest, EntriesGoInOrderAndReadBack) {
  ParamPack p;
  p.header.Pcode = 42;
  p.header.Okind = 3;
  p.Id = 7;
  p.Request = 1234567890123;
  p.PutString("a", "x");
  p.PutLong("n", -5);
  p.Put("nil", nullptr);
  auto inner = value::NewMapValue();
  inner->PutString("k", "v");
  p.Put("m", inner);

  PackPtr back = ToPack(ToBytesPack(p));
  auto& q = static_cast<ParamPack&>(*back);
  EXPECT_EQ(q.header.Pcode, 42);
  EXPECT_EQ(q.header.Okind, 3);
  EXPECT_EQ(q.Id, 7);
  EXPECT_EQ(q.Request, 1234567890123);
  EXPECT_EQ(q.Response, 0);
  EXPECT_THAT(KeysOf(q), ElementsAre("a", "n", "nil", "m"));
  EXPECT_EQ(q.GetString("a"), "x");
  EXPECT_EQ(q.GetLong("n"), -5);
  // A null pointer is stored as a null value, so the key stays and Get returns an object.
  EXPECT_EQ(q.Get("nil")->GetValueType(), value::kTypeNull);
  ASSERT_NE(q.GetMap("m"), nullptr);
  EXPECT_EQ(q.GetMap("m")->GetString("k"), "v");
  EXPECT_EQ(ToBytesPack(q), ToBytesPack(p));
}

TEST(ParamPackTest, RepeatedKeyInInputKeepsFirstPlaceAndLastValue) {
  io::DataOutputX out;
  out.WriteShort(PACK_PARAM);
  AbstractPack{}.Write(out);
  // Id, two numbers left at 0, then a count of 3: repeats count as entries in the input though
  // only two keys remain.
  out.WriteInt(1).WriteDecimal(0).WriteDecimal(0).WriteDecimal(3);
  out.WriteText("a");
  value::WriteValue(out, value::TextValue("first"));
  out.WriteText("b");
  value::WriteValue(out, value::TextValue("b"));
  out.WriteText("a");
  value::WriteValue(out, value::TextValue("last"));

  auto p = PackAs<ParamPack>(ToPack(out.ToByteArray()));
  EXPECT_THAT(KeysOf(*p), ElementsAre("a", "b"));
  EXPECT_EQ(p->GetString("a"), "last");
}

TEST(ParamPackTest, TypedGettersGiveNeutralResults) {
  ParamPack p;
  p.PutLong("x", 5);
  EXPECT_EQ(p.GetLong("x"), 5);
  EXPECT_EQ(p.GetString("x"), "");  // a number is no text
  EXPECT_EQ(p.GetMap("x"), nullptr);
  // 5 as an int value is not converted: the getter looks at the type, not at whether the value is
  // a number.
  p.Put("x", value::NewIntValue(5));
  EXPECT_EQ(p.GetLong("x"), 0);  // only decimal values count
  p.Put("y", value::NewLongValue(6));
  EXPECT_EQ(p.GetLong("y"), 0);

  EXPECT_EQ(p.GetLong("missing"), 0);
  EXPECT_EQ(p.GetString("missing"), "");
  EXPECT_EQ(p.GetMap("missing"), nullptr);
  // Get hands out a null value for a missing key, not a null pointer; GetMap does return nullptr.
  ASSERT_NE(p.Get("missing"), nullptr);
  EXPECT_EQ(p.Get("missing")->GetValueType(), value::kTypeNull);
}

TEST(ParamPackTest, PutAgainKeepsThePlace) {
  ParamPack p;
  p.PutString("a", "1");
  p.PutString("b", "2");
  p.PutString("a", "3");
  EXPECT_THAT(KeysOf(p), ElementsAre("a", "b"));
  EXPECT_EQ(p.GetString("a"), "3");
  EXPECT_EQ(p.Size(), 2);
}

// Past a few dozen keys they are found through an index: the rules of Put and the order written
// stay those of a small pack, and keys put after the index is made are found as well.
TEST(ParamPackTest, LargePackKeepsOrderAndOverwriteRules) {
  ParamPack p;
  std::vector<std::string> order;
  for (int i = 0; i < 100; ++i) {
    // 101 is prime, so the 100 keys differ, and they come in no sorted order: k0, k37, k74, k10.
    order.push_back("k" + std::to_string((i * 37) % 101));
    p.PutLong(order.back(), i);
  }
  // Overwrites 12 of them with another type, which must change neither order nor size.
  for (int i = 0; i < 100; i += 9) p.PutString(order[i], "again");
  EXPECT_EQ(p.Size(), 100);
  EXPECT_EQ(KeysOf(p), order);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(order[i]);
    if (i % 9 == 0) {
      EXPECT_EQ(p.GetString(order[i]), "again");
    } else {
      EXPECT_EQ(p.GetLong(order[i]), i);
    }
  }
  EXPECT_EQ(p.Get("k")->GetValueType(), value::kTypeNull);  // never put

  PackPtr back = ToPack(ToBytesPack(p));
  EXPECT_EQ(KeysOf(static_cast<ParamPack&>(*back)), order);
  EXPECT_EQ(ToBytesPack(*back), ToBytesPack(p));
}

TEST(ParamPackTest, ToResponse) {
  ParamPack req;
  req.Request = 77;
  EXPECT_EQ(&req.ToResponse(), &req);
  EXPECT_EQ(req.Request, 0);
  EXPECT_EQ(req.Response, 77);

  // With no Request to move, the Response already there must stay.
  ParamPack own;
  own.Response = 5;
  own.ToResponse();
  EXPECT_EQ(own.Request, 0);
  EXPECT_EQ(own.Response, 5);
}

TEST(ParamPackTest, SetMapValue) {
  ParamPack p;
  p.PutString("z", "old");
  EXPECT_EQ(&p.SetMapValue(nullptr), &p);
  EXPECT_THAT(KeysOf(p), ElementsAre("z"));

  value::MapValue m;
  m.PutLong("b", 1);
  m.PutString("z", "new");
  m.PutLong("a", 2);
  // z exists and keeps its first place with the new value; b and a are appended in the map's
  // order.
  p.SetMapValue(&m);
  EXPECT_THAT(KeysOf(p), ElementsAre("z", "b", "a"));
  EXPECT_EQ(p.GetString("z"), "new");
  EXPECT_EQ(p.GetLong("a"), 2);
}

TEST(ParamPackTest, ToStringShowsHeaderFieldsAndMap) {
  ParamPack p;
  p.Id = 2;
  p.Request = 3;
  p.PutString("a", "x");
  p.PutLong("n", 5);
  // The value parts come from the values' own ToString, so this test fixes only the layout around
  // them.
  EXPECT_EQ(p.ToString(),
            "ParamPack\nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 0\n"
            "\nId=2\nRequest=3\nResponse=0\n{a=" +
                value::TextValue("x").ToString() + ", n=" + value::DecimalValue(5).ToString() +
                "}");
}

TEST(ParamPackTest, UnknownValueCodeFailsTheRead) {
  ParamPack p;
  p.PutString("a", "x");
  Bytes bytes = ToBytesPack(p);
  // The entry ends in code 50, length 1 and x, which puts the code third from the end.
  bytes[bytes.size() - 3] = 0xee;  // the value's type code (50 -> unknown)
  EXPECT_THROW(ToPack(bytes), Fault);
}

}  // namespace
}  // namespace tarvek::pack
