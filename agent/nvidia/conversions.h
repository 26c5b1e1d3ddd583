// Conversions of GPU report texts into numbers for the metric pack. A text that cannot be read
// gives 0; a word where a number is expected gives 0 as well.
//
//   percent      every "%" removed, trimmed, read as a decimal floating-point number
//   temperature  every "C" and "F" removed, trimmed, read as a decimal floating-point number
//   power        every "W" removed, trimmed, read as a decimal floating-point number
//   integer      trimmed, read as a base-10 signed 64-bit integer, then its low 32 bits as signed
//   bytes        ParseBytes
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvek::agent::nvidia {

// "<number> <unit>" as a byte count. The text splits at runs of white space into exactly two
// parts, or the result is 0. The number is a base-10 signed 64-bit integer (0 when it is not
// one, saturated when out of range), multiplied by the unit's factor (saturated
// on overflow), compared
// case-sensitively: KB 1024, MB 10^6, GB 10^9, TB 10^12, kB 1000, mB 2^20, gB 2^30, tB 2^40,
// KiB 2^10, MiB 2^20, GiB 2^30, TiB 2^40, any other unit 1.
int64_t ParseBytes(std::string_view text);

float ParsePercent(std::string_view text);
float ParseTemperature(std::string_view text);
float ParsePower(std::string_view text);
int32_t ParseInteger(std::string_view text);

}  // namespace tarvek::agent::nvidia
