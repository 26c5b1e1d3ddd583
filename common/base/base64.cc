/*
 * Grows the output string once to its final length, then fills the new part through a raw pointer,
 * turning three bytes into four characters at a time. Base64Encode is the same append onto an
 * empty string.
 */
#include "common/base/base64.h"

namespace tarvek {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void AppendBase64(std::string& out, ByteView data) {
  const size_t n = data.size();
  const size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t w = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *p++ = kAlphabet[w >> 18];
    *p++ = kAlphabet[w >> 12 & 0x3F];
    *p++ = kAlphabet[w >> 6 & 0x3F];
    *p++ = kAlphabet[w & 0x3F];
  }
  if (i < n) {
    // One leftover byte gives two characters and two '=', two give three and one: the single byte
    // 0x4D becomes "TQ==".
    const bool two = n - i == 2;
    const uint32_t w = uint32_t{data[i]} << 16 | (two ? uint32_t{data[i + 1]} << 8 : 0);
    *p++ = kAlphabet[w >> 18];
    *p++ = kAlphabet[w >> 12 & 0x3F];
    *p++ = two ? kAlphabet[w >> 6 & 0x3F] : '=';
    *p++ = '=';
  }
}

std::string Base64Encode(ByteView data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

}  // namespace tarvek
