/*
 * Implements one growable table for all element kinds, with everything that depends on the element
 * type kept in Conv. Adds convert and then go through Append, which makes room by Ensure; sets
 * convert and go through Replace; the getters fetch through At, which checks the position, and
 * convert the result. Write and Read pass the elements through the same Conv, so the two must stay
 * mirror images. Sorts work on copied rows and return positions, leaving the table alone. IntKind
 * and LongKind share Conv<int64_t>, so the word for a parse fault is handed in by the caller.
 */
#include "common/lang/list/typed_lists.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/compare/compare.h"
#include "common/util/hmap/linked_map_core.h"

namespace tarvek::list {
namespace {

// ---- faults

[[noreturn]] void FailReadIndex(int64_t i, int64_t size) {
  throw Fault("Index out of bounds  Index:  " + FormatInt(i) + " , Size:  " + FormatInt(size) +
              "\n");
}

// Has one blank after "bounds" where the read fault has two, so the texts tell a refused
// replacement from a refused read.
[[noreturn]] void FailReplaceIndex(int64_t i, int64_t size) {
  throw Fault("Index out of bounds Index:  " + FormatInt(i) + " , Size:  " + FormatInt(size) +
              "\n");
}

// Quotes the text as it was given: "abc" read as an int ends in "string(abc) to int".
[[noreturn]] void FailParse(std::string_view text, const char* word) {
  throw Fault(" Parse error string(" + std::string(text) + ") to " + word);
}

// The word that a parse fault ends with when a text is read as this kind's element.
template <typename Kind>
constexpr const char* kParseWord = "";
// StringKind keeps the empty word above, because taking a text as a text cannot fail to parse.
template <>
constexpr const char* kParseWord<IntKind> = "int";
template <>
constexpr const char* kParseWord<LongKind> = "int64";
template <>
constexpr const char* kParseWord<FloatKind> = "float32";
template <>
constexpr const char* kParseWord<DoubleKind> = "float64";

// ---- number conversions

// Cut toward zero; NaN and anything outside the signed 64-bit range give INT64_MIN.
int64_t Truncate(double v) {
  // 2^63 is exact as a double while INT64_MAX is not, so the upper test is >= 2^63. The lower test
  // is a strict <, as -2^63 itself is a valid result.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return FloatToInt64(v);
}

// Nearest single. From the midpoint between the largest finite single and 2^128 on, rounding
// gives an infinity; that case is taken here so that the cast below always has a finite target.
float NearestFloat(double v) {
  // The largest finite single is 0x1.fffffep127, and this is halfway from there to 2^128. A tie
  // goes to the even neighbour, which is the infinity, hence >=. NaN fails both tests and stays
  // NaN through the cast.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (v >= kOverflow) return kInf;
  if (v <= -kOverflow) return -kInf;
  return static_cast<float>(v);
}

// Six digits after the point: 0.5 gives "0.500000", where ShortText gives "0.5".
std::string FixedText(double v, int bits) { return FormatFloat(v, 'f', 6, bits); }

int64_t ParseInteger(std::string_view text, const char* word) {
  const Parsed<int64_t> p = ParseInt(text, 10, 64);
  if (!p.ok()) FailParse(text, word);
  return p.value;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that IsHexDigit accepted. Setting bit 0x20 folds capitals to small letters:
// 'B' becomes 'b', which gives 1 + 10 = 11.
int HexDigitValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The hexadecimal form "<hex digits with an optional point>p<optional sign><digits>" (what follows
// the 0x and any sign), rounded once to F. Empty when the text is not of that form or its value
// is beyond F's largest finite value; an underflow gives a zero.
template <typename F>
std::optional<double> ParseHexBody(std::string_view body) {
  size_t k = 0;
  int digits = 0;
  int int_digits = -1;  // hex digits before the point; -1 while no point was seen
  // Index of the first digit other than 0, not counting the point; together with int_digits it
  // places the leading digit for the range decision below.
  int first_nonzero = -1;
  for (; k < body.size(); ++k) {
    const char c = body[k];
    if (c == '.') {
      if (int_digits >= 0) return std::nullopt;
      int_digits = digits;
    } else if (IsHexDigit(c)) {
      if (first_nonzero < 0 && HexDigitValue(c) != 0) first_nonzero = digits;
      ++digits;
    } else {
      break;
    }
  }
  if (int_digits < 0) int_digits = digits;
  // The exponent is required, so "1.8" is refused while "1.8p0" passes. A sign at this place
  // leaves digits at 0, which refuses "0x-1p3"; from_chars alone would accept that minus.
  if (digits == 0 || k == body.size() || (body[k] != 'p' && body[k] != 'P')) return std::nullopt;
  const size_t mantissa_end = k++;
  if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
  if (k == body.size()) return std::nullopt;
  for (size_t e = k; e < body.size(); ++e) {
    if (body[e] < '0' || body[e] > '9') return std::nullopt;
  }
  // A zero mantissa is zero whatever the exponent, and the magnitude below needs a digit other
  // than 0.
  if (first_nonzero < 0) return 0.0;

  // Parsing straight into F rounds once; going through double for a float could round twice.
  F value = 0;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::hex);
  if (ec == std::errc() && ptr == end) return static_cast<double>(value);
  // from_chars reports overflow and underflow with the same code, so the text itself must decide
  // which one it was.
  if (ec != std::errc::result_out_of_range || ptr != end) return std::nullopt;
  // Out of range: an overflow when the leading digit stands at or above 2^0, else an underflow.
  int64_t exponent = 0;
  const bool negative_exponent = body[mantissa_end + 1] == '-';
  for (size_t e = k; e < body.size(); ++e) {
    // Stops growing at 10^9, so a very long exponent reaches at most 9999999999 and cannot
    // overflow; that is enough to settle the direction for ordinary mantissas.
    if (exponent < 1000000000) exponent = exponent * 10 + (body[e] - '0');
  }
  if (negative_exponent) exponent = -exponent;
  // Each hex digit is worth four powers of two. For a float, "1p200" gives 200 + 4 * (1 - 0 - 1) =
  // 200, an overflow, and is refused; "0.01p-200" gives -200 + 4 * (1 - 2 - 1) = -208 and becomes
  // 0.
  const int64_t magnitude = exponent + 4 * int64_t{int_digits - first_nonzero - 1};
  if (magnitude >= 0) return std::nullopt;
  return 0.0;
}

// A float text of `bits` (32 or 64), or the parse fault ending with `word`.
double ParseReal(std::string_view text, int bits, const char* word) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The hex form is split off here because from_chars takes no 0x prefix. "-0x1p4" passes "1p4"
  // on, gets 16 and returns -16; applying the sign last also keeps the minus of a negative zero.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    const std::optional<double> v =
        bits == 32 ? ParseHexBody<float>(body) : ParseHexBody<double>(body);
    if (!v) FailParse(text, word);
    return negative ? -*v : *v;
  }
  // Gets the whole text, sign included, since the stripped body serves only the hex form.
  const Parsed<double> p = ParseFloat(text, bits);
  if (!p.ok()) FailParse(text, word);
  return p.value;
}

// ---- per element type: conversions, body form, order

template <typename E>
struct Conv;

// Serves both IntKind and LongKind. ToInteger has nothing to parse and ignores the word.
template <>
struct Conv<int64_t> {
  static int64_t FromInteger(int64_t v) { return v; }
  static int64_t FromFloat(float v) { return Truncate(v); }
  static int64_t FromDouble(double v) { return Truncate(v); }
  static int64_t FromText(std::string_view s, const char* word) { return ParseInteger(s, word); }
  static int64_t ToInteger(int64_t e, const char*) { return e; }
  // Rounds once, directly to single: 16777217 (2^24 + 1) becomes 16777216.
  static float ToFloat(int64_t e) { return static_cast<float>(e); }
  static double ToDouble(int64_t e) { return static_cast<double>(e); }
  static std::string ToText(int64_t e) { return FormatInt(e); }
  static std::string ShortText(int64_t e) { return FormatInt(e); }
  static value::ValuePtr ToValue(int64_t e) { return value::NewDecimalValue(e); }
  static void Write(io::DataOutputX& out, int64_t e) { out.WriteDecimal(e); }
  static int64_t Read(io::DataInputX& in) { return in.ReadDecimal(); }
  static int Compare(int64_t a, int64_t b) { return compare::CompareToLong(a, b); }
  static bool IsNaN(int64_t) { return false; }
};

// Widening a float to double is exact, so Truncate and ParseReal can be shared with the double
// form.
template <>
struct Conv<float> {
  static float FromInteger(int64_t v) { return static_cast<float>(v); }
  static float FromFloat(float v) { return v; }
  static float FromDouble(double v) { return NearestFloat(v); }
  static float FromText(std::string_view s, const char* word) {
    // ParseReal was asked for 32 bits, so the value already fits a single and this cast does not
    // round again.
    return static_cast<float>(ParseReal(s, 32, word));
  }
  static int64_t ToInteger(float e, const char*) { return Truncate(e); }
  static float ToFloat(float e) { return e; }
  static double ToDouble(float e) { return e; }
  static std::string ToText(float e) { return FixedText(e, 32); }
  // The namespace is needed: a bare ToText would find the member above and give six fixed digits.
  static std::string ShortText(float e) { return tarvek::ToText(e); }
  static value::ValuePtr ToValue(float e) { return value::NewFloatValue(e); }
  static void Write(io::DataOutputX& out, float e) { out.WriteFloat(e); }
  static float Read(io::DataInputX& in) { return in.ReadFloat(); }
  static int Compare(float a, float b) { return compare::CompareToFloat(a, b); }
  static bool IsNaN(float e) { return std::isnan(e); }
};

template <>
struct Conv<double> {
  static double FromInteger(int64_t v) { return static_cast<double>(v); }
  static double FromFloat(float v) { return v; }
  static double FromDouble(double v) { return v; }
  static double FromText(std::string_view s, const char* word) { return ParseReal(s, 64, word); }
  static int64_t ToInteger(double e, const char*) { return Truncate(e); }
  // May leave the range of a single: 1e39 becomes +Inf.
  static float ToFloat(double e) { return NearestFloat(e); }
  static double ToDouble(double e) { return e; }
  static std::string ToText(double e) { return FixedText(e, 64); }
  static std::string ShortText(double e) { return tarvek::ToText(e); }
  static value::ValuePtr ToValue(double e) { return value::NewDoubleValue(e); }
  static void Write(io::DataOutputX& out, double e) { out.WriteDouble(e); }
  static double Read(io::DataInputX& in) { return in.ReadDouble(); }
  static int Compare(double a, double b) { return compare::CompareToDouble(a, b); }
  static bool IsNaN(double e) { return std::isnan(e); }
};

// Numbers are turned into text when stored and parsed again when read. AddDouble(2.5) stores
// "2.500000", which GetDouble reads as 2.5 but GetInt refuses with a parse fault, as it is not
// integer text.
template <>
struct Conv<std::string> {
  static std::string FromInteger(int64_t v) { return FormatInt(v); }
  static std::string FromFloat(float v) { return FixedText(v, 32); }
  static std::string FromDouble(double v) { return FixedText(v, 64); }
  static std::string FromText(std::string_view s, const char*) { return std::string(s); }
  static int64_t ToInteger(const std::string& e, const char* word) { return ParseInteger(e, word); }
  static float ToFloat(const std::string& e) {
    return static_cast<float>(ParseReal(e, 32, kParseWord<FloatKind>));
  }
  static double ToDouble(const std::string& e) { return ParseReal(e, 64, kParseWord<DoubleKind>); }
  static std::string ToText(const std::string& e) { return e; }
  static std::string ShortText(const std::string& e) { return e; }
  static value::ValuePtr ToValue(const std::string& e) { return value::NewTextValue(e); }
  static void Write(io::DataOutputX& out, const std::string& e) { out.WriteText(e); }
  static std::string Read(io::DataInputX& in) { return in.ReadText(); }
  static int Compare(const std::string& a, const std::string& b) {
    return compare::CompareToString(a, b);
  }
  static bool IsNaN(const std::string&) { return false; }
};

// ---- sorting

// One row of a sort: the element's position and a copy of the element.
template <typename T>
struct ListKeyVal {
  int64_t key = 0;
  T value{};
};

// Whether the row at i goes before the row at j when their first values tie: CompareChild of
// `second` at (i, j), except that a NaN goes after every number, so that the order handed to the
// sort stays consistent.
bool TieBefore(const AnyList& second, bool ascending, int64_t i, int64_t j) {
  const int64_t first = ascending ? i : j;
  const int64_t other = ascending ? j : i;
  // Texts are compared as texts, since GetDouble would parse them and fail on any that is not a
  // number.
  if (second.GetType() == kStringList) {
    const std::string x = second.GetString(first);
    const std::string y = second.GetString(other);
    return compare::CompareToString(x, y) < 0;
  }
  const double x = second.GetDouble(first);
  const double y = second.GetDouble(other);
  // Undoes the swap above, so that NaN is judged by row and not by side; otherwise a descending
  // order would put it first. With NaN in both rows the answer is false either way round, which
  // makes them equal.
  const bool nan_at_i = std::isnan(ascending ? x : y);
  const bool nan_at_j = std::isnan(ascending ? y : x);
  if (nan_at_i || nan_at_j) return !nan_at_i;
  return compare::CompareToDouble(x, y) < 0;
}

}  // namespace

