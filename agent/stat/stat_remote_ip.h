// StatRemoteIp: request counts per client IPv4 address (as a 32-bit number) in the current
// statistics period, counted into a StatRemoteIpPack (IpTable, at most 10000 addresses); see
// count_pack_table.h.
#pragma once

#include <cstdint>

#include "agent/stat/count_pack_table.h"
#include "common/lang/pack/stat_remote_ip_pack.h"

namespace tarvek::agent::stat {

class StatRemoteIp
    : public CountPackTable<pack::StatRemoteIpPack, &pack::StatRemoteIpPack::IpTable> {
 public:
  using CountPackTable::CountPackTable;
  // One request from the address; nothing for 0.
  void IncRemoteIp(int32_t address) { Inc(address); }
};

}  // namespace tarvek::agent::stat
