/*
 * Converts between decimal texts and integers on top of ParseInt, with separate functions for the
 * different ways of treating a text that is malformed or out of range.
 */
#include "common/lang/pack/udp/number_text.h"

#include "common/base/strconv.h"

namespace tarvek::pack::udp {

int32_t ParseNumberText32(std::string_view text) {
  return static_cast<int32_t>(ParseInt(text, 10, 32).Or(0));
}

int64_t ParseNumberText64(std::string_view text) { return ParseInt(text, 10, 64).Or(0); }

int32_t ParseNumberTextClamped32(std::string_view text) {
  // A range error carries the saturated value; a syntax error carries 0.
  return static_cast<int32_t>(ParseInt(text, 10, 32).value);
}

int16_t ParseNumberTextLow16(std::string_view text) {
  // The mask works on the two's complement bits, so 40000 comes back as -25536 and -1 as -1. A
  // text beyond 32 bits is already 0 here.
  const uint32_t bits = static_cast<uint32_t>(ParseNumberText32(text));
  return static_cast<int16_t>(static_cast<uint16_t>(bits & 0xffffu));
}

bool ParseNumberTextKeep(std::string_view text, int32_t& target) {
  const Parsed<int64_t> p = ParseInt(text, 10, 32);
  if (!p.ok()) return false;
  target = static_cast<int32_t>(p.value);
  return true;
}

bool ParseNumberTextKeep(std::string_view text, int64_t& target) {
  const Parsed<int64_t> p = ParseInt(text, 10, 64);
  // Range errors return here too, so the saturated value never reaches the target.
  if (!p.ok()) return false;
  target = p.value;
  return true;
}

std::string FormatNumberText(int64_t value) {
  return value == 0 ? std::string() : FormatInt(value);
}

}  // namespace tarvek::pack::udp
