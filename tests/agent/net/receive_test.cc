// The receive path of the link: the budget of packs from the collector.
#include <gtest/gtest.h>

#include <string>

#include "agent/net/frame.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/value/list_value.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::Param;

// A ParamPack of one entry "x": a list of `count` nulls, written as the collector would.
Bytes ListOfNulls(int64_t count) {
  pack::ParamPack p;
  p.Put("x", value::NewListValue());
  Bytes stream = pack::ToBytesPack(p);
  stream.resize(stream.size() - 1);  // the empty list's count
  io::DataOutputX out;
  out.WriteDecimal(count);
  const Bytes n = out.ToByteArray();
  stream.insert(stream.end(), n.begin(), n.end());
  stream.resize(stream.size() + static_cast<size_t>(count), 0);
  return stream;
}

TEST(ReceivedPackTest, BudgetGrowsWithThePayloadAndRefusesABlowUp) {
  const io::DecodeLimits small = ReceivedPackLimits(100);
  const io::DecodeLimits large = ReceivedPackLimits(8 << 20);
  EXPECT_EQ(small.bytes, kReceivedBaseBytes + 200);
  EXPECT_EQ(large.bytes - small.bytes, kReceivedBytesPerByte * ((8 << 20) - 100));
  EXPECT_EQ(large.elements, kReceivedBaseElements + (1 << 20));
  EXPECT_EQ(large.depth, kReceivedMaxDepth);

  // A control pack decodes, with an estimate well within the budget.
  const Bytes control = pack::ToBytesPack(*Param("go"));
  ReceivedPack got = DecodeReceivedPack(control);
  ASSERT_NE(got.pack, nullptr);
  EXPECT_GT(got.bytes, 0);
  EXPECT_LT(got.bytes, 64 << 10);
  // 8 MB of nulls would take some 300 MB decoded: refused on the way, by its estimated memory.
  const Bytes nulls = ListOfNulls(8000000);
  try {
    DecodeReceivedPack(nulls);
    FAIL() << "the list of nulls was decoded";
  } catch (const io::DecodeRefused& e) {
    EXPECT_EQ(std::string(e.what()), "decoding refused: bytes above " +
                                         std::to_string(ReceivedPackLimits(nulls.size()).bytes));
  }
}

}  // namespace
}  // namespace tarvek::agent::net
