// StatGeneralPack (0x0910, or 0x0911 for the one-minute statistics): one statistics table of any
// shape as named, typed columns of equal length; row i is the i-th element of every column.
//
// Body after the common header:
//   Id                text
//   table length      24-bit signed, big-endian (below 8388608)
//   table             that many bytes:
//                       column count (16-bit signed), then per column in insertion order:
//                       name (text), list code (1 byte: 1 int, 2 long, 3 float, 4 double,
//                       5 and any other code text), list body (any_list.h)
//   DataStartTime     only for a code other than 0x0910: a blob holding it as a decimal
// Example: Id "dom" with the one column "count" = IntList 1, 2, 3 is 03 64 6f 6d | 00 00 12 |
// 00 01 05 63 6f 75 6e 74 01 00 00 03 01 01 01 02 01 03.
//
// The table is encoded on the first Write and kept in that form: columns put afterwards do not
// reach a later Write. A read pack keeps its table undecoded until Get, GetDataTable or Iterate
// decode it (once, into the column map, dropping the bytes). A table that would not fit the
// 24-bit length is written with as many leading rows as fit; more than 32767 columns are cut to
// the first 32767.
//
// Only one task uses a pack at a time, but the encoded table and the column map are kept under
// the pack's lock, so GetDataTable may be called from another task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/list/any_list.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::pack {

using StatColumnMap = hmap::StringKeyLinkedMap<list::AnyListPtr>;

class StatGeneralPack final : public PackBase {
 public:
  // The largest encoded table (the length field has 24 bits).
  static constexpr int64_t kMaxTableBytes = (int64_t{1} << 23) - 1;

  static constexpr int16_t kType = PACK_STAT_GENERAL;
  static constexpr std::string_view kName = "StatGeneralPack";
  // The one-minute statistics: no name of its own in the configured lists; tools show kName.
  static constexpr int16_t kOneMinuteType = PACK_STAT_GENERAL_1M;

  StatGeneralPack() : StatGeneralPack(kType) {}
  explicit StatGeneralPack(int16_t pack_type);

  int16_t GetPackType() const override { return pack_type_; }
  void Write(io::DataOutputX& out) const override;
  // Keeps the table bytes undecoded; reads DataStartTime for a code other than 0x0910.
  void Read(io::DataInputX& in) override;
  // "StatGeneralPack " + the header's text + "packType=<code>,data=<columns>,length=<n>,
  // bytes=<len>"
  std::string ToString() const override;
  // The header fields, "Id", "DataStartTime" (codes other than 0x0910) and "columns": the
  // table as it goes on the wire, {name: {"type": code, "values": [...]}}, or "columnsError".
  nlohmann::ordered_json ToJson() const override;

  // Puts (or replaces) a column; does not touch an encoded table. The column is never null (a
  // CHECK).
  void Put(std::string_view name, list::AnyListPtr column);
  // The named column, decoding first; nullptr when missing.
  list::AnyListPtr Get(std::string_view name);
  // The column map itself, decoding first.
  std::shared_ptr<StatColumnMap> GetDataTable();
  // Decodes first; then calls fn once per row with the column names and the columns in column
  // order. Rows run from 0 to the shortest column's size minus 1, so fn may read every column at
  // every row it is given.
  using RowFn = std::function<void(const std::vector<std::string>& names,
                                   const std::vector<list::AnyListPtr>& columns, int64_t row)>;
  void Iterate(const RowFn& fn);
  // No encoded table and no column.
  bool IsEmpty() const;
  // Reorders the rows of every column by the named column; nothing when it is missing. Works on
  // the current columns without decoding. A column shorter than the sort column raises a fault
  // and leaves the columns as they were.
  void Sort(std::string_view name, bool ascending);
  // As Sort, ties broken by the second column; nothing when either is missing.
  void SortAnyList(std::string_view first, bool first_ascending, std::string_view second,
                   bool second_ascending);

  // The encoded table's length as last written or read (0 once decoded).
  int32_t DataBytesSize() const;

  std::string Id;
  int64_t DataStartTime = 0;  // on the wire for every code but 0x0910

 private:
  void DecodeLocked() REQUIRES(lock_);
  void Reorder(const std::vector<int64_t>& rows) REQUIRES(lock_);

  const int16_t pack_type_;
  mutable Mutex lock_;
  mutable std::optional<Bytes> data_bytes_ GUARDED_BY(lock_);
  mutable int32_t data_bytes_size_ GUARDED_BY(lock_) = 0;
  std::shared_ptr<StatColumnMap> data_ GUARDED_BY(lock_);
};

inline std::unique_ptr<StatGeneralPack> NewStatGeneralPack() {
  return std::make_unique<StatGeneralPack>();
}
inline std::unique_ptr<StatGeneralPack> NewStatGeneralPackType(int16_t pack_type) {
  return std::make_unique<StatGeneralPack>(pack_type);
}

}  // namespace tarvek::pack
