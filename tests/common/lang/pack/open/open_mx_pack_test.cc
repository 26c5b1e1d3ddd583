#include "common/lang/pack/open/open_mx_pack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack::open {
namespace {

using pack::testing::BodyOf;
using pack::testing::RoundTrip;

// A sample whose record form takes 20 + n bytes (metric of n bytes, no labels).
OpenMx Sample(size_t n) {
  OpenMx m(std::string(n, 'm'));
  m.timestamp = 5;
  m.val = 2.5;
  return m;
}

TEST(OpenMxPackTest, EmptyListWritesThreeBytes) {
  OpenMxPack p;
  p.SetRecords({});
  EXPECT_EQ(p.GetZip(), 0);
  EXPECT_EQ(*p.GetBytes(), (Bytes{0, 0, 0}));
  EXPECT_EQ(BodyOf(p), (Bytes{0, 3, 0, 0, 0}));
  // A factory-made pack written as it is writes the same.
  EXPECT_EQ(BodyOf(OpenMxPack{}), (Bytes{0, 3, 0, 0, 0}));
  EXPECT_TRUE(OpenMxPack{}.GetRecords().empty());
}

TEST(OpenMxPackTest, CompressedAbove100Bytes) {
  // Block: 1 + 2 + (1 + 1 + n + 1 + 8 + 8) = 22 + n bytes.
  OpenMxPack at100;
  at100.SetRecords({Sample(78)});
  EXPECT_EQ(at100.GetZip(), 0);
  EXPECT_EQ(at100.GetBytes()->size(), 100u);

  OpenMxPack at101;
  at101.SetRecords({Sample(79)});
  EXPECT_EQ(at101.GetZip(), 1);
  auto back = RoundTrip<OpenMxPack>(at101);
  ASSERT_NE(back, nullptr);
  const auto& records = back->GetRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Metric, std::string(79, 'm'));
  EXPECT_EQ(records[0].val, 2.5);

  // Small records after compressed ones are stored plain under zip 0.
  at101.reset({Sample(1)});
  EXPECT_EQ(at101.GetZip(), 0);
  EXPECT_EQ(at101.GetUnpack().at(0).Metric, "m");
}

TEST(OpenMxPackTest, ReadPackWritesBackUnchangedAndUnpacksOnDemand) {
  OpenMxPack p;
  std::vector<OpenMx> samples;
  for (int i = 0; i < 10; ++i) samples.push_back(Sample(10));
  p.SetRecords(samples);
  EXPECT_EQ(&p.GetRecords(), &p.GetRecords());  // the kept list, no parsing
  EXPECT_EQ(p.GetRecords().size(), 10u);

  auto back = RoundTrip<OpenMxPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ToBytesPack(*back), ToBytesPack(p));
  EXPECT_EQ(back->GetZip(), p.GetZip());
  EXPECT_EQ(back->GetRecords().size(), 10u);
  EXPECT_EQ(back->GetRecords().size(), 10u);
  EXPECT_EQ(back->String(), "pack:OpenMxPackzip:1bytes" + std::to_string(p.GetBytes()->size()));
}

TEST(OpenMxPackTest, BadBlocks) {
  // zip 1 over bytes that are not gzip: parsed as they stand.
  io::DataOutputX out;
  out.WriteShort(PACK_OPEN_MX);
  AbstractPack{}.Write(out);
  out.WriteByte(1).WriteBlob(Bytes{0, 0, 0});
  auto p = PackAs<OpenMxPack>(ToPack(out.ToByteArray()));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->GetRecords().empty());

  // A count beyond the block fails; a negative count reads none.
  OpenMxPack cut;
  io::DataOutputX body;
  AbstractPack{}.Write(body);
  body.WriteByte(0).WriteBlob(Bytes{0, 0, 5, 0});
  io::DataInputX in(body.ToByteArray());
  cut.Read(in);
  EXPECT_THROW(cut.GetRecords(), Fault);
  EXPECT_TRUE(cut.ToJson().contains("recordsError"));

  OpenMxPack negative;
  io::DataOutputX neg;
  AbstractPack{}.Write(neg);
  neg.WriteByte(0).WriteBlob(Bytes{0, 0xff, 0xff});
  io::DataInputX in2(neg.ToByteArray());
  negative.Read(in2);
  EXPECT_TRUE(negative.GetRecords().empty());
}

TEST(OpenMxHelpPackTest, RoundTrip) {
  OpenMxHelpPack p;
  OpenMxHelp h("up");
  h.Put("help", "1 when up").Put("type", "gauge");
  p.SetRecords({h});
  auto back = RoundTrip<OpenMxHelpPack>(p);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->GetRecords().size(), 1u);
  EXPECT_EQ(back->GetRecords()[0].property->GetString("help"), "1 when up");
  EXPECT_EQ(back->String(),
            "pack:OpenMxHelpPackzip:0bytes" + std::to_string(back->GetBytes()->size()));
  EXPECT_EQ(back->ToString(), back->header.ToString());
}

}  // namespace
}  // namespace tarvek::pack::open
