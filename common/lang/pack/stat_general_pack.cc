/*
 * Keeps a statistics table in two forms, a map of columns and an encoded byte table, and converts
 * between them. Write encodes the map only when no bytes are held, Read stores bytes alone, and
 * DecodeLocked moves the bytes into the map and drops them. Held bytes take precedence in Write
 * and ToJson, while the sort methods see only the map, so a pack that was read has to be decoded,
 * by Get for example, before it is sorted. Both forms are guarded by lock_.
 */
#include "common/lang/pack/stat_general_pack.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <utility>

#include "common/base/check.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/list/typed_lists.h"

namespace tarvek::pack {
namespace {

constexpr size_t kMaxColumns = 32767;

struct Column {
  std::string name;
  list::AnyListPtr list;
};

// Collects list pointers, so the elements themselves are not copied. A name that yields no list is
// left out.
std::vector<Column> ColumnsOf(const StatColumnMap& map) {
  std::vector<Column> out;
  for (const std::string& name : map.KeyArray()) {
    if (auto col = map.Get(name)) out.push_back({name, std::move(col)});
  }
  return out;
}

list::AnyListPtr NewListOfCode(uint8_t code) {
  switch (code) {
    case list::kIntList:
      return list::NewIntListDefault();
    case list::kLongList:
      return list::NewLongListDefault();
    case list::kFloatList:
      return list::NewFloatListDefault();
    case list::kDoubleList:
      return list::NewDoubleListDefault();
    default:
      return list::NewStringListDefault();
  }
}

// The column table with every column cut to its first row_limit elements (no cut for a negative
// limit).
Bytes EncodeTable(const std::vector<Column>& cols, int64_t row_limit) {
  io::DataOutputX t;
  const size_t n = std::min(cols.size(), kMaxColumns);
  t.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const list::AnyList& col = *cols[i].list;
    t.WriteText(cols[i].name);
    t.WriteByte(col.GetType());
    if (row_limit >= 0 && col.Size() > row_limit) {
      std::vector<int64_t> rows(static_cast<size_t>(row_limit));
      // Filtering takes row indexes, so a limit of 3 becomes 0, 1, 2. Columns no longer than the
      // limit are written whole.
      std::iota(rows.begin(), rows.end(), int64_t{0});
      col.Filtering(rows)->Write(t);
    } else {
      col.Write(t);
    }
  }
  return t.ToByteArray();
}

// The column table, keeping only as many leading rows as fit the 24-bit length.
Bytes EncodeFitting(const std::vector<Column>& cols) {
  constexpr auto kMax = static_cast<size_t>(StatGeneralPack::kMaxTableBytes);
  Bytes table = EncodeTable(cols, -1);
  int64_t rows = 0;
  for (const Column& c : cols) rows = std::max(rows, c.list->Size());
  // Each pass scales the row count by how far the table overshoots. If 1000 rows take 16777214
  // bytes, twice the limit of 8388607, the next try keeps 500; if those still take 8400000 bytes,
  // 500 * 0.9986 gives 499. The cap of rows - 1 drops at least one row per pass whatever the
  // rounding, so the loop ends.
  while (table.size() > kMax && rows > 0) {
    const auto scaled = static_cast<int64_t>(static_cast<double>(rows) *
                                             (static_cast<double>(kMax) / table.size()));
    rows = std::max<int64_t>(0, std::min(rows - 1, scaled));
    table = EncodeTable(cols, rows);
  }
  if (table.size() > kMax) table = EncodeTable({}, -1);  // the names alone do not fit
  return table;
}

// Decodes a column table into (name, list) pairs; faults on short or malformed input.
std::vector<Column> DecodeTable(ByteView table) {
  io::DataInputX t(table);
  const int16_t count = t.ReadShort();
  std::vector<Column> out;
  // The code read after the name picks the list type that parses the body, so the order of these
  // reads is fixed. A negative count yields no columns.
  for (int16_t i = 0; i < count; ++i) {
    Column c;
    c.name = t.ReadText();
    c.list = NewListOfCode(t.ReadByte());
    c.list->Read(t);
    out.push_back(std::move(c));
  }
  return out;
}

nlohmann::ordered_json ColumnJson(const list::AnyList& col) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (int64_t i = 0; i < col.Size(); ++i) {
    // Both integer widths share GetLong and both floating widths GetDouble; other codes are shown
    // as text, in line with the fallback in NewListOfCode.
    switch (col.GetType()) {
      case list::kIntList:
      case list::kLongList:
        values.push_back(col.GetLong(i));
        break;
      case list::kFloatList:
      case list::kDoubleList:
        values.push_back(col.GetDouble(i));
        break;
      default:
        values.push_back(col.GetString(i));
        break;
    }
  }
  return {{"type", col.GetType()}, {"values", std::move(values)}};
}

}  // namespace

// data_ is set from the start and Reorder only swaps in another map, so the methods use it without
// a null test.
StatGeneralPack::StatGeneralPack(int16_t pack_type)
    : pack_type_(pack_type), data_(hmap::NewStringKeyLinkedMap<list::AnyListPtr>()) {}

void StatGeneralPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteText(Id);
  {
    MutexLock guard(lock_);
    // Bytes held from a Read or an earlier Write go out unchanged. With neither bytes nor columns
    // the length is 0 and no table follows, not even a column count.
    if (data_->Size() > 0 && (!data_bytes_ || data_bytes_->empty())) {
      data_bytes_ = EncodeFitting(ColumnsOf(*data_));
      data_bytes_size_ = static_cast<int32_t>(data_bytes_->size());
    }
    out.WriteInt3(data_bytes_size_);
    if (data_bytes_ && data_bytes_size_ > 0) out.WriteBytes(*data_bytes_);
  }
  // Read tests the same condition, so the reading pack must be built with a type code that agrees
  // with the writer's on this point.
  if (pack_type_ != kType) {
    io::DataOutputX start;
    start.WriteDecimal(DataStartTime);
    out.WriteBlob(start.ToByteArray());
  }
}

