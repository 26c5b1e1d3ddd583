/*
 * Serialises request counts per user-agent hash as the common header followed by one count table;
 * Read must take the two parts in the order Write puts them out.
 */
#include "common/lang/pack/stat_user_agent_pack.h"

#include <nlohmann/json.hpp>

#include "common/lang/pack/stat_count_map.h"

namespace tarvek::pack {

void StatUserAgentPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  WriteStatCountMap(out, UserAgents);
}

void StatUserAgentPack::Read(io::DataInputX& in) {
  header.Read(in);
  ReadStatCountMap(in, UserAgents);
}

nlohmann::ordered_json StatUserAgentPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["UserAgents"] = StatCountMapToJson(UserAgents);
  return out;
}

}  // namespace tarvek::pack
