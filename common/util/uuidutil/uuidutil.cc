#include "common/util/uuidutil/uuidutil.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tarvek::uuidutil {
namespace {

// Fills `out` from getrandom(2); false when the source fails.
bool FillRandom(std::array<uint8_t, 16>& out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Generate() {
  std::array<uint8_t, 16> b;
  if (!FillRandom(b)) return "";
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0F];
  }
  return text;
}

}  // namespace tarvek::uuidutil
