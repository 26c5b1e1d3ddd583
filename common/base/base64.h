// Base64 of byte arrays: the standard alphabet (A-Z a-z 0-9 + /), filled up with '=' to a
// multiple of four characters; no line breaks.
#pragma once

#include <string>

#include "common/base/bytes.h"

namespace tarvek {

// The Base64 text of `data`: 4 * ceil(n / 3) characters.
std::string Base64Encode(ByteView data);
// Appends the Base64 text of `data` to `out`.
void AppendBase64(std::string& out, ByteView data);

}  // namespace tarvek
