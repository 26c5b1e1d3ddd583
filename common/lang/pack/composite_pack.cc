/*
 * Writes a list of packs behind the common header as a count and the packs themselves, and
 * rebuilds it through ReadPack. The count comes first, so Write settles which packs will go before
 * it writes any.
 */
#include "common/lang/pack/composite_pack.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::pack {

void CompositePack::Write(io::DataOutputX& out) const {
  header.Write(out);
  std::vector<const Pack*> present;
  for (const PackPtr& p : pack) {
    if (p == nullptr) continue;
    if (present.size() == kMaxCompositePacks) break;
    present.push_back(p.get());
  }
  out.WriteShort(static_cast<int16_t>(present.size()));
  for (const Pack* p : present) WritePack(out, *p);
}

void CompositePack::Read(io::DataInputX& in) {
  header.Read(in);
  const int16_t count = in.ReadShort();
  if (count < 0) throw Fault(Sprintf("composite pack count out of range: %d", count));
  // Collected apart from the member, so a failing entry leaves the old list in place; the header
  // has been replaced by then.
  std::vector<PackPtr> read;
  for (int i = 0; i < count; ++i) read.push_back(ReadPack(in));
  pack = std::move(read);
}

nlohmann::ordered_json CompositePack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  nlohmann::ordered_json packs = nlohmann::ordered_json::array();
  for (const PackPtr& p : pack) {
    if (p != nullptr) packs.push_back(DescribePack(*p));
  }
  out["packs"] = std::move(packs);
  return out;
}

}  // namespace tarvek::pack
