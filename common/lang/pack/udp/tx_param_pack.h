// UdpTxParamPack (30): a language side's reply to a parameter request of the agent. The body is
// three texts at every version, no prefix: ParamId (decimal id of the request answered),
// ParamResponse (decimal response number) and Data (items separated by ", ").
//
// Process builds ParamPack, a new collector parameter pack stamped with the corrected clock
// (dateutil::Now), its Id and Response read from ParamId and ParamResponse by the general rule
// (0 when not a number), and splits Data at every ", " into DataParts (empty parts kept).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/udp/abstract_pack.h"

namespace tarvek::pack::udp {

struct UdpTxParamFields {
  std::string ParamId;
  std::string ParamResponse;
  std::string Data;
  std::vector<std::string> DataParts;
  std::shared_ptr<pack::ParamPack> ParamPack;
};

class UdpTxParamPack final : public UdpPackBase<kTypeTxParam, UdpTxParamFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

inline std::unique_ptr<UdpTxParamPack> NewUdpTxParamPack() {
  return std::make_unique<UdpTxParamPack>();
}

}  // namespace tarvek::pack::udp
