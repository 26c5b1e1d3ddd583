/*
 * Holds keyed values in order of arrival and carries them over the wire, into text and into JSON.
 * Each way of adding an entry ends in Store, which replaces or appends; Read and SetMapValue get
 * there through Put, which swaps nullptr for the null value. The getters share Lookup, and both it
 * and Store rely on Find. Entries are not removed one by one, so a position recorded in the index
 * stays right as the vector grows.
 */
#include "common/lang/pack/param_pack.h"

#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/lang/value/value_json.h"
#include "common/util/hmap/insert_watch.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::pack {

namespace {

// Room made at the first entry: the packs of the link seldom outgrow it.
constexpr size_t kFirstCapacity = 8;

}  // namespace

size_t ParamPack::Find(std::string_view key, size_t hash) const {
  // An empty index means the pack is still small enough to scan, not that it has no entries. Once
  // filled, the index covers every entry, so a miss there is final.
  if (!index_.empty()) {
    const auto it = index_.find(key);
    return it == index_.end() ? kMissing : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].hash == hash && entries_[i].key == key) return i;
  }
  return kMissing;
}

const value::ValuePtr* ParamPack::Lookup(std::string_view key) const {
  const size_t at = Find(key, KeyHash{}(key));
  return at == kMissing ? nullptr : &entries_[at].value;
}

void ParamPack::Store(std::string_view key, value::ValuePtr v) {
  const size_t hash = KeyHash{}(key);
  // A known key only has its value swapped: its position, and so the index, stays valid, and the
  // watch is not told since no chain grows.
  if (const size_t at = Find(key, hash); at != kMissing) {
    entries_[at].value = std::move(v);
    return;
  }
  if (hmap::InsertWatch::Active()) {
    // A decoder of untrusted input is shown what a new key walks past: the whole list while it
    // is scanned, its bucket's chain once indexed (keys made to collide are refused there).
    const int64_t chain =
        index_.empty() ? static_cast<int64_t>(entries_.size())
                       : static_cast<int64_t>(index_.bucket_size(index_.bucket(std::string(key))));
    hmap::InsertWatch::Report(chain);  // may refuse the key: nothing has changed yet
  }
  if (entries_.empty()) entries_.reserve(kFirstCapacity);
  entries_.push_back(Entry{std::string(key), std::move(v), hash});
  // The new entry is already in the vector, so its position is the size less one. The index owns a
  // copy of the key, which keeps it independent of the vector moving its entries.
  if (!index_.empty()) {
    index_.emplace(entries_.back().key, entries_.size() - 1);
  } else if (entries_.size() > kScanEntries) {
    // Runs once, when the 33rd entry arrives: all 33 positions, the new one included, go into the
    // index, and later keys are added singly above.
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
  }
}

void ParamPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteInt(Id);
  out.WriteDecimal(Request);
  out.WriteDecimal(Response);
  // The count must match the pairs that follow, since Read has no other sign of where the entries
  // end.
  out.WriteDecimal(static_cast<int64_t>(entries_.size()));
  for (const Entry& e : entries_) {
    out.WriteText(e.key);
    value::WriteValue(out, *e.value);
  }
}

void ParamPack::Read(io::DataInputX& in) {
  header.Read(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  // Nothing is reserved from the count: a count larger than the input fails at its end.
  const int64_t count = in.ReadDecimal();
  for (int64_t i = 0; i < count; ++i) {
    std::string key = in.ReadText();
    value::ValuePtr v = value::ReadValue(in);
    // Goes through Put so that a repeated key merges: a, b, a in the input leaves two entries,
    // with a first and holding its last value.
    Put(key, std::move(v));
  }
}

std::unique_ptr<hmap::StringEnumer> ParamPack::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  // The enumerator owns copies of the keys, so the pack may change while a caller walks them.
  return std::make_unique<hmap::StringListEnumer>(std::move(keys));
}

std::string ParamPack::ToString() const {
  std::string table = "{";
  for (const Entry& e : entries_) {
    if (table.size() > 1) table += ", ";
    table += Sprintf("%s=%v", e.key, hmap::ValueText(e.value));
  }
  table += "}";
  return "ParamPack" + header.ToString() +
         Sprintf("\nId=%d\nRequest=%d\nResponse=%d\n", Id, Request, Response) + table;
}

nlohmann::ordered_json ParamPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Id"] = Id;
  out["Request"] = Request;
  out["Response"] = Response;
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const Entry& e : entries_) table[e.key] = value::ValueToJson(e.value.get());
  out["table"] = std::move(table);
  return out;
}

value::ValuePtr ParamPack::Get(std::string_view key) const {
  const value::ValuePtr* v = Lookup(key);
  // A hit shares ownership of the stored value instead of cloning it, so a change made through the
  // result shows in the pack.
  return v == nullptr ? value::NULL_VALUE() : *v;
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(std::string_view key) const {
  const value::ValuePtr* v = Lookup(key);
  return v == nullptr ? nullptr : std::dynamic_pointer_cast<value::MapValue>(*v);
}

std::string ParamPack::GetString(std::string_view key) const {
  const value::ValuePtr* v = Lookup(key);
  // The type code is tested first because the static_cast below checks nothing itself.
  if (v == nullptr || (*v)->GetValueType() != value::kTypeText) return "";
  return static_cast<const value::TextValue&>(**v).Val;
}

int64_t ParamPack::GetLong(std::string_view key) const {
  const value::ValuePtr* v = Lookup(key);
  if (v == nullptr || (*v)->GetValueType() != value::kTypeDecimal) return 0;
  return static_cast<const value::DecimalValue&>(**v).Val;
}

void ParamPack::PutString(std::string_view key, std::string text) {
  Store(key, value::NewTextValue(std::move(text)));
}

void ParamPack::PutLong(std::string_view key, int64_t n) { Store(key, value::NewDecimalValue(n)); }

void ParamPack::Put(std::string_view key, value::ValuePtr v) {
  // Write and the typed getters dereference stored values without a null test, so nullptr must be
  // replaced here.
  if (v == nullptr) v = value::NULL_VALUE();
  Store(key, std::move(v));
}

ParamPack& ParamPack::SetMapValue(const value::MapValue* map) {
  if (map == nullptr) return *this;
  for (auto keys = map->Keys(); keys->HasMoreElements();) {
    std::string key = keys->NextString();
    value::ValuePtr v = map->Get(key);
    if (v != nullptr) Put(key, std::move(v));  // nullptr: removed while we walked
  }
  return *this;
}

ParamPack& ParamPack::ToResponse() {
  // The test makes a second call harmless: Request 7 moves to Response, and calling again finds
  // Request 0 and leaves the 7 in place.
  if (Request != 0) {
    Response = Request;
    Request = 0;
  }
  return *this;
}

}  // namespace tarvek::pack
