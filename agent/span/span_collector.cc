/*
 * Keeps a running byte total over all trace trees by measuring a tree before and after each call
 * that changes it, so no put has to sum every tree. A put finds or makes the tree, changes it,
 * books the difference and then applies the byte limit. A take-out books the same way and drops a
 * tree left without entries. The private helpers expect the lock to be held already.
 */
#include "agent/span/span_collector.h"

#include <string>
#include <utility>

#include "common/base/unicode.h"

namespace tarvek::agent::otlp::span {

void SpanCollector::Put(std::string_view trace_id, NodePtr node) {
  MutexLock lock(mu_);
  std::shared_ptr<TraceTree> tree = TreeFor(trace_id);
  // Read after TreeFor, which has already booked a new tree's fixed share; settle then adds only
  // what the node brings.
  const int64_t before = tree->Bytes();
  tree->Put(std::move(node));
  settle(*tree, before);
  ApplyByteLimit();
}

void SpanCollector::PutRoot(std::string_view trace_id, NodePtr node) {
  MutexLock lock(mu_);
  std::shared_ptr<TraceTree> tree = TreeFor(trace_id);
  const int64_t before = tree->Bytes();
  tree->PutRoot(std::move(node));
  settle(*tree, before);
  ApplyByteLimit();
}

std::optional<std::vector<NodePtr>> SpanCollector::GetAndClear(std::string_view trace_id,
                                                               std::string_view span_id) {
  if (TrimSpace(trace_id).empty() || TrimSpace(span_id).empty()) return std::nullopt;
  MutexLock lock(mu_);
  std::shared_ptr<TraceTree> tree = GetTraceTree(trace_id);
  if (tree == nullptr) return std::nullopt;
  const int64_t before = tree->Bytes();
  std::optional<std::vector<NodePtr>> out = tree->GetAndClear(span_id);
  settle(*tree, before);
  if (tree->Size() == 0) {
    // Subtracted before Clear, which lowers the tree's own count and would leave the bytes of its
    // remaining nodes in the total.
    bytes_ -= tree->Bytes();
    tree->Clear();
    entry_.Remove(trace_id);
  }
  return out;
}

std::optional<std::vector<NodePtr>> SpanCollector::Get(std::string_view trace_id,
                                                       std::string_view span_id) {
  if (TrimSpace(trace_id).empty() || TrimSpace(span_id).empty()) return std::nullopt;
  MutexLock lock(mu_);
  std::shared_ptr<TraceTree> tree = GetTraceTree(trace_id);
  if (tree == nullptr) return std::nullopt;
  return tree->Get(span_id);
}

int64_t SpanCollector::Size() const {
  MutexLock lock(mu_);
  return entry_.Size();
}

int64_t SpanCollector::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

SpanDrops SpanCollector::Drops() const {
  MutexLock lock(mu_);
  return drops_;
}

std::shared_ptr<TraceTree> SpanCollector::GetTraceTree(std::string_view trace_id) const {
  return entry_.Get(trace_id);
}

std::shared_ptr<TraceTree> SpanCollector::TreeFor(std::string_view trace_id) {
  std::shared_ptr<TraceTree> tree = GetTraceTree(trace_id);
  if (tree != nullptr) return tree;
  const int64_t max = max_.load(std::memory_order_relaxed);
  // A lowered limit can need several rounds: with 5 trees and a limit of 3, three go and the new
  // one makes 3.
  while (max > 0 && entry_.Size() >= max) {
    EvictOldest();
    ++drops_.evicted_trees;
  }
  tree = NewTraceTree(trace_id);
  bytes_ += tree->Bytes();
  entry_.Put(trace_id, tree);
  return tree;
}

void SpanCollector::settle(TraceTree& tree, int64_t before) {
  // Negative after a take-out or a sweep: 1000 before and 700 after lowers the total by 300.
  bytes_ += tree.Bytes() - before;
  const TreeDrops d = tree.TakeDrops();
  drops_.evicted_nodes += d.evicted_nodes;
  drops_.evicted_orphans += d.evicted_orphans;
  drops_.cut_nodes += d.cut_nodes;
}

void SpanCollector::ApplyByteLimit() {
  const int64_t max = max_bytes_.load(std::memory_order_relaxed);
  // A total equal to the limit stays.
  while (max > 0 && bytes_ > max && !entry_.IsEmpty()) {
    EvictOldest();
    ++drops_.byte_evicted_trees;
  }
}

// Leaves counting the tree to the caller, since each limit has its own counter.
void SpanCollector::EvictOldest() {
  const std::string key = entry_.GetFirstKey();
  std::shared_ptr<TraceTree> tree = entry_.Remove(key);
  if (tree == nullptr) return;
  drops_.evicted_tree_nodes += tree->Size();
  bytes_ -= tree->Bytes();
}

}  // namespace tarvek::agent::otlp::span
