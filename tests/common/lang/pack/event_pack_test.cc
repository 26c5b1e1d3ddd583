/*
 * Checks how an event pack carries some of its fields inside its attribute map. Writing puts the
 * uuid, escalation, status and otype into Attr under reserved keys, behind the caller's own
 * entries, and reading takes them out again into the fields. The attribute count is a single byte,
 * so the reserved entries compete with the caller's for 255 places.
 */
#include "common/lang/pack/event_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::Cat;
using testing::RoundTrip;
using testing::Txt;

// The shared sample event: one caller attribute and no uuid, so three reserved entries are added
// when it is written.
std::unique_ptr<EventPack> Warning() {
  auto e = NewEventPack();
  e->Level = EVENT_LEVEL_WARNING;
  e->Title = "T";
  e->Message = "M";
  e->Attr.Put("percent", "80");
  return e;
}

TEST(EventPackTest, ReservedAttributesFollowTheCallersOnTheWire) {
  auto e = Warning();
  const Bytes tail =
      Cat({Txt("_esca_"), Txt("false"), Txt("_status_"), Txt("0"), Txt("_otype_"), Txt("0")});
  // The count 4 is the caller's one attribute plus the three in `tail`. An empty Uuid gets no
  // entry.
  EXPECT_EQ(BodyOf(*e), Cat({{0x14}, Txt("T"), Txt("M"), {4}, Txt("percent"), Txt("80"), tail}));
  // The reserved entries stay in the map; writing again gives the same bytes.
  EXPECT_EQ(e->Attr.Size(), 4);
  // The second write finds the reserved keys already in the map and must neither add them twice
  // nor move them.
  EXPECT_EQ(BodyOf(*e), BodyOf(*e));

  auto with_uuid = Warning();
  // A uuid adds a fifth entry, placed ahead of the other reserved ones.
  with_uuid->Uuid = "u-1";
  EXPECT_EQ(BodyOf(*with_uuid), Cat({{0x14},
                                     Txt("T"),
                                     Txt("M"),
                                     {5},
                                     Txt("percent"),
                                     Txt("80"),
                                     Txt("_uuid_"),
                                     Txt("u-1"),
                                     tail}));
}

TEST(EventPackTest, ReadTakesTheReservedAttributesOut) {
  auto e = Warning();
  e->Uuid = "u-1";
  e->Status = EVENT_STATUS_OFF;
  e->Otype = 7;
  e->Escalation = true;
  e->header.Time = 99;
  auto back = RoundTrip<EventPack>(*e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Level, EVENT_LEVEL_WARNING);
  EXPECT_EQ(back->Title, "T");
  EXPECT_EQ(back->Message, "M");
  EXPECT_EQ(back->Uuid, "u-1");
  EXPECT_TRUE(back->Escalation);
  EXPECT_EQ(back->Status, 2);
  EXPECT_EQ(back->Otype, 7);
  EXPECT_EQ(back->GetTime(), 99);
  // Only the caller's key is left, although five entries were on the wire.
  EXPECT_EQ(back->Attr.KeyArray(), std::vector<std::string>{"percent"});
  EXPECT_EQ(back->Attr.Get("percent"), "80");
}

TEST(EventPackTest, MalformedReservedValuesReadAsDefaults) {
  // Hand-made attributes: "_status_" not a number, "_esca_" not "true", no "_otype_".
  io::DataOutputX out;
  // Built by hand, since a written EventPack would supply well-formed reserved values of its own.
  out.WriteShort(PACK_EVENT);
  AbstractPack{}.Write(out);
  out.WriteByte(10).WriteText("t").WriteText("m").WriteByte(2);
  out.WriteText("_status_").WriteText("x").WriteText("_esca_").WriteText("TRUE");
  auto back = PackAs<EventPack>(ToPack(out.ToByteArray()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Status, 0);
  // Only the exact lower-case text counts as true.
  EXPECT_FALSE(back->Escalation);
  // The reserved keys are taken out even when their values cannot be used.
  EXPECT_EQ(back->Attr.Size(), 0);
}

TEST(EventPackTest, MoreThan255AttributesKeepTheReservedOnes) {
  auto e = NewEventPack();
  // With a uuid there are four reserved entries, which leaves room for 251 of the 300 attributes.
  e->Uuid = "id";
  for (int i = 0; i < 300; ++i) e->Attr.Put("k" + std::to_string(i), "v");
  auto back = RoundTrip<EventPack>(*e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Attr.Size(), 255 - 4);
  EXPECT_EQ(back->Uuid, "id");
  // The caller's entries are cut from the end, so k0 to k250 remain.
  EXPECT_EQ(back->Attr.GetLastKey(), "k250");
}

TEST(EventPackTest, ShortInputFails) {
  Bytes b = ToBytesPack(*Warning());
  // One cut loses only the last byte, the other leaves just the first 17, so input that ends late
  // or early has to fail alike.
  for (size_t cut : {b.size() - 1, size_t{17}}) {
    EXPECT_THROW(ToPack(ByteView(b.data(), cut)), Fault) << cut;
  }
}

TEST(EventPackTest, UuidSizeAndText) {
  auto e = Warning();
  e->SetUuid();
  const std::string uuid = e->Uuid;
  EXPECT_EQ(uuid.size(), 36u);
  // A second call keeps the uuid that is already there, so an event does not change its identity.
  e->SetUuid();
  EXPECT_EQ(e->Uuid, uuid);

  EXPECT_EQ(Warning()->Size(), 1 + 1 + 20 + 1);
  auto plain = NewEventPack();
  // The level is printed as a character, so 'A' shows as A and not as 65.
  plain->Level = 'A';
  plain->Title = "t";
  plain->Message = "m";
  EXPECT_EQ(plain->ToString(), "ALERT " + plain->header.ToString() + " A t m {} ");
}

TEST(EventPackTest, NameTables) {
  EXPECT_EQ(EventLevelName(30), "CRITICAL");
  EXPECT_EQ(EventLevelValue("INFO"), 10);
  EXPECT_EQ(EventStatusName(8), "ACKNOWLEDGE");
  EXPECT_EQ(EventStatusValue("OFF"), 2);
  // A level without a name gives an empty text, and an unknown name gives 0; neither throws.
  EXPECT_EQ(EventLevelName(5), "");
  EXPECT_EQ(EventStatusValue("nope"), 0);
}

}  // namespace
}  // namespace tarvek::pack
