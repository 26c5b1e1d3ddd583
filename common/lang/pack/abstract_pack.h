// AbstractPack: the common header at the start of (almost) every pack body, and PackBase, the
// base class of the pack types that carry it.
//
// Header on the wire (big-endian, decimal form of DataOutputX):
//   compact, when Okind and Onode are both 0:  Pcode (decimal), Oid (4), Time (8)
//   extended, otherwise:                       9, Pcode (decimal), Oid (4), Okind (4), Onode (4),
//                                              Time (8)
// The reader tells them apart by the first byte: above 8 (9..255) is the extended form, 0..8 is
// the decimal tag of the compact form's Pcode. Reading the compact form leaves Okind and Onode
// as they were.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack.h"

namespace tarvek::pack {

struct AbstractPack {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  int64_t Time = 0;

  void Write(io::DataOutputX& out) const;
  void Read(io::DataInputX& in);
  // "\nPcode= <p> ,Oid= <o> ,Okind= <k> ,ONode= <n> ,Time= <t>\n"
  std::string ToString() const;
  // {"Pcode", "Oid", "Okind", "Onode", "Time"}
  nlohmann::ordered_json ToJson() const;
};

// A pack whose body begins with the common header: answers the header operations of Pack from
// `header`, reads and writes nothing else. ToString and ToJson give the header's forms; types
// with more to show override them.
class PackBase : public Pack {
 public:
  int64_t GetPCODE() const override { return header.Pcode; }
  int64_t GetTime() const override { return header.Time; }
  void SetOID(int32_t oid) override { header.Oid = oid; }
  void SetOKIND(int32_t okind) override { header.Okind = okind; }
  void SetONODE(int32_t onode) override { header.Onode = onode; }
  void SetPCODE(int64_t pcode) override { header.Pcode = pcode; }
  void SetTime(int64_t time) override { header.Time = time; }

  std::string ToString() const override { return header.ToString(); }
  nlohmann::ordered_json ToJson() const override;

  AbstractPack header;
};

}  // namespace tarvek::pack
