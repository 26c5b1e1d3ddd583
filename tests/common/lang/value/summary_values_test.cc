/*
 * Checks the double and long summaries: their byte form, how one folds another into itself, and
 * how they average, compare and print. Doubles and Longs set the four public fields directly on a
 * fresh summary, so a test can start from states such as a count of zero beside a nonzero sum.
 * Many expected numbers pin edge results of conversion between double and int64, which a rewrite
 * of the arithmetic could change unnoticed.
 */
#include "common/lang/value/summary_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/lang/value/number_values.h"

namespace tarvek::value {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<DoubleSummary> Doubles(double sum, int32_t count, double min, double max) {
  auto s = NewDoubleSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

std::shared_ptr<LongSummary> Longs(int64_t sum, int32_t count, int64_t min, int64_t max) {
  auto s = NewLongSummary();
  s->Sum = sum;
  s->Count = count;
  s->Min = min;
  s->Max = max;
  return s;
}

TEST(SummaryValue, WireBodies) {
  io::DataOutputX out;
  WriteValue(out, *Longs(10, 2, 1, 9));
  // Type code 46, then the sum in 8 bytes, the count in 4, and min and max in 8 each, high byte
  // first: 29 bytes in all.
  const Bytes want = {46, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0,
                      0,  0, 0, 0, 0, 1, 0, 0, 0,  0, 0, 0, 0, 9};
  EXPECT_EQ(out.ToByteArray(), want);

  io::DataOutputX dout;
  // Write alone leaves out the code byte, so the size is 8 + 4 + 8 + 8 = 28, and Read starts at
  // the sum.
  Doubles(1, 1, 1, 1)->Write(dout);
  EXPECT_EQ(dout.ToByteArray().size(), 28u);
  io::DataInputX in(dout.ToByteArray());
  DoubleSummary back;
  back.Read(in);
  EXPECT_EQ(back.Sum, 1);
  EXPECT_EQ(back.Count, 1);
  EXPECT_EQ(back.Min, 1);
  EXPECT_EQ(back.Max, 1);
}

TEST(SummaryValue, AddFoldsOtherAndKeepsTheNewSummarysZeros) {
  auto fresh = NewDoubleSummary();
  EXPECT_EQ(&fresh->Add(Doubles(14, 2, 5, 9).get()), fresh.get());
  EXPECT_EQ(fresh->Count, 2);
  EXPECT_EQ(fresh->Sum, 14);
  EXPECT_EQ(fresh->Min, 0);  // the new summary's 0 takes part
  EXPECT_EQ(fresh->Max, 9);

  // Count 0 or absent: nothing changes.
  auto s = Doubles(3, 1, 3, 3);
  s->Add(Doubles(100, 0, -100, 100).get());
  s->Add(nullptr);
  EXPECT_EQ(s->Sum, 3);
  EXPECT_EQ(s->Count, 1);
  EXPECT_EQ(s->Min, 3);

  // Mixed kinds go through the other's views.
  auto l = Longs(0, 0, 0, 0);
  // The long side cuts toward zero: 7.9 becomes 7, and -2.5 becomes -2, which is still below its
  // own 0.
  l->Add(Doubles(7.9, 1, -2.5, 7.9).get());
  EXPECT_EQ(l->Sum, 7);
  EXPECT_EQ(l->Min, -2);
  EXPECT_EQ(l->Max, 7);
}

TEST(SummaryValue, DoubleMinMaxFloatRules) {
  auto nan_side = Doubles(0, 1, 1, 1);
  nan_side->Add(Doubles(1, 1, kNaN, 2).get());
  EXPECT_TRUE(std::isnan(nan_side->Min));
  EXPECT_EQ(nan_side->Max, 2);

  auto zeros = Doubles(0, 1, 0.0, -0.0);
  zeros->Add(Doubles(0, 1, -0.0, 0.0).get());
  // 0.0 and -0.0 compare equal, so the sign bit is what shows that min took -0.0 and max took 0.0.
  EXPECT_TRUE(std::signbit(zeros->Min));
  EXPECT_FALSE(std::signbit(zeros->Max));
}

TEST(SummaryValue, LongMinMaxGoThroughDoubles) {
  // 2^53 + 1 is the first positive integer a double cannot hold. It rounds to the even neighbour
  // 2^53, which is kBig - 1.
  constexpr int64_t kBig = (int64_t{1} << 53) + 1;
  auto s = Longs(0, 1, kBig, kBig);
  s->Add(Longs(0, 1, kBig, std::numeric_limits<int64_t>::max()).get());
  EXPECT_EQ(s->Min, kBig - 1);                             // rounded to a double
  EXPECT_EQ(s->Max, std::numeric_limits<int64_t>::max());  // 2^63 saturates back
  auto wrap = Longs(std::numeric_limits<int64_t>::max(), 1, 0, 0);
  wrap->Add(Longs(1, 1, 0, 0).get());
  // Unlike min and max, the sum stays in integers and wraps around: the greatest int64 plus 1
  // gives the least.
  EXPECT_EQ(wrap->Sum, std::numeric_limits<int64_t>::min());
}

TEST(SummaryValue, Averages) {
  EXPECT_EQ(NewDoubleSummary()->DoubleAvg(), 0);
  EXPECT_EQ(NewLongSummary()->LongAvg(), 0);
  auto l = Longs(7, 2, 0, 0);
  EXPECT_EQ(l->LongAvg(), 3);
  EXPECT_EQ(l->DoubleAvg(), 3.5);
  auto negative = Longs(-7, 2, 0, 0);
  EXPECT_EQ(negative->LongAvg(), -3);  // toward zero
  auto d = Doubles(-7.5, 2, -1.9, 2.9);
  // -7.5 / 2 is -3.75, cut toward zero to -3.
  EXPECT_EQ(d->LongAvg(), -3);
  EXPECT_EQ(d->DoubleAvg(), -3.75);
  EXPECT_EQ(d->LongMin(), -1);
  EXPECT_EQ(d->LongMax(), 2);
  EXPECT_EQ(d->LongSum(), -7);
  d->AddCount();
  EXPECT_EQ(d->GetCount(), 3);
  EXPECT_EQ(d->Sum, -7.5);
}

TEST(SummaryValue, CompareAndEqualsLookAtSumAndCount) {
  struct Case {
    const char* name;
    ValuePtr a;
    ValuePtr b;
    int compare;
    bool equals;
  };
  // The greater sum sorts first, hence 1 for 4 against 5. Different kinds give the difference of
  // their type codes as one unsigned byte: long against decimal is 46 - 20 = 26, while double
  // against long is -1, which wraps to 255.
  const Case cases[] = {
      {"min and max ignored", Longs(5, 1, 0, 0), Longs(5, 1, -9, 9), 0, true},
      {"smaller sum", Longs(4, 1, 0, 0), Longs(5, 1, 0, 0), 1, false},
      {"greater sum", Longs(6, 1, 0, 0), Longs(5, 1, 0, 0), -1, false},
      {"same sum, other count", Longs(5, 1, 0, 0), Longs(5, 2, 0, 0), -1, false},
      {"NaN sum", Doubles(kNaN, 1, 0, 0), Doubles(kNaN, 1, 0, 0), -1, false},
      {"double vs long", Doubles(0, 0, 0, 0), Longs(0, 0, 0, 0), 255, false},
      {"long vs decimal", Longs(0, 0, 0, 0), NewDecimalValue(0), 26, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a->CompareTo(c.b.get()), c.compare) << c.name;
    EXPECT_EQ(c.a->Equals(c.b.get()), c.equals) << c.name;
  }
}

TEST(SummaryValue, TextForms) {
  EXPECT_EQ(Longs(10, 2, 1, 9)->ToString(), "[sum= 10 ,count= 2 ,min= 1 ,max= 9 ]\n");
  EXPECT_EQ(Doubles(2.5, 2, 0, 1e21)->ToString(), "[sum= 2.5 ,count= 2 ,min= 0 ,max= 1e+21 ]\n");
  EXPECT_EQ(Longs(10, 2, 1, 9)->RecordText(),
            "&{%!s(int64=10) %!s(int32=2) %!s(int64=1) %!s(int64=9)}");
  EXPECT_EQ(Doubles(2.5, 2, 0, 1)->RecordText(),
            "&{%!s(float64=2.5) %!s(int32=2) %!s(float64=0) %!s(float64=1)}");
}

}  // namespace
}  // namespace tarvek::value
