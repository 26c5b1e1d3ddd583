// Two-key statistics tables: finished transactions counted per pair of keys for one statistics
// period, sent by the flusher (Send) as one StatGeneralPack and emptied.
//
// Pack: Id = the member's id; one row per key pair in table order (oldest first); the member's
// columns in its order, each an IntList (32-bit values) or a LongList (64-bit values), all of
// equal length; Time = the flusher's time stamp. Type 2320; a kind-B member with stat_1m_enabled
// makes type 2321 with DataStartTime = the time stamp - 60000. An empty table sends nothing.
//
// Kind A (KeyCountTable): a KeyOrderTable from an I2 or an MtraceKEY to a TimeCount, rows in the
// order the keys came, bounded by the member's limit as the configuration had it when the table
// was made (0 or less: unbounded); a new key at the bound evicts the oldest. Packs go to
// seams.send.
//
// Kind B (KeyPairTable): a LongKeyLinkedMap from high x 2^32 + low (low as unsigned 32 bits) to
// the member's cell. A new key is taken only while the table holds fewer keys than the member's
// limit, read from the configuration at every lookup (0 or less: every new key is refused).
// Until its first Send that finds keys the table holds at most 700 keys, the oldest evicted
// beyond; that Send puts in a table sized for the limit, with no bound of its own. Packs go to
// seams.zip with stat_zip_enabled, else to seams.send.
//
// Locking: one mutex per table guards every lookup, every change run by UpdateService (or a
// member's Add) and the swap in Send; Send builds its pack from the table it took out after
// releasing the mutex, so cells added meanwhile go with the next period. The mutex is a leaf:
// the seams are called outside it. GetService hands out the cell itself; a caller that changes
// it outside UpdateService races with Send and may lose its change.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/stat/key_order_table.h"
#include "agent/stat/stat_seams.h"
#include "agent/stat/timing_sender.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/list/any_list.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/ref/i2.h"
#include "common/lang/service/time_count.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::stat {

// One column of a two-key pack: its name, and whether it is a LongList (else an IntList).
struct StatColumn {
  std::string_view name;
  bool wide = false;
};

// The columns of one pack, filled row by row.
class StatColumns {
 public:
  // Empty columns with room for `rows` rows.
  StatColumns(std::span<const StatColumn> columns, int64_t rows);
  // Appends one row: one value per column, in column order (a CHECK).
  void AddRow(std::initializer_list<int64_t> values);
  // Puts the columns into the pack in their order.
  void PutInto(pack::StatGeneralPack& pack) const;

 private:
  std::span<const StatColumn> columns_;
  std::vector<list::AnyListPtr> lists_;
};

// The CRC-32 of the configured mtrace_spec, registered with the text dictionary as kind 53;
// 0 (and nothing registered) when the text is empty.
int32_t RegisterMtraceSpec(const config::Config& config, const StatSeams& seams);

// " Recover" and the fault's text under the member's code.
void LogRecover(const StatSeams& seams, std::string_view code, const std::exception& fault);

// Kind A. A member M gives:
//   using Key;                                       // ref::I2 or MtraceKEY
//   static constexpr std::string_view kId, kLogCode;
//   static constexpr std::array<StatColumn, N> kColumns;
//   static constexpr bool kWithSpec;                 // rows carry the mtrace_spec hash
//   static int32_t Limit(const config::Config&);
//   static void AppendRow(StatColumns&, const Key&, const service::TimeCount&, int32_t spec);
template <typename M>
class KeyCountTable {
 public:
  using Key = typename M::Key;
  using Cell = service::TimeCount;
  using CellPtr = std::shared_ptr<Cell>;

  explicit KeyCountTable(StatSeams seams)
      : seams_(Checked(std::move(seams))), max_(M::Limit(*seams_.config())) {
    MutexLock guard(lock_);
    table_ = NewTable();
  }
  KeyCountTable(const KeyCountTable&) = delete;
  KeyCountTable& operator=(const KeyCountTable&) = delete;

