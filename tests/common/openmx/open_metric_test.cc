/*
 * Drives the OpenMetric builder, which collects help records and samples and hands them to a send
 * function as a help pack followed by a sample pack. Sent stands in for the receiver: its function
 * stores the packs and Pairs turns them back into records. The tests cover how Send and the Reset
 * and Get methods empty the lists, when default labels are attached, how chunking sends early by
 * count, bytes or memory, and which labels are cut when a sample has too many.
 */
#include "common/openmx/open_metric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/lang/value/text_values.h"

namespace tarvek::openmx {
namespace {

using pack::open::OpenMxHelpPack;
using pack::open::OpenMxPack;

// The packs a send function was given, decoded.
struct Sent {
  struct Pair {
    int64_t help_time = 0, sample_time = 0;
    std::vector<OpenMxHelp> helps;
    std::vector<OpenMx> samples;
  };
  std::vector<std::shared_ptr<pack::Pack>> packs;  // shared: read after they were sent

  // The function keeps a pointer to this object, and a builder given it by SetChunking calls it
  // during later adds. The Sent must stay in place, neither moved nor destroyed, for as long as
  // that can happen.
  SendFunc Fn() {
    return [this](pack::PackPtr p) { packs.push_back(std::move(p)); };
  }
  // The packs as help/sample pairs; fails the test when they do not alternate so.
  std::vector<Pair> Pairs() const {
    std::vector<Pair> out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(packs.size() % 2, 0u);
    for (size_t i = 0; i + 1 < packs.size(); i += 2) {
      auto help = std::dynamic_pointer_cast<OpenMxHelpPack>(packs[i]);
      auto sample = std::dynamic_pointer_cast<OpenMxPack>(packs[i + 1]);
      EXPECT_NE(help, nullptr) << "pack " << i;
      EXPECT_NE(sample, nullptr) << "pack " << i + 1;
      // Stops before a null pack is used; the pairs found so far are still returned.
      if (!help || !sample) break;
      out.push_back({help->GetTime(), sample->GetTime(), help->GetRecords(), sample->GetRecords()});
    }
    return out;
  }
};

OpenMx Sample(std::string name, std::vector<std::pair<std::string, std::string>> labels = {}) {
  OpenMx m(std::move(name));
  for (auto& [k, v] : labels) m.AddLabel(k, v);
  return m;
}

std::vector<std::string> LabelTexts(const OpenMx& m) {
  std::vector<std::string> out;
  for (const Label& l : m.label) out.push_back(l.ToString());
  return out;
}

TEST(OpenMetricTest, SendHandsOutHelpThenSamplesAndEmptiesBoth) {
  OpenMetric om;
  Sent sent;
  om.Send(1000, sent.Fn());  // fresh builder: two empty packs
  om.AddHelp("req", "requests", "counter");
  om.AddMetric(Sample("req"));
  om.Send(2000, sent.Fn());
  om.Send(3000, sent.Fn());  // nothing is sent twice

  const std::vector<Sent::Pair> pairs = sent.Pairs();
  // Each Send yields one pair even with nothing to send, so three calls give three pairs. The test
  // has to end here on a mismatch because the pairs are indexed below.
  ASSERT_EQ(pairs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pairs[i].help_time, static_cast<int64_t>(1000 * (i + 1)));
    EXPECT_EQ(pairs[i].sample_time, static_cast<int64_t>(1000 * (i + 1)));
  }
  EXPECT_TRUE(pairs[0].helps.empty());
  EXPECT_TRUE(pairs[0].samples.empty());
  ASSERT_EQ(pairs[1].helps.size(), 1u);
  ASSERT_EQ(pairs[1].samples.size(), 1u);
  EXPECT_TRUE(pairs[2].helps.empty());
  EXPECT_TRUE(pairs[2].samples.empty());

