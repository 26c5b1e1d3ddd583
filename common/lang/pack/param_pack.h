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
// put again keeps its place and takes the new value; a new key goes last.
//
// The pack has no lock: it belongs to one task at a time, and once shared it is only read. The
// entries sit in one vector in order of arrival; a key is found by a scan of stored hashes while
// the pack is small (most packs hold a few dozen fields) and through a hash index once it has
// grown. Building, writing and freeing a pack cost one pass over one block, besides its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/value.h"
#include "common/util/hmap/enumeration.h"
#include "common/util/hmap/linked_map_core.h"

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
  // The keys in map order, as they stand when Keys is called.
  std::unique_ptr<hmap::StringEnumer> Keys() const;
  int Size() const { return static_cast<int>(entries_.size()); }

  // Puts every entry of `map`, in its order; nullptr changes nothing. Returns this pack.
  ParamPack& SetMapValue(const value::MapValue* map);
  // A request becomes its reply: when Request is not 0, Response takes it and Request becomes 0;
  // otherwise nothing changes. Returns this pack.
  ParamPack& ToResponse();

  int32_t Id = 0;
  int64_t Request = 0;
  int64_t Response = 0;

 private:
  struct Entry {
    std::string key;
    value::ValuePtr value;  // never null
    size_t hash;            // KeyHash of key: a scan compares these before any text
  };
  // The text hash of the keyed tables, so that keys sent to collide meet in one chain of the
  // index, where the decoder's key watch refuses them as in the hmap tables.
  struct KeyHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks for it
    size_t operator()(std::string_view k) const { return hmap::TextKeyHash(k); }
  };
  // Up to this many entries a key is found by a scan of the stored hashes; past it, through index_.
  static constexpr size_t kScanEntries = 32;
  static constexpr size_t kMissing = static_cast<size_t>(-1);

  // The position of key in entries_; kMissing when it is missing.
  size_t Find(std::string_view key, size_t hash) const;
  // The stored value; nullptr when key is missing.
  const value::ValuePtr* Lookup(std::string_view key) const;
  // v is never null.
  void Store(std::string_view key, value::ValuePtr v);

  std::vector<Entry> entries_;
  // Key to position in entries_; filled only once entries_ outgrows kScanEntries.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

inline std::unique_ptr<ParamPack> NewParamPack() { return std::make_unique<ParamPack>(); }

}  // namespace tarvek::pack
