// ExtensionPack (0x1600): named integer headers and an integer-keyed map of values. The agent only
// reads these (through the factory); it never builds one.
//
// Body after the common header:
//   version (1 byte, written 0; ignored on reading), IsProjectWide (1 byte: 1 true, else false),
//   Header: entry count (decimal), then per entry in map order key (text), number (4),
//   Value: a full value, which must be an integer-keyed map (code 81 and its body).
// An empty pack is header + 00 00 00 51 00.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/pack/abstract_pack.h"
#include "common/lang/value/int_map_value.h"
#include "common/util/hmap/string_int_linked_map.h"

namespace tarvek::pack {

class ExtensionPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_EXTENSION;
  static constexpr std::string_view kName = "ExtensionPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Adds the headers read to Header and replaces Value; a value of another kind fails the read.
  void Read(io::DataInputX& in) override;
  nlohmann::ordered_json ToJson() const override;

  bool IsProjectWide = false;
  hmap::StringIntLinkedMap Header;
  std::shared_ptr<value::IntMapValue> Value = value::NewIntMapValue();  // never null
};

inline std::unique_ptr<ExtensionPack> NewExtensionPack() {
  return std::make_unique<ExtensionPack>();
}

}  // namespace tarvek::pack
