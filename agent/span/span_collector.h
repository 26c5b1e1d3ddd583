// SpanCollector: the trace trees (trace_tree.h) of every trace with waiting spans, by trace id,
// oldest first.
//
// Put and PutRoot give the node to the tree of the trace, made when missing. GetAndClear takes a
// subtree out of its tree (see TraceTree) and removes the tree once nothing in it can be found by
// span id any more. A blank trace or span id gives none and changes nothing.
//
// Limits, applied by Put and PutRoot (lowering one pushes nothing out before the next put):
// - SetMax: the number of trees (0 or less: none). A new trace that finds the collector full
//   first pushes out the oldest trees, each with all its nodes.
// - SetMaxBytes: what the trees hold, as TraceTree::Bytes counts it (0 or less: none). After the
//   put, the oldest trees go, one by one, until the rest fit; the tree just put to goes too when it
//   is the oldest or does not fit alone.
// Every drop is counted for the owner to log (Drops).
//
// Locking: one mutex covers every operation on the trees. The limits are atomics, so a
// configuration task sets them without waiting for a walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/span/node.h"
#include "agent/span/trace_tree.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::agent::otlp::span {

// What left the collector without being taken out, since it was made.
struct SpanDrops {
  int64_t evicted_trees = 0;       // pushed out by the tree limit (SetMax)
  int64_t byte_evicted_trees = 0;  // pushed out by the byte limit (SetMaxBytes)
  int64_t evicted_tree_nodes = 0;  // entries of those trees
  int64_t evicted_nodes = 0;       // pushed out of a tree's entry map
  int64_t evicted_orphans = 0;     // pushed out of a tree's orphan map
  int64_t cut_nodes = 0;           // walked by GetAndClear beyond the 1024 returned
};

class SpanCollector {
 public:
  static constexpr int64_t kDefaultMax = 100000;
  static constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

  SpanCollector() = default;
  SpanCollector(const SpanCollector&) = delete;
  SpanCollector& operator=(const SpanCollector&) = delete;

  // node: made by the caller and not yet given to any tree.
  void Put(std::string_view trace_id, NodePtr node);
  void PutRoot(std::string_view trace_id, NodePtr node);
  std::optional<std::vector<NodePtr>> GetAndClear(std::string_view trace_id,
                                                  std::string_view span_id);
  // As GetAndClear with TraceTree::Get: nothing is numbered or removed.
  std::optional<std::vector<NodePtr>> Get(std::string_view trace_id, std::string_view span_id);

  void SetMax(int64_t n) { max_.store(n, std::memory_order_relaxed); }
  void SetMaxBytes(int64_t n) { max_bytes_.store(n, std::memory_order_relaxed); }

  // Number of trees.
  int64_t Size() const;
  // What the trees hold, the sum of TraceTree::Bytes.
  int64_t Bytes() const;
  SpanDrops Drops() const;

 private:
  using TreeMap = hmap::StringKeyLinkedMap<std::shared_ptr<TraceTree>>;

  std::shared_ptr<TraceTree> GetTraceTree(std::string_view trace_id) const REQUIRES(mu_);
  // The tree of the trace, made (after the tree limit is applied) when missing.
  std::shared_ptr<TraceTree> TreeFor(std::string_view trace_id) REQUIRES(mu_);
  // Books what a call on tree changed: its bytes (from before) and its drops.
  void settle(TraceTree& tree, int64_t before) REQUIRES(mu_);
  void ApplyByteLimit() REQUIRES(mu_);
  void EvictOldest() REQUIRES(mu_);

  std::atomic<int64_t> max_{kDefaultMax};
  std::atomic<int64_t> max_bytes_{kDefaultMaxBytes};

  mutable Mutex mu_;
  // Unbounded as a map: the collector applies its limits itself, so that it knows what leaves.
  TreeMap entry_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  SpanDrops drops_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::otlp::span
