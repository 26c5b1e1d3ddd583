// PathTree: '/'-separated path patterns mapped to values, where a pattern segment "*" matches any
// one non-empty segment.
//
// Each node is one segment. At every level the named segments come first, the newest first, and
// the single "*" node of the level (if any) comes last. A search walks level by level, takes the
// first sibling that matches and never backtracks: after /a/*/d and /a/b/c are stored, /a/b/d
// finds nothing, because the named b is followed and fails below it.
//
// A node with many children also keeps them in a hash index by segment text, so that a search
// costs about the depth of the path however wide a level is; it finds the same node as the walk
// along the siblings would (the named sibling equal to the segment, else the "*").
//
// A tree only grows: values are replaced, nodes are never removed, so an ENTRY pointer stays valid
// as long as its tree. Values are any values; an empty std::any is the absent value.
//
// Concurrency: inserts take the tree's lock exclusively; Find, Size, ENTRY::Value and every
// enumerator step take it shared, so searches may run while another task inserts.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::pathutil {

class PathTree;

// One node. Its segment and parent are fixed when it is made; links and value change only under
// the owning tree's lock (the value is annotated; the links are reached only through the tree's
// own operations, which hold the lock).
class ENTRY {
 public:
  // Only a PathTree makes nodes.
  class Key {
    Key() = default;
    friend class PathTree;
  };
  explicit ENTRY(Key) {}

  // True when this node is "*" and `segment` is not empty, or when the two are equal byte for byte.
  bool Include(std::string_view segment) const;
  // The stored value, or an empty std::any when the node only leads further.
  std::any Value() const;
  const std::string& Node() const { return node_; }
  // The segments from just below `top` down to this node, top-most first. `top` must be an
  // ancestor of this node.
  std::vector<std::string> Path(const ENTRY* top) const;

 private:
  friend class PathTree;
  friend class PathTreeEnumer;

  SharedMutex* tree_lock_ = nullptr;  // the owning tree's lock
  std::string node_;
  std::any value_ GUARDED_BY(*tree_lock_);
  ENTRY* right_ = nullptr;
  ENTRY* child_ = nullptr;
  ENTRY* parent_ = nullptr;
  // The children counted, and once there are PathTree::kIndexAt of them, indexed by segment text
  // (the views point into the children's own node_, fixed for the tree's life).
  int32_t children_ = 0;
  std::unique_ptr<std::unordered_map<std::string_view, ENTRY*>> index_;
};

// A cursor over the segments being inserted or searched.
struct PATH {
  std::vector<std::string> Nodes;
  int32_t Level = 0;

  bool HasChild() const { return static_cast<size_t>(Level) + 1 < Nodes.size(); }
  const std::string& Node() const { return Nodes[static_cast<size_t>(Level)]; }
};

// Walks the nodes below the tree's top in depth-first order (a node, then its children, then its
// right siblings). It holds no lock between steps: a node inserted during the walk may or may not
// be seen. The tree must outlive it.
class PathTreeEnumer {
 public:
  static constexpr int32_t kPaths = 1;
  static constexpr int32_t kValues = 2;
  static constexpr int32_t kEntries = 3;

  bool HasMoreElements() const { return entry_ != nullptr; }
  // The element for the current node, then a move to the next one: a std::vector<std::string>
  // (the node's path below the top) for kPaths, the node's value (std::any, empty when absent)
  // for kValues, and `const ENTRY*` for kEntries. An empty std::any once the walk has ended.
  std::any NextElement();

  int32_t Type() const { return type_; }

 private:
  friend class PathTree;
  PathTreeEnumer(const PathTree* tree, const ENTRY* first, int32_t type);

  const PathTree* tree_;
  const ENTRY* entry_;
  int32_t type_;
};

class PathTree {
 public:
  PathTree();
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // Stores `value` under `path` split at every '/' (a leading '/' gives an empty first segment)
  // and gives the value it replaces, or an empty std::any. The empty text, a text of one segment
  // and an empty `value` store nothing and give an empty std::any.
  std::any Insert(std::string_view path, std::any value);
  std::any InsertArray(const std::vector<std::string>& segments, std::any value);
  // The value stored for the first pattern that `path` follows, or an empty std::any.
  std::any Find(std::string_view path) const;
  std::any FindArray(const std::vector<std::string>& segments) const;
  // The number of nodes made so far.
  int32_t Size() const;

  // Enumerators over every node below the top.
  PathTreeEnumer Paths() const { return Enumer(PathTreeEnumer::kPaths); }
  PathTreeEnumer Values() const { return Enumer(PathTreeEnumer::kValues); }
  PathTreeEnumer Entries() const { return Enumer(PathTreeEnumer::kEntries); }

  // The blank root; its segment takes no part in matching.
  const ENTRY* Top() const { return top_; }

 private:
  friend class ENTRY;
  friend class PathTreeEnumer;

  // The child count from which a node indexes its children.
  static constexpr int32_t kIndexAt = 8;

  ENTRY* NewENTRY(std::string node, ENTRY* parent) REQUIRES(lock_);
  // Counts (and indexes) `child`, just linked in below `parent`.
  void Linked(ENTRY* parent, ENTRY* child) REQUIRES(lock_);
  // The child of `parent` whose segment is `text` byte for byte ("*" too), or null.
  ENTRY* NamedChild(ENTRY* parent, std::string_view text) REQUIRES(lock_);
  // The first child of `parent` that `segment` matches, or null.
  const ENTRY* Match(const ENTRY* parent, std::string_view segment) const REQUIRES_SHARED(lock_);
  // Makes the chain of the segments from cursor's level on below `parent` (each the first child
  // of the one above) and stores `value` at its end. The first node of the chain is linked in by
  // the caller, which gets it back.
  ENTRY* NewChain(PATH& cursor, ENTRY* parent, std::any value) REQUIRES(lock_);
  PathTreeEnumer Enumer(int32_t type) const;
  // The value of a node of this tree.
  std::any& ValueOf(ENTRY* e) REQUIRES(lock_) {
    e->tree_lock_->AssertHeld();
    return e->value_;
  }
  const std::any& ValueOf(const ENTRY* e) const REQUIRES_SHARED(lock_) {
    e->tree_lock_->AssertReaderHeld();
    return e->value_;
  }

  mutable SharedMutex lock_;
  std::deque<ENTRY> nodes_ GUARDED_BY(lock_);  // owns every node; a deque keeps addresses stable
  ENTRY* const top_;
  int32_t count_ GUARDED_BY(lock_) = 0;
};

}  // namespace tarvek::pathutil
