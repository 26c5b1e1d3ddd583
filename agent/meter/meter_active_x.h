// MeterActiveX: the numbers of active transactions per caller, per SQL and per HTTP call.
//
// The meter has no add operations: nothing fills these tables, so their readers (the counter
// tasks) find them empty. ReInit, called at the start of every window, and Clear empty the
// caller-object, SQL and HTTP-call tables in place, give the caller-group and caller-project
// tables new empty maps (a holder of the previous map keeps it), and empty the two age-slice
// tables, creating them at the first call. Unknown (transactions without a caller) is never
// reset.
//
// The getters hand out the tables read-only; each table has its own lock, and the meter's lock
// guards which map is current. The lock is a leaf: only the tables' own locks are taken inside
// it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "agent/meter/meter_options.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_int_linked_map.h"
#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::agent::meter {

// Active executions of one SQL or HTTP call by age: below 3 s, 3 s to below 8 s, 8 s and more.
struct ActiveSlice {
  std::array<int16_t, 3> Count{};
};

class MeterActiveX {
 public:
  // A PKIND {project, kind} or a POID {project, object id} to a count.
  using CallerTable = hmap::LinkedMap<int64_t>;
  // A SQL or HTTP-call hash to its slice counts.
  using SliceTable = hmap::IntKeyLinkedMap<std::shared_ptr<ActiveSlice>>;

  explicit MeterActiveX(MeterOptions options);

  void ReInit() EXCLUDES(lock_);
  // The same as ReInit.
  void Clear() EXCLUDES(lock_);

  // Caller object id to its count.
  std::shared_ptr<const hmap::IntIntLinkedMap> StatByOid() const EXCLUDES(lock_);
  std::shared_ptr<const CallerTable> StatByGroup() const EXCLUDES(lock_);
  std::shared_ptr<const CallerTable> StatByPOid() const EXCLUDES(lock_);
  // SQL hash / HTTP-call hash to its count.
  std::shared_ptr<const hmap::IntIntLinkedMap> StatSql() const EXCLUDES(lock_);
  std::shared_ptr<const hmap::IntIntLinkedMap> StatHttpc() const EXCLUDES(lock_);
  // nullptr until the first ReInit.
  std::shared_ptr<const SliceTable> StatSliceSql() const EXCLUDES(lock_);
  std::shared_ptr<const SliceTable> StatSliceHttpc() const EXCLUDES(lock_);
  int64_t Unknown() const EXCLUDES(lock_);

 private:
  mutable Mutex lock_;
  const std::shared_ptr<hmap::IntIntLinkedMap> stat_by_oid_;
  std::shared_ptr<CallerTable> stat_by_group_ GUARDED_BY(lock_);
  std::shared_ptr<CallerTable> stat_by_poid_ GUARDED_BY(lock_);
  const std::shared_ptr<hmap::IntIntLinkedMap> stat_sql_;
  const std::shared_ptr<hmap::IntIntLinkedMap> stat_httpc_;
  std::shared_ptr<SliceTable> stat_slice_sql_ GUARDED_BY(lock_);
  std::shared_ptr<SliceTable> stat_slice_httpc_ GUARDED_BY(lock_);
  int64_t unknown_ GUARDED_BY(lock_) = 0;
};

}  // namespace tarvek::agent::meter
