// InsertWatch: while one lives on a thread, every new key about to be stored in a hashed table of
// this folder (any map or set) on that thread is first shown to it, with the number of keys
// already in the bucket chain it is to join. The watch may refuse the key by throwing; the table
// is then left as it was (nothing evicted, grown or stored). A present key that takes a new value
// is not shown.
//
// Decoders of input that is not trusted use it to charge what the tables they fill cost and to
// refuse keys that collide on purpose (each such key makes every later one walk the whole chain).
// Watches nest: the one made last is shown the keys until it ends. A watch belongs to its thread.
#pragma once

#include <cstdint>
#include <functional>

namespace tarvek::hmap {

class InsertWatch {
 public:
  using Observer = std::function<void(int64_t chain)>;

  explicit InsertWatch(Observer observer);
  ~InsertWatch();
  InsertWatch(const InsertWatch&) = delete;
  InsertWatch& operator=(const InsertWatch&) = delete;

  // Whether a watch lives on this thread (the tables count a chain only then).
  static bool Active() { return current_ != nullptr; }
  // Shows a new key joining a chain of `chain` keys to this thread's watch, if any.
  static void Report(int64_t chain) {
    if (current_ != nullptr) current_->observer_(chain);
  }

 private:
  static inline thread_local InsertWatch* current_ = nullptr;
  Observer observer_;
  InsertWatch* previous_;
};

}  // namespace tarvek::hmap
