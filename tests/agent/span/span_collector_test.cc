/*
 * Exercises a collector that keeps one span tree per trace id and hands out the subtree below a
 * root as a flat list. The tests put child spans first and the root last, then take the subtree
 * out and check its order, step numbers and the trees left behind. Further cases push the
 * collector over its tree and byte limits and compare the drop counts with the nodes put in. The
 * last one runs a writer, a limit changer and a reader on one collector.
 */
#include "agent/span/span_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/format.h"
#include "tests/agent/span/span_fixture.h"

namespace tarvek::agent::otlp::span {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeNode;
using testing::Steps;

// What a trace handler keeps in a node; the collector never looks inside.
struct FakeSpan {
  std::string name;
};

TEST(SpanCollectorTest, TakesTheSubtreeOutAndRemovesTheEmptiedTree) {
  SpanCollector c;
  NodePtr a = MakeNode("A", "R");
  // The any_cast below must name exactly this type, shared_ptr to const FakeSpan; any other, even
  // without the const, would give null.
  a->Data = std::make_shared<const FakeSpan>(FakeSpan{"select"});
  c.Put("t1", a);
  c.Put("t1", MakeNode("A1", "A"));
  c.Put("t1", MakeNode("B", "R"));
  c.Put("t2", MakeNode("X", "Q"));
  c.PutRoot("t1", MakeNode("R", "", 1, 1));
  EXPECT_EQ(c.Size(), 2);

  const auto out = c.GetAndClear("t1", "R");
  // Step ids are the list position times 10. The root is not in the list, so its direct children A
  // and B have parent -1, while A1 points to A's step 0.
  EXPECT_THAT(Steps(out), ElementsAre("A 0/-1", "A1 10/0", "B 20/-1"));
  const auto* span = std::any_cast<std::shared_ptr<const FakeSpan>>(&(*out)[0]->Data);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ((*span)->name, "select");
  EXPECT_EQ(c.Size(), 1);
  EXPECT_EQ(c.GetAndClear("t1", "R"), std::nullopt);
}

TEST(SpanCollectorTest, RootWithoutChildren) {
  SpanCollector c;
  // Alone in its tree: an empty list, and the tree goes.
  c.PutRoot("t1", MakeNode("R", "", 1, 1));
  EXPECT_THAT(Steps(c.GetAndClear("t1", "R")), IsEmpty());
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.Bytes(), 0);
  // Beside a span that waits for another root: the tree stays with it.
  c.Put("t1", MakeNode("W", "Q", 50));
  // W starts at 50, outside R's window of 1 to 1, and names Q as parent, so R does not adopt it.
  c.PutRoot("t1", MakeNode("R", "", 1, 1));
  EXPECT_THAT(Steps(c.GetAndClear("t1", "R")), IsEmpty());
  EXPECT_EQ(c.Size(), 1);
  EXPECT_THAT(Steps(c.Get("t1", "W")), ElementsAre("W 0/-1"));
}

TEST(SpanCollectorTest, BlankOrUnknownIdsGiveNoneAndRemoveNothing) {
  SpanCollector c;
  c.PutRoot("t1", MakeNode("R", "", 1, 1));
  for (const auto& [trace, span] : std::vector<std::pair<std::string, std::string>>{
           {"", "R"}, {" \t", "R"}, {"t1", ""}, {"t1", "  "}, {"t2", "R"}, {"t1", "Q"}}) {
    SCOPED_TRACE(trace + "/" + span);
    EXPECT_EQ(c.GetAndClear(trace, span), std::nullopt);
    EXPECT_EQ(c.Get(trace, span), std::nullopt);
  }
  EXPECT_EQ(c.Size(), 1);
  EXPECT_THAT(Steps(c.GetAndClear("t1", "R")), IsEmpty());
}

TEST(SpanCollectorTest, NewTraceAtTheTreeLimitPushesOutTheOldest) {
  SpanCollector c;
  c.SetMax(3);
  c.Put("t1", MakeNode("A", "R"));
  c.Put("t1", MakeNode("B", "R"));
  c.Put("t2", MakeNode("A", "R"));
  c.Put("t3", MakeNode("A", "R"));
  c.Put("t1", MakeNode("C", "R"));  // a known trace keeps its place
  c.Put("t4", MakeNode("A", "R"));
  EXPECT_EQ(c.Size(), 3);
  // Putting t4 pushed out the old t1 with A, B and C; this put pushes out t2 with its single A.
  // That makes the 2 trees and 4 nodes counted below.
  c.PutRoot("t1", MakeNode("R", "", 1, 1));  // a new t1
  EXPECT_EQ(c.Size(), 3);
  EXPECT_THAT(Steps(c.GetAndClear("t1", "R")), IsEmpty());
  EXPECT_EQ(c.Get("t2", "A"), std::nullopt);
  EXPECT_THAT(Steps(c.Get("t3", "A")), ElementsAre("A 0/-1"));

  const SpanDrops drops = c.Drops();
  EXPECT_EQ(drops.evicted_trees, 2);
  EXPECT_EQ(drops.evicted_tree_nodes, 4);
  EXPECT_EQ(drops.byte_evicted_trees, 0);

  c.SetMax(0);  // no limit
  for (int i = 0; i < 10; ++i) c.Put(Sprintf("u%d", i), MakeNode("A", "R"));
  // t3 and t4 are left after t1 was taken out, and ten new traces join them.
  EXPECT_EQ(c.Size(), 12);
}

