// Node: one span waiting in a trace tree (trace_tree.h) until the subtree of its server span is
// taken out.
//
// The caller makes a node, fills the public fields and hands it to TraceTree::Put or PutRoot,
// once: from then on the tree owns the links and numbers the node when it takes it out. Data is
// held type-erased; the tree never looks inside it. DataBytes is the caller's estimate of what
// Data holds, counted toward the collector's byte limit (span_collector.h).
//
// Links belong to the tree and are followed only by it: the first child, the next sibling and the
// last child, and whether the node is linked under a parent (walks carry the parent themselves, so
// no node points up). A node taken out keeps them, so HasChild and HasNext still tell whether it
// had a child or a next sibling; the nodes they pointed to may already be gone.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvek::agent::otlp::span {

class TraceTree;

class Node {
 public:
  std::string PID;        // parent span id; empty when the span has none
  std::string ID;         // span id
  int64_t PStepID = -1;   // the parent's step id, set when taken out (-1 under the root)
  int64_t StepID = 0;     // 0, 10, 20 ... set when taken out; -1 for the node taken out as root
  std::any Data;          // the span itself
  int64_t DataBytes = 0;  // bytes held by Data, as the caller estimates them (0 to 4 GiB)
  int64_t Count = 0;      // children linked under this node
  uint64_t StartTimestamp = 0;  // nanoseconds since the epoch
  uint64_t EndTimestamp = 0;    // nanoseconds since the epoch

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool HasParent() const { return linked_; }
  bool HasChild() const { return child_ != nullptr; }
  bool HasNext() const { return next_ != nullptr; }

  // "Node pid: <PID> id: <ID> child: <true|false> next: <true|false>".
  std::string String() const;

  // What the node counts toward a byte limit: a fixed share for the node and its map records,
  // both ids and DataBytes.
  int64_t Bytes() const;

 private:
  friend class TraceTree;

  // Set by the tree only. A node is linked at most once and never unlinked.
  bool linked_ = false;
  Node* child_ = nullptr;
  Node* next_ = nullptr;
  Node* tail_ = nullptr;

  bool placed_ = false;  // handed to a tree
  bool taken_ = false;   // taken out by GetAndClear; never walked again
  uint64_t mark_ = 0;    // the last walk that reached the node
  size_t slot_ = 0;      // index in its tree's node list
  int64_t counted_ = 0;  // Bytes() when it was placed
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace tarvek::agent::otlp::span
