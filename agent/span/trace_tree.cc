#include "agent/span/trace_tree.h"

#include <algorithm>
#include <utility>

#include "common/base/check.h"
#include "common/base/unicode.h"

namespace tarvek::agent::otlp::span {
namespace {

// The fixed share of a tree: the object and the bucket tables of its two maps.
constexpr int64_t kTreeFixedBytes = static_cast<int64_t>(
    sizeof(TraceTree) + 2 * TraceTree::kInitialBuckets * sizeof(std::shared_ptr<void>) + 256);

// The node list is swept for unreachable nodes once it holds this many, or twice what the last
// sweep kept.
constexpr size_t kMinSweepAt = 4 * TraceTree::kMaxEntries;

}  // namespace

// Calls visit on top and on every node below it through child and sibling links, each once in
// this walk.
template <typename Visit>
void TraceTree::reach(Node* top, uint64_t walk, Visit&& visit) {
  if (top->mark_ == walk) return;
  top->mark_ = walk;
  visit(top);
  std::vector<Node*> chains;  // first children whose sibling chains are still to walk
  if (top->child_ != nullptr) chains.push_back(top->child_);
  while (!chains.empty()) {
    Node* n = chains.back();
    chains.pop_back();
    for (; n != nullptr; n = n->next_) {
      if (n->mark_ == walk) continue;
      n->mark_ = walk;
      visit(n);
      if (n->child_ != nullptr) chains.push_back(n->child_);
    }
  }
}

// In insertion order, under one hold of the map's lock; visit must not touch the map.
template <typename Visit>
void TraceTree::ForEach(const NodeMap& map, Visit&& visit) {
  map.ForEach([](int64_t) {}, [&](const std::string&, Node* n) { visit(n); });
}

TraceTree::TraceTree(std::string_view trace_id)
    : trace_id_(trace_id),
      entry_(kInitialBuckets),
      orphans_entry_(kInitialBuckets),
      bytes_(kTreeFixedBytes + static_cast<int64_t>(trace_id.size())),
      sweep_at_(kMinSweepAt) {
  entry_.SetMax(entry_max_);
  orphans_entry_.SetMax(kMaxEntries);
}

std::shared_ptr<TraceTree> NewTraceTree(std::string_view trace_id) {
  return std::make_shared<TraceTree>(trace_id);
}

void TraceTree::SetMax(int64_t n) {
  entry_max_ = n;
  entry_.SetMax(n);
}

TreeDrops TraceTree::TakeDrops() { return std::exchange(drops_, TreeDrops{}); }

void TraceTree::Put(NodePtr node) {
  place(node);
  Node* n = node.get();
  PutBounded(entry_, entry_max_, n, drops_.evicted_nodes);
  LinkParent(n);
  LinkChildren(n);
  MaybeSweep();
}

void TraceTree::PutRoot(NodePtr node) {
  place(node);
  Node* n = node.get();
  PutBounded(entry_, entry_max_, n, drops_.evicted_nodes);
  LinkChildren(n);
  LinkOperhans(n);
  MaybeSweep();
}

std::optional<std::vector<NodePtr>> TraceTree::GetAndClear(std::string_view span_id) {
  if (TrimSpace(span_id).empty()) return std::nullopt;
  Node* root = entry_.Remove(span_id);
  if (root == nullptr) return std::nullopt;
  return GetAndClear(root);
}

std::optional<std::vector<NodePtr>> TraceTree::Get(std::string_view span_id) {
  if (TrimSpace(span_id).empty()) return std::nullopt;
  Node* root = entry_.Get(span_id);
  if (root == nullptr) return std::nullopt;
  return get(root);
}

void TraceTree::Clear() {
  entry_.Clear();
  orphans_entry_.Clear();
  for (const NodePtr& n : nodes_) bytes_ -= n->counted_;
  nodes_.clear();
  sweep_at_ = kMinSweepAt;
}

// Takes the node into the node list with its ids trimmed.
void TraceTree::place(const NodePtr& node) {
  CHECK(node != nullptr);
  CHECK(!node->placed_) << "span node " << node->ID << " given to a tree twice";
  node->placed_ = true;
  // Ids come trimmed as a rule (hex of the span's bytes): they are copied only when they are not.
  if (const std::string_view id = TrimSpace(node->ID); id.size() != node->ID.size()) {
    node->ID = std::string(id);
  }
  if (const std::string_view pid = TrimSpace(node->PID); pid.size() != node->PID.size()) {
    node->PID = std::string(pid);
  }
  node->slot_ = nodes_.size();
  node->counted_ = node->Bytes();
  bytes_ += node->counted_;
  nodes_.push_back(node);
}

// Puts node under its ID. A new key that finds the map full first pushes out the oldest entries
// here rather than inside the map, so that they are counted.
void TraceTree::PutBounded(NodeMap& map, int64_t max, Node* node, int64_t& evicted) {
  if (max > 0 && !map.ContainsKey(node->ID)) {
    while (map.Size() >= max) {
      map.RemoveFirst();
      ++evicted;
    }
  }
  map.Assign(node->ID, node);
}

void TraceTree::LinkParent(Node* node) {
  if (!node->PID.empty()) {
    Node* parent = entry_.Get(node->PID);
    // A span that names itself as parent finds itself here; it waits as an orphan instead.
    if (parent != nullptr && parent != node) {
      link(parent, node);
      return;
    }
  }
  PutBounded(orphans_entry_, kMaxEntries, node, drops_.evicted_orphans);
}

void TraceTree::LinkChildren(Node* node) {
  if (orphans_entry_.IsEmpty()) return;
  std::vector<Node*> linked;
  ForEach(orphans_entry_, [&](Node* orphan) {
    if (orphan != node && orphan->PID == node->ID) {
      link(node, orphan);
      linked.push_back(orphan);
    }
  });
  for (Node* n : linked) orphans_entry_.Remove(n->ID);
}

void TraceTree::LinkOperhans(Node* root) {
  if (orphans_entry_.IsEmpty()) return;
  std::vector<Node*> linked;
  ForEach(orphans_entry_, [&](Node* orphan) {
    if (root->StartTimestamp <= orphan->StartTimestamp &&
        orphan->StartTimestamp <= root->EndTimestamp) {
      link(root, orphan);
      linked.push_back(orphan);
    }
  });
  for (Node* n : linked) orphans_entry_.Remove(n->ID);
}

// Appends child after the parent's last child. Only orphans and new nodes are linked, and neither
// is in any sibling chain yet.
void TraceTree::link(Node* parent, Node* child) {
  CHECK(!child->linked_ && child->next_ == nullptr) << "span node " << child->ID << " linked twice";
  child->linked_ = true;
  if (parent->child_ == nullptr) {
    parent->child_ = child;
  } else {
    parent->tail_->next_ = child;
  }
  parent->tail_ = child;
  ++parent->Count;
}

std::vector<NodePtr> TraceTree::GetAndClear(Node* root) {
  // A node found under a span id may also wait as an orphan; taken out, it waits no more.
  if (orphans_entry_.Get(root->ID) == root) orphans_entry_.Remove(root->ID);
  root->taken_ = true;
  root->StepID = -1;
  std::vector<NodePtr> out;
  if (root->child_ != nullptr) {
    // Walk state: the node to look at and its parent's step id; the stack keeps where to go on
    // after a node's children (its next sibling) with that sibling's parent step id.
    struct Resume {
      Node* node;
      int64_t parent_step;
    };
    std::vector<Resume> stack;
    Node* cur = root->child_;
    int64_t parent_step = root->StepID;
    int64_t visits = 0;
    int64_t step = 0;
    for (;;) {
      if (cur == nullptr) {
        if (stack.empty()) break;
        cur = stack.back().node;
        parent_step = stack.back().parent_step;
        stack.pop_back();
        continue;
      }
      Node* n = cur;
      cur = n->next_;
      // Taken out before (with all below it), or the root again through a loop.
      if (n->taken_) continue;
      n->taken_ = true;
      n->PStepID = parent_step;
      if (visits < kMaxTakeOut) {
        n->StepID = step;
        step += 10;
        out.push_back(nodes_[n->slot_]);
      } else {
        ++drops_.cut_nodes;
      }
      if (entry_.Get(n->ID) == n) entry_.Remove(n->ID);
      ++visits;
      if (n->child_ != nullptr) {
        stack.push_back(Resume{cur, parent_step});
        cur = n->child_;
        parent_step = n->StepID;
      }
    }
  }
  // A root under no parent is reached from nothing: it goes now with all it reached. One that is
  // linked (an id used again) stays reachable through its parent and goes with a later sweep.
  if (!root->linked_) release(root);
  return out;
}

std::vector<NodePtr> TraceTree::get(Node* root) {
  const uint64_t walk = ++walk_;
  root->mark_ = walk;
  std::vector<NodePtr> out{nodes_[root->slot_]};
  std::vector<Node*> stack;
  Node* cur = root->child_;
  int64_t listed = 0;
  while (listed < kMaxTakeOut) {
    if (cur == nullptr) {
      if (stack.empty()) break;
      cur = stack.back();
      stack.pop_back();
      continue;
    }
    Node* n = cur;
    cur = n->next_;
    if (n->taken_ || n->mark_ == walk) continue;
    n->mark_ = walk;
    out.push_back(nodes_[n->slot_]);
    ++listed;
    if (n->child_ != nullptr) {
      stack.push_back(cur);
      cur = n->child_;
    }
  }
  return out;
}

void TraceTree::release(Node* top) {
  std::vector<Node*> gone;
  reach(top, ++walk_, [&](Node* n) { gone.push_back(n); });
  for (Node* n : gone) {
    CHECK(n->taken_) << "span node " << n->ID << " let go while it can be found";
    DropNode(n);
  }
}

// Takes the node out of the node list (the last one moves into its slot); the node is freed
// unless a caller still holds it.
void TraceTree::DropNode(Node* node) {
  const size_t slot = node->slot_;
  bytes_ -= node->counted_;
  if (slot + 1 != nodes_.size()) {
    nodes_[slot] = std::move(nodes_.back());
    nodes_[slot]->slot_ = slot;
  }
  nodes_.pop_back();
}

void TraceTree::MaybeSweep() {
  if (nodes_.size() < sweep_at_) return;
  sweep();
  sweep_at_ = std::max(kMinSweepAt, 2 * nodes_.size());
}

void TraceTree::sweep() {
  const uint64_t walk = ++walk_;
  auto keep = [](Node*) {};
  ForEach(entry_, [&](Node* n) { reach(n, walk, keep); });
  ForEach(orphans_entry_, [&](Node* n) { reach(n, walk, keep); });
  size_t kept = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    NodePtr& n = nodes_[i];
    if (n->mark_ != walk) {
      bytes_ -= n->counted_;
      n.reset();
      continue;
    }
    n->slot_ = kept;
    if (kept != i) nodes_[kept] = std::move(n);
    ++kept;
  }
  nodes_.resize(kept);
}

}  // namespace tarvek::agent::otlp::span
