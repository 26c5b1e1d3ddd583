/*
 * Checks a tree that maps slash-separated patterns to values, where a "*" segment stands for one
 * non-empty segment. Inserting walks or creates one node per segment, and finding follows a single
 * child at each level without returning to try another. Enumerators expose the nodes depth first,
 * including those without a value. A simple model replays random inserts and searches for
 * comparison, and a threaded test runs searches and enumerations during inserts.
 */
#include "common/util/pathutil/path_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarvek::pathutil {
namespace {

// The stored text, or "<absent>".
std::string Text(const std::any& v) {
  // The cast throws std::bad_any_cast if a value of another type was stored, so tests using this
  // helper must insert std::string and not a bare literal.
  return v.has_value() ? std::any_cast<std::string>(v) : "<absent>";
}

TEST(PathTreeTest, MatchesLevelByLevelWithoutBacktracking) {
  PathTree tree;
  EXPECT_FALSE(tree.Insert("/a/*/d", std::string("P1")).has_value());
  EXPECT_FALSE(tree.Insert("/a/b/c", std::string("P2")).has_value());
  const struct {
    const char* path;
    const char* want;
  } cases[] =
      {
          {"/a/b/c", "P2"},         {"/a/x/d", "P1"},
          {"/a/b/d", "<absent>"},  // the named b is taken and fails below; "*" is not tried
          {"/a/x", "<absent>"},    // the "*" node only leads further
          {"/a//d", "<absent>"},   // "*" needs a non-empty segment
          {"/a/x/d/e", "<absent>"}, {"/A/x/d", "<absent>"},
          {"a/x/d", "<absent>"},    {"/", "<absent>"},
          {"", "<absent>"},
      };
  for (const auto& c : cases) EXPECT_EQ(Text(tree.Find(c.path)), c.want) << c.path;
}

TEST(PathTreeTest, InsertReplacesAndCountsNodes) {
  PathTree tree;
  EXPECT_FALSE(tree.Insert("/a/b", std::string("v1")).has_value());
  EXPECT_EQ(tree.Size(), 3);  // "", a, b
  EXPECT_EQ(Text(tree.Insert("/a/b", std::string("v2"))), "v1");
  EXPECT_EQ(tree.Size(), 3);
  EXPECT_EQ(Text(tree.Find("/a/b")), "v2");
  EXPECT_FALSE(tree.Insert("/a/b/c", std::string("v3")).has_value());
  // The nodes for "", "a" and "b" are shared with the earlier pattern, so only "c" is new.
  EXPECT_EQ(tree.Size(), 4);
  // A shorter path ends on a node that only leads further.
  EXPECT_EQ(Text(tree.Find("/a")), "<absent>");
  // A pattern without a leading '/' starts from another first-level node.
  EXPECT_FALSE(tree.Insert("x/y", std::string("v4")).has_value());
  // Nothing is shared with the patterns under the empty first segment: "x" and "y" bring the count
  // from 4 to 6.
  EXPECT_EQ(tree.Size(), 6);
  EXPECT_EQ(Text(tree.Find("x/y")), "v4");
}

TEST(PathTreeTest, RefusedInsertsStoreNothing) {
  PathTree tree;
  EXPECT_FALSE(tree.Insert("", std::string("v")).has_value());
  // A path needs at least two segments. "/a" below has two, "" and "a", and is refused because its
  // value is empty instead.
  EXPECT_FALSE(tree.Insert("single", std::string("v")).has_value());
  EXPECT_FALSE(tree.Insert("/a", std::any()).has_value());
  EXPECT_FALSE(tree.InsertArray({}, std::string("v")).has_value());
  EXPECT_FALSE(tree.InsertArray({"only"}, std::string("v")).has_value());
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_FALSE(tree.Find("single").has_value());
  EXPECT_FALSE(tree.FindArray({}).has_value());
}

TEST(PathTreeTest, NamedSiblingsNewestFirstWildcardLast) {
  PathTree tree;
  tree.Insert("/*/w", std::string("star"));
  tree.Insert("/b/x", std::string("b"));
  tree.Insert("/c/y", std::string("c"));
  // A stored "*" is matched as text when inserting, so this replaces the first value.
  EXPECT_EQ(Text(tree.Insert("/*/w", std::string("star2"))), "star");

  std::vector<std::string> order;
  for (PathTreeEnumer e = tree.Paths(); e.HasMoreElements();) {
    std::string joined;
    for (const std::string& s : std::any_cast<std::vector<std::string>>(e.NextElement())) {
      joined += "/" + s;
    }
    order.push_back(joined);
  }
  // Each segment is printed with its own slash, so the empty first segment gives "/" and "/c/y"
  // becomes "//c/y". "c" precedes "b" because it was inserted later, while "*" comes last although
  // it was first.
  const std::vector<std::string> want = {"/", "//c", "//c/y", "//b", "//b/x", "//*", "//*/w"};
  EXPECT_EQ(order, want);
  // The search enters "b", which leads only to "x"; "z" has no node of its own, so the next search
  // goes through "*".
  EXPECT_EQ(Text(tree.Find("/b/w")), "<absent>");
  EXPECT_EQ(Text(tree.Find("/z/w")), "star2");
}

TEST(PathTreeTest, EnumeratorsWalkDepthFirst) {
  PathTree tree;
  EXPECT_FALSE(tree.Values().HasMoreElements());
  tree.Insert("p/q/r", std::string("pqr"));
  tree.Insert("p/s", std::string("ps"));
  tree.Insert("t/u", std::string("tu"));

  std::vector<std::string> values;
  for (PathTreeEnumer e = tree.Values(); e.HasMoreElements();)
    values.push_back(Text(e.NextElement()));
  EXPECT_EQ(values,
            (std::vector<std::string>{"<absent>", "tu", "<absent>", "ps", "<absent>", "pqr"}));

  std::vector<std::string> nodes;
  PathTreeEnumer entries = tree.Entries();
  while (entries.HasMoreElements()) {
    // The cast must name the stored type exactly, const pointer included. The entries are the
    // tree's own nodes, not copies.
    const auto* entry = std::any_cast<const ENTRY*>(entries.NextElement());
    nodes.push_back(entry->Node());
    if (entry->Node() == "r") {
      // Path lists the segments below the given top node, down to and including this one.
      EXPECT_EQ(entry->Path(tree.Top()), (std::vector<std::string>{"p", "q", "r"}));
      EXPECT_EQ(Text(entry->Value()), "pqr");
    }
  }
  // A parent comes before its children, and newer siblings come first: "t" was added after "p",
  // and "s" after "q".
  EXPECT_EQ(nodes, (std::vector<std::string>{"t", "u", "p", "s", "q", "r"}));
  EXPECT_FALSE(entries.NextElement().has_value());
}

TEST(PathTreeTest, EntryInclude) {
  PathTree tree;
  tree.Insert("/*/b", std::string("v"));
  PathTreeEnumer e = tree.Entries();
  e.NextElement();  // the empty first segment
  const auto* star = std::any_cast<const ENTRY*>(e.NextElement());
  ASSERT_EQ(star->Node(), "*");
  EXPECT_TRUE(star->Include("x"));
  // A literal "*" segment is accepted as well, being non-empty text.
  EXPECT_TRUE(star->Include("*"));
  EXPECT_FALSE(star->Include(""));
  const auto* b = std::any_cast<const ENTRY*>(e.NextElement());
  EXPECT_TRUE(b->Include("b"));
  EXPECT_FALSE(b->Include("B"));
}

// Finds run while another thread inserts; every pattern, once stored, is found from then on.
// A plain model of the search: each level is a list of children, named ones newest first and the
// "*" last, and the first child that takes the segment is followed.
struct ModelNode {
  std::string node;
  // Empty means that the node only leads further.
  std::string value;
  // The order decides which child a search takes, so inserts must keep "*" at the end.
  std::vector<ModelNode> children;
};

// Handles segs[level] among the children of `at`, then recurses for the rest. The segments must
// not be empty, and level must be a valid index into them.
void ModelInsert(ModelNode& at, const std::vector<std::string>& segs, size_t level,
                 const std::string& value) {
  auto it = std::find_if(at.children.begin(), at.children.end(),
                         [&](const ModelNode& c) { return c.node == segs[level]; });
  if (it == at.children.end()) {
    // Inserting may move the siblings, so the iterator is taken from the insert's result.
    it = segs[level] == "*"
             ? at.children.insert(at.children.end(), ModelNode{segs[level], "", {}})
             : at.children.insert(at.children.begin(), ModelNode{segs[level], "", {}});
  }
  if (level + 1 == segs.size()) {
    it->value = value;
  } else {
    ModelInsert(*it, segs, level + 1, value);
  }
}

std::string ModelFind(const ModelNode& top, const std::vector<std::string>& segs) {
  const ModelNode* at = &top;
  for (const std::string& seg : segs) {
    auto it = std::find_if(at->children.begin(), at->children.end(), [&](const ModelNode& c) {
      // An empty segment can match only a child whose own text is empty. A named child is met
      // before "*" because of the order kept by ModelInsert.
      return (c.node == "*" && !seg.empty()) || c.node == seg;
    });
    if (it == at->children.end()) return "<absent>";
    // The choice is final: if a deeper level fails, the search ends as absent.
    at = &*it;
  }
  return at->value.empty() ? "<absent>" : at->value;
}

// Wide levels (hundreds of siblings, so the tree indexes them) and narrow ones, with "*" and empty
// segments, searched for paths that hit, miss and need the "*": the tree answers as the model.
TEST(PathTreeTest, WideLevelsAnswerAsTheSiblingWalk) {
  // The fixed seed makes the sequence of paths the same on every run.
  std::mt19937 rng(7);
  auto segment = [&rng](int names) -> std::string {
    // Yields 0 to names + 1: the two highest results stand for "*" and the empty segment. With 4
    // names the outcomes are "s0" to "s3", "*" and "".
    const int r = static_cast<int>(rng() % static_cast<unsigned>(names + 2));
    if (r == names) return "*";
    if (r == names + 1) return "";
    return "s" + std::to_string(r);
  };
  auto path = [&](int names) {
    // The leading empty segment matches what a path starting with '/' splits into, and with one to
    // three more segments no path is too short to be stored.
    std::vector<std::string> segs{""};
    const int depth = 1 + static_cast<int>(rng() % 3);
    segs.push_back(segment(names));
    for (int d = 1; d < depth; ++d) segs.push_back(segment(4));
    return segs;
  };
  PathTree tree;
  ModelNode model;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> segs = path(400);
    const std::string value = "v" + std::to_string(i);
    tree.InsertArray(segs, value);
    ModelInsert(model, segs, 0, value);
    if (i % 50 != 0) continue;
    // Searches between inserts: levels get indexed while the tree grows.
    for (int k = 0; k < 200; ++k) {
      // Drawing from 450 names when inserts use 400 means that "s400" to "s449" have no node of
      // their own, so those searches miss or need the "*".
      std::vector<std::string> q = path(450);
      std::string joined = q[0];
      for (size_t j = 1; j < q.size(); ++j) joined += "/" + q[j];
      const std::string want = ModelFind(model, q);
      ASSERT_EQ(Text(tree.FindArray(q)), want) << joined;
      // The joined text starts with '/' because q[0] is empty, so splitting it must give the same
      // segments and the same answer as the array form.
      ASSERT_EQ(Text(tree.Find(joined)), want) << joined;
    }
  }
}

