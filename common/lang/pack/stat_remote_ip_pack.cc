/*
 * Serialises request counts per client address as the common header followed by one count table;
 * Write and Read must keep this order because the input is consumed sequentially.
 */
#include "common/lang/pack/stat_remote_ip_pack.h"

#include <nlohmann/json.hpp>

#include "common/lang/pack/stat_count_map.h"

namespace tarvek::pack {

void StatRemoteIpPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  WriteStatCountMap(out, IpTable);
}

void StatRemoteIpPack::Read(io::DataInputX& in) {
  header.Read(in);
  ReadStatCountMap(in, IpTable);
}

nlohmann::ordered_json StatRemoteIpPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["IpTable"] = StatCountMapToJson(IpTable);
  return out;
}

}  // namespace tarvek::pack