// ---- TypedList

template <typename Kind>
TypedList<Kind>::TypedList(int64_t slots) {
  if (slots < 0) throw Fault("negative slot count");
  if (slots > kMaxListCapacity) throw Fault("too big size");
  // Slots are only capacity: size_ stays 0, and At refuses them until something is appended.
  table_.resize(static_cast<size_t>(slots));
}

// Makes room for n elements without changing size_. A full table of 10 asked for 11 grows to 10 +
// 5 = 15; at capacity 0 or 1 the half adds nothing, so n itself is taken.
template <typename Kind>
void TypedList<Kind>::Ensure(int64_t n) {
  const int64_t capacity = Capacity();
  if (capacity >= n) return;
  int64_t c = capacity + capacity / 2;
  if (c < n) c = n;
  // Tested before the allocation and before anything is moved, so a refused growth leaves the list
  // as it was.
  if (c > kMaxListCapacity) throw Fault("too big size");
  std::vector<Element> grown(static_cast<size_t>(c));
  // Moves only the elements in use; the remaining slots keep the zero or empty value they were
  // created with.
  for (int64_t k = 0; k < size_; ++k) grown[k] = std::move(table_[k]);
  table_.swap(grown);
}

// Every single add and each element of Read end here. size_ goes up last, so a fault in Ensure
// adds nothing.
template <typename Kind>
void TypedList<Kind>::Append(Element x) {
  Ensure(size_ + 1);
  table_[size_] = std::move(x);
  ++size_;
}

