/*
 * Checks the identity of labels and the byte forms of metric samples and their help entries. Each
 * form is written to a DataOutputX and read back into a fresh object through a DataInputX, so
 * writer and reader are held to the same layout. Both forms start with a zero byte and the metric
 * name; a sample goes on with labels, time and value, a help entry with a map of properties.
 */
#include "common/lang/pack/open/open_mx.h"

#include <gtest/gtest.h>

#include <string>

#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack::open {
namespace {

using pack::testing::Cat;
using pack::testing::Txt;

TEST(OpenMxTest, LabelIdentity) {
  Label a("k", "v"), b("k", "v"), swapped("v", "k"), same("x", "x");
  EXPECT_EQ(a.ID(), b.ID());
  EXPECT_EQ(a.ID(), swapped.ID());
  // XOR ignores order, so swapping key and value keeps the ID, and equal texts cancel to 0.
  EXPECT_EQ(a.ID(),
            static_cast<int64_t>(hash::HashStr("k")) ^ static_cast<int64_t>(hash::HashStr("v")));
  EXPECT_EQ(same.ID(), 0);
}

TEST(OpenMxTest, SampleForm) {
  OpenMx m("up");
  m.timestamp = 1;
  m.SetVal(1.0);
  io::DataOutputX out;
  m.Write(out);
  // Leading zero, name, label count 0, 8-byte timestamp, then 1.0 as a big-endian double.
  EXPECT_EQ(out.ToByteArray(),
            Cat({{0}, Txt("up"), {0}, {0, 0, 0, 0, 0, 0, 0, 1}, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}}));
  OpenMx back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  EXPECT_EQ(back.Metric, "up");
  EXPECT_TRUE(back.label.empty());
  EXPECT_EQ(back.val, 1.0);

  m.AddLabel("le", "0.5");
  m.AddLabel("le", "1");  // same key: both stay
  EXPECT_EQ(m.label.size(), 2u);
  EXPECT_EQ(m.ToString(),
            "OpenMx [up label:[le=0.5,le=1,] " + dateutil::TimeStamp(1) + " value: 1.000000");
}

TEST(OpenMxTest, MoreThan255LabelsAreCut) {
  OpenMx m("many");
  for (int i = 0; i < 300; ++i) m.AddLabel("k" + std::to_string(i), "v");
  io::DataOutputX out;
  m.Write(out);
  OpenMx back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  // The first 255 labels, k0 to k254, are kept. The written count must match them, or bytes would
  // be left unread.
  EXPECT_EQ(back.label.size(), kMaxLabels);
  EXPECT_EQ(back.label.back().Key, "k254");
  EXPECT_EQ(in.Available(), 0);
}

TEST(OpenMxTest, HelpKeepsPropertyOrder) {
  OpenMxHelp h("http_requests");
  h.Put("help", "Requests").Put("type", "counter");
  io::DataOutputX out;
  h.Write(out);
  EXPECT_EQ(out.ToByteArray(), Cat({{0},
                                    Txt("http_requests"),
                                    {80, 1, 2},
                                    Txt("help"),
                                    {50},
                                    Txt("Requests"),
                                    Txt("type"),
                                    {50},
                                    Txt("counter")}));
  OpenMxHelp back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  EXPECT_EQ(back.Metric, "http_requests");
  EXPECT_EQ(back.property->GetString("type"), "counter");
  EXPECT_EQ(back.ToString(), " http_requests " + back.property->ToString());
}

}  // namespace
}  // namespace tarvek::pack::open
