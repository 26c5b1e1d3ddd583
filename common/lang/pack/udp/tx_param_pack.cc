/*
 * Carries a parameter reply between its three wire texts and a collector pack: Read fills the
 * texts, Process must follow to derive ParamPack and DataParts from them, and Write sends the
 * texts alone.
 */
#include "common/lang/pack/udp/tx_param_pack.h"

#include "common/base/format.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/lang/pack/udp/number_text.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::pack::udp {
namespace {

template <typename Io, typename Self>
void TransferParam(Io& io, Self& p) {
  io.Text(p.ParamId);
  io.Text(p.ParamResponse);
  io.Text(p.Data);
}

}  // namespace

void UdpTxParamPack::Process() {
  auto reply = NewParamPack();
  reply->SetTime(dateutil::Now());
  reply->Id = ParseNumberText32(ParamId);
  reply->Response = ParseNumberText64(ParamResponse);
  ParamPack = std::move(reply);
  // Only a comma followed by a space separates: "a, b" gives two parts, while "a,b" stays one.
  DataParts = stringutil::Split(Data, ", ");
}

void UdpTxParamPack::Read(io::DataInputX& in) {
  BodyReader io(in);
  TransferParam(io, *this);
}

void UdpTxParamPack::Write(io::DataOutputX& out) const {
  BodyWriter io(out);
  TransferParam(io, *this);
}

std::string UdpTxParamPack::ToString() const {
  return PrefixToString() + Sprintf(",id=%s,resp=%s,data=%s", ParamId, ParamResponse, Data);
}

}  // namespace tarvek::pack::udp
