/*
 * Checks what packs share: the header, the type codes, the factory, padding, nesting and the JSON
 * description. A pack is written as a 2-byte code, the header and its body, and the code decides
 * which object is created to read the rest. The header has a compact form and an extended one with
 * Okind and Onode, told apart by its first byte. ToPack reads from bytes, ReadPack from a reader
 * that may hold several packs, and the malformed inputs tried here end in a Fault.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/composite_pack.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/text_pack.h"

namespace tarvek::pack {
namespace {

// Writes only the header, without the 2-byte code that WritePack puts before it.
Bytes HeaderBytes(const AbstractPack& h) {
  io::DataOutputX out;
  h.Write(out);
  return out.ToByteArray();
}

// Reads into a copy of start, so a test can see which fields a read leaves untouched.
AbstractPack ReadHeader(const Bytes& bytes, AbstractPack start = {}) {
  io::DataInputX in(bytes);
  start.Read(in);
  return start;
}

TEST(PackFrameworkTest, ZeroHeaderIsThirteenZeroBytes) {
  // A one-byte decimal 0 for Pcode, 4 bytes of Oid and 8 of Time; Okind and Onode are left out.
  EXPECT_EQ(HeaderBytes(AbstractPack{}), Bytes(13, 0));
}

TEST(PackFrameworkTest, ExtendedHeaderWhenKindOrNodeIsSet) {
  AbstractPack h{.Pcode = 1234, .Oid = 7, .Okind = 1, .Onode = 0, .Time = 0x0102030405060708};
  // Marker 9, then Pcode as a length of 2 and 0x04d2 = 1234, three 4-byte ints and the 8-byte
  // time: 24 bytes.
  EXPECT_EQ(HeaderBytes(h), (Bytes{9, 2, 0x04, 0xd2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0,  //
                                   1, 2, 3,    4,    5, 6, 7, 8}));
  AbstractPack back = ReadHeader(HeaderBytes(h));
  EXPECT_EQ(back.Pcode, 1234);
  EXPECT_EQ(back.Oid, 7);
  EXPECT_EQ(back.Okind, 1);
  EXPECT_EQ(back.Time, 0x0102030405060708);

  // Onode alone is enough to choose the extended form, even when it is negative.
  AbstractPack node_only{.Onode = -3};
  Bytes bytes = HeaderBytes(node_only);
  ASSERT_EQ(bytes.size(), 22u);  // marker, decimal 0, three ints, long
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(ReadHeader(bytes).Onode, -3);
}

TEST(PackFrameworkTest, CompactHeaderReadKeepsKindAndNode) {
  AbstractPack start{.Okind = 5, .Onode = 6};
  AbstractPack back =
      ReadHeader(HeaderBytes(AbstractPack{.Pcode = -1, .Oid = 2, .Time = 3}), start);
  EXPECT_EQ(back.Pcode, -1);
  EXPECT_EQ(back.Oid, 2);
  EXPECT_EQ(back.Time, 3);
  // The compact form carries neither field, so the reader must not reset them: an object that is
  // reused keeps its old values.
  EXPECT_EQ(back.Okind, 5);
  EXPECT_EQ(back.Onode, 6);
}

TEST(PackFrameworkTest, FirstByteChoosesTheForm) {
  // Any first byte above 8 announces the extended form.
  for (uint8_t marker : {10, 200, 255}) {
    // The byte after the marker gives the length of Pcode: 1 byte, 0x7f = 127.
    Bytes ext = {marker, 1, 0x7f, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4};
    AbstractPack h = ReadHeader(ext);
    EXPECT_EQ(h.Pcode, 127) << int(marker);
    EXPECT_EQ(h.Oid, 1);
    EXPECT_EQ(h.Okind, 2);
    EXPECT_EQ(h.Onode, 3);
    EXPECT_EQ(h.Time, 4);
  }
  // Tags 6 and 7 carry a 64-bit project code in the compact form.
  for (uint8_t tag : {6, 7}) {
    // Eight bytes of Pcode ending in 1, 0 make 256; Oid and Time follow at once.
    Bytes compact = {tag, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 5};
    AbstractPack h = ReadHeader(compact);
    EXPECT_EQ(h.Pcode, 256) << int(tag);
    EXPECT_EQ(h.Oid, 9);
    EXPECT_EQ(h.Time, 5);
  }
}

TEST(PackFrameworkTest, HeaderText) {
  AbstractPack h{.Pcode = 5, .Oid = -9, .Okind = 1, .Onode = 2, .Time = 77};
  EXPECT_EQ(h.ToString(), "\nPcode= 5 ,Oid= -9 ,Okind= 1 ,ONode= 2 ,Time= 77\n");
  TextPack text;
  text.header = h;
  EXPECT_EQ(text.ToString(), h.ToString());
}

// Every code of the 16-bit space keeps its name, the name tools show and what the factory makes
// of it. The table holds the codes that have a name or a pack; every other code is "Unknown" and
// has no pack. The factory makes every pack the agent writes; the few codes without a name in
// the configured lists are shown under their type's name.
TEST(PackFrameworkTest, EveryCodeKeepsItsNameAndFactory) {
  // name is what GetPackTypeString returns, shown what PackKindName and DescribePack give, made
  // whether CreatePack returns a pack.
  struct Known {
    const char* name;
    const char* shown;  // nullptr: as name
    bool made;
  };
  const std::map<uint16_t, Known> known = {
      {0x0100, {"ParamPack", nullptr, true}},
      {0x0201, {"CounterPack1", nullptr, true}},
      {0x0300, {"ProfilePack", nullptr, true}},
      {0x0302, {"Unknown", "ProfileStepSplitPack", true}},
      {0x0401, {"ActiveStackPack", nullptr, true}},
      {0x0700, {"TextPack", nullptr, true}},
      {0x0801, {"ErrorSnapPack1", nullptr, true}},
      {0x0900, {"StatServicePack", nullptr, true}},
      {0x0901, {"Unknown", "StatTransactionPack1", true}},
      {0x0910, {"StatGeneralPack", nullptr, true}},
      {0x0911, {"Unknown", "StatGeneralPack", true}},
      {0x0a00, {"StatSqlPack", nullptr, true}},
      {0x0b00, {"StatHttpcPack", nullptr, true}},
      {0x0c00, {"StatErrorPack", nullptr, true}},
      {0x0f00, {"RealtimeUserPack", nullptr, true}},
      {0x1100, {"StatRemoteIpPack", nullptr, true}},
      {0x1200, {"StatUserAgentPack", nullptr, true}},
      {0x1400, {"EventPack", nullptr, true}},
      {0x1501, {"HitMapPack1", nullptr, true}},
      {0x1600, {"ExtensionPack", nullptr, true}},
      {0x1601, {"TagCountPack", nullptr, true}},
      {0x1602, {"Unknown", "TagLogPack", true}},
      {0x1603, {"OpenMxPack", nullptr, true}},
      {0x1604, {"OpenMxHelpPack", nullptr, true}},
      {0x1700, {"CompositePack", nullptr, true}},
      {0x1703, {"AddinCountPack", nullptr, false}},
      {0x170a, {"LogSinkPack", nullptr, true}},
      {0x170b, {"ZipPack", nullptr, true}},
      {0x170d, {"LogsinkZipPack", nullptr, true}},
      {0x6500, {"Unknown", "ServerInfoPack", true}},
  };
  // Mismatches are gathered so that one run reports every bad code.
  std::vector<std::string> wrong;
  // An int counter can pass 0xffff and end the loop; a 16-bit one would wrap.
  for (int c = 0; c <= 0xffff; ++c) {
    const int16_t code = static_cast<int16_t>(c);
    const auto it = known.find(static_cast<uint16_t>(c));
    const std::string name = it == known.end() ? "Unknown" : it->second.name;
    const std::string shown =
        it == known.end() || it->second.shown == nullptr ? name : it->second.shown;
    const bool made = it != known.end() && it->second.made;
    if (GetPackTypeString(code) != name)
      wrong.push_back(Sprintf("%x named %s", c, GetPackTypeString(code)));
    if (PackKindName(code) != shown) wrong.push_back(Sprintf("%x shown %s", c, PackKindName(code)));
    PackPtr p = CreatePack(code);
    // A code can have a name and still no pack, as 0x1703 does, so the two are checked apart.
    if ((p != nullptr) != made) {
      wrong.push_back(Sprintf("%x made: %v", c, p != nullptr));
    } else if (p != nullptr) {
      // The new pack must report the code it was made from, or it would be written under another
      // type.
      if (p->GetPackType() != code) wrong.push_back(Sprintf("%x makes %x", c, p->GetPackType()));
      if (p->GetPCODE() != 0 || p->GetTime() != 0) wrong.push_back(Sprintf("%x not empty", c));
      if (DescribePack(*p)["name"] != shown) wrong.push_back(Sprintf("%x described", c));
    }
  }
  EXPECT_THAT(wrong, testing::IsEmpty());
}

TEST(PackFrameworkTest, WritePackPutsTheCodeFirst) {
  ParamPack param;
  Bytes bytes = ToBytesPack(param);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x00);

  io::DataOutputX out;
  EXPECT_EQ(&WritePack(out, param), &out);
  EXPECT_EQ(out.ToByteArray(), bytes);
}

TEST(PackFrameworkTest, EcbPaddingToTheBlockSize) {
  TextPack p35;
  // Such a pack takes 23 bytes plus its text: 12 characters make 35, padded with 13 zeros to 48.
  p35.AddText({1, 2, std::string(12, 'x')});
  Bytes plain = ToBytesPack(p35);
  ASSERT_EQ(plain.size(), 35u);
  Bytes padded = ToBytesPackECB(p35, 16);
  ASSERT_EQ(padded.size(), 48u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), padded.begin()));
  EXPECT_EQ(Bytes(padded.begin() + 35, padded.end()), Bytes(13, 0));

  TextPack p32;
  // 9 characters make 32, already a multiple of 16, so no extra block is added.
  p32.AddText({1, 2, std::string(9, 'x')});
  EXPECT_EQ(ToBytesPackECB(p32, 16), ToBytesPack(p32));
  EXPECT_EQ(ToBytesPackECB(p32, 16).size(), 32u);

  // A block size must be positive; zero would have no multiple to round up to.
  EXPECT_THROW(ToBytesPackECB(p32, 0), Fault);
  EXPECT_THROW(ToBytesPackECB(p32, -16), Fault);
}

TEST(PackFrameworkTest, ToPackReadsTheFirstPackOnly) {
  ParamPack first;
  first.Id = 11;
  TextPack second;
  second.AddText({3, 4, "z"});
  io::DataOutputX out;
  WritePack(out, first);
  WritePack(out, second);

  // The bytes of the second pack are ignored, not reported as an error.
  PackPtr p = ToPack(out.ToByteArray());
  ASSERT_EQ(p->GetPackType(), PACK_PARAM);
  EXPECT_EQ(static_cast<ParamPack&>(*p).Id, 11);

  // ReadPack leaves the reader just behind each pack.
  io::DataInputX in(out.ToByteArray());
  EXPECT_EQ(ReadPack(in)->GetPackType(), PACK_PARAM);
  EXPECT_EQ(ReadPack(in)->GetPackType(), PACK_TEXT);
  EXPECT_EQ(in.Available(), 0);
}

TEST(PackFrameworkTest, BadInputFailsCleanly) {
  EXPECT_THROW(ToPack(Bytes{}), Fault);
  EXPECT_THROW(ToPack(Bytes{0x01}), Fault);  // half a code, then nothing
  try {
    // 0x0303 is 771. A full zero header follows, so the failure comes from the code and not from
    // missing bytes.
    ToPack(Bytes{0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    FAIL() << "an unknown code must not read";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unknown pack type : 771");
  }
  // A pack cut inside its header.
  Bytes cut = ToBytesPack(ParamPack{});
  // Leaves the code and 4 of the 13 header bytes.
  cut.resize(6);
  EXPECT_THROW(ToPack(cut), Fault);
}

TEST(PackFrameworkTest, NestingIsBounded) {
  // depth counts the innermost pack too: depth 1 is a lone composite, and each turn of the loop
  // wraps one more around it.
  auto nest = [](int depth) {
    PackPtr inner = NewCompositePack();
    for (int i = 1; i < depth; ++i) {
      auto outer = NewCompositePack();
      outer->pack.push_back(std::move(inner));
      inner = std::move(outer);
    }
    return ToBytesPack(*inner);
  };
  EXPECT_NO_THROW(ToPack(nest(kMaxPackNesting)));
  try {
    ToPack(nest(kMaxPackNesting + 1));
    FAIL() << "nesting beyond the bound must not read";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "pack nesting too deep");
  }
  // The bound is per read: a failed read leaves none of its depth behind.
  EXPECT_NO_THROW(ToPack(nest(kMaxPackNesting)));
}

TEST(PackFrameworkTest, DescribePackNamesTheType) {
  TextPack p;
  p.header.Pcode = 3;
  p.AddText({1, 258, "ab"});
  // Comparing the text also fixes the order of the keys: type and name, the header fields, then
  // the pack's own. 1792 is 0x0700.
  EXPECT_EQ(DescribePack(p).dump(),
            R"({"type":1792,"name":"TextPack","Pcode":3,"Oid":0,"Okind":0,"Onode":0,"Time":0,)"
            R"("records":[{"Div":1,"Hash":258,"Text":"ab"}]})");
}

}  // namespace
}  // namespace tarvek::pack
