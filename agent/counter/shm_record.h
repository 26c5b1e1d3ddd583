// The agent's side of the shared-memory record that it and the PHP processes of the host share
// under the key `shm_key`, guarded by one SysV semaphore under the same key. The record's 136-byte
// layout and its switch bits are the contract's (contract/shm_record.h), which the extension reads
// and writes too.
//
// One agent cycle is one hold of the semaphore (ExchangeRecord): down, copy the record out, write
// the agent's fields (time, the switch words, last_time, oid) and zero the eight request counters,
// or reset (all zero but the agent's fields), up. The counters read are therefore exactly the
// increments since the previous cycle. The agent never writes current_count (the extension's count
// of running requests, moving with the five slots); a reset zeroes it with the slots.
//
// ShmAccess is the seam of the system calls: SysvShmAccess (shm_sysv.h) for the real segment, an
// in-memory one for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/config/config.h"
#include "contract/shm_record.h"

namespace tarvek::agent::counter {

using ShmRecord = contract::ShmRecord;
using contract::kShmRecordSize;

// Switch words: bit 0 always set (the word was written by the agent); every other bit of
// contract::switch1 / switch2 is its boolean key's value in `conf`; unlisted bits are 0.
uint64_t SwitchWord1(const config::Config& conf);
uint64_t SwitchWord2(const config::Config& conf);

// What the agent writes into the record at every cycle.
struct ShmAgentFields {
  uint64_t current_time = 0;  // local wall clock, ms
  uint64_t config = 0;
  uint64_t config1 = 0;
  uint64_t config2 = 0;
  uint64_t last_time = 0;  // the project code
  int32_t oid = 0;
};

// The agent's write into a copy of the record. Without reset: the agent's fields, the eight
// request counters zeroed, active_stat and current_count left as they are. With reset: all zero
// but the agent's fields.
void ApplyAgentWrite(ShmRecord& record, const ShmAgentFields& fields, bool reset);

// The system-call seam: one attachment at a time, kept between cycles.
class ShmAccess {
 public:
  virtual ~ShmAccess() = default;
  // The mode and group texts (`shm_mode`, `shm_group`) for what Open creates from now on.
  virtual void SetPermissions(const std::string& /*mode_text*/, const std::string& /*group_text*/) {
  }
  // Gets (creating when missing) the segment and the semaphore of `key` and attaches the segment.
  // False with `reason` when either cannot be had, either is refused (another user's object, or
  // one others may write; the segment not exactly 136 bytes), or the attach fails; nothing is
  // then attached. shm_id()/sem_id() tell what was found (-1 none). While the objects of the
  // last successful Open of `key` are still the key's, that attachment is kept as it is.
  virtual bool Open(int64_t key, std::string& reason) = 0;
  // Whether the last failed Open refused an object that exists (as opposed to not getting one).
  virtual bool Refused() const { return false; }
  // Takes semaphore 0 with undo, waiting at most 100 ms. False with `reason` on timeout or failure.
  virtual bool Down(std::string& reason) = 0;
  // Releases what Down took. False with `reason` on failure.
  virtual bool Up(std::string& reason) = 0;
  // The attached 136 bytes (valid between a successful Open and Detach).
  virtual unsigned char* Bytes() = 0;
  // Detaches when attached; idempotent.
  virtual void Detach() = 0;
  virtual int shm_id() const = 0;
  virtual int sem_id() const = 0;
};

// One hold of the semaphore over the attached record: down, copy the record into `*read_out`
// (when not null), ApplyAgentWrite, write it back, up. False with `reason` when the semaphore
// could not be taken (the record is then neither read nor written) or released.
bool ExchangeRecord(ShmAccess& access, ShmRecord* read_out, const ShmAgentFields& fields,
                    bool reset, std::string& reason);

}  // namespace tarvek::agent::counter
