// LINK: one IPv4 address and port of the host topology record (node.h), usable as a key of the
// linked sets.
//
// Byte form: the address as a blob (the length byte 4 and the 4 bytes), then the port as 4 bytes
// big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/util/hmap/linked_key.h"

namespace tarvek::topology {

class LINK final : public hmap::LinkedKey {
 public:
  // Same 4 address bytes and this port 0 or equal to other's.
  bool Include(const LINK& other) const;
  // Another LINK with the same address bytes and port.
  bool Equals(const hmap::LinkedKey& other) const override;
  // HashCode sign-extended to 64 bits.
  uint64_t Hash() const override;
  // The CRC-32 of the address bytes, bitwise OR the port.
  int32_t HashCode() const;
  // "<a.b.c.d>:<port>"; "0.0.0.0:<port>" when the address is not 4 bytes.
  std::string ToString() const override;

  void ToBytes(io::DataOutputX& out) const;
  // Reads the address blob and the port into this link.
  LINK& ToObject(io::DataInputX& in);

  Bytes IP = Bytes(4, 0);
  int32_t Port = 0;
};

using LINKPtr = std::shared_ptr<LINK>;

// A link for an address text and port: the address resolved by the system resolver (a literal
// resolves to itself); its first result's IPv4 bytes, or those of an IPv4-mapped IPv6 address.
// Any other result, or a failed resolution, gives 0.0.0.0 (and, for a failed one, port 0).
LINKPtr CreateLINK(std::string_view address, int32_t port);

}  // namespace tarvek::topology
