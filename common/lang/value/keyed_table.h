// Walks shared by the keyed containers (MapValue, IntMapValue) over their linked tables.
//
// A walk works on the entries as they stand when it starts: the keys are taken in one locked
// step and each value is looked up on its own, so an entry removed meanwhile is left out rather
// than seen as absent. Writing from such a snapshot keeps the written count equal to the entries
// that follow it, whatever other tasks do to the table.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/lang/value/value.h"

namespace tarvek::value::keyed {

template <typename Table>
using EntryList = std::vector<std::pair<typename Table::Key, ValuePtr>>;

// The (key, value) pairs in table order.
template <typename Table>
EntryList<Table> Entries(const Table& table) {
  EntryList<Table> out;
  for (auto& key : table.KeyArray()) {
    ValuePtr v = table.Get(key);
    if (v != nullptr) out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

// Count in decimal form, then per entry the key by write_key and the value by WriteValue.
template <typename Table, typename WriteKey>
void WriteTable(const Table& table, io::DataOutputX& out, WriteKey write_key) {
  const EntryList<Table> entries = Entries(table);
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [key, v] : entries) {
    write_key(key);
    WriteValue(out, *v);
  }
}

// Count in decimal form (0 or less: nothing more), then that many (read_key, ReadValue) pairs,
// each put as it arrives. Nothing is reserved from the count, so a count larger than the input
// fails at the end of the input; the entries read before a fault stay.
template <typename Table, typename ReadKey>
void ReadTable(Table& table, io::DataInputX& in, ReadKey read_key) {
  const int64_t count = in.ReadDecimal();
  for (int64_t i = 0; i < count; ++i) {
    auto key = read_key();
    table.Put(key, ReadValue(in));
  }
}

inline int SizeDifference(int64_t a, int64_t b) {
  return static_cast<int>(std::clamp<int64_t>(a - b, INT_MIN, INT_MAX));
}

// Sizes first; then, per key of mine in order, 1 when theirs lacks the key, else the first
// non-zero CompareTo of the two values.
template <typename Table>
int CompareTables(const Table& mine, const Table& theirs) {
  if (mine.Size() != theirs.Size()) return SizeDifference(mine.Size(), theirs.Size());
  for (const auto& [key, v] : Entries(mine)) {
    const ValuePtr o = theirs.Get(key);
    if (o == nullptr) return 1;
    const int c = v->CompareTo(o.get());
    if (c != 0) return c;
  }
  return 0;
}

// Same size, and every key of mine present in theirs with an Equals value.
template <typename Table>
bool EqualTables(const Table& mine, const Table& theirs) {
  if (mine.Size() != theirs.Size()) return false;
  for (const auto& [key, v] : Entries(mine)) {
    const ValuePtr o = theirs.Get(key);
    if (o == nullptr || !v->Equals(o.get())) return false;
  }
  return true;
}

}  // namespace tarvek::value::keyed
