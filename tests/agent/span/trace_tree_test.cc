#include "agent/span/trace_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/trace/profile_collector.h"
#include "common/base/format.h"
#include "tests/agent/span/span_fixture.h"

namespace tarvek::agent::otlp::span {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::MakeNode;
using testing::Steps;

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();

TEST(TraceTreeTest, TakesTheRootsSubtreeOutInPreOrder) {
  // R's children linked in the order A, B; A's children A1, A2. The children come first, as the
  // trace handler puts them before it makes the transaction of R.
  TraceTree tree("t1");
  tree.Put(MakeNode("A1", "A"));
  tree.Put(MakeNode("A2", "A"));
  tree.Put(MakeNode("A", "R"));
  tree.Put(MakeNode("B", "R"));
  NodePtr root = MakeNode("R", "", 1, 1);
  tree.PutRoot(root);
  EXPECT_EQ(root->Count, 2);

  const auto out = tree.GetAndClear("R");
  EXPECT_THAT(Steps(out), ElementsAre("A 0/-1", "A1 10/0", "A2 20/0", "B 30/-1"));
  EXPECT_EQ(root->StepID, -1);
  EXPECT_EQ((*out)[0]->Count, 2);
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.NodeCount(), 0);  // nothing taken out is kept
}

struct Op {
  bool root;
  const char* id;
  const char* pid;
  uint64_t start = 0;
  uint64_t end = 0;
};

struct TreeCase {
  const char* name;
  std::vector<Op> ops;
  const char* take;                // span id handed to GetAndClear
  std::vector<std::string> steps;  // its result, {"none"} for none
  int64_t left;                    // entries of the tree afterwards
};

TEST(TraceTreeTest, LinksAndTakesOutAsTheSpansArrive) {
  const std::vector<TreeCase> cases = {
      {"orphan linked when its parent arrives, child after its parent linked at once",
       {{false, "C", "P"}, {false, "P", "R"}, {false, "D", "P"}, {true, "R", "", 1, 1}},
       "R",
       {"P 0/-1", "C 10/0", "D 20/0"},
       0},
      {"orphans naming one parent linked in arrival order, later children after them",
       {{false, "C2", "P"},
        {false, "C1", "P"},
        {false, "P", "R"},
        {false, "C3", "P"},
        {true, "R", "", 1, 1}},
       "R",
       {"P 0/-1", "C2 10/0", "C1 20/0", "C3 30/0"},
       0},
      {"adopted by the root's time window, both ends included, whatever the PID says",
       {{false, "early", "gone", 99},
        {false, "first", "gone", 100},
        {false, "mid", "other", 150},
        {false, "last", "", 200},
        {false, "late", "gone", 201},
        {true, "R", "", 100, 200}},
       "R",
       {"first 0/-1", "mid 10/-1", "last 20/-1"},
       2},
      {"own children first, then the adopted orphans; times compared unsigned",
       {{false, "high", "gone", uint64_t{1} << 63},
        {false, "C", "R", 0},
        {true, "R", "", 1, kMaxTime}},
       "R",
       {"C 0/-1", "high 10/-1"},
       0},
      {"root without children: an empty list",
       {{false, "other", "", 5}, {true, "R", "", 1, 2}},
       "R",
       {},
       1},
      {"the same span id twice: the second replaces the first, which stays linked",
       {{false, "P", "R"},
        {false, "c", "P"},
        {false, "c", "R"},
        {false, "D", "c"},
        {true, "R", "", 1, 1}},
       "R",
       {"P 0/-1", "c 10/0", "c 20/-1", "D 30/20"},
       0},
      {"ids trimmed",
       {{false, " C\t", "P "}, {false, "P", "\nR"}, {true, "  R ", "", 1, 1}},
       "R",
       {"P 0/-1", "C 10/0"},
       0},
      {"a span naming itself as parent waits as an orphan",
       {{false, "S", "S", 5}, {true, "R", "", 1, 9}},
       "R",
       {"S 0/-1"},
       0},
      {"blank span id: none, nothing removed", {{true, "R", "", 1, 1}}, " \t", {"none"}, 1},
      {"unknown span id: none", {{true, "R", "", 1, 1}}, "X", {"none"}, 1},
      {"a span id is looked up as given", {{true, "R", "", 1, 1}}, " R", {"none"}, 1},
      {"a child taken out as the root of its own subtree",
       {{false, "P", "R"}, {false, "C", "P"}, {false, "D", "C"}},
       "C",
       {"D 0/-1"},
       1},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TraceTree tree("t1");
    for (const Op& op : c.ops) {
      NodePtr n = MakeNode(op.id, op.pid, op.start, op.end);
      if (op.root) {
        tree.PutRoot(n);
      } else {
        tree.Put(n);
      }
    }
    EXPECT_THAT(Steps(tree.GetAndClear(c.take)), ElementsAreArray(c.steps));
    EXPECT_EQ(tree.Size(), c.left);
  }
}

