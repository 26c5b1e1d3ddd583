// An in-memory ShmAccess for logic tests: 136 bytes standing for the segment, with switches that
// make Open refuse or fail, or Down fail, and counts of what the logic did.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "agent/counter/shm_record.h"

namespace tarvek::agent::counter::testing {

class FakeShmAccess final : public ShmAccess {
 public:
  bool Open(int64_t key, std::string& reason) override {
    ++opens;
    last_key = key;
    if (!segment_present) {
      reason = "shmget: No space left on device";
      return false;
    }
    if (!refusal.empty()) {
      reason = refusal;
      return false;
    }
    attached = true;
    return true;
  }
  bool Down(std::string& reason) override {
    if (!down_ok) {
      reason = "semaphore not taken within 100 ms";
      return false;
    }
    held = true;
    ++downs;
    if (count_per_hold) {  // a request completed just before the agent's hold
      ShmRecord r = Record();
      ++r.tps_count;
      SetRecord(r);
    }
    return true;
  }
  bool Up(std::string& /*reason*/) override {
    held = false;
    ++ups;
    return true;
  }
  bool Refused() const override { return segment_present && !refusal.empty(); }
  unsigned char* Bytes() override { return bytes.data(); }
  void Detach() override {
    if (attached) ++detaches;
    attached = false;
  }
  int shm_id() const override { return segment_present ? 7 : -1; }
  int sem_id() const override { return segment_present ? 9 : -1; }

  ShmRecord Record() const {
    ShmRecord r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
  }
  void SetRecord(const ShmRecord& r) { std::memcpy(bytes.data(), &r, sizeof r); }

  std::array<unsigned char, kShmRecordSize> bytes{};
  bool segment_present = true;
  std::string refusal;  // not empty: Open refuses the objects with this reason
  bool down_ok = true;
  bool count_per_hold = false;
  bool attached = false;
  bool held = false;
  int64_t last_key = 0;
  std::atomic<int> opens{0}, downs{0}, ups{0}, detaches{0};
};

}  // namespace tarvek::agent::counter::testing
