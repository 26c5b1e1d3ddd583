#include "common/lang/pack/text_pack.h"

#include <nlohmann/json.hpp>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/decode_budget.h"

namespace tarvek::pack {

void TextPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteDecimal(static_cast<int64_t>(records.size()));
  for (const TextRec& r : records) {
    out.WriteByte(r.Div);
    out.WriteInt(r.Hash);
    out.WriteText(r.Text);
  }
}

void TextPack::Read(io::DataInputX& in) {
  header.Read(in);
  const int64_t count = in.ReadDecimal();
  if (count < 0) throw Fault(Sprintf("text record count out of range: %d", count));
  records.clear();
  // No reservation from the count: every record takes at least one byte of input, so a count
  // larger than the input fails at its end.
  for (int64_t i = 0; i < count; ++i) {
    io::ChargeDecoded(1, 2 * sizeof(TextRec));  // with the vector's room to grow
    TextRec r;
    r.Div = in.ReadByte();
    r.Hash = in.ReadInt();
    r.Text = in.ReadText();
    records.push_back(std::move(r));
  }
}

nlohmann::ordered_json TextPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  nlohmann::ordered_json recs = nlohmann::ordered_json::array();
  for (const TextRec& r : records) {
    recs.push_back({{"Div", r.Div}, {"Hash", r.Hash}, {"Text", r.Text}});
  }
  out["records"] = std::move(recs);
  return out;
}

}  // namespace tarvek::pack
