/*
 * Sorts response times into columns that widen as the times grow, and carries the counts over the
 * wire. Add finds its column through HitMapIndex, and HitMapTime goes the other way. The two
 * functions share the same column bounds, 40, 60, 80, 100 and 120, and must change together.
 */
#include "common/lang/pack/hit_map_pack1.h"

#include <nlohmann/json.hpp>

#include "common/base/arith.h"
#include "common/base/fault.h"

namespace tarvek::pack {
namespace {

constexpr uint8_t kVersion = 1;

}  // namespace

int HitMapIndex(int64_t t) {
  if (t < 0) return 0;
  // For example, 7300 ms gives 40 + 2300 / 250 = 49.
  if (t < 5000) return static_cast<int>(t / 125);
  if (t < 10000) return static_cast<int>(40 + (t - 5000) / 250);
  if (t < 20000) return static_cast<int>(60 + (t - 10000) / 500);
  if (t < 40000) return static_cast<int>(80 + (t - 20000) / 1000);
  if (t < 80000) return static_cast<int>(100 + (t - 40000) / 2000);
  // The last column also takes 78000 to 79999 ms from the branch above, so it has no upper bound.
  return kHitMapColumns - 1;
}

int64_t HitMapTime(int c) {
  const int64_t col = c;
  if (c < 40) return col * 125;
  // This is 5000 + (c - 40) * 250 multiplied out; column 49 gives 12250 - 5000 = 7250, the lower
  // bound for 7300 ms. The branches below are built the same way.
  if (c < 60) return col * 250 - 5000;
  if (c < 80) return col * 500 - 20000;
  if (c < 100) return col * 1000 - 60000;
  if (c < 120) return col * 2000 - 160000;
  return 80000;
}

void HitMapPack1::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(kVersion);
  for (int i = 0; i < kHitMapColumns; ++i) {
    // Going through unsigned types keeps the low 16 bits: a count of 65537 is sent as 1.
    out.WriteShort(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(Hit[i]))));
    out.WriteShort(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(Error[i]))));
  }
}

void HitMapPack1::Read(io::DataInputX& in) {
  header.Read(in);
  if (in.ReadByte() == kVersion) {
    // Counts are gathered in local arrays, so input that ends early leaves Hit and Error
    // untouched.
    std::array<int32_t, kHitMapColumns> hit{};
    std::array<int32_t, kHitMapColumns> error{};
    for (int i = 0; i < kHitMapColumns; ++i) {
      hit[i] = in.ReadUShort();
      error[i] = in.ReadUShort();
    }
    if (in.Available() < 0) throw Fault("HitMapPack1: data ends inside the pack");
    Hit = hit;
    Error = error;
  }
  if (in.Available() < 0) throw Fault("HitMapPack1: data ends inside the pack");
}

nlohmann::ordered_json HitMapPack1::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Hit"] = Hit;
  out["Error"] = Error;
  return out;
}

void HitMapPack1::Add(int64_t elapsed, bool error) {
  // HitMapIndex returns 0 to 119 for any input, so the array accesses need no range check.
  const int c = HitMapIndex(elapsed);
  Hit[c] = WrapAdd(Hit[c], 1);
  if (error) Error[c] = WrapAdd(Error[c], 1);
}

}  // namespace tarvek::pack
