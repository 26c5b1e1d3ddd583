/*
 * Turns the texts of a GPU report into numbers. ParseBytes splits its text with Fields and scales
 * the number by UnitFactor, while percent, temperature and power share ParseStripped, which
 * deletes the unit characters before reading a float. Nothing here keeps state or reports an
 * error, so a caller cannot tell a real 0 from an unreadable text.
 */
#include "agent/nvidia/conversions.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/strconv.h"
#include "common/base/unicode.h"

namespace tarvek::agent::nvidia {

namespace {

// The text split at runs of white space, without empty parts.
std::vector<std::string_view> Fields(std::string_view text) {
  // The parts are views into `text`, which must outlive them. `start` is npos between parts, so a
  // run of white space adds no empty part.
  std::vector<std::string_view> parts;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    const DecodedRune r = DecodeRune(text, pos);
    if (IsSpace(r.rune)) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size;
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

// Names match by exact case: "2 MB" is 2000000 bytes but "2 mB" is 2097152.
int64_t UnitFactor(std::string_view unit) {
  struct Unit {
    std::string_view name;
    int64_t factor;
  };
  static constexpr Unit kUnits[] = {
      {"KB", 1024},
      {"MB", 1000000},
      {"GB", 1000000000},
      {"TB", 1000000000000},
      {"kB", 1000},
      {"mB", int64_t{1} << 20},
      {"gB", int64_t{1} << 30},
      {"tB", int64_t{1} << 40},
      {"KiB", int64_t{1} << 10},
      {"MiB", int64_t{1} << 20},
      {"GiB", int64_t{1} << 30},
      {"TiB", int64_t{1} << 40},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.factor;
  }
  return 1;
}

// The text without any of the characters in `drop`, trimmed, as a float; 0 when unreadable.
float ParseStripped(std::string_view text, std::string_view drop) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) kept.push_back(c);
  }
  const Parsed<double> parsed = ParseFloat(TrimSpace(kept), 32);
  return parsed.ok() ? static_cast<float>(parsed.value) : 0.0f;
}

}  // namespace

int64_t ParseBytes(std::string_view text) {
  const std::vector<std::string_view> parts = Fields(text);
  if (parts.size() != 2) return 0;
  // A syntax error gives 0 and a range error the saturated bound, as wanted.
  const int64_t number = ParseInt(parts[0], 10, 64).value;
  int64_t bytes = 0;
  // Every factor is positive, so the sign of the number picks the bound: "9000000 TiB" passes the
  // 64-bit range and gives INT64_MAX.
  if (__builtin_mul_overflow(number, UnitFactor(parts[1]), &bytes)) {
    return number < 0 ? INT64_MIN : INT64_MAX;
  }
  return bytes;
}

float ParsePercent(std::string_view text) { return ParseStripped(text, "%"); }
float ParseTemperature(std::string_view text) { return ParseStripped(text, "CF"); }
float ParsePower(std::string_view text) { return ParseStripped(text, "W"); }

int32_t ParseInteger(std::string_view text) {
  const Parsed<int64_t> parsed = ParseInt(TrimSpace(text), 10, 64);
  if (!parsed.ok()) return 0;
  // The unsigned casts keep the low 32 bits: "4294967301" (2^32 + 5) gives 5.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(parsed.value)));
}

}  // namespace tarvek::agent::nvidia
