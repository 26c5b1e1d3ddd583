/*
 * Collects errors between two calls of Send and packs them for sending. AddError registers the
 * texts, updates the record under the lock and sends a snapshot, if one was built, after releasing
 * it. Send swaps the table under the same lock, so a concurrent error is counted wholly in the old
 * table or the new one. AddError and NextErrorSnapSeq draw snapshot numbers from one counter.
 */
#include "agent/stat/stat_error.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/data/data_text.h"
#include "agent/stat/timing_sender.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/unicode.h"
#include "common/lang/pack/error_snap_pack1.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::stat {
namespace {

// hi in the high 32 bits, lo (unsigned) in the low 32 bits.
int64_t HighLow(int32_t hi, int32_t lo) {
  // The unsigned cast of lo keeps a negative value from sign-extending over the high half: (1, -1)
  // gives 0x1FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                              static_cast<uint32_t>(lo));
}

}  // namespace

StatError::StatError(StatSeams seams)
    : seams_(std::move(seams)), table_(NewMap()), error_snap_seq_(0) {
  CHECK(seams_.clock != nullptr && seams_.send && seams_.send_hash_text && seams_.print)
      << "StatError without its seams";
  MutexLock lock(mu_);
  // Read here and not in the initializer list, since clock is known to be non-null only after the
  // CHECK.
  error_snap_seq_ = seams_.clock->Now();
}

std::shared_ptr<StatError::Map> StatError::NewMap() {
  auto map = std::make_shared<Map>(101, 0.75f);
  map->SetMax(kMaxRecords);
  return map;
}

int64_t StatError::AddError(const ErrorThrowable& error, std::string_view message, int32_t service,
                            bool snapshot, const step::StepList* steps, uint8_t append_type,
                            int32_t append_hash) {
  try {
    int32_t msg_hash = 0;
    if (!message.empty()) {
      const std::string_view trimmed = TrimSpace(message);
      msg_hash = hash::HashStr(trimmed);
      seams_.send_hash_text(contract::TextKind::kError, msg_hash, trimmed);
    }
    const int32_t class_hash = hash::HashStr(error.ErrorClassName);
    seams_.send_hash_text(contract::TextKind::kError, class_hash, error.ErrorClassName);

    std::unique_ptr<pack::ErrorSnapPack1> snap;
    std::optional<std::string> snap_fault;
    {
      MutexLock lock(mu_);
      const int64_t key = HighLow(class_hash, service);
      std::shared_ptr<service::ErrorRec> rec = table_->Get(key);
      if (rec == nullptr) {
        rec = std::make_shared<service::ErrorRec>();
        rec->SetClassAndTxUrl(class_hash, service);
        rec->Msg = msg_hash;
        table_->Put(key, rec);
      }
      // SnapSeq 0 means no snapshot yet, so an earlier error without the flag does not use up the
      // record's chance.
      if (rec->SnapSeq == 0 && snapshot) {
        try {
          error_snap_seq_ = WrapAdd(error_snap_seq_, int64_t{1});
          auto p = pack::NewErrorSnapPack1();
          p->Seq = error_snap_seq_;
          p->SetProfile(steps);
          p->SetStack(error.ErrorStack);
          p->AppendType = append_type;
          p->AppendHash = append_hash;
          p->SetTime(seams_.clock->Now());
          // Set only once the snapshot is filled: a fault before this leaves 0, so a later error
          // may try again with a new number. A fault in the send below comes too late for that.
          rec->SnapSeq = p->Seq;
          // An existing record may hold an earlier error's message; this makes it match the
          // snapshot.
          rec->Msg = msg_hash;
          snap = std::move(p);
        } catch (const std::exception& fault) {
          snap_fault = fault.what();
        }
      }
      rec->Count = WrapAdd(rec->Count, 1);
    }
    if (snap != nullptr) {
      try {
        seams_.send(std::move(snap));
      } catch (const std::exception& fault) {
        snap_fault = fault.what();
      }
    }
    if (snap_fault) seams_.print("KX512", "StatError.addError Stap Recover:" + *snap_fault);
    return HighLow(class_hash, msg_hash);
  } catch (const std::exception& fault) {
    seams_.print("KX511", std::string("StatError Recover:") + fault.what());
    return 0;
  }
}

int64_t StatError::NextErrorSnapSeq() {
  MutexLock lock(mu_);
  error_snap_seq_ = WrapAdd(error_snap_seq_, int64_t{1});
  return error_snap_seq_;
}

void StatError::Send(int64_t time) {
  std::shared_ptr<Map> taken;
  {
    MutexLock lock(mu_);
    if (table_->IsEmpty()) return;
    // Records change only under the lock and through table_, so once swapped out they can be read
    // without it.
    taken = std::exchange(table_, NewMap());
  }
  auto p = pack::NewStatErrorPack();
  p->SetRecords(taken->Size(), *taken->Values());
  p->SetTime(time);
  seams_.send(std::move(p));
}

void StatError::Clear() {
  MutexLock lock(mu_);
  table_->Clear();
}

}  // namespace tarvek::agent::stat
