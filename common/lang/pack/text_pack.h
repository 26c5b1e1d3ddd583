// TextPack (0x0700): tells the collector which text a 32-bit hash stands for. Other packs carry
// only the hashes; the text dictionary sends each new text once in one of these.
//
// Body after the common header: record count (decimal), then per record Div (1 byte), Hash (4),
// Text (text form). An empty pack is header + 00; one record {1, 258, "ab"} is
// 01 01 | 01 | 00 00 01 02 | 02 61 62.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

struct TextRec {
  uint8_t Div = 0;  // kind of text: the wire byte of a contract::TextKind
  int32_t Hash = 0;
  std::string Text;

  bool operator==(const TextRec&) const = default;
};

class TextPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_TEXT;
  static constexpr std::string_view kName = "TextPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Replaces the records by those read; a negative count fails the read.
  void Read(io::DataInputX& in) override;
  nlohmann::ordered_json ToJson() const override;

  void AddText(TextRec rec) { records.push_back(std::move(rec)); }
  void AddTexts(const std::vector<TextRec>& recs) {
    records.insert(records.end(), recs.begin(), recs.end());
  }

  std::vector<TextRec> records;  // in the order added
};

inline std::unique_ptr<TextPack> NewTextPack() { return std::make_unique<TextPack>(); }

}  // namespace tarvek::pack
