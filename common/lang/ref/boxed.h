// BYTE and INT: boxed scalars that a routine updates for its caller (the running check byte of
// the parameter hiding uses BYTE).
//
// HashCode: BYTE its value (0 to 255); INT the low 32 bits of its value, read as signed.
// Equals: false for a missing value, else the values compared whole (all 64 bits for INT).
#pragma once

#include <cstdint>
#include <memory>

namespace tarvek::ref {

struct BYTE {
  int32_t HashCode() const { return Value; }
  bool Equals(const BYTE* other) const { return other != nullptr && other->Value == Value; }

  uint8_t Value = 0;
};

struct INT {
  int32_t HashCode() const { return static_cast<int32_t>(static_cast<uint32_t>(Value)); }
  bool Equals(const INT* other) const { return other != nullptr && other->Value == Value; }

  int64_t Value = 0;
};

inline std::shared_ptr<BYTE> NewBYTE(uint8_t v) { return std::make_shared<BYTE>(BYTE{v}); }
inline std::shared_ptr<INT> NewINT(int64_t v) { return std::make_shared<INT>(INT{v}); }

}  // namespace tarvek::ref
