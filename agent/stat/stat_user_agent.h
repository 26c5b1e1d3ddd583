// StatUserAgent: request counts per user-agent text hash in the current statistics period,
// counted straight into a StatUserAgentPack (UserAgents, at most 500 hashes; a new hash beyond
// that is refused until the next Send, the others keep counting).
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
#include "common/lang/pack/stat_user_agent_pack.h"

namespace tarvek::agent::stat {

class StatUserAgent {
 public:
  // send is required (the constructor CHECKs it).
  explicit StatUserAgent(StatSeams seams);

  // One request with that user agent; nothing for 0.
  void IncUserAgent(int32_t hash) EXCLUDES(mu_);

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<pack::StatUserAgentPack> table_ GUARDED_BY(mu_);
};

// The process-wide table (ProcessStatSeams); getting it also starts the flusher
// (GetInstanceTimingSender). Never destroyed.
StatUserAgent& GetInstanceStatUserAgent();

}  // namespace tarvek::agent::stat
