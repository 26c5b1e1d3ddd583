// The count tables of StatRemoteIpPack and StatUserAgentPack: an insertion-ordered map of 32-bit
// keys to 32-bit counts (IntIntLinkedMap) with a maximum size.
//
// Body: the entry count as a decimal, then per entry, in insertion order, the key and the count,
// 4 bytes big-endian each. Reading puts every pair into the map in order, so a map at its maximum
// drops its oldest entries as it takes new ones.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hmap/int_int_linked_map.h"

namespace tarvek::pack {

// Writes a consistent snapshot: the count and the entries of one pass over the map.
void WriteStatCountMap(io::DataOutputX& out, const hmap::IntIntLinkedMap& map);
// A negative count, or one larger than the bytes left could hold, raises a fault.
void ReadStatCountMap(io::DataInputX& in, hmap::IntIntLinkedMap& map);
// [[key, count], ...] in order.
nlohmann::ordered_json StatCountMapToJson(const hmap::IntIntLinkedMap& map);

}  // namespace tarvek::pack
