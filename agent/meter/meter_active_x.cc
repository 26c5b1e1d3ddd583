/*
 * Empties the active-transaction tables at a window's start and hands them out as shared pointers
 * to const. Three tables keep one object for the meter's life, so their getters take no lock; the
 * other four pointers can change in ReInit, so they are read under the lock.
 */
#include "agent/meter/meter_active_x.h"

#include <utility>

namespace tarvek::agent::meter {
namespace {

constexpr int32_t kSliceCapacity = 101;
constexpr float kSliceLoadFactor = 0.75f;

// The slice table emptied, or made when there is none yet.
void EmptyOrCreate(std::shared_ptr<MeterActiveX::SliceTable>& table) {
  if (table == nullptr) {
    table = std::make_shared<MeterActiveX::SliceTable>(kSliceCapacity, kSliceLoadFactor);
  } else {
    // Clearing keeps the same object, so a reader still holding the table from an earlier getter
    // call sees it become empty.
    table->Clear();
  }
}

}  // namespace

MeterActiveX::MeterActiveX(MeterOptions options)
    : stat_by_oid_(hmap::NewIntIntLinkedMap()),
      stat_by_group_(hmap::NewLinkedMapDefault<int64_t>()),
      stat_by_poid_(hmap::NewLinkedMapDefault<int64_t>()),
      stat_sql_(hmap::NewIntIntLinkedMap()),
      stat_httpc_(hmap::NewIntIntLinkedMap()) {
  // The tables need neither the configuration nor the clock; the options are checked all the
  // same, so every meter is made alike.
  CheckedMeterOptions(options);
}

void MeterActiveX::ReInit() {
  // Both maps are allocated before the lock is taken, which keeps the locked part down to clearing
  // and swapping, except for the slice tables made on the first call.
  std::shared_ptr<CallerTable> group = hmap::NewLinkedMapDefault<int64_t>();
  std::shared_ptr<CallerTable> poid = hmap::NewLinkedMapDefault<int64_t>();
  MutexLock lock(lock_);  // released before the previous maps go
  stat_by_oid_->Clear();
  stat_sql_->Clear();
  stat_httpc_->Clear();
  stat_by_group_.swap(group);
  stat_by_poid_.swap(poid);
  EmptyOrCreate(stat_slice_sql_);
  EmptyOrCreate(stat_slice_httpc_);
}

void MeterActiveX::Clear() { ReInit(); }

std::shared_ptr<const hmap::IntIntLinkedMap> MeterActiveX::StatByOid() const {
  // The pointer is const and set in the constructor, so copying it needs no lock; the table guards
  // its own content.
  return stat_by_oid_;
}

std::shared_ptr<const MeterActiveX::CallerTable> MeterActiveX::StatByGroup() const {
  MutexLock lock(lock_);
  return stat_by_group_;
}

std::shared_ptr<const MeterActiveX::CallerTable> MeterActiveX::StatByPOid() const {
  MutexLock lock(lock_);
  return stat_by_poid_;
}

std::shared_ptr<const hmap::IntIntLinkedMap> MeterActiveX::StatSql() const { return stat_sql_; }

std::shared_ptr<const hmap::IntIntLinkedMap> MeterActiveX::StatHttpc() const { return stat_httpc_; }

std::shared_ptr<const MeterActiveX::SliceTable> MeterActiveX::StatSliceSql() const {
  MutexLock lock(lock_);
  return stat_slice_sql_;
}

std::shared_ptr<const MeterActiveX::SliceTable> MeterActiveX::StatSliceHttpc() const {
  MutexLock lock(lock_);
  return stat_slice_httpc_;
}

int64_t MeterActiveX::Unknown() const {
  MutexLock lock(lock_);
  return unknown_;
}

}  // namespace tarvek::agent::meter
