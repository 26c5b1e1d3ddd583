// Text and byte hashes over one CRC-32 table (reflected IEEE polynomial 0xEDB88320).
//
// Hash is the standard CRC-32: register 0xFFFFFFFF, c = (c >> 8) ^ table[(c ^ b) & 0xFF] per byte,
// result ~c as a signed 32-bit number. Hash64 runs the same table in a 64-bit register that starts
// with all bits set; each table entry is sign-extended from 32 to 64 bits before it is XORed in,
// and the result is ~r as a signed 64-bit number. It is not a published 64-bit CRC. Both values go
// on the wire, so every step is fixed. The empty input gives 0 from both.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/bytes.h"

namespace tarvek::hash {

int32_t Hash(ByteView data);
// Hash of the UTF-8 bytes of `text`.
int32_t HashStr(std::string_view text);

int64_t Hash64(ByteView data);
// Hash64 of the UTF-8 bytes of `text`.
int64_t Hash64Str(std::string_view text);

}  // namespace tarvek::hash
