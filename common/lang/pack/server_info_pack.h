// ServerInfoPack (0x6500): describes a server process. The one pack whose body carries no common
// header (the header exists in memory only, for the Pack operations).
//
// Body: Version (3, signed), Port (decimal), UpTime (decimal), KeepTime (decimal),
//       ServerName (text), Attr (a full map value: code 80 and the map body).
// Reading takes one byte for Attr: 80 is followed by the map body; any other byte leaves Attr
// absent and nothing more is read. An absent Attr is written as the empty map. Host never travels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/value/map_value.h"

namespace tarvek::pack {

class ServerInfoPack final : public PackBase {
 public:
  // UpTime takes the agent's current time (dateutil::Now).
  ServerInfoPack();

  static constexpr int16_t kType = PACK_SERVER_INFO;

  // No name of its own in the configured lists; tools show kTypeName.
  static constexpr std::string_view kName = kUnnamedPack;
  static constexpr std::string_view kTypeName = "ServerInfoPack";

  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Reads the whole body before changing any field: a failed read leaves the pack as it was.
  void Read(io::DataInputX& in) override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Version = 0;  // 24 bits on the wire
  std::string Host;     // in memory only
  int64_t Port = 0;
  std::string ServerName;
  int64_t UpTime = 0;
  std::shared_ptr<value::MapValue> Attr = value::NewMapValue();  // null after a read without map
  int64_t KeepTime = 10000;
};

inline std::unique_ptr<ServerInfoPack> NewServerInfoPack() {
  return std::make_unique<ServerInfoPack>();
}

}  // namespace tarvek::pack
