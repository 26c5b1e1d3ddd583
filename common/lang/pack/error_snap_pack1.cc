/*
 * Moves an error snapshot to and from its wire form and renders it as JSON. SetProfile and
 * SetStack encode their input at once, so Write only copies finished byte strings. ToJson decodes
 * them again and has to cope with stack bytes that are no integer array.
 */
#include "common/lang/pack/error_snap_pack1.h"

#include <vector>

#include "common/base/fault.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/step/step_list.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void ErrorSnapPack1::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteLong(Seq);
  out.WriteBlob(Profile ? ByteView(*Profile) : ByteView());
  out.WriteBlob(Stack ? ByteView(*Stack) : ByteView());
  out.WriteByte(AppendType);
  out.WriteDecimal(AppendHash);
}

void ErrorSnapPack1::Read(io::DataInputX& in) {
  header.Read(in);
  Seq = in.ReadLong();
  Profile = in.ReadBlob();
  Stack = in.ReadBlob();
  AppendType = in.ReadByte();
  // A hash travels as a decimal; keep its low 32 bits.
  AppendHash = static_cast<int32_t>(static_cast<uint32_t>(in.ReadDecimal()));
  // A negative Available means the reads above ran past the end, so one check here covers them
  // together.
  if (in.Available() < 0) throw Fault("ErrorSnapPack1: data ends inside the pack");
}

nlohmann::ordered_json ErrorSnapPack1::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Seq"] = Seq;
  AddStepsJson(out, Profile);
  ByteView stack = Stack ? ByteView(*Stack) : ByteView();
  try {
    io::DataInputX in(stack);
    std::vector<int32_t> hashes = stack.empty() ? std::vector<int32_t>{} : in.ReadIntArray();
    // Catches both leftover bytes and a read past the end; either way the handler below shows the
    // raw bytes in hex instead of a doubtful list.
    if (in.Available() != 0) throw Fault("stack bytes left over");
    out["Stack"] = hashes;
  } catch (const Fault&) {
    out["StackBytes"] = value::HexText(stack);
  }
  out["AppendType"] = AppendType;
  out["AppendHash"] = AppendHash;
  return out;
}

void ErrorSnapPack1::SetProfile(const step::StepList* steps) { Profile = step::ToBytesStep(steps); }

void ErrorSnapPack1::SetStack(std::span<const int32_t> hashes) {
  io::DataOutputX out;
  out.WriteIntArray(hashes);
  Stack = out.ToByteArray();
}

}  // namespace tarvek::pack