  // The key's cell; a new empty one (evicting the oldest key at the bound) when absent.
  CellPtr GetService(const Key& key) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return FindOrAddLocked(key);
  }
  // The I2-keyed members' form: the cell of (v1, v2).
  template <typename K = Key>
  requires std::same_as<K, ref::I2> CellPtr GetService(int32_t v1, int32_t v2) {
    return GetService(ref::I2(v1, v2));
  }

  // Runs change(Cell&) on the key's cell (made as GetService does) under the table's mutex;
  // change must not call back into the table.
  template <typename F>
  void UpdateService(const Key& key, F&& change) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    std::forward<F>(change)(*FindOrAddLocked(key));
  }
  template <typename F, typename K = Key>
  requires std::same_as<K, ref::I2>
  void UpdateService(int32_t v1, int32_t v2, F&& change) {
    UpdateService(ref::I2(v1, v2), std::forward<F>(change));
  }

  // Sends the period's pack stamped `time` and starts the next period with an empty table. A
  // fault is logged under the member's code; that period's pack is lost.
  void Send(int64_t time) EXCLUDES(lock_) {
    try {
      std::unique_ptr<Table> taken = NewTable();
      {
        MutexLock guard(lock_);
        if (table_->IsEmpty()) return;
        std::swap(taken, table_);
      }
      int32_t spec = 0;
      if constexpr (M::kWithSpec) spec = RegisterMtraceSpec(*seams_.config(), seams_);
      StatColumns columns(M::kColumns, taken->Size());
      taken->ForEach([&](const Key& key, const CellPtr& cell) {
        if (cell != nullptr) M::AppendRow(columns, key, *cell, spec);
      });
      auto pack = pack::NewStatGeneralPack();
      pack->Id = std::string(M::kId);
      columns.PutInto(*pack);
      pack->SetTime(time);
      seams_.send(std::move(pack));
    } catch (const std::exception& fault) {
      LogRecover(seams_, M::kLogCode, fault);
    }
  }

  // Empties the table.
  void Clear() EXCLUDES(lock_) {
    MutexLock guard(lock_);
    table_->Clear();
  }

 private:
  using Table = KeyOrderTable<Key, CellPtr>;

  static StatSeams Checked(StatSeams seams) {
    CHECK(seams.config && seams.send && seams.print) << M::kId << " without its seams";
    if constexpr (M::kWithSpec) CHECK(seams.send_hash_text) << M::kId << " without a dictionary";
    return seams;
  }

  std::unique_ptr<Table> NewTable() const { return std::make_unique<Table>(max_); }

  // The key's cell in the table (valid until its next change), made when absent.
  const CellPtr& FindOrAddLocked(const Key& key) REQUIRES(lock_) {
    if (const CellPtr* cell = table_->Find(key)) return *cell;
    return table_->Add(key, std::make_shared<Cell>());
  }

  const StatSeams seams_;
  const int32_t max_;
  Mutex lock_;
  std::unique_ptr<Table> table_ GUARDED_BY(lock_);
};

// The rows of the kind-A members keyed by an I2: V1, V2, "count", "error", "time".
struct I2CountRows {
  using Key = ref::I2;
  static constexpr bool kWithSpec = false;
  static void AppendRow(StatColumns& columns, const ref::I2& key, const service::TimeCount& cell,
                        int32_t /*spec*/) {
    columns.AddRow({key.V1, key.V2, cell.Count, cell.Error, cell.Time});
  }
};

// The 64-bit key of a kind-B table: high x 2^32 + low, the low half as unsigned 32 bits.
constexpr int64_t PairKey(int32_t high, int32_t low) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                              static_cast<uint32_t>(low));
}
constexpr int32_t PairHigh(int64_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(key) >> 32));
}
constexpr int32_t PairLow(int64_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(key)));
}

// Kind B. A member M gives:
//   using Cell;                                      // default-constructible, starts empty
//   static constexpr std::string_view kId, kLogCode;
//   static constexpr std::array<StatColumn, N> kColumns;
//   static int32_t Limit(const config::Config&);
//   static void AppendRow(StatColumns&, int64_t key, const Cell&);
template <typename M>
class KeyPairTable {
 public:
  using Cell = typename M::Cell;
  using CellPtr = std::shared_ptr<Cell>;

  // The bound of the table until its first Send that finds keys.
  static constexpr int64_t kFirstPeriodMax = 700;
  // The most buckets a Send sizes the next table for, whatever the limit says; the table grows
  // beyond as keys come in.
  static constexpr int64_t kMaxPresizedBuckets = 1'000'000;

