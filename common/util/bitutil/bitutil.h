// Packing of two signed 32-bit numbers into one 64-bit key, as the statistics tables key their
// rows: high in the upper 32 bits, the 32 bits of low (unsigned) in the lower half.
#pragma once

#include <cstdint>

namespace tarvek::bitutil {

int64_t Composite64(int32_t high, int32_t low);
// The upper 32 bits of `value` as a signed number (arithmetic shift right by 32).
int32_t GetHigh64(int64_t value);

}  // namespace tarvek::bitutil
