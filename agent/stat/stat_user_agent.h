// StatUserAgent: request counts per user-agent text hash in the current statistics period,
// counted into a StatUserAgentPack (UserAgents, at most 500 hashes); see count_pack_table.h.
#pragma once

#include <cstdint>

#include "agent/stat/count_pack_table.h"
#include "common/lang/pack/stat_user_agent_pack.h"

namespace tarvek::agent::stat {

class StatUserAgent
    : public CountPackTable<pack::StatUserAgentPack, &pack::StatUserAgentPack::UserAgents> {
 public:
  using CountPackTable::CountPackTable;
  // One request with the user agent; nothing for 0.
  void IncUserAgent(int32_t hash) { Inc(hash); }
};

}  // namespace tarvek::agent::stat
