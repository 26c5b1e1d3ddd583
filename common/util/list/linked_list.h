// LinkedList: a locked doubly linked list of items.
//
// Items are values of T, normally shared references (std::shared_ptr); the list holds them and
// never copies or frees what they point to. An absent item is a null T (for pointer-like T).
// The list owns its nodes: a node handed out by GetFirst, GetLast, GetNext or PutBefore stays
// valid until it is removed or the list is cleared. Operations that take a node trust that it
// belongs to this list.
//
// Every operation takes the list's mutex for its duration, except Size(), which reads one atomic
// word; its result is momentary. No operation blocks.
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::queue {
template <typename T>
class RequestQueue;
template <typename T>
class RequestDoubleQueue;
}  // namespace tarvek::queue

namespace tarvek::list {

// Pointer-like item types, whose null value is the absent item.
template <typename T>
concept PointerLike = std::is_pointer_v<T> || std::is_null_pointer_v<T> || requires(const T& t) {
  typename T::element_type;
  { t == nullptr } -> std::convertible_to<bool>;
};

template <typename T>
bool IsAbsent(const T& item) {
  if constexpr (PointerLike<T>) {
    return item == nullptr;
  } else {
    return false;
  }
}

// The text form of an item: the empty text for an absent item, else its plain (%v) text; a
// pointer to something without a text form of its own gives the text of what it points to.
template <typename T>
std::string ItemText(const T& item) {
  if (IsAbsent(item)) return std::string();
  if constexpr (std::is_constructible_v<FmtArg, const T&>) {
    return ToText(item);
  } else {
    return ItemText(*item);
  }
}

template <typename T>
class LinkedList;

// One node. Its links belong to the list and change only under the list's mutex.
template <typename T>
class LinkedListEntity {
 public:
  // Only a LinkedList makes nodes.
  class Key {
    friend class LinkedList<T>;
    Key() = default;
  };
  LinkedListEntity(Key, T value) : value_(std::move(value)) {}

  const T& Value() const { return value_; }
  // The item's text form; the empty text when it is absent.
  std::string ToString() const { return ItemText(value_); }

 private:
  friend class LinkedList<T>;

  LinkedListEntity* prev_ = nullptr;
  std::unique_ptr<LinkedListEntity> next_;
  T value_;
};

template <typename T>
class LinkedList {
 public:
  using Entity = LinkedListEntity<T>;

  LinkedList() = default;
  ~LinkedList() { DropAll(); }
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  void AddFirst(T item) {
    MutexLock guard(mu_);
    LinkBefore(first_.get(), std::move(item));
  }
  void AddLast(T item) {
    MutexLock guard(mu_);
    LinkBefore(nullptr, std::move(item));
  }
  // AddLast; always true.
  bool Add(T item) {
    AddLast(std::move(item));
    return true;
  }
  // A new node just before `node` (the new head when `node` is the head).
  Entity* PutBefore(T item, Entity* node) {
    MutexLock guard(mu_);
    return LinkBefore(node, std::move(item));
  }

  // Unlinks and frees the node and returns its item; absent for a null node.
  T Remove(Entity* node) {
    MutexLock guard(mu_);
    return Unlink(node);
  }
  // The item of the head (tail), removed; absent when the list is empty.
  T RemoveFirst() {
    MutexLock guard(mu_);
    return Unlink(first_.get());
  }
  T RemoveLast() {
    MutexLock guard(mu_);
    return Unlink(last_);
  }

  // Head, tail, following node; nullptr at the end.
  Entity* GetFirst() const {
    MutexLock guard(mu_);
    return first_.get();
  }
  Entity* GetLast() const {
    MutexLock guard(mu_);
    return last_;
  }
  Entity* GetNext(const Entity* node) const {
    MutexLock guard(mu_);
    return node->next_.get();
  }

  int Size() const { return size_.load(std::memory_order_relaxed); }

  void Clear() {
    MutexLock guard(mu_);
    DropAll();
  }

  // The items, head first.
  std::vector<T> ToArray() const {
    MutexLock guard(mu_);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(Size()));
    for (const Entity* e = first_.get(); e != nullptr; e = e->next_.get()) out.push_back(e->value_);
    return out;
  }

  // The items' text forms, head first, joined by "," (an absent item gives the empty text).
  std::string ToString() const {
    MutexLock guard(mu_);
    std::string out;
    for (const Entity* e = first_.get(); e != nullptr; e = e->next_.get()) {
      if (e != first_.get()) out.push_back(',');
      out += e->ToString();
    }
    return out;
  }

 private:
  // Links a new node before `at` (at the tail for nullptr).
  Entity* LinkBefore(Entity* at, T item) REQUIRES(mu_) {
    auto node = std::make_unique<Entity>(typename Entity::Key(), std::move(item));
    Entity* raw = node.get();
    std::unique_ptr<Entity>& owner = at == nullptr ? TailSlot() : OwnerOf(at);
    raw->prev_ = at == nullptr ? last_ : at->prev_;
    raw->next_ = std::move(owner);
    if (at == nullptr) {
      last_ = raw;
    } else {
      at->prev_ = raw;
    }
    owner = std::move(node);
    size_.fetch_add(1, std::memory_order_relaxed);
    return raw;
  }

  // Unlinks and frees the node, returning its item.
  T Unlink(Entity* node) REQUIRES(mu_) {
    if (node == nullptr) return T{};
    T item = std::move(node->value_);
    Entity* prev = node->prev_;
    std::unique_ptr<Entity>& owner = OwnerOf(node);
    std::unique_ptr<Entity> doomed = std::move(owner);
    owner = std::move(doomed->next_);
    if (owner != nullptr) {
      owner->prev_ = prev;
    } else {
      last_ = prev;
    }
    doomed->prev_ = nullptr;
    size_.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  // The pointer that owns `node`: the previous node's next, or the head.
  std::unique_ptr<Entity>& OwnerOf(Entity* node) REQUIRES(mu_) {
    return node->prev_ == nullptr ? first_ : node->prev_->next_;
  }
  // The pointer where a node appended at the tail goes.
  std::unique_ptr<Entity>& TailSlot() REQUIRES(mu_) {
    return last_ == nullptr ? first_ : last_->next_;
  }

  // Frees every node without recursing through the chain (mu_ held, or the list is being
  // destroyed).
  void DropAll() REQUIRES(mu_) {
    std::unique_ptr<Entity> node = std::move(first_);
    while (node != nullptr) node = std::move(node->next_);
    last_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
  }

  // The queues declare that they take their own lock before this one.
  template <typename>
  friend class queue::RequestQueue;
  template <typename>
  friend class queue::RequestDoubleQueue;

  // Guards the chain: the head and tail here and every node's links.
  mutable Mutex mu_;
  std::atomic<int> size_{0};
  std::unique_ptr<Entity> first_ GUARDED_BY(mu_);
  Entity* last_ GUARDED_BY(mu_) = nullptr;
};

template <typename T>
std::unique_ptr<LinkedList<T>> NewLinkedList() {
  return std::make_unique<LinkedList<T>>();
}

}  // namespace tarvek::list
