/*
 * Implements the two byte-array kinds, which share their comparison and printing and differ in the
 * wire body: a blob carries its length, an IPv4 value relies on a fixed size. Comparisons see
 * absence as a null pointer; writing and printing see it as an empty view.
 */
#include "common/lang/value/bytes_values.h"

#include <utility>

#include "common/util/compare/compare.h"

namespace tarvek::value {
namespace {

const Bytes* Ptr(const std::optional<Bytes>& v) { return v ? &*v : nullptr; }

ByteView View(const std::optional<Bytes>& v) { return v ? ByteView(*v) : ByteView(); }

// A byte-array field shows its content unchanged.
std::string RecordOf(const std::optional<Bytes>& v) {
  std::string out = "&{";
  // The bytes go in raw, with no hex or escaping, so the result may hold unprintable characters;
  // absent and empty both give "&{}".
  out.append(AsText(View(v)));
  out += '}';
  return out;
}

}  // namespace

int BlobValue::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const BlobValue& o) {
    return compare::CompareToBytes(Ptr(Val), Ptr(o.Val));
  });
}
bool BlobValue::Equals(const Value* other) const {
  return EqualsKind<BlobValue>(
      other, [this](const BlobValue& o) { return compare::EqualBytes(Ptr(Val), Ptr(o.Val)); });
}
void BlobValue::Read(io::DataInputX& in) { Val = in.ReadBlob(); }
void BlobValue::Write(io::DataOutputX& out) const { out.WriteBlob(View(Val)); }
std::string BlobValue::ToString() const { return RecordOf(Val); }

int IP4Value::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const IP4Value& o) {
    return compare::CompareToBytes(Ptr(Val), Ptr(o.Val));
  });
}
bool IP4Value::Equals(const Value* other) const {
  return EqualsKind<IP4Value>(
      other, [this](const IP4Value& o) { return compare::EqualBytes(Ptr(Val), Ptr(o.Val)); });
}
// The size is fixed here because the body has no length to read.
void IP4Value::Read(io::DataInputX& in) { Val = in.ReadBytes(4); }
void IP4Value::Write(io::DataOutputX& out) const { out.WriteBytes(View(Val)); }
std::string IP4Value::ToString() const { return RecordOf(Val); }

std::shared_ptr<BlobValue> NewBlobValue(std::optional<Bytes> v) {
  return std::make_shared<BlobValue>(std::move(v));
}
// The length of v is not checked here. std::nullopt gives an absent value, unlike the default
// constructor, which holds four zero bytes.
std::shared_ptr<IP4Value> NewIP4Value(std::optional<Bytes> v) {
  return std::make_shared<IP4Value>(std::move(v));
}

}  // namespace tarvek::value
