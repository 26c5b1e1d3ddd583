/*
 * Stores entries in arrival order in a vector, with a hash index beside it that is built once the
 * vector outgrows the scan limit. Every way of storing an entry ends in PutLocked, and lookups by
 * key go through FindLocked; both need mu_ held. The vector and the index change under that one
 * lock, since the index holds positions in the vector. Comparing and printing work on a Snapshot
 * with the lock released, while Write and Visit keep it to the end.
 */
#include "common/lang/value/map_value.h"

#include <utility>

#include "common/lang/value/keyed_table.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/hmap/insert_watch.h"

namespace tarvek::value {

// An empty index_ means scan mode. Once filled, the index covers every entry, so a miss there is
// final and needs no scan.
size_t MapValue::FindLocked(std::string_view k) const {
  if (!index_.empty()) {
    const auto it = index_.find(k);
    return it == index_.end() ? kMissing : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == k) return i;
  }
  return kMissing;
}

void MapValue::PutLocked(std::string_view k, ValuePtr v) {
  // Replacing only the value leaves the entry's position alone, so index_ needs no update.
  if (const size_t at = FindLocked(k); at != kMissing) {
    entries_[at].value = std::move(v);
    return;
  }
  // This stands ahead of every change below, so a refusal leaves the map as it was. A new key on
  // an unindexed map of 10 entries reports 10.
  if (hmap::InsertWatch::Active()) {
    // A decoder of untrusted input is shown what a new key walks past: the whole list while it
    // is scanned, its bucket's chain once indexed (keys made to collide are refused there).
    const int64_t chain =
        index_.empty() ? static_cast<int64_t>(entries_.size())
                       : static_cast<int64_t>(index_.bucket_size(index_.bucket(std::string(k))));
    hmap::InsertWatch::Report(chain);  // may refuse the key: nothing has changed yet
  }
  if (entries_.empty()) entries_.reserve(kFirstCapacity);
  entries_.push_back(Entry{std::string(k), std::move(v)});
  // An index already in use gets just the new position. Otherwise the 33rd entry is the one that
  // switches modes, and all 33 positions are entered at once; entries 1 to 32 leave the index
  // empty.
  if (!index_.empty()) {
    index_.emplace(entries_.back().key, entries_.size() - 1);
  } else if (entries_.size() > kScanEntries) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
  }
}

std::vector<MapValue::Entry> MapValue::Snapshot() const {
  MutexLock lock(mu_);
  return entries_;
}

void MapValue::Put(std::string_view k, ValuePtr v) {
  // The check comes before the lock and before any change, so an absent value leaves an existing
  // entry under k untouched.
  ValuePtr present = RequirePresent(std::move(v));
  MutexLock lock(mu_);
  PutLocked(k, std::move(present));
}
void MapValue::PutString(std::string_view k, std::string text) {
  ValuePtr v = NewTextValue(std::move(text));
  MutexLock lock(mu_);
  PutLocked(k, std::move(v));
}
void MapValue::PutLong(std::string_view k, int64_t n) {
  ValuePtr v = NewDecimalValue(n);
  MutexLock lock(mu_);
  PutLocked(k, std::move(v));
}

void MapValue::PutAll(const MapValue& other) {
  // The copy is complete and other's lock released before mu_ is taken. The two locks are never
  // held together, so a map can be put into itself and two maps can be put into each other at the
  // same time.
  std::vector<Entry> theirs = other.Snapshot();
  MutexLock lock(mu_);
  for (Entry& e : theirs) PutLocked(e.key, std::move(e.value));
}

// The map and the caller share the returned list, so elements added later show up in the map.
// Filling it happens outside mu_, and a value already under k is replaced.
std::shared_ptr<ListValue> MapValue::NewList(std::string_view k) {
  auto list = NewListValue();
  MutexLock lock(mu_);
  PutLocked(k, list);
  return list;
}

ValuePtr MapValue::Get(std::string_view k) const {
  MutexLock lock(mu_);
  const size_t at = FindLocked(k);
  // The caller gets its own reference, which keeps the value alive if the key is overwritten or
  // the map cleared afterwards.
  return at == kMissing ? nullptr : entries_[at].value;
}

bool MapValue::ContainsKey(std::string_view k) const {
  MutexLock lock(mu_);
  return FindLocked(k) != kMissing;
}

int MapValue::Size() const {
  MutexLock lock(mu_);
  return static_cast<int>(entries_.size());
}

void MapValue::Visit(const std::function<bool(const std::string&, const Value&)>& visit) const {
  MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    if (!visit(e.key, *e.value)) return;
  }
}

