// KeyOrderTable: values by key, kept in the order their keys came (oldest first), optionally
// bounded: a new key at the bound evicts the oldest. The store of the kind-A two-key tables,
// where nearly every finished request brings a new key and evicts one, so both must be cheap.
//
// Rows sit in a FIFO (key, value) in arrival order, each with a sequence number. An open-addressing
// index (linear probing, power-of-two size, at most half full) holds per key a 32-bit tag of its
// hash and its row's sequence number, so that a probe reads a row only when the tags match.
// Eviction takes the front row out of the index by its sequence number and closes the gap by
// shifting the following probe run back, so no tombstones build up.
//
// Key needs Hash() (64 bits, equal for equal keys) and Equals(const Key&). Not locked: its owner
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace tarvek::agent::stat {

template <typename Key, typename Value>
class KeyOrderTable {
 public:
  // max: the most keys held; 0 or less: unbounded.
  explicit KeyOrderTable(int64_t max) : max_(max) {}
  KeyOrderTable(const KeyOrderTable&) = delete;
  KeyOrderTable& operator=(const KeyOrderTable&) = delete;

  int64_t Max() const { return max_; }
  int64_t Size() const { return static_cast<int64_t>(rows_.size()); }
  bool IsEmpty() const { return rows_.empty(); }

  // The key's value, or null when absent. Valid until the next Add or Clear.
  Value* Find(const Key& key) {
    if (slots_.empty()) return nullptr;
    const uint32_t tag = TagOf(key);
    for (size_t i = tag & mask_; slots_[i].tag != 0; i = (i + 1) & mask_) {
      if (slots_[i].tag != tag) continue;
      Row& row = rows_[static_cast<uint32_t>(slots_[i].seq - first_seq_)];
      if (row.key.Equals(key)) return &row.value;
    }
    return nullptr;
  }

  // Adds an absent key as the newest, evicting the oldest while the table holds its bound.
  Value& Add(const Key& key, Value value) {
    while (max_ > 0 && Size() >= max_) EvictOldest();
    if ((rows_.size() + 1) * 2 > slots_.size()) Grow();
    const uint32_t tag = TagOf(key);
    const auto seq = static_cast<uint32_t>(first_seq_ + rows_.size());
    size_t i = tag & mask_;
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag, seq};
    rows_.push_back(Row{key, std::move(value)});
    return rows_.back().value;
  }

  // visit(key, value) for every row, oldest first.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Row& row : rows_) visit(row.key, row.value);
  }

  void Clear() {
    rows_.clear();
    slots_.clear();
    mask_ = 0;
  }

 private:
  struct Row {
    Key key;
    Value value;
  };
  // tag 0: empty. seq: the row's sequence number modulo 2^32 (the rows are far fewer).
  struct Slot {
    uint32_t tag = 0;
    uint32_t seq = 0;
  };

  static uint32_t TagOf(const Key& key) {
    const uint64_t h = static_cast<uint64_t>(key.Hash()) * 0x9E3779B97F4A7C15ULL;
    const auto tag = static_cast<uint32_t>(h >> 32);
    return tag != 0 ? tag : 1;
  }

  void EvictOldest() {
    const uint32_t seq = first_seq_;
    size_t i = TagOf(rows_.front().key) & mask_;
    while (slots_[i].seq != seq || slots_[i].tag == 0) i = (i + 1) & mask_;
    EraseSlot(i);
    rows_.pop_front();
    ++first_seq_;
  }

  // Empties slot i and moves back each later slot of its probe run that may take the gap (one
  // whose home does not lie cyclically in (gap, slot]).
  void EraseSlot(size_t gap) {
    for (size_t j = (gap + 1) & mask_; slots_[j].tag != 0; j = (j + 1) & mask_) {
      const size_t home = slots_[j].tag & mask_;
      const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (stays) continue;
      slots_[gap] = slots_[j];
      gap = j;
    }
    slots_[gap] = Slot{};
  }

  void Grow() {
    const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    mask_ = size - 1;
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      size_t i = s.tag & mask_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  const int64_t max_;
  std::deque<Row> rows_;
  uint32_t first_seq_ = 0;  // sequence number of rows_.front()
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace tarvek::agent::stat
