/*
 * Covers an ordered list of typed values: its byte form, access by index, comparison and text. The
 * body is a decimal count followed by a type code and body for each element, with a zero count
 * ending it at once. Reading replaces the contents only when the count is not zero, and appends
 * element by element, so a fault midway leaves those already read.
 */
#include "common/lang/value/list_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Write omits the list's own type code, so these bytes start with the count.
Bytes Body(const Value& v) {
  io::DataOutputX out;
  v.Write(out);
  return out.ToByteArray();
}

TEST(ListValue, Bodies) {
  ListValue list;
  EXPECT_EQ(Body(list), (Bytes{0x00}));
  list.AddString("x");
  EXPECT_EQ(Body(list), (Bytes{0x01, 0x01, 0x32, 0x01, 0x78}));
  list.AddLong(300);
  list.Add(NewBoolValue(true));
  // The count is 3, and each element starts with its code: 0x32 text, 0x14 decimal, 0x0A boolean.
  // The decimal 300 needs two data bytes, 0x01 0x2C, so its length byte is 2.
  EXPECT_EQ(Body(list), (Bytes{0x01, 0x03, 0x32, 0x01, 0x78, 0x14, 0x02, 0x01, 0x2C, 0x0A, 0x01}));
}

TEST(ListValue, AccessorsByKindAndIndex) {
  ListValue list;
  list.AddString("a");
  list.AddLong(5);
  list.Add(NewBoolValue(true));
  EXPECT_EQ(list.Size(), 3);
  EXPECT_EQ(list.GetString(0), "a");
  EXPECT_EQ(list.GetString(1), "");  // a decimal is no text
  EXPECT_TRUE(list.GetBool(2));
  EXPECT_FALSE(list.GetBool(0));
  EXPECT_EQ(list.Get(1)->GetValueType(), kTypeDecimal);

  const ValuePtr shared = NewTextValue("s");
  list.Set(1, shared);
  EXPECT_EQ(list.Get(1), shared);  // kept by reference, not copied

  // The indexes just outside 0 to 2. Set faults there too and does not extend the list.
  for (int bad : {-1, 3}) {
    EXPECT_THROW(list.Get(bad), Fault) << bad;
    EXPECT_THROW(list.GetString(bad), Fault) << bad;
    EXPECT_THROW(list.GetBool(bad), Fault) << bad;
    EXPECT_THROW(list.Set(bad, shared), Fault) << bad;
  }
  EXPECT_THAT([&] { list.Get(3); },
              ThrowsMessage<Fault>(StrEq("index out of range [3] with length 3")));
  EXPECT_THAT([&] { list.Add(nullptr); }, ThrowsMessage<Fault>(StrEq("absent value")));
  EXPECT_THROW(list.Set(0, nullptr), Fault);
  // Neither the rejected Add nor the rejected Set calls changed the size.
  EXPECT_EQ(list.Size(), 3);
  list.Clear();
  EXPECT_EQ(list.Size(), 0);
}

TEST(ListValue, ReadReplacesUnlessCountIsZero) {
  ListValue list;
  list.AddLong(1);
  list.AddLong(2);
  list.AddLong(3);
  // A lone zero count returns before the old elements are dropped, so all three stay.
  const Bytes zero = {0x00};
  io::DataInputX in_zero(zero);
  list.Read(in_zero);
  EXPECT_EQ(list.Size(), 3);

  const Bytes one = {0x01, 0x01, 0x32, 0x01, 0x78};
  io::DataInputX in_one(one);
  list.Read(in_one);
  ASSERT_EQ(list.Size(), 1);
  EXPECT_EQ(list.GetString(0), "x");
}

TEST(ListValue, BadCountsFaultWithoutHugeAllocation) {
  // Count 2^31 - 1 (tag 4) over two elements: the third read finds nothing left.
  const Bytes huge = {0x04, 0x7F, 0xFF, 0xFF, 0xFF, 0x14, 0x00, 0x0A, 0x01};
  io::DataInputX in(huge);
  ListValue list;
  // This element is gone after the read: the non-zero count clears the list before the first new
  // element arrives.
  list.AddLong(9);
  EXPECT_THROW(list.Read(in), Fault);
  // The elements read before the fault stay; every element is present.
  ASSERT_EQ(list.Size(), 2);
  EXPECT_EQ(list.Get(0)->GetValueType(), kTypeDecimal);
  EXPECT_TRUE(list.GetBool(1));

  struct Case {
    const char* name;
    Bytes body;
    const char* fault;
  };
  // The first byte is the length of the count, so 0x01 0xFF is -1. The limit is the largest 32-bit
  // integer, 2147483647: the count above passes the check and runs out of data, while one more is
  // refused outright.
  const Case cases[] = {
      {"negative", {0x01, 0xFF}, "list count out of range: -1"},
      {"2^31", {0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, "list count out of range: 2147483648"},
      {"2^62", {0x08, 0x40, 0, 0, 0, 0, 0, 0, 0}, "list count out of range: 4611686018427387904"},
  };
  for (const Case& c : cases) {
    io::DataInputX bad(c.body);
    ListValue l;
    EXPECT_THAT([&] { l.Read(bad); }, ThrowsMessage<Fault>(StrEq(c.fault))) << c.name;
  }
}

TEST(ListValue, CompareAndEquals) {
  auto a = NewListValue();
  a->AddLong(1);
  a->AddString("x");
  auto b = NewListValue();
  b->AddLong(1);
  b->AddString("x");
  EXPECT_EQ(a->CompareTo(b.get()), 0);
  EXPECT_TRUE(a->Equals(b.get()));

  b->Set(1, NewTextValue("w"));
  EXPECT_EQ(a->CompareTo(b.get()), -1);  // texts descending: x after w
  EXPECT_FALSE(a->Equals(b.get()));

  b->AddLong(0);
  b->AddLong(0);
  // Two elements against four give -2, although the second elements differ as well.
  EXPECT_EQ(a->CompareTo(b.get()), -2);  // size difference first
  EXPECT_EQ(a->CompareTo(nullptr), 0);
  EXPECT_FALSE(a->Equals(nullptr));
  // Against another kind of value the result is the difference of the type codes, and the contents
  // play no part.
  EXPECT_EQ(a->CompareTo(NewIntValue(0).get()), 49);  // 70 - 21
}

TEST(ListValue, TextForm) {
  ListValue list;
  EXPECT_EQ(list.ToString(), "&{[]}");
  list.AddString("x");
  list.AddLong(5);
  // Elements are separated by a space and each prints in its own form, so a decimal carries its
  // type, int64.
  EXPECT_EQ(list.ToString(), "&{[&{x} &{%!s(int64=5)}]}");
}

}  // namespace
}  // namespace tarvek::value
