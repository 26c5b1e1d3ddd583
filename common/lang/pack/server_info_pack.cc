/*
 * Moves a server description to and from its wire body and shows it as JSON. Write and Read go
 * through the same fields in the same order, and nothing in the body names a field, so the two
 * must change together.
 */
#include "common/lang/pack/server_info_pack.h"

#include <utility>

#include "common/base/fault.h"
#include "common/lang/value/value_json.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::pack {

ServerInfoPack::ServerInfoPack() : UpTime(dateutil::Now()) {}

void ServerInfoPack::Write(io::DataOutputX& out) const {
  out.WriteInt3(Version);
  out.WriteDecimal(Port);
  out.WriteDecimal(UpTime);
  out.WriteDecimal(KeepTime);
  out.WriteText(ServerName);
  if (Attr != nullptr) {
    value::WriteMapValue(out, *Attr);
  } else {
    // The reader takes a type byte here in every case, so writing nothing would make it consume
    // whatever follows the pack.
    value::WriteMapValue(out, value::MapValue());
  }
}

void ServerInfoPack::Read(io::DataInputX& in) {
  const int32_t version = in.ReadInt3();
  const int64_t port = in.ReadDecimal();
  const int64_t up_time = in.ReadDecimal();
  const int64_t keep_time = in.ReadDecimal();
  std::string server_name = in.ReadText();
  std::shared_ptr<value::MapValue> attr = value::ReadMapValue(in);
  // A negative Available means the reads above ran past the end. The test must stay ahead of the
  // assignments, or a short body would leave the pack half replaced.
  if (in.Available() < 0) throw Fault("ServerInfoPack: data ends inside the pack");
  Version = version;
  Port = port;
  UpTime = up_time;
  KeepTime = keep_time;
  ServerName = std::move(server_name);
  Attr = std::move(attr);
}

nlohmann::ordered_json ServerInfoPack::ToJson() const {
  // The in-memory header is not part of the body, so it is not shown.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["Version"] = Version;
  out["Port"] = Port;
  out["UpTime"] = UpTime;
  out["KeepTime"] = KeepTime;
  out["ServerName"] = ServerName;
  out["Attr"] = value::ValueToJson(Attr.get());
  return out;
}

}  // namespace tarvek::pack
