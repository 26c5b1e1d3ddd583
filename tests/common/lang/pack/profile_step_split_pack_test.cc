/*
 * Pins the bytes of ProfileStepSplitPack, which carries one numbered chunk of a transaction's
 * steps. The body is the common header, a layout byte, an eight-byte Txid, the chunk number Inx as
 * a decimal and the steps blob. Write and Read handle the body alone, while ToBytesPack and ToPack
 * add and consume the two-byte pack code.
 */
#include "common/lang/pack/profile_step_split_pack.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/step_list.h"

namespace tarvek::pack {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ProfileStepSplitPack, ChunkZeroWithoutSteps) {
  ProfileStepSplitPack p;
  p.Txid = 0x0102030405060708;
  const Bytes expected = Cat({{0x03, 0x02}, Bytes(13, 0), {0}, {1, 2, 3, 4, 5, 6, 7, 8}, {0}, {0}});
  EXPECT_EQ(ToBytesPack(p), expected);

  // SetProfile returns the pack itself, so calls can be chained. A null list leaves Steps without
  // a value, which is written as length 0.
  EXPECT_EQ(&p.SetProfile(nullptr), &p);
  EXPECT_EQ(p.Steps, std::nullopt);
  EXPECT_EQ(ToBytesPack(p), expected);
}

TEST(ProfileStepSplitPack, StepsAndChunkNumberReadBack) {
  auto dbc = step::NewDBCStep();
  dbc->Hash = 3;
  ProfileStepSplitPack p;
  p.header = {.Pcode = 5, .Oid = 6, .Time = 7};
  p.Txid = -1;
  p.Inx = 300;
  p.SetProfile({dbc, dbc});
  // Hash 3 is the pair 1, 3, so one step takes 8 bytes and the blob of two takes 16.
  const Bytes step = {8, 0, 0, 0, 1, 3, 0, 0};
  const Bytes body = Cat({{1, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 7},
                          {0},
                          Bytes(8, 0xff),
                          {2, 0x01, 0x2c},
                          {16},
                          step,
                          step});
  io::DataOutputX out;
  p.Write(out);
  EXPECT_EQ(out.ToByteArray(), body);

  Bytes changed_layout = body;
  // The header takes 14 bytes here, because Pcode 5 needs two bytes where 0 needs one. That puts
  // the layout byte at offset 14.
  changed_layout[14] = 4;  // the layout byte is read and not kept
  io::DataInputX in(changed_layout);
  ProfileStepSplitPack back;
  back.Read(in);
  EXPECT_EQ(back.header.Pcode, 5);
  EXPECT_EQ(back.header.Oid, 6);
  EXPECT_EQ(back.header.Time, 7);
  EXPECT_EQ(back.Txid, -1);
  EXPECT_EQ(back.Inx, 300);
  EXPECT_EQ(back.Steps, p.Steps);
  EXPECT_EQ(step::ToStepList(*back.Steps).size(), 2u);
}

TEST(ProfileStepSplitPack, TextForm) {
  ProfileStepSplitPack p;
  p.header = {.Pcode = 1, .Oid = 2, .Time = 1700000000456};
  p.Inx = 4;
  // Ten raw bytes are enough, as the text form gives the size of the blob and not a number of
  // steps.
  p.Steps = Bytes(10, 0);
  EXPECT_EQ(p.ToString(),
            "Step " + p.header.ToString() + " time=20231114 22:13:20.456 inx=4 step_bytes=10");
}

TEST(ProfileStepSplitPack, FactoryReadsItAndEveryCutFails) {
  ProfileStepSplitPack whole;
  whole.Txid = 9;
  whole.Inx = 2;
  const Bytes bytes = ToBytesPack(whole);
  const PackPtr back = ToPack(bytes);
  ASSERT_NE(dynamic_cast<const ProfileStepSplitPack*>(back.get()), nullptr);
  EXPECT_EQ(ToBytesPack(*back), bytes);

  // Starting at 2 keeps the pack code whole, so each cut falls in the body. The last one lacks
  // only the zero length of the steps blob.
  for (size_t n = 2; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(ToPack(ByteView(bytes.data(), n)), Fault);
  }
}

}  // namespace
}  // namespace tarvek::pack