  // The help record: name, then "help" and "type" in that order.
  const OpenMxHelp& h = pairs[1].helps[0];
  EXPECT_EQ(h.Metric, "req");
  EXPECT_EQ(h.property->ToString(), "{help=&{requests},type=&{counter}}");
  EXPECT_TRUE(om.helps().empty());
  EXPECT_TRUE(om.metrics().empty());
}

TEST(OpenMetricTest, DefaultLabelsAreCopiedAfterTheSamplesOwn) {
  OpenMetric om;
  // Default labels are attached while AddMetric runs, so this sample does not get the ones
  // registered after it.
  om.AddMetric(Sample("before", {{"k1", "a"}}));
  om.AddDefaultLabel("oname", "web1");
  om.AddDefaultLabel("hostname", "h");
  om.AddMetric(Sample("after", {{"k1", "a"}, {"k2", "b"}}));
  om.AddMetric(Sample("bare"));  // no labels of its own

  ASSERT_EQ(om.metrics().size(), 3u);
  EXPECT_EQ(LabelTexts(om.metrics()[0]), (std::vector<std::string>{"k1=a"}));
  EXPECT_EQ(LabelTexts(om.metrics()[1]),
            (std::vector<std::string>{"k1=a", "k2=b", "oname=web1", "hostname=h"}));
  EXPECT_EQ(LabelTexts(om.metrics()[2]), (std::vector<std::string>{"oname=web1", "hostname=h"}));
  // Sending leaves the default labels.
  Sent sent;
  om.Send(0, sent.Fn());
  EXPECT_EQ(om.labels().size(), 2u);
}

TEST(OpenMetricTest, SetAndResetDefaultLabels) {
  OpenMetric om;
  om.AddDefaultLabel("oname", "a");
  om.SetDefaultLabels({Label("oname", "b"), Label("zone", "z")});  // a present key stays twice
  om.AddMetric(Sample("m"));
  // SetDefaultLabels appends to what is there, so both values of "oname" reach the sample, in the
  // order they were added.
  EXPECT_EQ(LabelTexts(om.metrics()[0]),
            (std::vector<std::string>{"oname=a", "oname=b", "zone=z"}));

  // Reset replaces the whole list and hands back the old one: one label from AddDefaultLabel and
  // two from SetDefaultLabels.
  std::vector<Label> former = om.ResetDefaultLabels({Label("only", "1")});
  EXPECT_EQ(former.size(), 3u);
  ASSERT_EQ(om.labels().size(), 1u);
  EXPECT_EQ(om.labels()[0].ToString(), "only=1");

  former = om.ResetDefaultLabels();
  ASSERT_EQ(former.size(), 1u);
  EXPECT_EQ(former[0].ToString(), "only=1");
  EXPECT_TRUE(om.labels().empty());
}

TEST(OpenMetricTest, GetAndResetTakeTheLists) {
  OpenMetric om;
  OpenMxHelp help("x");
  help.property->Put("unit", value::NewTextValue("ms"));
  om.AddHelpObject(help);  // unchanged: no "help" or "type" added
  om.AddMetric(Sample("x"));
  om.AddMetric(Sample("y"));

  // Taking the pack moves the records out of the builder. Its time is still 0, since only the
  // caller knows when it will be sent.
  auto hp = om.GetOpenMxHelpPack();
  EXPECT_EQ(hp->GetTime(), 0);
  ASSERT_EQ(hp->GetRecords().size(), 1u);
  EXPECT_EQ(hp->GetRecords()[0].property->ToString(), "{unit=&{ms}}");
  EXPECT_TRUE(om.helps().empty());

  std::vector<OpenMx> taken = om.ResetOpenMx();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(om.metrics().empty());
  EXPECT_TRUE(om.GetOpenMxPack()->GetRecords().empty());
  EXPECT_TRUE(om.ResetOpenMxHelp().empty());
}

TEST(OpenMetricTest, ChunkingSendsAFullListBeforeTheNextRecord) {
  struct Case {
    const char* name;
    int helps;
    int samples;
    std::vector<std::pair<size_t, size_t>> want;  // (helps, samples) of each pair, in order
  };
  // Lists are limited to 3 records, and the check comes before an add: the third record stays, and
  // the fourth first sends what is there. Both lists leave together, so the single help goes out
  // with the first three samples and later chunks have none. Ten samples become 3 + 3 + 3 early
  // and 1 from the final Send, which sends a pair even when both lists are empty.
  const std::vector<Case> cases = {
      {"fits", 1, 2, {{1, 2}}},
      {"exactly the limit", 1, 3, {{1, 3}}},
      {"one past", 1, 4, {{1, 3}, {0, 1}}},
      {"many", 1, 10, {{1, 3}, {0, 3}, {0, 3}, {0, 1}}},
      {"help list full", 4, 0, {{3, 0}, {1, 0}}},
      {"nothing", 0, 0, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenMetric om;
    Sent sent;
    int64_t clock = 100;
    // The clock moves on with each call, so the times 100, 101, 102 expected below also prove that
    // it is read once per chunk and shared by both packs.
    om.SetChunking([&clock] { return clock++; }, sent.Fn(), 3);
    for (int i = 0; i < c.helps; ++i) om.AddHelp("h" + std::to_string(i), "", "gauge");
    for (int i = 0; i < c.samples; ++i) {
      om.AddMetric(Sample("s" + std::to_string(i)));
      EXPECT_LE(om.metrics().size(), 3u);
    }
    om.Send(9, sent.Fn());

    const std::vector<Sent::Pair> pairs = sent.Pairs();
    ASSERT_EQ(pairs.size(), c.want.size());
    // Runs on across the pairs, so a sample that was lost, repeated or out of order breaks the
    // names from there on.
    int next = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].helps.size(), c.want[i].first) << "pair " << i;
      EXPECT_EQ(pairs[i].samples.size(), c.want[i].second) << "pair " << i;
      // Chunks carry the clock's time at their sending, the last pair the owner's.
      EXPECT_EQ(pairs[i].help_time, i + 1 == pairs.size() ? 9 : 100 + static_cast<int64_t>(i));
      EXPECT_EQ(pairs[i].sample_time, pairs[i].help_time);
      for (const OpenMx& m : pairs[i].samples) EXPECT_EQ(m.Metric, "s" + std::to_string(next++));
    }
    EXPECT_EQ(next, c.samples);  // each sample once, in order
  }
}

