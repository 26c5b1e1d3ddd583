// ParamPack (0x0100): the request-and-reply pack of the collector protocol. An Id saying what the
// pack is about, a request id and a response id pairing a reply with its request, and an ordered
// map from text keys to typed values.
//
// Body after the common header (big-endian):
//   Id (4), Request (decimal), Response (decimal), entry count (decimal),
//   then per entry in map order: key (text), value (WriteValue: type code and body).
// An empty pack with Id 2 is header + 00 00 00 02 00 00 00.
//
// Every entry holds a value: "nothing" is the null value (code 0), never a missing entry. A key
// put again keeps its place and takes the new value; a new key goes last. The map locks itself
// per operation; the pack has no lock and belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::pack {

class ParamPack final : public PackBase {
 public:
  ParamPack() = default;

  static constexpr int16_t kType = PACK_PARAM;

  static constexpr std::string_view kName = "ParamPack";

  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Reads header and body; entries are put with the rules of Put (a key repeated in the input
  // keeps its first place and its last value). An unknown value code fails the read.
  void Read(io::DataInputX& in) override;
  // "ParamPack", the header text, "\nId=<id>\nRequest=<r>\nResponse=<r>\n", "{k=v, ...}".
  std::string ToString() const override;
  nlohmann::ordered_json ToJson() const override;

  // The stored value; the null value when the key is missing. Never nullptr.
  value::ValuePtr Get(std::string_view key) const;
  // The stored MapValue; nullptr when the key is missing or holds another kind.
  std::shared_ptr<value::MapValue> GetMap(std::string_view key) const;
  // The text of a TextValue (code 50); "" for a missing key or any other kind.
  std::string GetString(std::string_view key) const;
  // The number of a DecimalValue (code 20); 0 for a missing key or any other kind, IntValue and
  // LongValue included.
  int64_t GetLong(std::string_view key) const;
  void PutString(std::string_view key, std::string text);
  // Stores a DecimalValue.
  void PutLong(std::string_view key, int64_t n);
  // Stores v; a nullptr v is stored as the null value.
  void Put(std::string_view key, value::ValuePtr v);
  // The keys in map order (a live enumerator).
  std::unique_ptr<hmap::StringEnumer> Keys() const { return table_.Keys(); }
  int Size() const { return static_cast<int>(table_.Size()); }

  // Puts every entry of `map`, in its order; nullptr changes nothing. Returns this pack.
  ParamPack& SetMapValue(const value::MapValue* map);
  // A request becomes its reply: when Request is not 0, Response takes it and Request becomes 0;
  // otherwise nothing changes. Returns this pack.
  ParamPack& ToResponse();

  int32_t Id = 0;
  int64_t Request = 0;
  int64_t Response = 0;

 private:
  hmap::StringKeyLinkedMap<value::ValuePtr> table_;
};

inline std::unique_ptr<ParamPack> NewParamPack() { return std::make_unique<ParamPack>(); }

}  // namespace tarvek::pack
