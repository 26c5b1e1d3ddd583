/*
 * Fixes the behaviour shared by the five typed lists: growth, body bytes, conversions between
 * kinds, parsing, faults and orderings. Values go in through Add and Set calls, each kind
 * converting them to its own storage, and come out by getters, ToString or a written body that
 * Read takes in again. Orderings come back as positions, which Filtering turns into a new list.
 * Failing calls are compared by fault text, and several tests then read the list again to show
 * that it kept its elements.
 */
#include "common/lang/list/typed_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::list {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMinLong = std::numeric_limits<int64_t>::min();

// The body starts at the element count and carries no type code, so whoever reads it must already
// hold a list of the right kind.
Bytes BodyOf(const AnyList& list) {
  io::DataOutputX out;
  list.Write(out);
  return out.ToByteArray();
}

// The fault text of `action`, or "no fault".
std::string FaultOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Fault& f) {
    return f.what();
  }
  return "no fault";
}

// Tells at compile time whether a list type has Sort(), so that a test can also assert its
// absence, as for IntList.
template <typename L>
concept HasSort = requires(L& l) {
  l.Sort();
};

// The order matters: a list of type code c stands at index c - 1, and the body and parse tests
// index the result that way.
std::vector<std::shared_ptr<AnyList>> OneOfEachKind() {
  return {NewIntListDefault(), NewLongListDefault(), NewFloatListDefault(), NewDoubleListDefault(),
          NewStringListDefault()};
}

TEST(TypedListTest, CodesAndEmptyBodies) {
  std::vector<uint8_t> codes;
  for (const auto& list : OneOfEachKind()) {
    codes.push_back(list->GetType());
    EXPECT_EQ(BodyOf(*list), (Bytes{0x00, 0x00, 0x00}));
    EXPECT_EQ(list->Size(), 0);
  }
  EXPECT_THAT(codes, ElementsAre(1, 2, 3, 4, 5));
  static_assert(!HasSort<IntList> && HasSort<LongList> && HasSort<StringList>);
}

TEST(TypedListTest, GrowsByHalfAgainAndShowsOnlyElementsInUse) {
  auto longs = NewLongListDefault();
  // Growth adds half the capacity, or goes to the needed size when that is larger: 1 + 0 is short
  // of 2, so 2, then 3, then 4, and 4 + 2 gives 6, which the sixth element still fits.
  std::vector<int64_t> capacities;
  for (int64_t v = 1; v <= 7; ++v) {
    longs->AddLong(v);
    capacities.push_back(longs->Capacity());
    // Here one slot is spare, capacity 6 with 5 in use, and it must not appear in the text.
    if (v == 5) {
      EXPECT_EQ(longs->ToString(), "[1 2 3 4 5]");
    }
  }
  EXPECT_THAT(capacities, ElementsAre(1, 2, 3, 4, 6, 6, 9));

  auto ints = NewIntList(10);
  capacities.clear();
  for (int64_t v = 0; v < 34; ++v) {
    ints->AddInt(v);
    if (capacities.empty() || capacities.back() != ints->Capacity()) {
      capacities.push_back(ints->Capacity());
    }
  }
  EXPECT_THAT(capacities, ElementsAre(10, 15, 22, 33, 49));

  auto empty = NewIntList(4);
  EXPECT_EQ(empty->ToString(), "[]");
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(empty->Capacity(), 4);

  EXPECT_EQ(FaultOf([] { NewIntList(kMaxListCapacity + 1); }), "too big size");
  EXPECT_EQ(FaultOf([] { NewStringList(-1); }), "negative slot count");
}

TEST(TypedListTest, BulkAppendsGrowOnceAndMaySelfAppend) {
  auto list = NewLongList(4);
  for (int64_t v : {1, 2, 3, 4}) list->AddLong(v);
  const std::vector<int64_t> ten(10, 7);
  list->AddAllArray(ten);
  EXPECT_EQ(list->Capacity(), 14);  // 4 + 2 is short of 14: exactly what is needed
  EXPECT_EQ(list->Size(), 14);

  auto texts = NewStringListDefault();
  texts->AddAllArray(std::vector<std::string>{"a", "b"});
  // The source grows while it is being appended, so its length has to be settled first: two
  // elements are added, not the ones just appended.
  texts->AddAll(*texts);
  EXPECT_THAT(texts->ToArray(), ElementsAre("a", "b", "a", "b"));
  auto more = NewStringListDefault();
  more->AddString("z");
  more->AddAll(*texts);
  EXPECT_EQ(more->ToString(), "[z a b a b]");

  more->Sort();
  EXPECT_EQ(more->ToString(), "[z a b a b]");
}