void StatGeneralPack::Read(io::DataInputX& in) {
  header.Read(in);
  Id = in.ReadText();
  const int32_t length = in.ReadInt3();
  // Checked before ReadBytes, so a corrupt length never asks for more than the input holds.
  if (length < 0 || length > in.Available()) {
    throw Fault(Sprintf("stat table length out of range: %d", length));
  }
  Bytes table = in.ReadBytes(length);
  {
    MutexLock guard(lock_);
    data_bytes_ = std::move(table);
    data_bytes_size_ = length;
  }
  if (pack_type_ != kType) {
    const Bytes start = in.ReadBlob();
    io::DataInputX s(start);
    DataStartTime = s.ReadDecimal();
  }
}

std::string StatGeneralPack::ToString() const {
  MutexLock guard(lock_);
  return Sprintf("StatGeneralPack %spackType=%d,data=%d,length=%d,bytes=%d", header.ToString(),
                 pack_type_, data_->Size(), data_bytes_size_,
                 data_bytes_ ? static_cast<int64_t>(data_bytes_->size()) : 0);
}

nlohmann::ordered_json StatGeneralPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Id"] = Id;
  if (pack_type_ != kType) out["DataStartTime"] = DataStartTime;
  std::vector<Column> cols;
  try {
    MutexLock guard(lock_);
    // Decoding into a local vector leaves the pack as it is, so printing does not change what a
    // later Write sends.
    cols = data_bytes_ && !data_bytes_->empty() ? DecodeTable(*data_bytes_) : ColumnsOf(*data_);
  } catch (const Fault& f) {
    PutDecodeFault(out, "columnsError", f);
    return out;
  }
  nlohmann::ordered_json columns = nlohmann::ordered_json::object();
  for (const Column& c : cols) columns[c.name] = ColumnJson(*c.list);
  out["columns"] = std::move(columns);
  return out;
}

void StatGeneralPack::Put(std::string_view name, list::AnyListPtr column) {
  CHECK(column != nullptr) << "StatGeneralPack: absent column " << name;
  MutexLock guard(lock_);
  data_->Put(name, std::move(column));
}

// Does nothing once the bytes are gone, so callers can run it every time. A decoded column
// replaces one of the same name in the map; other columns stay.
void StatGeneralPack::DecodeLocked() {
  if (!data_bytes_ || data_bytes_->empty()) return;
  // Decoded in full before anything changes, so a bad table leaves the pack as it was.
  std::vector<Column> cols = DecodeTable(*data_bytes_);
  for (Column& c : cols) data_->Put(c.name, std::move(c.list));
  // With the bytes dropped, the next Write encodes the map afresh, including changes made since
  // decoding.
  data_bytes_.reset();
  data_bytes_size_ = 0;
}

list::AnyListPtr StatGeneralPack::Get(std::string_view name) {
  MutexLock guard(lock_);
  DecodeLocked();
  return data_->Get(name);
}

std::shared_ptr<StatColumnMap> StatGeneralPack::GetDataTable() {
  MutexLock guard(lock_);
  DecodeLocked();
  return data_;
}

void StatGeneralPack::Iterate(const RowFn& fn) {
  std::vector<std::string> names;
  std::vector<list::AnyListPtr> columns;
  {
    // The lock covers only the collecting of names and columns. fn runs after its release, so it
    // may call back into the pack without deadlock.
    MutexLock guard(lock_);
    DecodeLocked();
    for (Column& c : ColumnsOf(*data_)) {
      names.push_back(std::move(c.name));
      columns.push_back(std::move(c.list));
    }
  }
  if (columns.empty()) return;
  int64_t rows = columns.front()->Size();
  for (const auto& c : columns) rows = std::min(rows, c->Size());
  for (int64_t r = 0; r < rows; ++r) fn(names, columns, r);
}

bool StatGeneralPack::IsEmpty() const {
  MutexLock guard(lock_);
  return data_bytes_size_ == 0 && data_->Size() == 0;
}

int32_t StatGeneralPack::DataBytesSize() const {
  MutexLock guard(lock_);
  return data_bytes_size_;
}

// rows lists, for each new position, the old index: sorting 30, 10, 20 upwards gives 1, 2, 0. The
// new map is filled completely before it replaces data_, so a fault in Filtering changes nothing.
// A map handed out earlier by GetDataTable keeps the old order.
void StatGeneralPack::Reorder(const std::vector<int64_t>& rows) {
  auto sorted = hmap::NewStringKeyLinkedMap<list::AnyListPtr>();
  for (const Column& c : ColumnsOf(*data_)) sorted->Put(c.name, c.list->Filtering(rows));
  data_ = std::move(sorted);
}

void StatGeneralPack::Sort(std::string_view name, bool ascending) {
  MutexLock guard(lock_);
  // Only the map is reordered. Bytes already encoded keep their row order and are what Write
  // sends, so sort before the first Write.
  const list::AnyListPtr col = data_->Get(name);
  if (col == nullptr) return;
  Reorder(col->Sorting(ascending));
}

void StatGeneralPack::SortAnyList(std::string_view first, bool first_ascending,
                                  std::string_view second, bool second_ascending) {
  MutexLock guard(lock_);
  const list::AnyListPtr a = data_->Get(first);
  const list::AnyListPtr b = data_->Get(second);
  if (a == nullptr || b == nullptr) return;
  Reorder(a->SortingAnyList(first_ascending, *b, second_ascending));
}

}  // namespace tarvek::pack
