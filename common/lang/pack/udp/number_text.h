// Numbers carried as decimal texts in datagram bodies, and the rules by which they are read.
//
// The language side writes a number as its signed decimal digits, and 0 as the empty text. The
// agent reads such texts under four rules, each kept where its packet field needs it:
//   general       the field's width (32 or 64 bits); empty, malformed or out of range gives 0;
//   clamped       32 bits; malformed gives 0, out of range the nearest 32-bit limit;
//   low 16 bits   the general 32-bit rule, then the low 16 bits of the value (70000 -> 4464);
//   keep          the target is set only when the text is a number of its width, otherwise it
//                 keeps its value.
// Accepted syntax everywhere: an optional '+' or '-' and decimal digits, nothing else (no blanks).
// Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvek::pack::udp {

int32_t ParseNumberText32(std::string_view text);
int64_t ParseNumberText64(std::string_view text);
int32_t ParseNumberTextClamped32(std::string_view text);
int16_t ParseNumberTextLow16(std::string_view text);
// Return whether the target was set.
bool ParseNumberTextKeep(std::string_view text, int32_t& target);
bool ParseNumberTextKeep(std::string_view text, int64_t& target);

// The empty text for 0, otherwise the signed decimal digits.
std::string FormatNumberText(int64_t value);

}  // namespace tarvek::pack::udp
