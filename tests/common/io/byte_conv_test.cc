/*
 * Checks the fixed-width number codecs against bytes written out by hand, so that a reader and a
 * writer sharing one mistake would still fail. The writers and the plain readers put the highest
 * byte first; the readers with Little in their name take the lowest first. SetBytes and its
 * variants write into a caller's buffer, and a position or width that leaves the buffer raises a
 * Fault, which FaultText turns into a string.
 */
#include "common/io/byte_conv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base/fault.h"

namespace tarvek::io {
namespace {

std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(ByteConv, NumbersToBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"bool true", ToBytesBool(true), {1}},
      {"bool false", ToBytesBool(false), {0}},
      {"short -2", ToBytesShort(-2), {0xFF, 0xFE}},
      {"ushort 0xABCD", ToBytesUShort(0xABCD), {0xAB, 0xCD}},
      {"int3 -2", ToBytesInt3(-2), {0xFF, 0xFF, 0xFE}},
      {"int3 keeps low 24 bits", ToBytesInt3(0x7F123456), {0x12, 0x34, 0x56}},
      {"int", ToBytesInt(0x01020304), {1, 2, 3, 4}},
      {"long5 min", ToBytesLong5(-549755813888LL), {0x80, 0, 0, 0, 0}},
      {"long5 keeps low 40 bits", ToBytesLong5(0x7F0102030405LL), {1, 2, 3, 4, 5}},
      {"long", ToBytesLong(0x0102030405060708LL), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"float 1", ToBytesFloat(1.0f), {0x3F, 0x80, 0, 0}},
      {"double -2", ToBytesDouble(-2.0), {0xC0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ByteConv, BytesToNumbersAtPosition) {
  // Values start at index 1 so that a decoder ignoring the position shows.
  const Bytes b = {0x55, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(ToShort(b, 1), -1);
  EXPECT_EQ(ToUShort(b, 3), 0xFFFE);
  EXPECT_EQ(ToInt3(b, 2), -2);
  EXPECT_EQ(ToInt(b, 1), -2);
  EXPECT_EQ(ToUint(b, 1), 0xFFFFFFFEu);
  // The five bytes are FF FF FF FE 01: the first four are -2, moved up by one byte, and the last
  // adds 1, which gives -511.
  EXPECT_EQ(ToLong5(b, 1), -2 * 256 + 1);
  EXPECT_EQ(ToLong(b, 1), static_cast<int64_t>(0xFFFFFFFE01020304ULL));
  EXPECT_EQ(ToLong5(ToBytesLong5(549755813887LL), 0), 549755813887LL);
  EXPECT_EQ(ToFloat(ToBytesFloat(-1.5f), 0), -1.5f);
  EXPECT_EQ(ToDouble(ToBytesDouble(3.25), 0), 3.25);

  const Bytes little = {0xFE, 0xFF, 0x01, 0x00, 0x00, 0x80};
  EXPECT_EQ(ToShortLittle(little, 0), -2);
  EXPECT_EQ(ToUshortLittle(little, 2), 1);
  EXPECT_EQ(ToIntLittle(little, 2), static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(ToUintLittle(little, 2), 0x80000001u);
}

TEST(ByteConv, SetBytesWritesInPlace) {
  Bytes b(10, 0xAA);
  std::span<uint8_t> r = SetBytesShort(b, 0, -2);
  EXPECT_EQ(r.data(), b.data());
  SetBytesInt3(b, 2, 0x123456);
  // The inner call fills bytes 5 to 9 with 0xFF and returns the buffer, so the outer position 5 is
  // again counted from the start. The int covers 5 to 8 and leaves the 0xFF in byte 9.
  SetBytesInt(SetBytesLong5(b, 5, -1), 5, 0x01020304);
  EXPECT_EQ(b, (Bytes{0xFF, 0xFE, 0x12, 0x34, 0x56, 1, 2, 3, 4, 0xFF}));

  SetBytesLong(b, 2, 0x0102030405060708LL);
  EXPECT_EQ(ToLong(b, 2), 0x0102030405060708LL);

  const Bytes src = {7, 8, 9};
  SetBytes(b, 7, src);  // ends exactly at the end
  EXPECT_EQ(b[7], 7);
  EXPECT_EQ(b[9], 9);
  SetBytes(b, 10, Bytes{});  // empty source at the end is fine
}

TEST(ByteConv, OutOfRangeFaults) {
  const Bytes three = {1, 2, 3};
  Bytes target(4);
  // Positions below zero fault as well as those past the end, and position 5 of a 4-byte target
  // faults even with nothing to copy.
  const std::function<void()> cases[] = {
      [&] { ToInt(three, 0); },
      [&] { ToShort(three, 2); },
      [&] { ToShort(three, -1); },
      [&] { ToInt3(three, 1); },
      [&] { ToLong5(three, 0); },
      [&] { ToLong(Bytes(8), 1); },
      [&] { ToUintLittle(three, 0); },
      [&] { ToUShort(three, 3); },
      [&] { SetBytesInt(target, 1, 0); },
      [&] { SetBytesLong(target, 0, 0); },
      [&] { SetBytesShort(target, -1, 0); },
      [&] { SetBytes(target, 2, three); },
      [&] { SetBytes(target, 5, Bytes{}); },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(FaultText(cases[i]), "no fault") << "case " << i;
  }
  // SetBytes of {1, 2, 3} at 2 would leave 1 and 2 behind if it copied what fits before refusing.
  EXPECT_EQ(target, Bytes(4));  // a refused write leaves the target alone
}

}  // namespace
}  // namespace tarvek::io
