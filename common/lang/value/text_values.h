// The text kinds. Bodies:
//   TextValue (50)      the text form: 0 for the empty text, else the blob form of its bytes
//   TextHashValue (51)  the hash of a text, 4 bytes big-endian
//
// Order within a kind: descending, TextValue by unsigned bytes (this after other: -1),
// TextHashValue by number (this greater: -1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/value/value.h"

namespace tarvek::value {

class TextValue final : public Value {
 public:
  TextValue() = default;
  explicit TextValue(std::string v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeText; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  std::string Val;  // UTF-8 bytes, not checked
};

class TextHashValue final : public Value {
 public:
  explicit TextHashValue(int32_t v = 0) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return kTypeTextHash; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  int32_t Val;
};

std::shared_ptr<TextValue> NewTextValue(std::string v);
std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v);

}  // namespace tarvek::value