TEST(TypedListTest, PositionsOutOfRangeFault) {
  auto list = NewIntListDefault();
  for (int64_t v : {1, 2, 3}) list->AddInt(v);
  // The texts for reading and replacing differ only in the spaces before the first Index, two
  // against one, and both end in a newline.
  const std::string read = "Index out of bounds  Index:  3 , Size:  3\n";
  const std::string replace = "Index out of bounds Index:  3 , Size:  3\n";
  EXPECT_EQ(FaultOf([&] { list->GetInt(3); }), read);
  EXPECT_EQ(FaultOf([&] { list->GetString(3); }), read);
  EXPECT_EQ(FaultOf([&] { list->GetValue(3); }), read);
  EXPECT_EQ(FaultOf([&] { list->SetInt(3, 9); }), replace);
  EXPECT_EQ(FaultOf([&] { list->SetString(3, "9"); }), replace);
  EXPECT_NE(FaultOf([&] { list->GetDouble(-1); }), "no fault");
  EXPECT_NE(FaultOf([&] { list->SetLong(-1, 0); }), "no fault");
  EXPECT_FALSE(list->GetObject(3).has_value());
  EXPECT_FALSE(list->GetObject(0).has_value());
  EXPECT_EQ(list->ToString(), "[1 2 3]");
}

struct BodyCase {
  const char* name;
  std::function<std::shared_ptr<AnyList>()> make;
  Bytes body;
  std::string text;  // ToString of the list read back
};

