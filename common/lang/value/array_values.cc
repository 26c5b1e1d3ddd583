/*
 * Gives the four array kinds their order, equality, wire body and printed form. Each method hands
 * Val on in one of two shapes: Ptr keeps an absent array apart from an empty one and serves the
 * comparisons, while View merges the two and serves writing and printing. FloatArray alone
 * compares its elements for equality here rather than through the compare helpers.
 */
#include "common/lang/value/array_values.h"

#include <span>
#include <type_traits>
#include <utility>

#include "common/base/format.h"
#include "common/util/compare/compare.h"

namespace tarvek::value {
namespace {

// Null stands for an absent array. The pointer leads into the optional's own storage, so nothing
// is copied and it is good only until v is changed or destroyed.
template <typename T>
const std::vector<T>* Ptr(const std::optional<std::vector<T>>& v) {
  return v ? &*v : nullptr;
}

template <typename T>
std::span<const T> View(const std::optional<std::vector<T>>& v) {
  return v ? std::span<const T>(*v) : std::span<const T>();
}

// "&{[" elements separated by blanks "]}": numbers as "%!s(<type>=<n>)" markers, texts as they
// are; an absent array shows as an empty one.
template <typename T>
std::string RecordOf(const std::optional<std::vector<T>>& v) {
  // A LongArray of 1 and 2 shows as "&{[%!s(int64=1) %!s(int64=2)]}". Texts are neither quoted nor
  // escaped, so {"a b", "c"} and {"a", "b c"} both show as "&{[a b c]}".
  std::string out = "&{[";
  bool first = true;
  for (const T& e : View(v)) {
    if (!first) out += ' ';
    first = false;
    if constexpr (std::is_same_v<T, std::string>) {
      out += e;
    } else {
      // The text verb on a number is what yields the "%!s(...)" marker; a numeric verb would
      // change the printed form.
      out += Sprintf("%s", e);
    }
  }
  out += "]}";
  return out;
}

}  // namespace

// Passing Ptr rather than View lets an absent array sort before an empty one.
int IntArray::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const IntArray& o) {
    return compare::CompareToInts(Ptr(Val), Ptr(o.Val));
  });
}
bool IntArray::Equals(const Value* other) const {
  return EqualsKind<IntArray>(
      other, [this](const IntArray& o) { return compare::EqualInts(Ptr(Val), Ptr(o.Val)); });
}
// Val is assigned only after the whole array has been read, so an exception from the reader leaves
// the old content in place.
void IntArray::Read(io::DataInputX& in) { Val = in.ReadIntArray(); }
void IntArray::Write(io::DataOutputX& out) const { out.WriteIntArray(View(Val)); }
std::string IntArray::ToString() const { return RecordOf(Val); }

int FloatArray::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const FloatArray& o) {
    return compare::CompareToFloats(Ptr(Val), Ptr(o.Val));
  });
}
// Same length and pairwise ==, so a NaN element equals nothing (the order above lets an
// unordered pair go on and would call [1, NaN] equal to [1, 5]).
bool FloatArray::Equals(const Value* other) const {
  return EqualsKind<FloatArray>(other, [this](const FloatArray& o) {
    // Settles the absent cases before the dereference below: two absent arrays are equal, an
    // absent and an empty one are not.
    if (!Val || !o.Val) return !Val && !o.Val;
    // Vector equality checks the sizes first, then uses float ==, so 0.0 equals -0.0 and an array
    // holding a NaN does not even equal itself.
    return *Val == *o.Val;
  });
}
void FloatArray::Read(io::DataInputX& in) { Val = in.ReadFloatArray(); }
// Absence is lost on the wire: an absent array is read back as an empty one, which Equals tells
// apart from the original.
void FloatArray::Write(io::DataOutputX& out) const { out.WriteFloatArray(View(Val)); }
std::string FloatArray::ToString() const { return RecordOf(Val); }

int TextArray::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const TextArray& o) {
    return compare::CompareToStrings(Ptr(Val), Ptr(o.Val));
  });
}
bool TextArray::Equals(const Value* other) const {
  return EqualsKind<TextArray>(
      other, [this](const TextArray& o) { return compare::EqualStrings(Ptr(Val), Ptr(o.Val)); });
}
void TextArray::Read(io::DataInputX& in) { Val = in.ReadTextArray(); }
void TextArray::Write(io::DataOutputX& out) const { out.WriteTextArray(View(Val)); }
std::string TextArray::ToString() const { return RecordOf(Val); }

int LongArray::CompareTo(const Value* other) const {
  return CompareKind(*this, other, [this](const LongArray& o) {
    return compare::CompareToLongs(Ptr(Val), Ptr(o.Val));
  });
}
bool LongArray::Equals(const Value* other) const {
  return EqualsKind<LongArray>(
      other, [this](const LongArray& o) { return compare::EqualLongs(Ptr(Val), Ptr(o.Val)); });
}
void LongArray::Read(io::DataInputX& in) { Val = in.ReadLongArray(); }
void LongArray::Write(io::DataOutputX& out) const { out.WriteLongArray(View(Val)); }
std::string LongArray::ToString() const { return RecordOf(Val); }

// Passing std::nullopt builds an absent array, whereas the default constructor builds an empty
// one. A caller that moves its vector in avoids copying the elements.
std::shared_ptr<IntArray> NewIntArray(std::optional<std::vector<int32_t>> v) {
  return std::make_shared<IntArray>(std::move(v));
}
std::shared_ptr<FloatArray> NewFloatArray(std::optional<std::vector<float>> v) {
  return std::make_shared<FloatArray>(std::move(v));
}
std::shared_ptr<TextArray> NewTextArray(std::optional<std::vector<std::string>> v) {
  return std::make_shared<TextArray>(std::move(v));
}
std::shared_ptr<LongArray> NewLongArray(std::optional<std::vector<int64_t>> v) {
  return std::make_shared<LongArray>(std::move(v));
}

}  // namespace tarvek::value
