// Pieces shared by the OTLP tests that build requests byte by byte or weigh what a parse holds.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <string>

namespace tarvek::agent::otlp::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Bytes in use in the allocator's main arena (what the calling thread allocates lands there).
inline int64_t AllocatedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// A length-delimited field of the wire form.
inline std::string Ld(int field, const std::string& body) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  for (uint64_t n = body.size();; n >>= 7) {
    out += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
    if (n < 0x80) break;
  }
  return out + body;
}

}  // namespace tarvek::agent::otlp::testing