TEST(PathTreeTest, ConcurrentFindDuringInsert) {
  PathTree tree;
  tree.Insert("/api/*/detail", std::string("detail"));
  constexpr int kPatterns = 400;
  std::atomic<int> stored{0};
  std::atomic<bool> ok{true};

  std::thread writer([&] {
    for (int i = 0; i < kPatterns; ++i) {
      tree.Insert("/api/v" + std::to_string(i) + "/*", "v" + std::to_string(i));
      // Published after the insert returns. A reader that acquires the value n can thus rely on
      // patterns 0 to n - 1 being stored.
      stored.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (stored.load(std::memory_order_acquire) < kPatterns) {
        const int seen = stored.load(std::memory_order_acquire);
        if (seen > 0) {
          // Looks for the newest pattern known to be stored, where a late or partial publication
          // would be most likely to show.
          const int i = seen - 1;
          if (Text(tree.Find("/api/v" + std::to_string(i) + "/x")) != "v" + std::to_string(i)) {
            ok = false;
          }
        }
        // No stored name begins with "u", so this search has to pass the growing row of named
        // siblings and reach "*".
        if (Text(tree.Find("/api/u7/detail")) != "detail") ok = false;
        // The values are discarded; the point is that walking the tree works while nodes are being
        // added.
        for (PathTreeEnumer e = tree.Values(); e.HasMoreElements();) e.NextElement();
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(ok);
  // The first pattern makes 4 nodes: "", "api", "*" and "detail". Each of the 400 others adds its
  // name and a "*" below it, giving 804.
  EXPECT_EQ(tree.Size(), 4 + 2 * kPatterns);
}

}  // namespace
}  // namespace tarvek::pathutil
