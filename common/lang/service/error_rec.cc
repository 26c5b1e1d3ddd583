/*
 * Holds, merges and serialises one error count. Write and Read must keep the same field order and
 * widths, since nothing in the body labels the fields.
 */
#include "common/lang/service/error_rec.h"

#include <nlohmann/json.hpp>

#include "common/base/arith.h"

namespace tarvek::service {

int64_t ErrorRec::GetKey() const {
  // Service goes through uint32_t so that a negative value does not spread its sign into the upper
  // half: ClassHash 1 with Service -1 gives 0x00000001FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(ClassHash)) << 32) |
                              static_cast<uint32_t>(Service));
}

void ErrorRec::Merge(const ErrorRec& o) { Count = WrapAdd(Count, o.Count); }

void ErrorRec::Write(io::DataOutputX& out) const {
  out.WriteInt(ClassHash);
  out.WriteInt(Service);
  out.WriteLong(SnapSeq);
  out.WriteDecimal(Msg);
  out.WriteDecimal(Count);
}

ErrorRec& ErrorRec::Read(io::DataInputX& in) {
  ClassHash = in.ReadInt();
  Service = in.ReadInt();
  SnapSeq = in.ReadLong();
  // Decimals are read as 64 bits and only the low 32 are kept.
  Msg = static_cast<int32_t>(in.ReadDecimal());
  Count = static_cast<int32_t>(in.ReadDecimal());
  return *this;
}

nlohmann::ordered_json ErrorRec::ToJson() const {
  return {{"ClassHash", ClassHash},
          {"Service", Service},
          {"SnapSeq", SnapSeq},
          {"Msg", Msg},
          {"Count", Count}};
}

}  // namespace tarvek::service