TEST(SpanCollectorTest, OverTheByteLimitTheOldestTreesGo) {
  auto span = [](const char* id, int64_t bytes) {
    NodePtr n = MakeNode(id, "R");
    n->DataBytes = bytes;
    return n;
  };
  SpanCollector c;
  c.Put("t1", span("A", 1000));
  const int64_t one = c.Bytes();  // every tree below holds the same
  EXPECT_GT(one, 1000);
  // Room for three and a half trees: three fit, a fourth goes over, and dropping one is enough to
  // get back under.
  c.SetMaxBytes(3 * one + one / 2);
  c.Put("t2", span("A", 1000));
  c.Put("t3", span("A", 1000));
  EXPECT_EQ(c.Size(), 3);
  c.Put("t4", span("A", 1000));
  EXPECT_EQ(c.Size(), 3);
  EXPECT_EQ(c.Bytes(), 3 * one);
  EXPECT_EQ(c.Get("t1", "A"), std::nullopt);

  // A tree that outgrows the limit alone goes too, with the span that made it too big.
  c.Put("t5", span("A", 10 * one));
  // t2, t3 and t4 go first, being older, and t5 still exceeds the limit by itself. With t1 from
  // before, that is five trees.
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.Bytes(), 0);
  EXPECT_EQ(c.Drops().byte_evicted_trees, 5);

  c.SetMaxBytes(0);  // no limit
  c.Put("t6", span("A", int64_t{1} << 40));
  EXPECT_EQ(c.Size(), 1);
}

TEST(SpanCollectorTest, BooksBytesAndDropsOfItsTrees) {
  SpanCollector c;
  for (int i = 0; i < 1100; ++i) c.Put("t1", MakeNode(Sprintf("c%d", i), "R"));
  for (int i = 0; i < 2100; ++i) c.Put("t2", MakeNode(Sprintf("o%d", i), "Q", 50));
  c.PutRoot("t1", MakeNode("R", "", 1, 1));
  EXPECT_EQ(c.GetAndClear("t1", "R")->size(), 1024u);
  c.PutRoot("t2", MakeNode("Q", "", 1, 1));
  EXPECT_EQ(c.GetAndClear("t2", "Q")->size(), 1024u);
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.Bytes(), 0);
  const SpanDrops drops = c.Drops();
  // R had 1100 children, 76 more than the 1024 returned. Q had 2048 still waiting of its 2100, so
  // another 1024 were cut.
  EXPECT_EQ(drops.cut_nodes, 76 + 1024);
  EXPECT_EQ(drops.evicted_nodes, 2100 - 2048 + 1);  // and Q put into the full entry
  EXPECT_EQ(drops.evicted_orphans, 2100 - 2048);
  EXPECT_EQ(drops.evicted_trees + drops.byte_evicted_trees, 0);
}

// The trace worker puts and takes out while a configuration task changes the limits and another
// task reads the counts.
TEST(SpanCollectorConcurrentTest, LimitsChangeWhileTheWorkerRuns) {
  SpanCollector c;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string trace = Sprintf("t%d", i % 50);
      c.Put(trace, MakeNode(Sprintf("c%d", i), Sprintf("r%d", i)));
      c.PutRoot(trace, MakeNode(Sprintf("r%d", i), "", 1, 1));
      // Ids are unique to each round and the root takes its child along, so a round leaves nothing
      // behind and the final size and bytes must be 0.
      c.GetAndClear(trace, Sprintf("r%d", i));
    }
    // Set only after the last round, since both other loops run until they see it.
    done = true;
  });
  std::thread config([&] {
    for (int i = 0; !done; ++i) {
      c.SetMax(i % 2 == 0 ? 10 : 0);
      c.SetMaxBytes(i % 3 == 0 ? 20000 : 0);
      std::this_thread::yield();
    }
  });
  int64_t reads = 0;
  while (!done) {
    reads += c.Drops().evicted_trees + c.Size() + c.Bytes();
    std::this_thread::yield();
  }
  worker.join();
  config.join();
  // The sum mainly gives the concurrent reads a use; the exact checks wait until both threads are
  // joined.
  EXPECT_GE(reads, 0);
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.Bytes(), 0);
}

}  // namespace
}  // namespace tarvek::agent::otlp::span
