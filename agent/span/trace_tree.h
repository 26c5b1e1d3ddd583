// TraceTree: the waiting spans of one trace, linked by parent span id, until the subtree of a
// server span is taken out and numbered for its steps.
//
// Maps. `entry` (span id -> node) holds every node that can still be found by id, `orphansEntry`
// the nodes not linked under a parent yet. Both keep insertion order, a key put again keeps its
// place, and a new key put into a full map (2048 entries) first pushes out the oldest entries.
//
// Put (a child span): trims ID and PID, puts the node into entry (a node already there under the
// id leaves the map but keeps its links), links it under the node of PID when entry holds one
// (else parks it as an orphan), then links under it, oldest first, every orphan that names it as
// parent. PutRoot (a server span): the same without the parent look-up and without parking; then
// it also links under itself, oldest first, every orphan left whose start lies within its own
// start and end (both included), whatever that orphan's PID says. Children are linked after the
// node's earlier children, in the order above.
//
// GetAndClear (span id): takes the node under the id out of entry as the root of a walk over its
// descendants in pre-order (each child, its own descendants, then the next sibling). The first
// 1024 nodes are returned, numbered StepID 0, 10, ... 10230 with PStepID their parent's StepID
// (-1 under the root); every node walked leaves the tree, returned or not. 1024 is the bound of a
// transaction's step collector (its default maximum of steps): the nodes beyond it are counted
// here as cut rather than handed out to be dropped there unseen. A root without a child gives an
// empty list; a blank or unknown id gives none.
//
// Ownership. The tree owns every node it was given (a node list) until the node is taken out or
// can no longer be reached from either map through child links: so a node pushed out of entry but
// linked under a node that is still found stays alive and is taken out through it, and nodes
// linked to nothing that is found are freed. Links never own anything and walks are loops, so
// chains of any depth are neither walked nor freed by recursion.
//
// Broken input. A span naming itself as parent is not linked under itself (it stays an orphan).
// Ids used again can link nodes into a loop; every walk marks the nodes it reached and never
// enters one twice, and nodes taken out are never walked again, so a loop is walked at most once
// and its nodes leave with the tree (or when nothing found reaches them any more).
//
// Bytes() counts what the tree holds: a fixed share for the tree, its trace id, and Node::Bytes()
// of every node it owns. The drops (nodes pushed out of a map, nodes walked beyond the 1024
// returned) are counted until TakeDrops.
//
// A tree is used by one thread at a time (the collector holds its lock around every use).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/span/node.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::agent::otlp::span {

// Nodes and subtrees that left the trees without being taken out through GetAndClear's list.
struct TreeDrops {
  int64_t evicted_nodes = 0;    // pushed out of entry by its bound
  int64_t evicted_orphans = 0;  // pushed out of orphansEntry: never adopted any more
  int64_t cut_nodes = 0;        // walked by GetAndClear beyond the 1024 returned
};

class TraceTree {
 public:
  static constexpr int64_t kMaxEntries = 2048;  // of entry (until SetMax) and of orphansEntry
  static constexpr int64_t kMaxTakeOut = 1024;  // nodes returned by one GetAndClear
  // Buckets each map starts with: most traces wait with a handful of spans, and a tree is made
  // for every trace, so its maps start small and grow as any map does.
  static constexpr int64_t kInitialBuckets = 7;

  explicit TraceTree(std::string_view trace_id);
  TraceTree(const TraceTree&) = delete;
  TraceTree& operator=(const TraceTree&) = delete;

  // node: made by the caller and not yet given to any tree.
  void Put(NodePtr node);
  void PutRoot(NodePtr node);

  std::optional<std::vector<NodePtr>> GetAndClear(std::string_view span_id);
  // The node under span_id followed by up to 1024 of its descendants in the same pre-order;
  // nothing is numbered or removed. None for a blank or unknown id.
  std::optional<std::vector<NodePtr>> Get(std::string_view span_id);

  // Empties both maps; every node the tree owned is let go.
  void Clear();
  // Entries of entry.
  int64_t Size() const { return entry_.Size(); }
  // The bound of entry (0 or less: none); applies from the next new key on.
  void SetMax(int64_t n);

  const std::string& TraceID() const { return trace_id_; }
  int64_t Bytes() const { return bytes_; }
  // Nodes the tree owns: those in its maps and those only linked under them.
  int64_t NodeCount() const { return static_cast<int64_t>(nodes_.size()); }
  // The drops since the last call.
  TreeDrops TakeDrops();

 private:
  using NodeMap = hmap::StringKeyLinkedMap<Node*>;

  void place(const NodePtr& node);
  void PutBounded(NodeMap& map, int64_t max, Node* node, int64_t& evicted);
  void LinkParent(Node* node);
  void LinkChildren(Node* node);
  void LinkOperhans(Node* root);
  void link(Node* parent, Node* child);
  std::vector<NodePtr> GetAndClear(Node* root);
  std::vector<NodePtr> get(Node* root);
  // Lets go of `top` and everything below it (all taken out, reached from nothing else).
  void release(Node* top);
  void DropNode(Node* node);
  // Lets go of every node that neither map reaches, once the node list has doubled.
  void MaybeSweep();
  void sweep();
  template <typename Visit>
  void reach(Node* top, uint64_t walk, Visit&& visit);
  template <typename Visit>
  static void ForEach(const NodeMap& map, Visit&& visit);

  const std::string trace_id_;
  NodeMap entry_;
  NodeMap orphans_entry_;
  int64_t entry_max_ = kMaxEntries;
  std::vector<NodePtr> nodes_;  // every node owned; Node::slot_ is its index
  int64_t bytes_ = 0;
  uint64_t walk_ = 0;  // the number of the last walk
  size_t sweep_at_;
  TreeDrops drops_;
};

std::shared_ptr<TraceTree> NewTraceTree(std::string_view trace_id);

}  // namespace tarvek::agent::otlp::span