TEST(TraceTreeTest, ReturnsAtMost1024NodesAndKeepsNone) {
  // 100 children of R, each with 10 children: 1100 descendants.
  TraceTree tree("t1");
  for (int i = 0; i < 100; ++i) {
    const std::string child = Sprintf("c%d", i);
    tree.Put(MakeNode(child, "R"));
    for (int j = 0; j < 10; ++j) tree.Put(MakeNode(Sprintf("c%d-%d", i, j), child));
  }
  tree.PutRoot(MakeNode("R", "", 1, 1));

  const auto out = tree.GetAndClear("R");
  ASSERT_TRUE(out);
  // As many as a transaction's step collector holds by default: none handed out is lost there.
  ASSERT_EQ(out->size(), static_cast<size_t>(tarvek::agent::trace::CollectorLimits().max));
  ASSERT_EQ(out->size(), 1024u);
  for (size_t k = 0; k < out->size(); ++k) EXPECT_EQ((*out)[k]->StepID, int64_t(k) * 10);
  EXPECT_EQ(out->back()->StepID, 10230);
  // Pre-order: c93 is the 1024th node (93 x 11) and the last; its children are cut.
  EXPECT_EQ((*out)[1022]->ID, "c92-9");
  EXPECT_EQ((*out)[1022]->PStepID, 10120);
  EXPECT_EQ((*out)[1023]->ID, "c93");
  EXPECT_EQ((*out)[1023]->PStepID, -1);
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.NodeCount(), 0);
  EXPECT_EQ(tree.TakeDrops().cut_nodes, 1100 - 1024);
}

TEST(TraceTreeTest, EvictedLinkedNodeIsStillTakenOutThroughItsParent) {
  TraceTree tree("t1");
  tree.Put(MakeNode("C", "P"));  // waits, then is linked under P
  tree.Put(MakeNode("P", "R"));  // waits for R
  // 2047 more entries, linked in a chain under f0 so that the orphans stay few.
  tree.Put(MakeNode("f0", "", 5));
  for (int i = 1; i < 2047; ++i) tree.Put(MakeNode(Sprintf("f%d", i), Sprintf("f%d", i - 1)));
  EXPECT_EQ(tree.Size(), 2048);
  EXPECT_EQ(tree.Get("C"), std::nullopt);  // pushed out of entry as the oldest
  EXPECT_EQ(tree.TakeDrops().evicted_nodes, 1);

  tree.Put(MakeNode("D", "C", 5));  // C can no longer be found as a parent; P leaves entry too
  EXPECT_EQ(tree.Get("P"), std::nullopt);
  tree.PutRoot(MakeNode("R", "", 1, 2));  // P is still an orphan
  EXPECT_THAT(Steps(tree.GetAndClear("R")), ElementsAre("P 0/-1", "C 10/0"));
}

TEST(TraceTreeTest, EvictedOrphanIsNeverAdopted) {
  TraceTree tree("t1");
  tree.Put(MakeNode("C", "P", 0));
  for (int i = 0; i < 2048; ++i) tree.Put(MakeNode(Sprintf("f%d", i), "x", 5));
  const TreeDrops drops = tree.TakeDrops();
  EXPECT_EQ(drops.evicted_orphans, 1);
  EXPECT_EQ(drops.evicted_nodes, 1);

  // C names P and starts within P's window, but waits no more.
  tree.PutRoot(MakeNode("P", "", 0, 1));
  EXPECT_THAT(Steps(tree.GetAndClear("P")), IsEmpty());
}

