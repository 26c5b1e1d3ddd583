// The byte-array kinds. Bodies:
//   BlobValue (60)  the blob form: 0 for an empty or absent array, else a 1-, 3- or 5-byte
//                   length tag and the bytes
//   IP4Value (61)   the bytes as they are, no length; Read takes exactly 4 bytes
//
// Val may be absent (std::nullopt) when built so; it is written like an empty array, and values
// read or made by CreateValue always hold an array. An IP4Value should hold exactly the 4 bytes
// of an IPv4 address in network order: it writes whatever it holds, so any other length breaks
// the stream for its reader.
//
// Order within a kind: ascending by unsigned bytes, an absent array before every present one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/bytes.h"
#include "common/lang/value/value.h"

namespace tarvek::value {

class BlobValue final : public Value {
 public:
  BlobValue() : Val(Bytes()) {}
  explicit BlobValue(std::optional<Bytes> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeBlob; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<Bytes> Val;
};

class IP4Value final : public Value {
 public:
  IP4Value() : Val(Bytes(4, 0)) {}
  explicit IP4Value(std::optional<Bytes> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeIp4; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::optional<Bytes> Val;
};

std::shared_ptr<BlobValue> NewBlobValue(std::optional<Bytes> v);
std::shared_ptr<IP4Value> NewIP4Value(std::optional<Bytes> v);

}  // namespace tarvek::value
