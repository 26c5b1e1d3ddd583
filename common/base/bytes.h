// Byte arrays as the wire model sees them. An owned array is a Bytes; a borrowed one a ByteView.
// Where the wire form tells an absent array from an empty one, the API takes `const Bytes*`
// (nullptr is absent).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvek {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tarvek
