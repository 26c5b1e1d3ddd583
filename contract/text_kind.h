// The kinds of hashed texts. Packs carry 32-bit hashes of long, repeating texts (service names,
// SQL, URLs, ...); the text dictionary tells the collector which text a hash stands for, and each
// record names its kind by one byte on the wire, the enumerator's value.
#ifndef TARVEK_CONTRACT_TEXT_KIND_H_
#define TARVEK_CONTRACT_TEXT_KIND_H_

#include <cstdint>

namespace tarvek::contract {

enum class TextKind : uint8_t {
  kService = 1,
  kSql = 2,
  kDbUrl = 3,  // a connection text
  kHttpcUrl = 4,
  kError = 5,
  kMethod = 6,
  kStackElements = 7,
  kReferer = 8,
  kUserAgent = 9,
  kHttpcHost = 10,
  kMessage = 11,
  kOname = 13,
  kLogin = 18,
  kSqlParam = 19,
  kHttpDomain = 20,
  kMtraceSpec = 53,
  kMtraceCallerUrl = 54,
  kOkindName = 57,
  kDockerId = 60,
  kOnodeName = 63,
};

// The kind's byte on the wire.
inline constexpr uint8_t WireByte(TextKind kind) { return static_cast<uint8_t>(kind); }

}  // namespace tarvek::contract

#endif  // TARVEK_CONTRACT_TEXT_KIND_H_
