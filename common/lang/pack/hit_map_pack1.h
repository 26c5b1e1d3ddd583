// HitMapPack1 (0x1501): a response-time histogram of 120 columns, each with a hit and an error
// count.
//
// Body after the common header:
//   version (1 byte, written 1), then for each column 0..119: hit (2), error (2).
// Counts travel as their low 16 bits and read back as unsigned (0..65535). A body whose version
// byte is not 1 carries no counts and leaves both lists as they were.
//
// Columns (t: elapsed ms, divisions truncate):
//   t < 5000: t/125 (0..39)        5000 <= t < 10000: 40 + (t-5000)/250     10000 <= t < 20000:
//   60 + (t-10000)/500             20000 <= t < 40000: 80 + (t-20000)/1000  40000 <= t < 80000:
//   100 + (t-40000)/2000           t >= 80000: 119.
// A negative elapsed time (a clock that stepped back) counts in column 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

inline constexpr int kHitMapColumns = 120;

// The column of an elapsed time in ms.
int HitMapIndex(int64_t elapsed);
// The lower time bound of a column in ms; 80000 for 120 and above.
int64_t HitMapTime(int column);

class HitMapPack1 final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_HITMAP_1;
  static constexpr std::string_view kName = "HitMapPack1";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  nlohmann::ordered_json ToJson() const override;

  // One more hit (and, with `error`, one more error) in the column of `elapsed`; counts wrap.
  void Add(int64_t elapsed, bool error);

  std::array<int32_t, kHitMapColumns> Hit{};
  std::array<int32_t, kHitMapColumns> Error{};
};

inline std::unique_ptr<HitMapPack1> NewHitMapPack1() { return std::make_unique<HitMapPack1>(); }

}  // namespace tarvek::pack
