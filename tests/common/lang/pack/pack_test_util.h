// Small helpers for the pack tests: body bytes of packs with a zero header, and byte builders.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::pack::testing {

// A copy of `p` read back from its bytes, for a pack that a test uses more than once.
inline PackPtr CopyOf(const Pack& p) { return ToPack(ToBytesPack(p)); }

// The packs given, in order, as one list that owns them.
template <typename... P>
std::vector<PackPtr> PackList(P&&... packs) {
  std::vector<PackPtr> out;
  (out.push_back(std::forward<P>(packs)), ...);
  return out;
}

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
std::unique_ptr<T> RoundTrip(const Pack& p) {
  PackPtr back = ToPack(ToBytesPack(p));
  return PackAs<T>(back);
}

}  // namespace tarvek::pack::testing