// The reference points into table_ and holds only until the next growth swaps the table, so use it
// before appending to this list.
template <typename Kind>
const typename TypedList<Kind>::Element& TypedList<Kind>::At(int64_t i) const {
  if (i < 0 || i >= size_) FailReadIndex(i, size_);
  return table_[i];
}

// Checks against size_, not the capacity, so spare slots cannot be written. Returns the old
// element, which the setters drop.
template <typename Kind>
typename TypedList<Kind>::Element TypedList<Kind>::Replace(int64_t i, Element x) {
  if (i < 0 || i >= size_) FailReplaceIndex(i, size_);
  return std::exchange(table_[i], std::move(x));
}

template <typename Kind>
void TypedList<Kind>::AddDouble(double v) {
  Append(Conv<Element>::FromDouble(v));
}
template <typename Kind>
void TypedList<Kind>::AddFloat(float v) {
  Append(Conv<Element>::FromFloat(v));
}
// Same path as AddLong, since both integer kinds hold 64 bits and nothing is narrowed.
template <typename Kind>
void TypedList<Kind>::AddInt(int64_t v) {
  Append(Conv<Element>::FromInteger(v));
}
template <typename Kind>
void TypedList<Kind>::AddLong(int64_t v) {
  Append(Conv<Element>::FromInteger(v));
}
template <typename Kind>
void TypedList<Kind>::AddString(std::string_view v) {
  Append(Conv<Element>::FromText(v, kParseWord<Kind>));
}

