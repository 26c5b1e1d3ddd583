// Small helpers for the pack tests: body bytes of packs with a zero header, and byte builders.
#pragma once

#include <initializer_list>
#include <string_view>

#include "common/base/bytes.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::pack::testing {

// The bytes after the 2-byte code and the 13-byte zero header.
inline Bytes BodyOf(const Pack& p) {
  Bytes all = ToBytesPack(p);
  return Bytes(all.begin() + 15, all.end());
}

// A text as the wire has it (up to 253 bytes): the length byte, then the bytes.
inline Bytes Txt(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<uint8_t>(s.size()));
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads `bytes` back through the factory as a T.
template <typename T>
std::shared_ptr<T> RoundTrip(const Pack& p) {
  auto back = std::dynamic_pointer_cast<T>(ToPack(ToBytesPack(p)));
  return back;
}

}  // namespace tarvek::pack::testing