TEST(TraceTreeTest, GetListsTheSubtreeWithoutTakingItOut) {
  TraceTree tree("t1");
  tree.Put(MakeNode("A1", "A"));
  tree.Put(MakeNode("A", "R"));
  tree.Put(MakeNode("B", "R"));
  tree.PutRoot(MakeNode("R", "", 1, 1));
  EXPECT_THAT(Steps(tree.Get("R")), ElementsAre("R 0/-1", "A 0/-1", "A1 0/-1", "B 0/-1"));
  EXPECT_THAT(Steps(tree.Get("A")), ElementsAre("A 0/-1", "A1 0/-1"));
  EXPECT_THAT(Steps(tree.Get(" ")), ElementsAre("none"));
  EXPECT_EQ(tree.Size(), 4);
  EXPECT_THAT(Steps(tree.GetAndClear("R")), ElementsAre("A 0/-1", "A1 10/0", "B 20/-1"));
}

// Chains outlive the 2048 entries: every node is linked as it arrives and stays reachable from
// the first, which waits for its parent.
TEST(TraceTreeTest, TakesOutAChainFarDeeperThanTheMaps) {
  constexpr int kDepth = 100000;
  TraceTree tree("t1");
  const int64_t empty_bytes = tree.Bytes();
  tree.Put(MakeNode("n0", "R"));
  for (int i = 1; i < kDepth; ++i) tree.Put(MakeNode(Sprintf("n%d", i), Sprintf("n%d", i - 1)));
  EXPECT_EQ(tree.Size(), 2048);
  EXPECT_EQ(tree.NodeCount(), kDepth);
  // The oldest node still found lists itself and 1024 of its 2047 descendants.
  EXPECT_EQ(tree.Get(Sprintf("n%d", kDepth - 2048))->size(), 1025u);
  tree.PutRoot(MakeNode("R", "", 1, 1));

  const auto out = tree.GetAndClear("R");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1024u);
  for (size_t k = 0; k < out->size(); ++k) {
    EXPECT_EQ((*out)[k]->ID, Sprintf("n%d", k));
    EXPECT_EQ((*out)[k]->PStepID, k == 0 ? -1 : int64_t(k) * 10 - 10);
  }
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.NodeCount(), 0);
  EXPECT_EQ(tree.Bytes(), empty_bytes);
  EXPECT_EQ(tree.TakeDrops().cut_nodes, kDepth - 1024);
}

TEST(TraceTreeTest, DropsADeepChainWithTheTree) {
  // Built from the leaf up: every parent finds its child waiting.
  TraceTree tree("t1");
  for (int i = 100000; i-- > 0;) tree.Put(MakeNode(Sprintf("n%d", i), Sprintf("n%d", i - 1)));
  EXPECT_EQ(tree.NodeCount(), 100000);
  const auto listed = tree.Get("n0");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->back()->ID, "n1024");
  tree.Clear();
  EXPECT_EQ(tree.NodeCount(), 0);
}