template <typename Kind>
void TypedList<Kind>::SetDouble(int64_t i, double v) {
  Replace(i, Conv<Element>::FromDouble(v));
}
template <typename Kind>
void TypedList<Kind>::SetFloat(int64_t i, float v) {
  Replace(i, Conv<Element>::FromFloat(v));
}
template <typename Kind>
void TypedList<Kind>::SetInt(int64_t i, int64_t v) {
  Replace(i, Conv<Element>::FromInteger(v));
}
template <typename Kind>
void TypedList<Kind>::SetLong(int64_t i, int64_t v) {
  Replace(i, Conv<Element>::FromInteger(v));
}
// The text is converted before the position is checked, so a bad text at a bad position raises the
// parse fault, not the index fault.
template <typename Kind>
void TypedList<Kind>::SetString(int64_t i, std::string_view v) {
  Replace(i, Conv<Element>::FromText(v, kParseWord<Kind>));
}

// Here the position is checked first and the conversion follows; on a StringList the conversion
// can still raise a parse fault.
template <typename Kind>
double TypedList<Kind>::GetDouble(int64_t i) const {
  return Conv<Element>::ToDouble(At(i));
}
template <typename Kind>
float TypedList<Kind>::GetFloat(int64_t i) const {
  return Conv<Element>::ToFloat(At(i));
}
// The word follows the call, not this list's own kind: a text that is no integer fails here "to
// int" and in GetLong "to int64".
template <typename Kind>
int64_t TypedList<Kind>::GetInt(int64_t i) const {
  return Conv<Element>::ToInteger(At(i), kParseWord<IntKind>);
}
template <typename Kind>
int64_t TypedList<Kind>::GetLong(int64_t i) const {
  return Conv<Element>::ToInteger(At(i), kParseWord<LongKind>);
}
template <typename Kind>
std::string TypedList<Kind>::GetString(int64_t i) const {
  return Conv<Element>::ToText(At(i));
}
template <typename Kind>
value::ValuePtr TypedList<Kind>::GetValue(int64_t i) const {
  return Conv<Element>::ToValue(At(i));
}