TEST(TypedListTest, BodiesAreByteExactAndReadBack) {
  const std::vector<BodyCase> cases = {
      {"ints",
       [] {
         auto l = NewIntListDefault();
         // After the three-byte count, 0 is the single byte 00, 300 is 02 01 2C and -1 is 01 FF.
         for (int64_t v : {0, 300, -1}) l->AddInt(v);
         return l;
       },
       {0x00, 0x00, 0x03, 0x00, 0x02, 0x01, 0x2C, 0x01, 0xFF},
       "[0 300 -1]"},
      {"double",
       [] {
         auto l = NewDoubleListDefault();
         l->AddDouble(1.5);
         return l;
       },
       {0x00, 0x00, 0x01, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "[1.5]"},
      {"float",
       [] {
         auto l = NewFloatListDefault();
         l->AddFloat(1.5f);
         return l;
       },
       {0x00, 0x00, 0x01, 0x3F, 0xC0, 0x00, 0x00},
       "[1.5]"},
      {"texts",
       [] {
         auto l = NewStringListDefault();
         l->AddString("ab");
         l->AddString("");
         return l;
       },
       {0x00, 0x00, 0x02, 0x02, 0x61, 0x62, 0x00},
       "[ab ]"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = c.make();
    EXPECT_EQ(BodyOf(*list), c.body);

    auto copy = OneOfEachKind()[list->GetType() - 1];
    io::DataInputX in(c.body);
    copy->Read(in);
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(BodyOf(*copy), c.body);
  }
}

TEST(TypedListTest, ReadAppendsToWhatIsThere) {
  const Bytes body = {0x00, 0x00, 0x03, 0x00, 0x02, 0x01, 0x2C, 0x01, 0xFF};
  auto list = NewIntListDefault();
  list->AddInt(7);
  io::DataInputX in(body);
  list->Read(in);
  EXPECT_EQ(list->ToString(), "[7 0 300 -1]");
}

TEST(TypedListTest, ReadOfZeroOrNegativeCountReadsNothingMore) {
  // The three-byte count is signed: 80 00 01 is -8388607 and FF FF FF is -1. The trailing 05 is
  // there to be left over, one byte still available after each read.
  for (const Bytes& body : {Bytes{0x00, 0x00, 0x00, 0x05}, Bytes{0x80, 0x00, 0x01, 0x05},
                            Bytes{0xFF, 0xFF, 0xFF, 0x05}}) {
    for (const auto& list : OneOfEachKind()) {
      io::DataInputX in(body);
      list->Read(in);
      EXPECT_EQ(list->Size(), 0);
      EXPECT_EQ(in.Available(), 1);
    }
  }
}

// A count far beyond the input: each kind fails at the end of the input with the reader's fault,
// keeps what it read, and never sizes anything from the count.
TEST(TypedListTest, ReadOfCountBeyondInputFailsAtTheEnd) {
  Bytes body = {0x7A, 0x12, 0x00};  // 8,000,000
  // Ten bytes hold at least one element of each kind but far fewer than the count: two singles of
  // four bytes, for example, or one double of eight.
  for (int k = 0; k < 10; ++k) body.push_back(0x01);
  for (const auto& list : OneOfEachKind()) {
    SCOPED_TRACE(list->GetType());
    io::DataInputX in(body);
    EXPECT_THAT(FaultOf([&] { list->Read(in); }), ::testing::StartsWith("KX003-01 Read Error"));
    EXPECT_LE(list->Size(), 10);
    EXPECT_GE(list->Size(), 1);
  }
  auto ints = NewIntListDefault();
  io::DataInputX in(body);
  EXPECT_NE(FaultOf([&] { ints->Read(in); }), "no fault");
  EXPECT_EQ(ints->Size(), 5);  // five decimals 01 01
  // Five single appends grow the storage 1, 2, 3, 4, 6, so this bound shows that it followed the
  // elements read and not the 8,000,000.
  EXPECT_LE(ints->Capacity(), 6);
}

TEST(TypedListTest, WriteCutsAtTheLargestCount) {
  auto list = NewIntListDefault();
  // Two elements more than a body can count. The zeros take one byte each and the 1 set at the
  // last writable position takes two, so the body has 3 + kMaxBodyElements + 1 bytes and the two
  // extra elements leave no trace.
  list->AddAllArray(std::vector<int64_t>(static_cast<size_t>(kMaxBodyElements) + 2, 0));
  list->SetInt(kMaxBodyElements - 1, 1);
  const Bytes body = BodyOf(*list);
  ASSERT_EQ(body.size(), 3 + static_cast<size_t>(kMaxBodyElements) + 1);
  EXPECT_EQ(body[0], 0x7F);
  EXPECT_EQ(body[1], 0xFF);
  EXPECT_EQ(body[2], 0xFF);
  EXPECT_EQ(body[body.size() - 2], 0x01);  // the last element written: decimal 01 01
  EXPECT_EQ(body[body.size() - 1], 0x01);
}

TEST(TypedListTest, NumberConversions) {
  auto ints = NewIntListDefault();
  // Fractions are dropped towards zero. NaN, infinity and doubles outside 64 bits, such as 9.3e18
  // against a limit near 9.22e18, give the lowest integer; C++ leaves a plain cast of them
  // undefined, so the conversion must decide this itself.
  ints->AddDouble(-2.7);
  ints->AddFloat(2.7f);
  ints->AddDouble(kNaN);
  ints->AddDouble(9.3e18);
  ints->AddDouble(-kInf);
  ints->AddDouble(-9223372036854775808.0);
  ints->AddDouble(9.2e18);
  ints->AddInt((int64_t{1} << 53) + 1);
  EXPECT_THAT(ints->ToArray(), ElementsAre(-2, 2, kMinLong, kMinLong, kMinLong, kMinLong,
                                           9200000000000000000, (int64_t{1} << 53) + 1));
  EXPECT_EQ(ints->GetDouble(7), 9007199254740992.0);
  EXPECT_EQ(ints->GetFloat(1), 2.0f);
  EXPECT_EQ(ints->GetString(0), "-2");

  auto floats = NewFloatListDefault();
  floats->AddDouble(1e300);
  floats->AddDouble(-1e300);
  const double largest = std::numeric_limits<float>::max();
  floats->AddDouble(largest * (1 + 1e-9));  // rounds down to the largest single
  floats->AddDouble(0x1.ffffffp127);        // halfway to 2^128: rounds to infinity
  // 2^24 + 1 needs 25 bits and a single holds 24, so it reads back as 16777216.
  floats->AddInt(16777217);
  floats->AddDouble(0.1);
  EXPECT_EQ(floats->GetFloat(0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(floats->GetFloat(1), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(floats->GetFloat(2), std::numeric_limits<float>::max());
  EXPECT_EQ(floats->GetFloat(3), std::numeric_limits<float>::infinity());
  EXPECT_EQ(floats->GetLong(4), 16777216);
  // Widening keeps the single's rounding: the result is about 0.1000000015, not the double 0.1.
  EXPECT_EQ(floats->GetDouble(5), static_cast<double>(0.1f));
  EXPECT_EQ(floats->GetString(5), "0.100000");
  EXPECT_EQ(floats->GetInt(0), kMinLong);

  auto doubles = NewDoubleListDefault();
  doubles->AddDouble(kNaN);
  doubles->AddDouble(1e300);
  doubles->AddFloat(0.1f);
  doubles->AddDouble(kInf);
  doubles->AddDouble(-kInf);
  EXPECT_EQ(doubles->GetInt(0), kMinLong);
  EXPECT_EQ(doubles->GetString(0), "NaN");
  // A number too large for a single becomes infinity here, whereas the same value as text is a
  // parse fault.
  EXPECT_EQ(doubles->GetFloat(1), std::numeric_limits<float>::infinity());
  EXPECT_EQ(doubles->GetDouble(2), static_cast<double>(0.1f));
  EXPECT_EQ(doubles->GetString(3), "+Inf");
  EXPECT_EQ(doubles->GetString(4), "-Inf");
  EXPECT_EQ(doubles->ToString(), "[NaN 1e+300 0.10000000149011612 +Inf -Inf]");
}

TEST(TypedListTest, TextConversions) {
  auto texts = NewStringListDefault();
  texts->AddDouble(0.1);
  texts->AddFloat(0.1f);
  texts->AddInt(-42);
  texts->AddDouble(0.0078125);  // exact tie at the sixth digit: to the even 2
  texts->AddFloat(0.0234375f);  // exact tie: to the even 8
  texts->AddDouble(-1234567.25);
  texts->AddDouble(kNaN);
  texts->AddFloat(-std::numeric_limits<float>::infinity());
  EXPECT_THAT(texts->ToArray(), ElementsAre("0.100000", "0.100000", "-42", "0.007812", "0.023438",
                                            "-1234567.250000", "NaN", "-Inf"));
  texts->SetLong(0, 5);
  texts->SetDouble(1, 2.5);
  EXPECT_EQ(texts->GetLong(0), 5);
  EXPECT_EQ(texts->GetDouble(1), 2.5);
  EXPECT_EQ(texts->GetFloat(1), 2.5f);

  auto ints = NewIntListDefault();
  ints->AddInt(-42);
  EXPECT_EQ(ints->GetString(0), "-42");
  auto floats = NewFloatListDefault();
  floats->AddFloat(0.1f);
  EXPECT_EQ(floats->GetString(0), "0.100000");
}

TEST(TypedListTest, ValuesByKind) {
  auto ints = NewIntListDefault();
  ints->AddInt(-5);
  auto longs = NewLongListDefault();
  longs->AddLong(1LL << 40);
  auto floats = NewFloatListDefault();
  floats->AddFloat(1.5f);
  auto doubles = NewDoubleListDefault();
  doubles->AddDouble(2.5);
  auto texts = NewStringListDefault();
  texts->AddString("ab");

  // Int and long lists both hand out a DecimalValue; 1LL << 40 needs more than 32 bits and so
  // shows that nothing is narrowed on the way.
  EXPECT_EQ(std::dynamic_pointer_cast<value::DecimalValue>(ints->GetValue(0))->Val, -5);
  EXPECT_EQ(std::dynamic_pointer_cast<value::DecimalValue>(longs->GetValue(0))->Val, 1LL << 40);
  EXPECT_EQ(std::dynamic_pointer_cast<value::FloatValue>(floats->GetValue(0))->Val, 1.5f);
  EXPECT_EQ(std::dynamic_pointer_cast<value::DoubleValue>(doubles->GetValue(0))->Val, 2.5);
  EXPECT_EQ(std::dynamic_pointer_cast<value::TextValue>(texts->GetValue(0))->Val, "ab");
}

struct ParseCase {
  uint8_t code;  // list that parses
  const char* text;
  // Integer expectations pass through this double too and are cast back, so they must be exact in
  // it; -2^63 is, being a power of two.
  double want;        // when accepted
  const char* fault;  // nullptr when accepted
};

TEST(TypedListTest, ParsesWholeTextsOrFaultsWithoutChange) {
  // The whole text has to parse, so spaces and trailing letters fault. Integers are decimal only.
  // Too large faults, too small becomes zero: 1e309 against 1e-330. A hexadecimal floating-point
  // text needs a digit and a p exponent, which scales by powers of two: -0x1.8p1 is -1.5 * 2 = -3.
  // The fault names the list's type, and 1e300 is accepted for doubles but not for singles.
  const ParseCase cases[] = {
      {kIntList, "12a", 0, " Parse error string(12a) to int"},
      {kIntList, "", 0, " Parse error string() to int"},
      {kIntList, " 12", 0, " Parse error string( 12) to int"},
      {kIntList, "9223372036854775808", 0, " Parse error string(9223372036854775808) to int"},
      {kIntList, "0x10", 0, " Parse error string(0x10) to int"},
      {kIntList, "+12", 12, nullptr},
      {kLongList, "12a", 0, " Parse error string(12a) to int64"},
      {kLongList, "-9223372036854775808", -9223372036854775808.0, nullptr},
      {kDoubleList, "0.1", 0.1, nullptr},
      {kDoubleList, "1e300", 1e300, nullptr},
      {kDoubleList, "1e309", 0, " Parse error string(1e309) to float64"},
      {kDoubleList, "1e-330", 0, nullptr},
      {kDoubleList, "-0x1.8p1", -3, nullptr},
      {kDoubleList, "0X.8P-1", 0.25, nullptr},
      {kDoubleList, "0x1p-1074", 0x1p-1074, nullptr},
      {kDoubleList, "0x1p-1080", 0, nullptr},
      {kDoubleList, "0x1p1024", 0, " Parse error string(0x1p1024) to float64"},
      {kDoubleList, "0x1.8", 0, " Parse error string(0x1.8) to float64"},
      {kDoubleList, "0x1p", 0, " Parse error string(0x1p) to float64"},
      {kDoubleList, "0xp1", 0, " Parse error string(0xp1) to float64"},
      {kDoubleList, "0x1.8.0p1", 0, " Parse error string(0x1.8.0p1) to float64"},
      {kDoubleList, "0xinf", 0, " Parse error string(0xinf) to float64"},
      {kDoubleList, "-Infinity", -kInf, nullptr},
      {kDoubleList, "1.5 ", 0, " Parse error string(1.5 ) to float64"},
      {kFloatList, "0.1", static_cast<double>(0.1f), nullptr},
      {kFloatList, "1e300", 0, " Parse error string(1e300) to float32"},
      {kFloatList, "1e-40", static_cast<double>(1e-40f), nullptr},
      {kFloatList, "1e-50", 0, nullptr},
      {kFloatList, "0x1.fffffep127", static_cast<double>(std::numeric_limits<float>::max()),
       nullptr},
      {kFloatList, "0x1p128", 0, " Parse error string(0x1p128) to float32"},
      {kFloatList, "0x1p-149", 0x1p-149, nullptr},
      {kFloatList, "0x1p-160", 0, nullptr},
      {kFloatList, "0x1.000001p0", 1, nullptr},  // tie: to the even mantissa
      {kFloatList, "INF", kInf, nullptr},
      {kFloatList, "abc", 0, " Parse error string(abc) to float32"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool by_set : {false, true}) {
      auto list = OneOfEachKind()[c.code - 1];
      // The 1 already present shows that a failed parse neither replaces it nor adds an element.
      list->AddInt(1);
      const std::string fault = FaultOf([&] {
        if (by_set) {
          list->SetString(0, c.text);
        } else {
          list->AddString(c.text);
        }
      });
      const int64_t at = by_set ? 0 : 1;
      if (c.fault != nullptr) {
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(list->Size(), 1);
        EXPECT_EQ(list->GetInt(0), 1);
      } else {
        ASSERT_EQ(fault, "no fault");
        EXPECT_EQ(list->Size(), by_set ? 1 : 2);
        if (c.code == kIntList || c.code == kLongList) {
          EXPECT_EQ(list->GetLong(at), static_cast<int64_t>(c.want));
        } else {
          EXPECT_EQ(list->GetDouble(at), c.want);
        }
      }
    }
  }

  auto nan = NewDoubleListDefault();
  nan->AddString("NaN");
  EXPECT_TRUE(std::isnan(nan->GetDouble(0)));
  auto neg_zero = NewFloatListDefault();
  // -2^-200 is below the smallest single, 2^-149, and becomes zero but keeps its sign; == can't
  // tell -0 from 0, hence signbit.
  neg_zero->AddString("-0x1p-200");
  EXPECT_TRUE(std::signbit(neg_zero->GetFloat(0)));
}

TEST(TypedListTest, TextListReadsNumbersWithTheAskedWord) {
  auto texts = NewStringListDefault();
  texts->AddString("x");
  texts->AddString("1e300");
  texts->AddString("-0x1p-2");
  // The type word in the fault follows the getter that was called, as the list itself holds only
  // text.
  EXPECT_EQ(FaultOf([&] { texts->GetInt(0); }), " Parse error string(x) to int");
  EXPECT_EQ(FaultOf([&] { texts->GetLong(0); }), " Parse error string(x) to int64");
  EXPECT_EQ(FaultOf([&] { texts->GetFloat(0); }), " Parse error string(x) to float32");
  EXPECT_EQ(FaultOf([&] { texts->GetDouble(0); }), " Parse error string(x) to float64");
  EXPECT_EQ(FaultOf([&] { texts->GetFloat(1); }), " Parse error string(1e300) to float32");
  EXPECT_EQ(texts->GetDouble(1), 1e300);
  EXPECT_EQ(texts->GetDouble(2), -0.25);
}

TEST(TypedListTest, ShortestTextsByWidth) {
  auto floats = NewFloatListDefault();
  // The digits are the fewest that give back the same single, so 0.1 prints as 0.1 although it was
  // narrowed. 1e6 switches to an exponent of two digits while 123456 stays plain.
  for (double v : {0.1, 1e6, 123456.0, 1.5e-5, 0.0001, 0.5, 0.0, kNaN, kInf, -kInf, -2.5}) {
    floats->AddDouble(v);
  }
  EXPECT_EQ(floats->ToString(), "[0.1 1e+06 123456 1.5e-05 0.0001 0.5 0 NaN +Inf -Inf -2.5]");
  auto doubles = NewDoubleListDefault();
  // Widened to a double, 0.1f is no longer the nearest value to 0.1 and needs 17 digits to be told
  // apart.
  doubles->AddFloat(0.1f);
  doubles->AddDouble(1e21);
  EXPECT_EQ(doubles->ToString(), "[0.10000000149011612 1e+21]");
  auto texts = NewStringListDefault();
  texts->AddAllArray(std::vector<std::string>{"a b", "", "c"});
  EXPECT_EQ(texts->ToString(), "[a b  c]");
}

TEST(TypedListSortTest, SortsByOneColumn) {
  struct Case {
    std::vector<int64_t> values;
    bool ascending;
    std::vector<int64_t> want;
  };
  // Results are positions in the unsorted list: for 30, 10, 20 the smallest value is at 1, so
  // ascending gives 1, 2, 0. The row with the 64-bit extremes would go wrong if values were
  // compared by subtraction, which overflows.
  const Case cases[] = {
      {{30, 10, 20}, true, {1, 2, 0}},
      {{30, 10, 20}, false, {0, 2, 1}},
      {{}, true, {}},
      {{kMinLong, 5, std::numeric_limits<int64_t>::max(), -1}, true, {0, 3, 1, 2}},
  };
  for (const Case& c : cases) {
    auto list = NewIntListDefault();
    list->AddAllArray(c.values);
    EXPECT_THAT(list->Sorting(c.ascending), ElementsAreArray(c.want));
    EXPECT_THAT(list->ToArray(), ElementsAreArray(c.values));
  }

  auto texts = NewStringListDefault();
  // Texts compare by unsigned bytes: 0xC3 comes after the ASCII letters, though as a signed char
  // it would be negative and come first. A prefix precedes the longer text, so "a" comes before
  // "ab".
  texts->AddAllArray(std::vector<std::string>{"b", "ab", "\xC3\xA9", "a", ""});
  EXPECT_THAT(texts->Sorting(true), ElementsAre(4, 3, 1, 0, 2));
  EXPECT_THAT(texts->Sorting(false), ElementsAre(2, 0, 1, 3, 4));
}

TEST(TypedListSortTest, TiesGoToTheSecondColumn) {
  auto first = NewIntListDefault();
  first->AddAllArray(std::vector<int64_t>{5, 7, 5});
  auto second = NewStringListDefault();
  second->AddAllArray(std::vector<std::string>{"b", "a", "a"});
  // The two directions are independent. Descending puts the 7 at position 1 first; the fives at 0
  // and 2 are then ordered by "b" and "a", so ascending gives 2 before 0.
  EXPECT_THAT(first->SortingAnyList(false, *second, true), ElementsAre(1, 2, 0));
  EXPECT_THAT(first->SortingAnyList(false, *second, false), ElementsAre(1, 0, 2));

  // A numeric second column compares as doubles, in either direction.
  auto hits = NewLongListDefault();
  hits->AddAllArray(std::vector<int64_t>{3, 1, 3, 3, 1});
  auto times = NewFloatListDefault();
  times->AddAllArray(std::vector<float>{2.5f, 9, -1, 7, 8});
  // The ones sit at 1 and 4 with times 9 and 8, giving 4, 1; the threes at 0, 2, 3 have 2.5, -1,
  // 7, giving 2, 0, 3.
  EXPECT_THAT(hits->SortingAnyList(true, *times, true), ElementsAre(4, 1, 2, 0, 3));
  EXPECT_THAT(hits->SortingAnyList(false, *times, false), ElementsAre(3, 0, 2, 1, 4));

  // The second column is read only where a tie occurs.
  auto short_second = NewIntListDefault();
  short_second->AddInt(0);
  auto distinct = NewDoubleListDefault();
  // No two values are equal, so positions 1 and 2, which the second column lacks, are not asked
  // for.
  distinct->AddAllArray(std::vector<double>{3, 1, 2});
  EXPECT_THAT(distinct->SortingAnyList(true, *short_second, true), ElementsAre(1, 2, 0));

  // A tie at a position the second column lacks: the reading index fault, the lock released.
  auto tied = NewDoubleListDefault();
  tied->AddAllArray(std::vector<double>{4, 4});
  EXPECT_THAT(FaultOf([&] { tied->SortingAnyList(true, *short_second, true); }),
              ::testing::StartsWith("Index out of bounds  Index:  1 , Size:  1\n"));
  EXPECT_THAT(tied->Sorting(true), ElementsAre(0, 1));
  EXPECT_THAT(tied->ToArray(), ElementsAre(4, 4));

  // A list may break its own ties.
  EXPECT_THAT(first->SortingAnyList(true, *first, true), ElementsAre(0, 2, 1));
}

// Sorting with NaN values stays well defined: every other value comes out in order, NaNs last;
// checked against an independent ordering on shuffled inputs.
TEST(TypedListSortTest, NaNGoesLastAndTheRestStaysInOrder) {
  auto fixed = NewDoubleListDefault();
  fixed->AddAllArray(std::vector<double>{6, kNaN, 7, 8});
  // The direction turns only the numbers round: 6, 7, 8 becomes 8, 7, 6, and the NaN at position 1
  // stays last.
  EXPECT_THAT(fixed->Sorting(true), ElementsAre(0, 2, 3, 1));
  EXPECT_THAT(fixed->Sorting(false), ElementsAre(3, 2, 0, 1));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + round % 40;
    std::vector<float> values, seconds;
    for (int k = 0; k < n; ++k) {
      // About one draw in ten becomes a NaN, and a % 4 leaves just 0 to 3, so ties are common and
      // the second column often decides.
      const int a = pick(rng);
      const int b = pick(rng);
      values.push_back(a == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(a % 4));
      seconds.push_back(b == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(b));
    }
    auto list = NewFloatListDefault();
    list->AddAllArray(values);
    auto second = NewFloatListDefault();
    second->AddAllArray(seconds);
    for (bool asc : {true, false}) {
      for (bool second_asc : {true, false}) {
        const std::vector<int64_t> got = list->SortingAnyList(asc, *second, second_asc);
        ASSERT_EQ(got.size(), values.size());
        // Key of a row: NaN last at each level, then the value in the asked direction.
        auto key = [&](int64_t p) {
          const float v = values[p];
          const float s = seconds[p];
          const bool v_nan = std::isnan(v);
          const bool s_nan = std::isnan(s);
          // NaN is replaced by 0 behind a flag, since a NaN inside the tuple would break its
          // comparison, and a descending column is negated: v = 2 descending with s = NaN gives
          // (false, -2, true, 0). Rows with NaN in the first column get equal keys, so the order
          // among them is left open.
          return std::make_tuple(v_nan, v_nan ? 0.0f : (asc ? v : -v), v_nan || s_nan,
                                 v_nan || s_nan ? 0.0f : (second_asc ? s : -s));
        };
        std::vector<int64_t> sorted_positions = got;
        std::sort(sorted_positions.begin(), sorted_positions.end());
        // The sorted positions must be 0 to n - 1, or a result that repeats one row and drops
        // another could still pass the order check.
        for (int64_t k = 0; k < n; ++k) ASSERT_EQ(sorted_positions[k], k);
        for (size_t k = 1; k < got.size(); ++k) {
          ASSERT_LE(key(got[k - 1]), key(got[k])) << "round " << round << " at " << k;
        }
      }
    }
  }
}

TEST(TypedListSortTest, CompareChildByKind) {
  auto texts = NewStringListDefault();
  texts->AddAllArray(std::vector<std::string>{"a", "b"});
  auto longs = NewLongListDefault();
  // 2^53 and 2^53 + 1 become the same double, and numeric elements compare as doubles, so the
  // expected result for them is 0.
  longs->AddAllArray(std::vector<int64_t>{(int64_t{1} << 53), (int64_t{1} << 53) + 1, 2});
  auto doubles = NewDoubleListDefault();
  doubles->AddAllArray(std::vector<double>{kNaN, 1});
  struct Case {
    const AnyList* list;
    bool ascending;
    int64_t i, j;
    int want;
  };
  // A reversed direction flips the sign for ordered values: positions 0 and 1 of the text list
  // give -1, then 1. NaN against 1 gives -1 both ways, so this result alone doesn't tell where the
  // sorts put NaN.
  const Case cases[] = {
      {texts.get(), true, 0, 1, -1},   {texts.get(), false, 0, 1, 1},
      {texts.get(), true, 1, 1, 0},    {longs.get(), true, 0, 1, 0},
      {longs.get(), true, 0, 2, 1},    {longs.get(), false, 0, 2, -1},
      {doubles.get(), true, 0, 1, -1}, {doubles.get(), false, 0, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareChild(*c.list, c.ascending, c.i, c.j), c.want)
        << int{c.list->GetType()} << " " << c.ascending << " " << c.i << " " << c.j;
  }
  EXPECT_EQ(FaultOf([&] { CompareChild(*texts, true, 0, 2); }),
            "Index out of bounds  Index:  2 , Size:  2\n");
}

TEST(TypedListTest, FilteringPicksPositionsIntoANewList) {
  auto texts = NewStringListDefault();
  texts->AddAllArray(std::vector<std::string>{"x", "y", "z"});
  // Positions may repeat and come in a free order; each one adds an element to the result.
  const std::vector<int64_t> picks = {2, 0, 2};
  auto picked = texts->Filtering(picks);
  EXPECT_EQ(picked->GetType(), kStringList);
  EXPECT_EQ(std::dynamic_pointer_cast<StringList>(picked)->ToString(), "[z x z]");
  EXPECT_EQ(texts->ToString(), "[x y z]");
  EXPECT_EQ(texts->Filtering({})->Size(), 0);
  const std::vector<int64_t> beyond = {0, 3};
  EXPECT_EQ(FaultOf([&] { texts->Filtering(beyond); }),
            "Index out of bounds  Index:  3 , Size:  3\n");

  // A sort and a filtering put the rows of a column in order.
  auto doubles = NewDoubleListDefault();
  doubles->AddAllArray(std::vector<double>{2.5, kNaN, -1, 2.5});
  // Descending gives the two 2.5 first, then -1, then NaN; the final text is the same whichever
  // 2.5 leads.
  const std::vector<int64_t> order = doubles->Sorting(false);
  auto ordered = doubles->Filtering(order);
  EXPECT_EQ(ordered->GetType(), kDoubleList);
  EXPECT_EQ(std::dynamic_pointer_cast<DoubleList>(ordered)->ToString(), "[2.5 2.5 -1 NaN]");
}

}  // namespace
}  // namespace tarvek::list
