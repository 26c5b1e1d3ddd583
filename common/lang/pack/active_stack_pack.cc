/*
 * Writes, reads and shows one sampled call stack behind the common header. Read must take the
 * fields in Write's order, since nothing in the body names them; the version byte decides only
 * whether Elapsed follows.
 */
#include "common/lang/pack/active_stack_pack.h"

#include <nlohmann/json.hpp>

#include "common/base/fault.h"

namespace tarvek::pack {

void ActiveStackPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(1);
  out.WriteLong(Seq);
  out.WriteLong(ProfileSeq);
  out.WriteInt(Service);
  out.WriteInt(CallStackHash);
  out.WriteIntArray(CallStack);
  out.WriteDecimal(Elapsed);
}

void ActiveStackPack::Read(io::DataInputX& in) {
  header.Read(in);
  const uint8_t version = in.ReadByte();
  Seq = in.ReadLong();
  ProfileSeq = in.ReadLong();
  Service = in.ReadInt();
  CallStackHash = in.ReadInt();
  CallStack = in.ReadIntArray();
  Elapsed = version != 0 ? static_cast<int32_t>(static_cast<uint32_t>(in.ReadDecimal())) : 0;
  // Checked once after the last read, so it covers all the fields above; they already hold what
  // was read when this throws.
  if (in.Available() < 0) throw Fault("ActiveStackPack: data ends inside the pack");
}

nlohmann::ordered_json ActiveStackPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Seq"] = Seq;
  out["ProfileSeq"] = ProfileSeq;
  out["Service"] = Service;
  out["CallStackHash"] = CallStackHash;
  out["CallStack"] = CallStack;
  out["Elapsed"] = Elapsed;
  return out;
}

}  // namespace tarvek::pack
