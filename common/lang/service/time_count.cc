/*
 * Keeps call, error and time totals per 32-bit key, and merges, serialises and converts maps of
 * them to JSON. The map functions walk through EntriesOf, which takes a list of the entries first,
 * so a merge can change its target without disturbing the walk. An absent map is a normal state
 * throughout and travels as a count of 0.
 */
#include "common/lang/service/time_count.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::service {
namespace {

// The smallest entry of a map body: a 4-byte key and three one-byte decimals.
constexpr int64_t kMinEntryBytes = 7;

// The returned pairs share ownership of the TimeCount objects, so changing one through the list
// changes the map's cell. A value may be null; callers have to check.
std::vector<std::pair<int32_t, std::shared_ptr<TimeCount>>> EntriesOf(const TimeCountMap& map) {
  std::vector<std::pair<int32_t, std::shared_ptr<TimeCount>>> out;
  auto entries = map.Entries();
  while (entries->HasMoreElements()) {
    const hmap::Any next = entries->NextElement();
    const auto* e =
        hmap::AnyAs<std::shared_ptr<hmap::IntKeyEntry<std::shared_ptr<TimeCount>>>>(next);
    if (e == nullptr || *e == nullptr) continue;
    out.emplace_back((*e)->GetKey(), (*e)->GetValue());
  }
  return out;
}

}  // namespace

// A failed call counts in both Count and Error: Add(30, false) then Add(50, true) on a new cell
// gives Count 2, Error 1, Time 80.
void TimeCount::Add(int32_t time, bool error) {
  Count = WrapAdd(Count, 1);
  Time = WrapAdd(Time, static_cast<int64_t>(time));
  if (error) Error = WrapAdd(Error, 1);
}

void TimeCount::Merge(const TimeCount& other) {
  Count = WrapAdd(Count, other.Count);
  Error = WrapAdd(Error, other.Error);
  Time = WrapAdd(Time, other.Time);
}

TimeCount& TimeCount::Read(io::DataInputX& in) {
  Count = static_cast<int32_t>(in.ReadDecimal());
  Error = static_cast<int32_t>(in.ReadDecimal());
  Time = in.ReadDecimal();
  return *this;
}

void TimeCount::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Count);
  out.WriteDecimal(Error);
  out.WriteDecimal(Time);
}

nlohmann::ordered_json TimeCount::ToJson() const {
  return {{"Count", Count}, {"Error", Error}, {"Time", Time}};
}

void MergeTimeCountMap(std::shared_ptr<TimeCountMap>& into, const TimeCountMap* other) {
  // Returning early leaves an absent target absent instead of creating an empty map.
  if (other == nullptr || other->Size() == 0) return;
  const auto entries = EntriesOf(*other);
  if (into == nullptr) {
    into = std::make_shared<TimeCountMap>(static_cast<int64_t>(entries.size()), 1.0f);
    for (const auto& [k, v] : entries) {
      if (v != nullptr) into->Put(k, v->Copy());
    }
    return;
  }
  for (const auto& [k, v] : entries) {
    if (v == nullptr) continue;
    const std::shared_ptr<TimeCount> mine = into->Get(k);
    // A key whose stored value is null is treated like a missing key and receives a copy.
    if (mine != nullptr) {
      mine->Merge(*v);
    } else {
      into->Put(k, v->Copy());
    }
  }
}

void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* map) {
  if (map == nullptr) {
    out.WriteDecimal(0);
    return;
  }
  const auto entries = EntriesOf(*map);
  // The count comes from the collected list, not from map->Size(), so it matches the number of
  // entries written below. A null value is written as a zero cell for the same reason.
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  const TimeCount zero;
  for (const auto& [k, v] : entries) {
    out.WriteInt(k);
    (v != nullptr ? *v : zero).Write(out);
  }
}

std::shared_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in) {
  const int64_t count = in.ReadDecimal();
  if (count == 0) return nullptr;
  // The check comes before the count is used as a capacity, so a corrupt count cannot trigger a
  // huge allocation. With 20 bytes left, 20 / 7 allows 2 entries and a count of 3 faults.
  if (count < 0 || count > in.Available() / kMinEntryBytes) {
    throw Fault(Sprintf("time-count map size out of range: %d", count));
  }
  auto map = std::make_shared<TimeCountMap>(count, 1.0f);
  for (int64_t i = 0; i < count; ++i) {
    const int32_t key = in.ReadInt();
    auto tc = std::make_shared<TimeCount>();
    tc->Read(in);
    map->Put(key, std::move(tc));
  }
  return map;
}

nlohmann::ordered_json TimeCountMapToJson(const TimeCountMap* map) {
  if (map == nullptr) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : EntriesOf(*map)) {
    // JSON object names are text, so key -5 becomes "-5". A null value becomes JSON null.
    out[std::to_string(k)] = v != nullptr ? v->ToJson() : nlohmann::ordered_json();
  }
  return out;
}

}  // namespace tarvek::service
