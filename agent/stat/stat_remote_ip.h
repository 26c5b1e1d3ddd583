// StatRemoteIp: request counts per client IPv4 address (as a 32-bit number) in the current
// statistics period, counted straight into a StatRemoteIpPack (IpTable, at most 10000 addresses;
// a new address beyond that is refused until the next Send, the others keep counting).
//
// Send(time) puts a fresh pack in the table's place, stamps the old one with time and hands it to
// the send seam; an empty table sends nothing.
//
// One mutex guards the pack's counts and the swap of Send. It is a leaf lock: only the map's own
// lock is taken inside it, and the send seam runs outside it.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/stat_remote_ip_pack.h"

namespace tarvek::agent::stat {

class StatRemoteIp {
 public:
  // send is required (the constructor CHECKs it).
  explicit StatRemoteIp(StatSeams seams);

  // One request from the address; nothing for 0.
  void IncRemoteIp(int32_t address) EXCLUDES(mu_);

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<pack::StatRemoteIpPack> table_ GUARDED_BY(mu_);
};

// The process-wide table (ProcessStatSeams); getting it also starts the flusher
// (GetInstanceTimingSender). Never destroyed.
StatRemoteIp& GetInstanceStatRemoteIp();

}  // namespace tarvek::agent::stat
