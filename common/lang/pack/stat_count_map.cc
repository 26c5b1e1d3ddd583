/*
 * Encodes, decodes and prints a linked map of integer pairs. Writing and printing both work on a
 * copy made by Snapshot, while reading puts pairs straight into the caller's map and keeps what it
 * already holds.
 */
#include "common/lang/pack/stat_count_map.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::pack {
namespace {

constexpr int64_t kEntryBytes = 8;

std::vector<std::pair<int32_t, int32_t>> Snapshot(const hmap::IntIntLinkedMap& map) {
  std::vector<std::pair<int32_t, int32_t>> out;
  auto entries = map.Entries();
  while (entries->HasMoreElements()) {
    const hmap::Any next = entries->NextElement();
    const auto* e = hmap::AnyAs<std::shared_ptr<hmap::IntIntLinkedEntry>>(next);
    if (e == nullptr || *e == nullptr) continue;
    out.emplace_back((*e)->GetKey(), (*e)->GetValue());
  }
  return out;
}

}  // namespace

void WriteStatCountMap(io::DataOutputX& out, const hmap::IntIntLinkedMap& map) {
  // The count comes from the copy, not from the map, so it matches the pairs that follow.
  const auto entries = Snapshot(map);
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    out.WriteInt(k);
    out.WriteInt(v);
  }
}

void ReadStatCountMap(io::DataInputX& in, hmap::IntIntLinkedMap& map) {
  const int64_t count = in.ReadDecimal();
  // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. With 20
  // bytes left, 20 / 8 is 2, so a count of 3 faults before the map is touched.
  if (count < 0 || count > in.Available() / kEntryBytes) {
    throw Fault(Sprintf("count table size out of range: %d", count));
  }
  for (int64_t i = 0; i < count; ++i) {
    const int32_t k = in.ReadInt();
    const int32_t v = in.ReadInt();
    map.Put(k, v);
  }
}

nlohmann::ordered_json StatCountMapToJson(const hmap::IntIntLinkedMap& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [k, v] : Snapshot(map)) out.push_back({k, v});
  return out;
}

}  // namespace tarvek::pack
