// Base-32 text form of 64-bit ids.
//
// Form: 0 to 9 are their single decimal digit; 10 and above are "x" followed by base-32 digits
// (0-9, a-v, most significant first, no leading zeros); negative values are "z" followed by the
// digits of the magnitude, the smallest value being "z8000000000000". ToLong32 reads that form back
// and also accepts plain signed decimal text; whatever it cannot read gives 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvek::hexa32 {

std::string ToString32(int64_t value);

// Reading rules: the empty text gives 0. After "x" or "z", each character counts 0-9 for digits,
// 10-35 for the letters a-z and A-Z alike, and 0 for anything else; a value above the largest
// 64-bit number gives 0, and so does an empty rest. Only a lower-case "x" or "z" is a prefix; any
// other text is read as a decimal integer in the 64-bit range, 0 when it does not parse.
int64_t ToLong32(std::string_view text);

}  // namespace tarvek::hexa32
