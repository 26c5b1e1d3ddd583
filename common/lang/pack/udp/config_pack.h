// UdpConfigPack (230): configuration lines, key "=" value, one per line. The body is the text
// Data at every version, no prefix.
//
// Process reads Data line by line into MapData: a line ends at "\n" (a "\r" right before it is
// dropped; the last line needs none); the text before the first '=' is the key and the rest the
// value, neither trimmed; a later line replaces an earlier key; lines without '=' are skipped; a
// line that does not fit, with its line feed, into 65536 bytes ends the reading. Clear empties
// MapData as well, so a pooled object never shows keys of an earlier packet.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/lang/pack/udp/abstract_pack.h"

namespace tarvek::pack::udp {

using ConfigMap = std::map<std::string, std::string>;

struct UdpConfigFields {
  std::string Data;
  ConfigMap MapData;
};

// New objects flush; cleared ones do not.
class UdpConfigPack final : public UdpPackBase<kTypeConfig, UdpConfigFields, true, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "UdpConfigPack,data=<Data>" (no prefix).
  std::string ToString() const override;
  // Data becomes key "=" value "\n" for every entry, in map order.
  void Set(const ConfigMap& map);
};

inline std::unique_ptr<UdpConfigPack> NewUdpConfigPack() {
  return std::make_unique<UdpConfigPack>();
}

}  // namespace tarvek::pack::udp
