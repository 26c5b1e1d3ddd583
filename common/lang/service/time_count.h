// TimeCount: calls, failed calls and their summed time, the cell of the per-SQL and per-URL
// breakdowns of the statistics records and of several statistics tables.
//
// Body: Count, Error, Time, each in the decimal form. Sums wrap in two's complement.
//
// TimeCountMap (an IntKeyMap of 32-bit key to TimeCount) travels as: the entry count in decimal
// form (0 for an absent map), then per entry, in the map's walk order, the key as 4 bytes and the
// TimeCount body.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hmap/int_key_map.h"

namespace tarvek::service {

struct TimeCount {
  // Count + 1, Time + time, and Error + 1 when `error` is set.
  void Add(int32_t time, bool error);
  // Adds the three values of `other`.
  void Merge(const TimeCount& other);
  std::shared_ptr<TimeCount> Copy() const { return std::make_shared<TimeCount>(*this); }
  // Replaces the three values by a body read from `in`.
  TimeCount& Read(io::DataInputX& in);
  void Write(io::DataOutputX& out) const;
  nlohmann::ordered_json ToJson() const;

  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;
};

using TimeCountMap = hmap::IntKeyMap<std::shared_ptr<TimeCount>>;

// Folds `other` into `into`: nothing when other is absent or empty; an absent `into` becomes a new
// map (other's size as capacity, load factor 1.0) of copies; else present keys are merged and
// missing keys get copies. Never shares other's TimeCount objects.
void MergeTimeCountMap(std::shared_ptr<TimeCountMap>& into, const TimeCountMap* other);

void WriteTimeCountMap(io::DataOutputX& out, const TimeCountMap* map);
// A count of 0 gives no map; a count above 0 a map with that capacity and load factor 1.0. A
// negative count, or one larger than the bytes left could hold, raises a fault.
std::shared_ptr<TimeCountMap> ReadTimeCountMap(io::DataInputX& in);
// {"<key>": {"Count", "Error", "Time"}, ...} in walk order; null for an absent map.
nlohmann::ordered_json TimeCountMapToJson(const TimeCountMap* map);

}  // namespace tarvek::service