// Starts with size_ slots and grows by Append if repeats need more. Positions 2, 0, 2 of a list
// 10, 20, 30 give 30, 10, 30. A bad position throws out of the loop and the partial list is
// dropped.
template <typename Kind>
std::shared_ptr<AnyList> TypedList<Kind>::Filtering(std::span<const int64_t> positions) const {
  auto out = std::make_shared<TypedList>(size_);
  for (int64_t p : positions) out->Append(At(p));
  return out;
}

template <typename Kind>
void TypedList<Kind>::AddAll(const TypedList& other) {
  const int64_t n = other.size_;  // read first: `other` may be this list
  Ensure(size_ + n);
  // Reads through other.table_ after Ensure, so adding a list to itself uses the grown table: 1, 2
  // becomes 1, 2, 1, 2.
  for (int64_t k = 0; k < n; ++k) table_[size_ + k] = other.table_[k];
  size_ += n;
}

template <typename Kind>
void TypedList<Kind>::AddAllArray(std::span<const Element> items) {
  // Makes room for all items at once, which lets the loop write at size_ without further checks.
  Ensure(size_ + static_cast<int64_t>(items.size()));
  for (const Element& e : items) table_[size_++] = e;
}

template <typename Kind>
std::vector<typename TypedList<Kind>::Element> TypedList<Kind>::ToArray() const {
  // Stops at size_, leaving out the spare slots.
  return std::vector<Element>(table_.begin(), table_.begin() + size_);
}

// Meant for display: 1 and 2 give "[1 2]", and an empty list gives "[]". Texts are not quoted, so
// one holding a blank looks like two elements.
template <typename Kind>
std::string TypedList<Kind>::ToString() const {
  std::string out = "[";
  for (int64_t k = 0; k < size_; ++k) {
    if (k > 0) out.push_back(' ');
    out += Conv<Element>::ShortText(table_[k]);
  }
  out.push_back(']');
  return out;
}

template <typename Kind>
void TypedList<Kind>::Write(io::DataOutputX& out) const {
  // The count written and the loop must use the same n, or a reader would lose its place in
  // whatever follows the body.
  const int64_t n = std::min(size_, kMaxBodyElements);
  out.WriteInt3(static_cast<int32_t>(n));
  for (int64_t k = 0; k < n; ++k) Conv<Element>::Write(out, table_[k]);
}