TEST(OpenMetricTest, ChunkingBoundsTheEncodedBytes) {
  // A sample named by n bytes takes 1 + (1 + n) + 1 + 16 = 19 + n bytes.
  OpenMetric om;
  Sent sent;
  // The list limit of 1000 is out of reach here, which leaves the bound of 100 bytes to decide.
  om.SetChunking([] { return 0; }, sent.Fn(), 1000, 100);
  om.AddMetric(Sample(std::string(31, 'a')));   // 50
  om.AddMetric(Sample(std::string(31, 'b')));   // 100: still fits
  om.AddMetric(Sample(std::string(1, 'c')));    // would pass 100: the two leave first
  om.AddMetric(Sample(std::string(200, 'd')));  // larger than the bound: leaves alone
  om.AddMetric(Sample(std::string(1, 'e')));
  om.Send(0, sent.Fn());

  const std::vector<Sent::Pair> pairs = sent.Pairs();
  // "c" takes 20 bytes and "d" 219, so "c" must leave before "d" comes in. "d" is over the bound
  // by itself but is kept and sent whole, not dropped. "e" then pushes it out and leaves with the
  // final Send.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].samples.size(), 2u);
  EXPECT_EQ(pairs[1].samples.size(), 1u);
  EXPECT_EQ(pairs[1].samples[0].Metric, "c");
  EXPECT_EQ(pairs[2].samples.size(), 1u);
  EXPECT_EQ(pairs[2].samples[0].Metric.size(), 200u);
  EXPECT_EQ(pairs[3].samples.size(), 1u);
}