std::unique_ptr<hmap::StringEnumer> MapValue::Keys() const {
  std::vector<std::string> keys;
  {
    // The lock covers just the copying of the keys; the enumerator then runs over its own list and
    // is unaffected by later puts.
    MutexLock lock(mu_);
    keys.reserve(entries_.size());
    for (const Entry& e : entries_) keys.push_back(e.key);
  }
  return std::make_unique<hmap::StringListEnumer>(std::move(keys));
}

void MapValue::Clear() {
  MutexLock lock(mu_);
  entries_.clear();
  // The index must go with the entries, or its positions would point past the end of the vector.
  // Emptying it also returns the map to scanning.
  index_.clear();
}

std::string MapValue::GetString(std::string_view k) const {
  // Holding v in a local keeps the value alive while its text is copied, even if another task
  // replaces the entry meanwhile.
  const ValuePtr v = Get(k);
  const auto* text = dynamic_cast<const TextValue*>(v.get());
  return text != nullptr ? text->Val : std::string();
}

bool MapValue::GetBool(std::string_view k) const {
  const ValuePtr v = Get(k);
  const auto* b = dynamic_cast<const BoolValue*>(v.get());
  return b != nullptr && b->Val;
}

int64_t MapValue::GetLong(std::string_view k) const {
  const ValuePtr v = Get(k);
  const auto* d = dynamic_cast<const DecimalValue*>(v.get());
  return d != nullptr ? d->Val : 0;
}

float MapValue::GetFloat(std::string_view k) const {
  const ValuePtr v = Get(k);
  const auto* f = dynamic_cast<const FloatValue*>(v.get());
  return f != nullptr ? f->Val : 0;
}

int MapValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  const auto* o = dynamic_cast<const MapValue*>(other);
  if (o == nullptr) return CodeDifference(*this, *other);
  // After this copy no lock of this map is held, so comparing a map with itself does not block.
  // Size and each Get lock the other map separately, so a key removed there after the size check
  // counts as lacking and gives 1.
  const std::vector<Entry> mine = Snapshot();
  const int theirs = o->Size();
  if (static_cast<int64_t>(mine.size()) != theirs) {
    return keyed::SizeDifference(static_cast<int64_t>(mine.size()), theirs);
  }
  for (const Entry& e : mine) {
    const ValuePtr v = o->Get(e.key);
    if (v == nullptr) return 1;
    const int c = e.value->CompareTo(v.get());
    if (c != 0) return c;
  }
  return 0;
}

bool MapValue::Equals(const Value* other) const {
  const auto* o = dynamic_cast<const MapValue*>(other);
  if (o == nullptr) return false;
  const std::vector<Entry> mine = Snapshot();
  // Equal sizes make the one-way walk sufficient: keys are unique, so if all of mine are in the
  // other map, it has no extra ones.
  if (static_cast<int64_t>(mine.size()) != o->Size()) return false;
  for (const Entry& e : mine) {
    const ValuePtr v = o->Get(e.key);
    if (v == nullptr || !e.value->Equals(v.get())) return false;
  }
  return true;
}

void MapValue::Read(io::DataInputX& in) {
  // Nothing is reserved from the count: a count larger than the input fails at its end, and
  // the entries read before stay.
  const int64_t count = in.ReadDecimal();
  // A zero or negative count skips the loop and leaves the map unchanged.
  for (int64_t i = 0; i < count; ++i) {
    std::string key = in.ReadText();
    ValuePtr v = ReadValue(in);
    // The lock is taken per entry, after key and value are decoded, so other tasks are not held up
    // while input is read and may see a partly filled map.
    MutexLock lock(mu_);
    PutLocked(key, std::move(v));
  }
}

void MapValue::Write(io::DataOutputX& out) const {
  MutexLock lock(mu_);
  out.WriteDecimal(static_cast<int64_t>(entries_.size()));
  for (const Entry& e : entries_) {
    out.WriteText(e.key);
    WriteValue(out, *e.value);
  }
}

std::string MapValue::ToString() const {
  std::string out = "{";
  bool first = true;
  // Values are asked for their text after the lock is released, so a nested map takes its own lock
  // without this one being held.
  for (const Entry& e : Snapshot()) {
    if (!first) out += ',';
    first = false;
    out += e.key;
    out += '=';
    out += e.value->RecordText();
  }
  out += '}';
  return out;
}

std::shared_ptr<MapValue> NewMapValue() { return std::make_shared<MapValue>(); }

io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map) {
  out.WriteByte(kTypeMap);
  map.Write(out);
  return out;
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  if (in.ReadByte() != kTypeMap) return nullptr;
  auto map = NewMapValue();
  // A fault in Read passes to the caller before the map is returned, so the entries read up to
  // then are dropped with it.
  map->Read(in);
  return map;
}

}  // namespace tarvek::value
