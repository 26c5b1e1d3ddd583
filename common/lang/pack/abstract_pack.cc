/*
 * Puts the common pack header on the wire and takes it back, in one of two forms chosen by whether
 * Okind or Onode is set. Write and Read must change together, because the first byte alone tells
 * the reader which form follows. PackBase's default JSON is the header's.
 */
#include "common/lang/pack/abstract_pack.h"

#include <nlohmann/json.hpp>

#include "common/base/format.h"

namespace tarvek::pack {
namespace {

// The first byte of the extended form; no decimal tag (0 to 8) takes this value.
constexpr uint8_t kExtendedMarker = 9;
constexpr uint8_t kLargestDecimalTag = 8;

}  // namespace

void AbstractPack::Write(io::DataOutputX& out) const {
  if (Okind != 0 || Onode != 0) {
    out.WriteByte(kExtendedMarker);
    out.WriteDecimal(Pcode);
    out.WriteInt(Oid);
    out.WriteInt(Okind);
    out.WriteInt(Onode);
  } else {
    out.WriteDecimal(Pcode);
    out.WriteInt(Oid);
  }
  out.WriteLong(Time);
}

void AbstractPack::Read(io::DataInputX& in) {
  const uint8_t first = in.ReadByte();
  if (first > kLargestDecimalTag) {
    Pcode = in.ReadDecimal();
    Oid = in.ReadInt();
    Okind = in.ReadInt();
    Onode = in.ReadInt();
  } else {
    // The byte in first is already consumed, so it is passed on as the tag; ReadDecimal would take
    // another one.
    Pcode = in.ReadDecimalLen(first);
    Oid = in.ReadInt();
  }
  Time = in.ReadLong();
}

std::string AbstractPack::ToString() const {
  return Sprintf("\nPcode= %d ,Oid= %d ,Okind= %d ,ONode= %d ,Time= %d\n", Pcode, Oid, Okind, Onode,
                 Time);
}

nlohmann::ordered_json AbstractPack::ToJson() const {
  return {{"Pcode", Pcode}, {"Oid", Oid}, {"Okind", Okind}, {"Onode", Onode}, {"Time", Time}};
}

nlohmann::ordered_json PackBase::ToJson() const { return header.ToJson(); }

}  // namespace tarvek::pack