TEST(OpenMetricTest, ChunkingBoundsTheMemoryOfSamplesOfManyShortLabels) {
  // 100 one-letter labels: about 400 bytes on the wire, over 7 KB in memory.
  OpenMetric om;
  Sent sent;
  // Nine samples of about 400 bytes stay far below the wire bound of 1 MiB, so the last argument,
  // the memory bound, is what triggers sending. Three samples of over 7 KB each would pass 20000
  // bytes, so no pack holds more than two.
  om.SetChunking([] { return 0; }, sent.Fn(), 1000, size_t{1} << 20, 20000);
  for (int i = 0; i < 9; ++i) {
    OpenMx m("m");
    for (int j = 0; j < 100; ++j) m.AddLabel(std::string(1, static_cast<char>('!' + j)), "");
    om.AddMetric(std::move(m));
  }
  om.Send(0, sent.Fn());
  const std::vector<Sent::Pair> pairs = sent.Pairs();
  EXPECT_GE(pairs.size(), 4u);
  size_t total = 0;
  for (const Sent::Pair& p : pairs) {
    EXPECT_LE(p.samples.size(), 2u);
    total += p.samples.size();
  }
  EXPECT_EQ(total, 9u);
}

TEST(OpenMetricTest, WithoutChunkingNothingLeavesByItself) {
  OpenMetric om;
  // Without SetChunking the builder has no send function to call, so the list grows until its
  // owner sends or resets it.
  for (int i = 0; i < 40000; ++i) om.AddMetric(Sample("m"));
  EXPECT_EQ(om.metrics().size(), 40000u);
}

TEST(OpenMetricTest, LabelCapKeepsSeriesAndDefaultLabels) {
  struct Case {
    const char* name;
    size_t attributes;
    size_t series;
    size_t defaults;
    size_t want_attributes;
    bool cut;
  };
  // A sample may hold 255 labels, and the room for attributes is what series and default labels
  // leave: 255 - 1 - 2 = 252 in the first case. When the defaults alone pass the limit, that room
  // is 0 and must not wrap below zero; the defaults are still all added, giving 256 labels. A
  // series count larger than the sample's own labels is harmless.
  const std::vector<Case> cases = {
      {"300 attributes, le, two defaults", 300, 1, 2, 252, true},
      {"exactly 255", 252, 1, 2, 252, false},
      {"256 without series", 254, 0, 2, 253, true},
      {"series counted past the own labels", 0, 5, 0, 0, false},
      {"defaults alone fill the sample", 3, 0, 256, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenMetric om;
    for (size_t i = 0; i < c.defaults; ++i) om.AddDefaultLabel("d" + std::to_string(i), "v");
    OpenMx m("m");
    for (size_t i = 0; i < c.attributes; ++i) m.AddLabel("a" + std::to_string(i), "v");
    if (c.series > 0 && c.attributes > 0) m.AddLabel("le", "10");
    // The second argument says how many labels at the end of the sample belong to the series. "le"
    // was added last, so it is kept while attributes in front of it are cut.
    om.AddMetric(std::move(m), c.series);

    const std::vector<Label>& got = om.metrics().at(0).label;
    const bool has_le = c.series > 0 && c.attributes > 0;
    ASSERT_EQ(got.size(), c.want_attributes + (has_le ? 1 : 0) + c.defaults);
    // Cutting takes the last attributes, so those added first survive in their order.
    for (size_t i = 0; i < c.want_attributes; ++i) EXPECT_EQ(got[i].Key, "a" + std::to_string(i));
    size_t at = c.want_attributes;
    if (has_le) {
      EXPECT_EQ(got[at++].Key, "le");
    }
    for (size_t i = 0; i < c.defaults; ++i) EXPECT_EQ(got[at++].Key, "d" + std::to_string(i));
    // Counts samples and not labels: dropping 48 of the 300 attributes still adds one.
    EXPECT_EQ(om.CutSamples(), c.cut ? 1 : 0);
  }
}

TEST(OpenMetricTest, AFailingSendFunctionReachesTheCaller) {
  OpenMetric om;
  om.AddMetric(Sample("m"));
  // The function already throws on the help pack, the first of the two, and Send lets the
  // exception through unchanged.
  EXPECT_THROW(om.Send(0, [](pack::PackPtr) { throw std::runtime_error("link down"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace tarvek::openmx