  explicit KeyPairTable(StatSeams seams) : seams_(Checked(std::move(seams))) {
    MutexLock guard(lock_);
    table_ = hmap::NewLongKeyLinkedMap<CellPtr>(kFirstPeriodMax + 1, 1.0f);
    table_->SetMax(kFirstPeriodMax);
  }
  KeyPairTable(const KeyPairTable&) = delete;
  KeyPairTable& operator=(const KeyPairTable&) = delete;

  // The cell of (high, low); a new empty one when absent and the table holds fewer keys than
  // the limit; nullptr when absent at the limit.
  CellPtr GetService(int32_t high, int32_t low) EXCLUDES(lock_) {
    const int64_t limit = M::Limit(*seams_.config());
    MutexLock guard(lock_);
    return FindOrAddLocked(PairKey(high, low), limit);
  }

  // Runs change(Cell&) on the cell of (high, low), found or made as GetService does, under the
  // table's mutex; false (and change not run) when the table refused the key. change must not
  // call back into the table.
  template <typename F>
  bool UpdateService(int32_t high, int32_t low, F&& change) EXCLUDES(lock_) {
    const int64_t limit = M::Limit(*seams_.config());
    MutexLock guard(lock_);
    const CellPtr cell = FindOrAddLocked(PairKey(high, low), limit);
    if (cell == nullptr) return false;
    std::forward<F>(change)(*cell);
    return true;
  }

  // The number of keys.
  int64_t Size() const EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return table_->Size();
  }

  // Sends the period's pack stamped `time` and starts the next period with a fresh table. A
  // fault is logged under the member's code; that period's pack is lost.
  void Send(int64_t time) EXCLUDES(lock_) {
    try {
      const auto conf = seams_.config();
      std::shared_ptr<Map> taken = NextTable(M::Limit(*conf));
      {
        MutexLock guard(lock_);
        if (table_->IsEmpty()) return;
        std::swap(taken, table_);
      }
      StatColumns columns(M::kColumns, taken->Size());
      auto entries = taken->Entries();
      while (entries->HasMoreElements()) {
        const hmap::Any next = entries->NextElement();
        const auto* e = hmap::AnyAs<std::shared_ptr<hmap::LongKeyLinkedEntry<CellPtr>>>(next);
        if (e == nullptr || *e == nullptr) continue;
        const CellPtr cell = (*e)->GetValue();
        if (cell == nullptr) continue;
        M::AppendRow(columns, (*e)->GetKey(), *cell);
      }
      std::unique_ptr<pack::StatGeneralPack> pack;
      if (conf->Stat1MEnabled) {
        pack = pack::NewStatGeneralPackType(pack::StatGeneralPack::kOneMinuteType);
        pack->DataStartTime = WrapSub<int64_t>(time, 60000);
      } else {
        pack = pack::NewStatGeneralPack();
      }
      columns.PutInto(*pack);
      pack->Id = std::string(M::kId);
      pack->SetTime(time);
      if (conf->StatZipEnabled) {
        seams_.zip(std::move(pack));
      } else {
        seams_.send(std::move(pack));
      }
    } catch (const std::exception& fault) {
      LogRecover(seams_, M::kLogCode, fault);
    }
  }

  // Empties the table (its bound stays).
  void Clear() EXCLUDES(lock_) {
    MutexLock guard(lock_);
    table_->Clear();
  }

 protected:
  const StatSeams& seams() const { return seams_; }

 private:
  using Map = hmap::LongKeyLinkedMap<CellPtr>;

  static StatSeams Checked(StatSeams seams) {
    CHECK(seams.config && seams.send && seams.zip && seams.print) << M::kId << " without its seams";
    return seams;
  }

  // A table with room for max(700, limit) keys at load factor 1.0, and no bound.
  static std::shared_ptr<Map> NextTable(int64_t limit) {
    const int64_t keys = std::min(std::max(kFirstPeriodMax, limit), kMaxPresizedBuckets);
    return hmap::NewLongKeyLinkedMap<CellPtr>(keys + 1, 1.0f);
  }

  CellPtr FindOrAddLocked(int64_t key, int64_t limit) REQUIRES(lock_) {
    CellPtr cell = table_->Get(key);
    if (cell != nullptr) return cell;
    if (table_->Size() >= limit) return nullptr;
    cell = std::make_shared<Cell>();
    table_->Put(key, cell);
    return cell;
  }

  const StatSeams seams_;
  mutable Mutex lock_;
  std::shared_ptr<Map> table_ GUARDED_BY(lock_);
};

}  // namespace tarvek::agent::stat
