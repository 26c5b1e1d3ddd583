/*
 * Stores slash-separated patterns as a tree of segments, linked by first child, right sibling and
 * parent, and looks paths up one level per segment. Insert splits its path, and InsertArray
 * follows nodes of equal text until one is lacking, then hangs a new chain there. Find and
 * FindArray descend through Match, where a stored "*" acts as a wildcard. The tree's one lock
 * guards links, values and indexes; an enumerator takes it afresh for each step.
 */
#include "common/util/pathutil/path_tree.h"

#include <algorithm>
#include <utility>

#include "common/util/stringutil/stringutil.h"

namespace tarvek::pathutil {
namespace {

constexpr std::string_view kWildcard = "*";

}  // namespace

bool ENTRY::Include(std::string_view segment) const {
  if (node_ == kWildcard && !segment.empty()) return true;
  return node_ == segment;
}

std::any ENTRY::Value() const {
  ReaderMutexLock guard(*tree_lock_);
  return value_;
}

std::vector<std::string> ENTRY::Path(const ENTRY* top) const {
  std::vector<std::string> segments;
  for (const ENTRY* e = this; e != nullptr && e != top; e = e->parent_)
    segments.push_back(e->node_);
  // The walk up collects the deepest segment first; the node stored for "/a/b" gives "", "a", "b"
  // after the reversal.
  std::reverse(segments.begin(), segments.end());
  return segments;
}

PathTreeEnumer::PathTreeEnumer(const PathTree* tree, const ENTRY* first, int32_t type)
    : tree_(tree), entry_(first), type_(type) {}

std::any PathTreeEnumer::NextElement() {
  if (entry_ == nullptr) return {};
  ReaderMutexLock guard(tree_->lock_);
  const ENTRY* current = entry_;
  std::any element;
  switch (type_) {
    case kPaths:
      element = current->Path(tree_->top_);
      break;
    case kValues:
      // ValueOf relies on the lock already held here; ENTRY::Value would take the same shared lock
      // a second time.
      element = tree_->ValueOf(current);
      break;
    default:
      element = current;
      break;
  }
  // Depth-first: the first child, else the nearest right sibling of this node or of an ancestor
  // below the top.
  if (current->child_ != nullptr) {
    entry_ = current->child_;
  } else {
    const ENTRY* e = current;
    while (e != nullptr && e != tree_->top_ && e->right_ == nullptr) e = e->parent_;
    // Climbing back to the top means the walk is over, and the null entry makes HasMoreElements
    // false.
    entry_ = (e == nullptr || e == tree_->top_) ? nullptr : e->right_;
  }
  return element;
}

// The top bypasses NewENTRY, so count_ leaves it out and its lock pointer is set here. nodes_ is
// declared before top_ and therefore exists when the root is added.
PathTree::PathTree() : top_(&nodes_.emplace_back(ENTRY::Key())) { top_->tree_lock_ = &lock_; }

ENTRY* PathTree::NewENTRY(std::string node, ENTRY* parent) {
  ENTRY& e = nodes_.emplace_back(ENTRY::Key());
  e.tree_lock_ = &lock_;
  e.node_ = std::move(node);
  e.parent_ = parent;
  ++count_;
  return &e;
}

void PathTree::Linked(ENTRY* parent, ENTRY* child) {
  ++parent->children_;
  if (parent->index_ != nullptr) {
    parent->index_->emplace(child->node_, child);
  } else if (parent->children_ >= kIndexAt) {
    // The eighth child triggers a build from the whole sibling list, so callers must link a child
    // in before they call Linked.
    parent->index_ = std::make_unique<std::unordered_map<std::string_view, ENTRY*>>();
    for (ENTRY* e = parent->child_; e != nullptr; e = e->right_)
      parent->index_->emplace(e->node_, e);
  }
}

ENTRY* PathTree::NamedChild(ENTRY* parent, std::string_view text) {
  if (parent->index_ != nullptr) {
    auto it = parent->index_->find(text);
    return it == parent->index_->end() ? nullptr : it->second;
  }
  ENTRY* node = parent->child_;
  while (node != nullptr && node->node_ != text) node = node->right_;
  return node;
}

const ENTRY* PathTree::Match(const ENTRY* parent, std::string_view segment) const {
  if (parent->index_ == nullptr) {
    const ENTRY* node = parent->child_;
    while (node != nullptr && !node->Include(segment)) node = node->right_;
    return node;
  }
  // Named siblings are distinct and come before the one "*" of a level.
  auto it = parent->index_->find(segment);
  // An empty segment does not fall back to "*", which keeps this path in agreement with
  // ENTRY::Include.
  if (it == parent->index_->end() && !segment.empty()) it = parent->index_->find(kWildcard);
  return it == parent->index_->end() ? nullptr : it->second;
}

ENTRY* PathTree::NewChain(PATH& cursor, ENTRY* parent, std::any value) {
  ENTRY* head = NewENTRY(cursor.Node(), parent);
  ENTRY* last = head;
  while (cursor.HasChild()) {
    ++cursor.Level;
    last->child_ = NewENTRY(cursor.Node(), last);
    Linked(last, last->child_);
    last = last->child_;
  }
  // Only the end of the chain gets the value; the new nodes above it stay without one.
  ValueOf(last) = std::move(value);
  return head;
}

std::any PathTree::Insert(std::string_view path, std::any value) {
  if (path.empty()) return {};
  return InsertArray(stringutil::Split(path, "/"), std::move(value));
}

std::any PathTree::InsertArray(const std::vector<std::string>& segments, std::any value) {
  // The path "a" is a single segment and stores nothing, while "/a" splits into "" and "a" and is
  // accepted.
  if (segments.size() < 2 || !value.has_value()) return {};
  WriterMutexLock guard(lock_);
  PATH cursor{segments, 0};
  ENTRY* parent = top_;
  while (true) {
    if (parent->child_ == nullptr) {
      parent->child_ = NewChain(cursor, parent, std::move(value));
      Linked(parent, parent->child_);
      return {};
    }
    // A stored "*" is compared here as the text "*", not as a wildcard.
    if (ENTRY* node = NamedChild(parent, cursor.Node())) {
      // The old value is empty when the node so far only led to deeper ones.
      if (!cursor.HasChild()) return std::exchange(ValueOf(node), std::move(value));
      ++cursor.Level;
      parent = node;
      continue;
    }
    // Named segments go first, newest first; the "*" of a level goes last.
    const bool wildcard = cursor.Node() == kWildcard;
    ENTRY* head = NewChain(cursor, parent, std::move(value));
    if (wildcard) {
      ENTRY* last = parent->child_;
      while (last->right_ != nullptr) last = last->right_;
      last->right_ = head;
    } else {
      head->right_ = parent->child_;
      parent->child_ = head;
    }
    Linked(parent, head);
    return {};
  }
}

std::any PathTree::Find(std::string_view path) const {
  if (path.empty()) return {};
  ReaderMutexLock guard(lock_);
  // The segments are taken as views in place, as a split at every '/' would give them.
  const ENTRY* node = top_;
  // For "/a/b" the segments are "", "a" and "b". The one with no slash after it is the last, and
  // its node's value is the result, so a trailing slash adds a final empty segment to match.
  for (size_t begin = 0;;) {
    const size_t slash = path.find('/', begin);
    const std::string_view segment =
        slash == std::string_view::npos ? path.substr(begin) : path.substr(begin, slash - begin);
    node = Match(node, segment);
    if (node == nullptr) return {};
    if (slash == std::string_view::npos) return ValueOf(node);
    begin = slash + 1;
  }
}

std::any PathTree::FindArray(const std::vector<std::string>& segments) const {
  if (segments.empty()) return {};
  ReaderMutexLock guard(lock_);
  const ENTRY* node = top_;
  for (const std::string& segment : segments) {
    node = Match(node, segment);
    if (node == nullptr) return {};
  }
  return ValueOf(node);
}

int32_t PathTree::Size() const {
  ReaderMutexLock guard(lock_);
  // Nodes without a value count too: storing "/a/b" in an empty tree makes this 3.
  return count_;
}

PathTreeEnumer PathTree::Enumer(int32_t type) const {
  ReaderMutexLock guard(lock_);
  // The lock covers reading the first child and is released on return. An enumerator made from an
  // empty tree has already ended, even if nodes are inserted later.
  return PathTreeEnumer(this, top_->child_, type);
}

}  // namespace tarvek::pathutil
