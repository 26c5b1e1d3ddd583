#include "common/util/hash/hash.h"

#include <libdeflate.h>

#include <array>

namespace tarvek::hash {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

// The standard CRC-32 (the table above), computed by libdeflate: carry-less multiplication
// where the processor has it, about ten times zlib's speed on texts of a few hundred bytes.
int32_t Hash(ByteView data) {
  return static_cast<int32_t>(libdeflate_crc32(0, data.data(), data.size()));
}

int32_t HashStr(std::string_view text) { return Hash(AsBytes(text)); }

int64_t Hash64(ByteView data) {
  uint64_t r = ~uint64_t{0};
  for (uint8_t b : data) {
    // The entry is sign-extended: entries of 0x80000000 and above set all upper 32 bits.
    const auto entry = static_cast<int64_t>(static_cast<int32_t>(kTable[(r ^ b) & 0xFF]));
    r = (r >> 8) ^ static_cast<uint64_t>(entry);
  }
  return static_cast<int64_t>(~r);
}

int64_t Hash64Str(std::string_view text) { return Hash64(AsBytes(text)); }

}  // namespace tarvek::hash