template <typename Kind>
void TypedList<Kind>::Read(io::DataInputX& in) {
  const int32_t count = in.ReadInt3();
  // An element is read completely before Append runs, so a fault in the middle of one leaves no
  // partial element behind.
  for (int32_t k = 0; k < count; ++k) Append(Conv<Element>::Read(in));
}

template <typename Kind>
std::vector<int64_t> TypedList<Kind>::Sorting(bool ascending) const {
  // With no second list the last argument is never looked at.
  return SortRows(ascending, nullptr, false);
}

template <typename Kind>
std::vector<int64_t> TypedList<Kind>::SortingAnyList(bool ascending, const AnyList& second,
                                                     bool second_ascending) const {
  return SortRows(ascending, &second, second_ascending);
}

// A merge sort over a consistent order: values by Conv::Compare in the asked direction, NaN after
// every number, ties by `second` when given. The merge sort accepts any answers of its
// comparison, and a fault from the second list leaves everything as it was.
template <typename Kind>
std::vector<int64_t> TypedList<Kind>::SortRows(bool ascending, const AnyList* second,
                                               bool second_ascending) const {
  using C = Conv<Element>;
  using Row = ListKeyVal<Element>;
  // The second list may be this same list: TieBefore uses getters, which take no lock, so holding
  // lock_ here does not block them.
  MutexLock guard(lock_);
  std::vector<Row> rows(static_cast<size_t>(size_));
  // Each row carries its original position, so the sort can reorder the copies and still report
  // where they came from.
  for (int64_t k = 0; k < size_; ++k) rows[k] = Row{k, table_[k]};
  hmap::StableSortBy(rows, [&](const Row& a, const Row& b) {
    const bool a_nan = C::IsNaN(a.value);
    const bool b_nan = C::IsNaN(b.value);
    // Settled before the direction applies, so NaN ends up last both ways. Two NaNs give false in
    // either order and keep the order of their positions.
    if (a_nan || b_nan) return !a_nan;
    // Descending swaps the arguments rather than reversing the result, so equal values stay in
    // position order: 5, 3, 5 gives positions 1, 0, 2 ascending and 0, 2, 1 descending.
    const int r = ascending ? C::Compare(a.value, b.value) : C::Compare(b.value, a.value);
    if (r != 0) return r < 0;
    return second != nullptr && TieBefore(*second, second_ascending, a.key, b.key);
  });
  std::vector<int64_t> keys;
  keys.reserve(rows.size());
  for (const Row& row : rows) keys.push_back(row.key);
  return keys;
}

// The header declares these instantiations extern and the member bodies are only here, so a new
// kind needs a line in both places or its users will not link.
template class TypedList<IntKind>;
template class TypedList<LongKind>;
template class TypedList<FloatKind>;
template class TypedList<DoubleKind>;
template class TypedList<StringKind>;

// ---- constructors

std::shared_ptr<IntList> NewIntList(int64_t slots) { return std::make_shared<IntList>(slots); }
// The slot count is checked by the constructor, so a negative or too large one throws from here
// and gives no list.
std::shared_ptr<LongList> NewLongList(int64_t slots) { return std::make_shared<LongList>(slots); }
std::shared_ptr<FloatList> NewFloatList(int64_t slots) {
  return std::make_shared<FloatList>(slots);
}
std::shared_ptr<DoubleList> NewDoubleList(int64_t slots) {
  return std::make_shared<DoubleList>(slots);
}
std::shared_ptr<StringList> NewStringList(int64_t slots) {
  return std::make_shared<StringList>(slots);
}

// With no slots, one-by-one appends grow the table through 1, 2, 3, 4, 6 and 9; pass a slot count
// instead when the size is known.
std::shared_ptr<IntList> NewIntListDefault() { return NewIntList(0); }
std::shared_ptr<LongList> NewLongListDefault() { return NewLongList(0); }
std::shared_ptr<FloatList> NewFloatListDefault() { return NewFloatList(0); }
std::shared_ptr<DoubleList> NewDoubleListDefault() { return NewDoubleList(0); }
std::shared_ptr<StringList> NewStringListDefault() { return NewStringList(0); }

}  // namespace tarvek::list