TEST(TraceTreeTest, LoopsOfReusedIdsAreWalkedOnce) {
  struct LoopCase {
    const char* name;
    std::vector<Op> ops;
    const char* take;
    std::vector<std::string> get;    // Get before the take
    std::vector<std::string> steps;  // GetAndClear
  };
  const std::vector<LoopCase> cases = {
      {"two spans naming each other",
       {{false, "a", "b"}, {false, "b", "a"}},
       "a",
       {"a 0/-1", "b 0/-1"},
       {"b 0/-1"}},
      {"three spans in a ring",
       {{false, "a", "c"}, {false, "b", "a"}, {false, "c", "b"}},
       "b",
       {"b 0/-1", "c 0/-1", "a 0/-1"},
       {"c 0/-1", "a 10/0"}},
      {"a ring with a branch",
       {{false, "a", "b"}, {false, "x", "a"}, {false, "b", "a"}, {false, "y", "b"}},
       "a",
       {"a 0/-1", "x 0/-1", "b 0/-1", "y 0/-1"},
       {"x 0/-1", "b 10/-1", "y 20/10"}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TraceTree tree("t1");
    for (const Op& op : c.ops) tree.Put(MakeNode(op.id, op.pid, op.start, op.end));
    EXPECT_THAT(Steps(tree.Get(c.take)), ElementsAreArray(c.get));
    EXPECT_THAT(Steps(tree.GetAndClear(c.take)), ElementsAreArray(c.steps));
    EXPECT_EQ(tree.Size(), 0);
    // Taking them out again through any of them finds nothing.
    for (const Op& op : c.ops) EXPECT_EQ(tree.GetAndClear(op.id), std::nullopt);
  }
}

TEST(TraceTreeTest, LoopsLeaveWithTheirTree) {
  // A ring that no root ever takes, beside a root that is taken out: the tree goes with the ring
  // still in it (the leak check of the sanitizer build sees whether anything stays).
  auto tree = NewTraceTree("t1");
  tree->Put(MakeNode("a", "b", 50));
  tree->Put(MakeNode("b", "a", 50));
  tree->Put(MakeNode("C", "R", 5));
  tree->PutRoot(MakeNode("R", "", 1, 9));
  EXPECT_THAT(Steps(tree->GetAndClear("R")), ElementsAre("C 0/-1"));
  EXPECT_EQ(tree->Size(), 2);
  EXPECT_EQ(tree->NodeCount(), 2);
  tree.reset();
}

// Nodes that nothing found reaches any more are let go while the tree lives; those reached
// through a node that is still found are kept, whatever the maps pushed out.
TEST(TraceTreeTest, LetsGoOfWhatCanNoLongerBeReached) {
  TraceTree tree("t1");
  for (int i = 0; i < 1000; ++i) tree.Put(MakeNode(Sprintf("c%d", i), "P", 5));
  tree.Put(MakeNode("P", "R", 5));  // links the 1000 and waits for R
  // 10000 pairs of spans naming each other: rings that leave entry as new ones come.
  for (int i = 0; i < 10000; ++i) {
    tree.Put(MakeNode(Sprintf("x%d", i), Sprintf("y%d", i), 50));
    tree.Put(MakeNode(Sprintf("y%d", i), Sprintf("x%d", i), 50));
  }
  EXPECT_EQ(tree.Size(), 2048);
  EXPECT_LT(tree.NodeCount(), 10000);
  const TreeDrops drops = tree.TakeDrops();
  EXPECT_EQ(drops.evicted_nodes, 21001 - 2048);
  EXPECT_EQ(drops.evicted_orphans, 0);

  tree.PutRoot(MakeNode("R", "", 1, 9));
  const auto out = tree.GetAndClear("R");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1001u);
  EXPECT_EQ(Steps(*out)[1000], "c999 10000/0");
}

TEST(TraceTreeTest, CountsItsBytes) {
  TraceTree tree("t1");
  const int64_t empty = tree.Bytes();
  NodePtr a = MakeNode(" A ", "R");
  a->DataBytes = 1000;
  NodePtr b = MakeNode("B", "R");
  b->DataBytes = -5;  // counts as 0
  tree.Put(a);
  tree.Put(b);
  EXPECT_EQ(a->Bytes() - b->Bytes(), 1000);  // the ids are trimmed to the same length
  EXPECT_EQ(tree.Bytes(), empty + a->Bytes() + b->Bytes());
  a->DataBytes = 0;  // what was counted when it came is what is taken off
  NodePtr r = MakeNode("R", "", 1, 1);
  tree.PutRoot(r);
  tree.GetAndClear("R");
  EXPECT_EQ(tree.Bytes(), empty);
}

TEST(TraceTreeTest, NodeText) {
  TraceTree tree("t1");
  tree.Put(MakeNode("A", "R"));
  tree.Put(MakeNode("B", "R"));
  tree.Put(MakeNode("A1", "A"));
  tree.PutRoot(MakeNode("R", "", 1, 1));
  const auto out = tree.GetAndClear("R");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0]->String(), "Node pid: R id: A child: true next: true");
  EXPECT_EQ((*out)[2]->String(), "Node pid: R id: B child: false next: false");
  EXPECT_EQ(MakeNode("X")->String(), "Node pid:  id: X child: false next: false");
}

}  // namespace
}  // namespace tarvek::agent::otlp::span
