/*
 * Pins the byte form, ordering, equality and text of the value types, along with the faults raised
 * for bad input. Encode and OneOfEachKind feed several tests: the first turns a value into its
 * type code and body, the second supplies a sample of each kind for round trips, for the table of
 * known codes and for comparison with an absent value. Expected bytes are written out by hand in
 * the golden tests, so a change made to both writer and reader still shows up there.
 */
#include "common/lang/value/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/array_values.h"
#include "common/lang/value/bytes_values.h"
#include "common/lang/value/int_map_value.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/summary_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Goes through WriteValue, so the result starts with the type code. Tests also compare two
// encodings where Equals would overlook a difference.
Bytes Encode(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.ToByteArray();
}

TEST(ValueCodec, GoldenBytes) {
  struct Case {
    const char* name;
    ValuePtr value;
    Bytes want;
  };
  // A decimal is a length byte followed by that many bytes, high byte first: 0 needs none, 300 is
  // 0x012C and takes two, and -1 fits in the single byte 0xFF. Int and long have a fixed width and
  // no length. Short text and blobs start with a one-byte length, arrays with a two-byte count. An
  // absent blob or text array writes the same bytes as an empty one, so that difference is lost on
  // the wire.
  const Case cases[] = {
      {"decimal 0", NewDecimalValue(0), {0x14, 0x00}},
      {"decimal 300", NewDecimalValue(300), {0x14, 0x02, 0x01, 0x2C}},
      {"decimal -1", NewDecimalValue(-1), {0x14, 0x01, 0xFF}},
      {"empty text", NewTextValue(""), {0x32, 0x00}},
      {"text abc", NewTextValue("abc"), {0x32, 0x03, 0x61, 0x62, 0x63}},
      {"bool true", NewBoolValue(true), {0x0A, 0x01}},
      {"ip4 10.0.0.1", NewIP4Value(Bytes{10, 0, 0, 1}), {0x3D, 0x0A, 0x00, 0x00, 0x01}},
      {"int array [1, 2]",
       NewIntArray(std::vector<int32_t>{1, 2}),
       {0x47, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},
      {"empty text array", NewTextArray(std::vector<std::string>{}), {0x49, 0x00, 0x00}},
      {"absent text array", NewTextArray(std::nullopt), {0x49, 0x00, 0x00}},
      {"absent blob", NewBlobValue(std::nullopt), {0x3C, 0x00}},
      {"null", NULL_VALUE(), {0x00}},
      {"int", NewIntValue(-2), {0x15, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"long", NewLongValue(1), {0x16, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"float 1", NewFloatValue(1.0f), {0x1E, 0x3F, 0x80, 0x00, 0x00}},
      {"double -2", NewDoubleValue(-2.0), {0x28, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"text hash", NewTextHashValue(0x01020304), {0x33, 1, 2, 3, 4}},
      {"blob", NewBlobValue(Bytes{7, 8}), {0x3C, 0x02, 7, 8}},
      {"long array",
       NewLongArray(std::vector<int64_t>{-1}),
       {0x4A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float array",
       NewFloatArray(std::vector<float>{1.0f}),
       {0x48, 0x00, 0x01, 0x3F, 0x80, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(*c.value), c.want) << c.name;
}

TEST(ValueCodec, ReadsNullAndBoolBytes) {
  const Bytes null_bytes = {0x00};
  io::DataInputX null_in(null_bytes);
  // Compares pointers: reading a null must hand back the shared instance, not a new object that
  // merely equals it.
  EXPECT_EQ(ReadValue(null_in), NULL_VALUE());

  // Only the byte 1 reads as true.
  const Bytes bool_bytes = {0x0A, 0x02, 0x0A, 0x01};
  io::DataInputX bool_in(bool_bytes);
  for (bool want : {false, true}) {
    const ValuePtr v = ReadValue(bool_in);
    // The cast below is unchecked, so the type has to be established first, and a mismatch must
    // end the test.
    ASSERT_EQ(v->GetValueType(), kTypeBool);
    EXPECT_EQ(static_cast<const BoolValue&>(*v).Val, want);
  }
}

// One value of every code with content other than what CreateValue gives.
std::vector<ValuePtr> OneOfEachKind() {
  // The list doubles as the set of known codes in CreateValueKnowsExactlyTheTableCodes, so a newly
  // added type needs an entry here or that test fails. Several values sit at an edge: the least
  // int32, the greatest and least int64, a decimal too wide for 4 bytes, a blob of 300 bytes whose
  // length does not fit in one byte, and an empty string inside an array.
  auto dsum = NewDoubleSummary();
  dsum->Sum = 2.5;
  dsum->Count = 2;
  dsum->Min = -1;
  dsum->Max = 3.5;
  auto lsum = NewLongSummary();
  lsum->Sum = 10;
  lsum->Count = 2;
  lsum->Min = 1;
  lsum->Max = 9;
  auto list = NewListValue();
  list->AddString("x");
  list->AddLong(5);
  auto map = NewMapValue();
  map->PutString("a", "x");
  map->PutLong("n", -300);
  auto int_map = NewIntMapValue();
  int_map->Put(7, NewDecimalValue(1));
  int_map->PutString(-1, "y");
  return {
      NULL_VALUE(),
      NewBoolValue(true),
      NewDecimalValue(-123456789012LL),
      NewIntValue(std::numeric_limits<int32_t>::min()),
      NewLongValue(std::numeric_limits<int64_t>::max()),
      NewFloatValue(-1.25f),
      NewDoubleValue(1e300),
      dsum,
      lsum,
      NewTextValue("h\xC3\xA9llo"),
      NewTextHashValue(-99),
      NewBlobValue(Bytes(300, 0xAB)),
      NewIP4Value(Bytes{192, 168, 0, 1}),
      list,
      NewIntArray(std::vector<int32_t>{1, -2, 3}),
      NewFloatArray(std::vector<float>{0.5f, -0.0f}),
      NewTextArray(std::vector<std::string>{"", "b"}),
      NewLongArray(std::vector<int64_t>{std::numeric_limits<int64_t>::min()}),
      map,
      int_map,
  };
}

TEST(ValueCodec, EveryCodeRoundTrips) {
  const std::vector<ValuePtr> values = OneOfEachKind();
  // All values share one stream. A body that reads one byte too many or too few shifts everything
  // behind it, so an error shows at the next value even if the faulty one looks right.
  io::DataOutputX out;
  for (const ValuePtr& v : values) WriteValue(out, v);
  const Bytes bytes = out.ToByteArray();
  io::DataInputX in(bytes);
  for (const ValuePtr& want : values) {
    const ValuePtr got = ReadValue(in);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetValueType(), want->GetValueType());
    EXPECT_TRUE(got->Equals(want.get())) << want->ToString() << " read as " << got->ToString();
    // Equals is not enough here: summaries ignore min and max in it, and float arrays treat 0.0
    // and -0.0 as they compare. Equal bytes cover such content too.
    EXPECT_EQ(Encode(*got), Encode(*want)) << want->ToString();
  }
  // Catches bytes left over after the last value, which has no successor to be disturbed by them.
  EXPECT_EQ(in.Available(), 0);
}

TEST(ValueCodec, CreateValueKnowsExactlyTheTableCodes) {
  std::vector<uint8_t> known;
  for (const ValuePtr& v : OneOfEachKind()) known.push_back(v->GetValueType());
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<uint8_t>(code);
    if (std::find(known.begin(), known.end(), c) != known.end()) {
      const ValuePtr v = CreateValue(c);
      ASSERT_NE(v, nullptr) << code;
      EXPECT_EQ(v->GetValueType(), c);
    } else {
      EXPECT_THROW(CreateValue(c), Fault) << code;
    }
  }
  EXPECT_EQ(CreateValue(kTypeNull), NULL_VALUE());
}

TEST(ValueCodec, CreateValueInitialContent) {
  // Each new value writes the body of its initial content.
  struct Case {
    uint8_t code;
    Bytes body;
  };
  const Case cases[] = {
      {kTypeBool, {0}},
      {kTypeDecimal, {0}},
      {kTypeInt, Bytes(4, 0)},
      {kTypeLong, Bytes(8, 0)},
      {kTypeFloat, Bytes(4, 0)},
      {kTypeDouble, Bytes(8, 0)},
      {kTypeDoubleSummary, Bytes(28, 0)},
      {kTypeLongSummary, Bytes(28, 0)},
      {kTypeText, {0}},
      {kTypeTextHash, Bytes(4, 0)},
      {kTypeBlob, {0}},
      {kTypeIp4, Bytes(4, 0)},
      {kTypeList, {0}},
      {kTypeIntArray, {0, 0}},
      {kTypeFloatArray, {0, 0}},
      {kTypeTextArray, {0, 0}},
      {kTypeLongArray, {0, 0}},
      {kTypeMap, {0}},
      {kTypeIntMap, {0}},
  };
  for (const Case& c : cases) {
    // The braces make a vector with the code as its one element; parentheses would make that many
    // zero bytes.
    Bytes want = {c.code};
    want.insert(want.end(), c.body.begin(), c.body.end());
    // The code is printed as an int, since a uint8_t would go to the stream as a character.
    EXPECT_EQ(Encode(*CreateValue(c.code)), want) << int{c.code};
  }
  // Arrays made by CreateValue hold an (empty) array, not an absent one.
  EXPECT_TRUE(static_cast<const BlobValue&>(*CreateValue(kTypeBlob)).Val.has_value());
  EXPECT_TRUE(static_cast<const IntArray&>(*CreateValue(kTypeIntArray)).Val.has_value());
}

TEST(ValueCodec, UnknownCodeFaultNamesTheCharacter) {
  // The code is shown as the character with that number, in UTF-8: 99 is "c", 200 is U+00C8 and
  // takes the two bytes C3 88, and 1 is passed on as a raw control byte.
  EXPECT_THAT([] { CreateValue(99); }, ThrowsMessage<Fault>(StrEq("unknown value : c")));
  EXPECT_THAT([] { CreateValue(200); }, ThrowsMessage<Fault>(StrEq("unknown value : \xC3\x88")));
  EXPECT_THAT([] { CreateValue(1); }, ThrowsMessage<Fault>(StrEq("unknown value : \x01")));

  // ReadValue stops at the unknown code: nothing after it is read.
  const Bytes bytes = {0x63, 0x14, 0x00};
  io::DataInputX in(bytes);
  EXPECT_THAT([&] { ReadValue(in); }, ThrowsMessage<Fault>(StrEq("unknown value : c")));
  // Three bytes went in and the code 0x63 was consumed. The two left are a complete decimal 0,
  // which shows that the reader did not try to skip ahead or recover.
  EXPECT_EQ(in.Available(), 2);
}

TEST(ValueCodec, ShortBodyRaisesReaderFault) {
  // The length byte promises 5 bytes but 2 follow. A text cut short must not come back as "ab".
  const Bytes text_cut = {0x32, 0x05, 'a', 'b'};
  io::DataInputX in(text_cut);
  EXPECT_THROW(ReadValue(in), Fault);

  // The code of a long with none of its 8 bytes.
  const Bytes no_body = {0x16};
  io::DataInputX in2(no_body);
  EXPECT_THROW(ReadValue(in2), Fault);
}

TEST(ValueCodec, WriteValueRefusesAbsentValue) {
  io::DataOutputX out;
  EXPECT_THAT([&] { WriteValue(out, ValuePtr()); },
              ThrowsMessage<Fault>(StrEq("WriteValue of an absent value")));
  // The fault comes before the code byte is written, so a refused value leaves no partial output
  // in the stream.
  EXPECT_TRUE(out.ToByteArray().empty());
}

TEST(ValueCodec, DeepNestingFaultsInsteadOfExhaustingTheStack) {
  // A list holding a list holding ... : 46 01 01 (code 70, count 1) repeated, then the innermost
  // empty list 46 00.
  const auto nested = [](int depth) {
    // The count is in the decimal form: a length byte of 1, then the value 1. An empty list
    // therefore has the single byte 0 as its count.
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x46, 0x01, 0x01});
    b.insert(b.end(), {0x46, 0x00});
    return b;
  };
  // The innermost list counts too, so nested(n) holds n + 1 lists. This input reaches exactly
  // kMaxReadDepth levels, and the deep one further down goes one past it.
  const Bytes ok = nested(kMaxReadDepth - 1);
  io::DataInputX in_ok(ok);
  EXPECT_EQ(ReadValue(in_ok)->GetValueType(), kTypeList);

  const Bytes deep = nested(kMaxReadDepth);
  io::DataInputX in_deep(deep);
  EXPECT_THAT([&] { ReadValue(in_deep); }, ThrowsMessage<Fault>(StrEq("value nesting too deep")));
  // The depth count unwinds with the fault: the next read starts from zero again.
  io::DataInputX again(ok);
  // The input is nested right up to the limit, so even one level left over from the failed read
  // would make this one fault.
  EXPECT_NO_THROW(ReadValue(again));
}

TEST(ValueCompare, ScalarOrders) {
  struct Case {
    const char* name;
    ValuePtr a;
    ValuePtr b;
    int want;
  };
  // Numbers and text sort descending, so the smaller left side gives 1; bool, blob and ip4 sort
  // ascending. Text bytes count as unsigned: 0xC3 is 195 and beats "z" at 122, while as a signed
  // char it would be negative and the result would flip. NaN gives -1 on either side, so a sort
  // must not expect swapped arguments to give opposite signs.
  const Case cases[] = {
      {"int 5 vs 7", NewIntValue(5), NewIntValue(7), 1},
      {"int 7 vs 5", NewIntValue(7), NewIntValue(5), -1},
      {"int equal", NewIntValue(7), NewIntValue(7), 0},
      {"long descending", NewLongValue(-1), NewLongValue(1), 1},
      {"decimal descending", NewDecimalValue(9), NewDecimalValue(1), -1},
      {"text hash descending", NewTextHashValue(1), NewTextHashValue(2), 1},
      {"text b vs a", NewTextValue("b"), NewTextValue("a"), -1},
      {"text a vs b", NewTextValue("a"), NewTextValue("b"), 1},
      {"text bytes unsigned", NewTextValue("\xC3"), NewTextValue("z"), -1},
      {"bool true vs false", NewBoolValue(true), NewBoolValue(false), 1},
      {"bool false vs true", NewBoolValue(false), NewBoolValue(true), -1},
      {"float smaller", NewFloatValue(1), NewFloatValue(2), 1},
      {"float greater", NewFloatValue(2), NewFloatValue(1), -1},
      {"float zeros", NewFloatValue(0.0f), NewFloatValue(-0.0f), 0},
      {"float NaN", NewFloatValue(kNaNf), NewFloatValue(kNaNf), -1},
      {"double NaN left", NewDoubleValue(kNaN), NewDoubleValue(1), -1},
      {"double NaN right", NewDoubleValue(1), NewDoubleValue(kNaN), -1},
      {"blob ascending", NewBlobValue(Bytes{1, 0x7F}), NewBlobValue(Bytes{1, 0x80}), -1},
      {"ip4 ascending", NewIP4Value(Bytes{10, 0, 0, 2}), NewIP4Value(Bytes{10, 0, 0, 1}), 1},
      {"blob absent vs empty", NewBlobValue(std::nullopt), NewBlobValue(Bytes{}), -1},
      {"null vs null", NULL_VALUE(), std::make_shared<NullValue>(), 0},
      {"null vs int", NULL_VALUE(), NewIntValue(0), 1},
      {"int vs text", NewIntValue(1), NewTextValue("a"), 227},
      {"text vs int", NewTextValue("a"), NewIntValue(1), 29},
      {"int vs long", NewIntValue(1), NewLongValue(1), 255},
      {"bool vs null", NewBoolValue(false), NULL_VALUE(), 10},
  };
  // For different kinds the result is the left code minus the right one as an unsigned byte: text
  // against int is 50 - 21 = 29, and int against text is -29, which wraps to 227. Null on the left
  // is the exception and gives 1. Callers cannot read the sign of such a result as an order.
  for (const Case& c : cases) EXPECT_EQ(c.a->CompareTo(c.b.get()), c.want) << c.name;
}

TEST(ValueCompare, ArrayOrders) {
  using Ints = std::vector<int32_t>;
  // Arrays sort ascending, unlike single numbers and texts. The first differing element decides
  // before the length does: 3 against 2 gives 1 although the left array is shorter.
  EXPECT_EQ(NewIntArray(Ints{1, 3})->CompareTo(NewIntArray(Ints{1, 2, 9}).get()), 1);
  EXPECT_EQ(NewIntArray(Ints{1, 2})->CompareTo(NewIntArray(Ints{1, 2, 3}).get()), -1);
  EXPECT_EQ(NewIntArray(std::nullopt)->CompareTo(NewIntArray(Ints{}).get()), -1);
  EXPECT_EQ(NewIntArray(std::nullopt)->CompareTo(NewIntArray(std::nullopt).get()), 0);
  // With an equal common part the result is the difference in length, 1 - 3 = -2, not just a sign.
  EXPECT_EQ(NewLongArray(std::vector<int64_t>{1})
                ->CompareTo(NewLongArray(std::vector<int64_t>{1, 2, 3}).get()),
            -2);
  EXPECT_EQ(NewTextArray(std::vector<std::string>{"b"})
                ->CompareTo(NewTextArray(std::vector<std::string>{"a", "z"}).get()),
            1);
  EXPECT_EQ(NewFloatArray(std::vector<float>{kNaNf, 3})
                ->CompareTo(NewFloatArray(std::vector<float>{0, 2}).get()),
            1);
}

TEST(ValueCompare, AbsentOtherGivesOneForScalarsArraysAndSummaries) {
  for (const ValuePtr& v : OneOfEachKind()) {
    const uint8_t code = v->GetValueType();
    const bool container = code == kTypeList || code == kTypeMap || code == kTypeIntMap;
    // A container answers 0 here, yet Equals below still says false. A result of 0 from CompareTo
    // is therefore no proof that the other value exists.
    EXPECT_EQ(v->CompareTo(nullptr), container ? 0 : 1) << int{code};
    EXPECT_FALSE(v->Equals(nullptr)) << int{code};
  }
}

TEST(ValueEquals, ByKindAndContent) {
  struct Case {
    const char* name;
    ValuePtr a;
    ValuePtr b;
    bool want;
  };
  using Floats = std::vector<float>;
  // The kind counts as well as the content, so int 3 differs from decimal 3. Floats follow their
  // own comparison: NaN differs even from NaN, also inside an array, and the two zeros are equal.
  // Absent and empty blobs differ here although they encode alike, so a round trip can turn an
  // absent blob into one that no longer equals it.
  const Case cases[] = {
      {"same int", NewIntValue(3), NewIntValue(3), true},
      {"int vs decimal", NewIntValue(3), NewDecimalValue(3), false},
      {"double NaN", NewDoubleValue(kNaN), NewDoubleValue(kNaN), false},
      {"float zeros", NewFloatValue(0.0f), NewFloatValue(-0.0f), true},
      {"text", NewTextValue("ab"), NewTextValue("ab"), true},
      {"text prefix", NewTextValue("ab"), NewTextValue("a"), false},
      {"null vs fresh null", std::make_shared<NullValue>(), NULL_VALUE(), true},
      {"null vs decimal", NULL_VALUE(), NewDecimalValue(0), false},
      {"blob absent vs empty", NewBlobValue(std::nullopt), NewBlobValue(Bytes{}), false},
      {"blob absent vs absent", NewBlobValue(std::nullopt), NewBlobValue(std::nullopt), true},
      {"float arrays", NewFloatArray(Floats{1, 2}), NewFloatArray(Floats{1, 2}), true},
      {"float array NaN", NewFloatArray(Floats{1, kNaNf}), NewFloatArray(Floats{1, 5}), false},
      {"float array NaN self", NewFloatArray(Floats{kNaNf}), NewFloatArray(Floats{kNaNf}), false},
      {"text arrays", NewTextArray(std::vector<std::string>{"a"}),
       NewTextArray(std::vector<std::string>{"a"}), true},
      {"int arrays length", NewIntArray(std::vector<int32_t>{1}),
       NewIntArray(std::vector<int32_t>{1, 0}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a->Equals(c.b.get()), c.want) << c.name;
}

TEST(ValueText, RecordForms) {
  struct Case {
    ValuePtr value;
    const char* want;
  };
  // Text and blob bytes appear as they are, while other scalars carry the name of their stored
  // type, so a text hash shows as int32 and a decimal as int64. An absent blob prints like a null
  // value, and an absent array like an empty one.
  const Case cases[] = {
      {NULL_VALUE(), "&{}"},
      {NewTextValue("abc"), "&{abc}"},
      {NewDecimalValue(5), "&{%!s(int64=5)}"},
      {NewLongValue(-5), "&{%!s(int64=-5)}"},
      {NewIntValue(5), "&{%!s(int32=5)}"},
      {NewTextHashValue(5), "&{%!s(int32=5)}"},
      {NewBoolValue(true), "&{%!s(bool=true)}"},
      {NewFloatValue(1.5f), "&{%!s(float32=1.5)}"},
      {NewDoubleValue(1e6), "&{%!s(float64=1e+06)}"},
      {NewBlobValue(Bytes{'h', 'i'}), "&{hi}"},
      {NewBlobValue(std::nullopt), "&{}"},
      {NewIntArray(std::vector<int32_t>{1, 2}), "&{[%!s(int32=1) %!s(int32=2)]}"},
      {NewIntArray(std::nullopt), "&{[]}"},
      {NewFloatArray(std::vector<float>{0.25f}), "&{[%!s(float32=0.25)]}"},
      {NewLongArray(std::vector<int64_t>{7}), "&{[%!s(int64=7)]}"},
      {NewTextArray(std::vector<std::string>{"a", "b"}), "&{[a b]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value->ToString(), c.want);
}

}  // namespace
}  // namespace tarvek::value
