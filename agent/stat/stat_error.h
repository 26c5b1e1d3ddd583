// StatError: the errors of the current statistics period, one ErrorRec per (error class hash,
// service hash), keyed by the class hash in the high 32 bits and the service hash (unsigned) in
// the low 32 bits; at most 500 records, a new one beyond that evicting the oldest.
//
// AddError registers the trimmed message and the class name with the text dictionary (kind 5),
// counts the error in its record, and sends an error snapshot (ErrorSnapPack1) at once, whatever
// stat_enabled says, for the first error of a record that is added with the snapshot flag, so a
// record has at most one snapshot per period. Snapshot numbers (ErrorSnapSeq) count up by one
// from the corrected clock's time at the table's creation. The error id returned is the class
// hash in the high 32 bits and the message hash (unsigned) in the low 32 bits.
//
// Send(time) writes the records, in table order, into one StatErrorPack stamped with time and
// hands it to the send seam; an empty table sends nothing.
//
// One mutex guards the table, the snapshot number, every change of a record and the swap of Send;
// the pack is built from the table taken out after the lock is released. It is a leaf lock: only
// the map's own lock is taken inside it, and the seams run outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/service/error_rec.h"
#include "common/lang/step/step.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::stat {

// An error as the tracing hands it over.
struct ErrorThrowable {
  std::string ErrorType;
  std::string ErrorClassName;
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::vector<int32_t> ErrorStack;  // hashes of the stack lines
};

class StatError {
 public:
  static constexpr int64_t kMaxRecords = 500;
  using Map = hmap::LongKeyLinkedMap<std::shared_ptr<service::ErrorRec>>;

  // clock, send, send_hash_text and print are required (the constructor CHECKs them).
  explicit StatError(StatSeams seams);

  // Counts one error of `service` (0 for an error outside a transaction). The message hash is 0
  // for an empty message, else the CRC-32 of the message trimmed of white space. With `snapshot`,
  // the record's first error sends a snapshot: Seq = NextErrorSnapSeq, Profile = `steps` (none
  // for nullptr), Stack = error.ErrorStack, the append type and hash, Time = the corrected clock;
  // the record then keeps that number and the message hash. Returns the error id, or 0 after a
  // fault (logged "KX511"); a fault in the snapshot is logged "KX512" and the error still counts.
  int64_t AddError(const ErrorThrowable& error, std::string_view message, int32_t service,
                   bool snapshot, const step::StepList* steps, uint8_t append_type,
                   int32_t append_hash) EXCLUDES(mu_);
  // The next snapshot number.
  int64_t NextErrorSnapSeq() EXCLUDES(mu_);

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  static std::shared_ptr<Map> NewMap();

  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<Map> table_ GUARDED_BY(mu_);
  int64_t error_snap_seq_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::stat
