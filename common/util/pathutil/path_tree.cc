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
    entry_ = (e == nullptr || e == tree_->top_) ? nullptr : e->right_;
  }
  return element;
}

PathTree::PathTree() : top_(&nodes_.emplace_back(ENTRY::Key())) { top_->tree_lock_ = &lock_; }

ENTRY* PathTree::NewENTRY(std::string node, ENTRY* parent) {
  ENTRY& e = nodes_.emplace_back(ENTRY::Key());
  e.tree_lock_ = &lock_;
  e.node_ = std::move(node);
  e.parent_ = parent;
  ++count_;
  return &e;
}

ENTRY* PathTree::NewChain(PATH& cursor, ENTRY* parent, std::any value) {
  ENTRY* head = NewENTRY(cursor.Node(), parent);
  ENTRY* last = head;
  while (cursor.HasChild()) {
    ++cursor.Level;
    last->child_ = NewENTRY(cursor.Node(), last);
    last = last->child_;
  }
  ValueOf(last) = std::move(value);
  return head;
}

std::any PathTree::Insert(std::string_view path, std::any value) {
  if (path.empty()) return {};
  return InsertArray(stringutil::Split(path, "/"), std::move(value));
}

std::any PathTree::InsertArray(const std::vector<std::string>& segments, std::any value) {
  if (segments.size() < 2 || !value.has_value()) return {};
  WriterMutexLock guard(lock_);
  PATH cursor{segments, 0};
  if (top_->child_ == nullptr) {
    top_->child_ = NewChain(cursor, top_, std::move(value));
    return {};
  }
  ENTRY* parent = top_;
  ENTRY* node = top_->child_;
  while (true) {
    // A stored "*" is compared here as the text "*", not as a wildcard.
    if (node->node_ == cursor.Node()) {
      if (!cursor.HasChild()) return std::exchange(ValueOf(node), std::move(value));
      ++cursor.Level;
      if (node->child_ == nullptr) {
        node->child_ = NewChain(cursor, node, std::move(value));
        return {};
      }
      parent = node;
      node = node->child_;
    } else if (node->right_ != nullptr) {
      node = node->right_;
    } else {
      // Named segments go first, newest first; the "*" of a level goes last.
      const bool wildcard = cursor.Node() == kWildcard;
      ENTRY* head = NewChain(cursor, parent, std::move(value));
      if (wildcard) {
        node->right_ = head;
      } else {
        head->right_ = parent->child_;
        parent->child_ = head;
      }
      return {};
    }
  }
}

std::any PathTree::Find(std::string_view path) const {
  if (path.empty()) return {};
  return FindArray(stringutil::Split(path, "/"));
}

std::any PathTree::FindArray(const std::vector<std::string>& segments) const {
  if (segments.empty()) return {};
  ReaderMutexLock guard(lock_);
  size_t level = 0;
  const ENTRY* node = top_->child_;
  while (node != nullptr) {
    if (!node->Include(segments[level])) {
      node = node->right_;
      continue;
    }
    if (level + 1 == segments.size()) return ValueOf(node);
    ++level;
    node = node->child_;
  }
  return {};
}

int32_t PathTree::Size() const {
  ReaderMutexLock guard(lock_);
  return count_;
}

PathTreeEnumer PathTree::Enumer(int32_t type) const {
  ReaderMutexLock guard(lock_);
  return PathTreeEnumer(this, top_->child_, type);
}

}  // namespace tarvek::pathutil
