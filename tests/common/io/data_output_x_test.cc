/*
 * Pins down the bytes a DataOutputX writes, most significant byte first, by comparing them with
 * literal expectations and by reading the variable-length forms back through DataInputX. Short
 * cases run a lambda on a fresh writer, so none inherits content from another. Longer cases keep
 * one writer alive to check what depends on history: buffer growth, blobs closed after their
 * content, headers put in front of earlier bytes, and the running byte count.
 */
#include "common/io/data_output_x.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/io/data_input_x.h"

namespace tarvek::io {
namespace {

Bytes Written(const std::function<void(DataOutputX&)>& write) {
  DataOutputX out;
  write(out);
  return out.ToByteArray();
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

TEST(DataOutputX, FixedWidthForms) {
  struct Case {
    const char* name;
    std::function<void(DataOutputX&)> write;
    Bytes want;
  };
  // Negative values show which bits survive the narrower forms: -2 as three bytes keeps its low 24
  // bits, FF FF FE. Floating point is written as its IEEE bit pattern, so -2.0 is C0 followed by
  // seven zero bytes.
  const Case cases[] = {
      {"byte", [](DataOutputX& o) { o.WriteByte(0xAB); }, {0xAB}},
      {"bool", [](DataOutputX& o) { o.WriteBool(true).WriteBool(false); }, {1, 0}},
      {"short", [](DataOutputX& o) { o.WriteShort(-2); }, {0xFF, 0xFE}},
      {"ushort", [](DataOutputX& o) { o.WriteUShort(0xABCD); }, {0xAB, 0xCD}},
      {"int3 low 24 bits", [](DataOutputX& o) { o.WriteInt3(-2); }, {0xFF, 0xFF, 0xFE}},
      {"int", [](DataOutputX& o) { o.WriteInt(0x01020304); }, {1, 2, 3, 4}},
      {"long5 low 40 bits", [](DataOutputX& o) { o.WriteLong5(-1); }, Bytes(5, 0xFF)},
      {"long", [](DataOutputX& o) { o.WriteLong(0x0102030405060708LL); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"float", [](DataOutputX& o) { o.WriteFloat(1.0f); }, {0x3F, 0x80, 0, 0}},
      {"double", [](DataOutputX& o) { o.WriteDouble(-2.0); }, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.write), c.want) << c.name;
}

TEST(DataOutputX, DecimalSizesAndRoundTrip) {
  struct Case {
    int64_t value;
    size_t size;
  };
  // Sizes include one leading length byte, and the rows step across the signed limits. 127 fits
  // one payload byte and 128 needs two; 2^39 - 1 is the largest value for five payload bytes, and
  // 2^39 goes straight to eight.
  const Case cases[] = {
      {0, 1},
      {127, 2},
      {128, 3},
      {-128, 2},
      {-129, 3},
      {32767, 3},
      {32768, 4},
      {8388607, 4},
      {8388608, 5},
      {2147483647, 5},
      {2147483648LL, 6},
      {549755813887LL, 6},
      {549755813888LL, 9},
      {-549755813888LL, 6},
      {-549755813889LL, 9},
      {std::numeric_limits<int64_t>::min(), 9},
      {std::numeric_limits<int64_t>::max(), 9},
  };
  for (const Case& c : cases) {
    DataOutputX out;
    out.WriteDecimal(c.value);
    const Bytes& b = out.ToByteArray();
    ASSERT_EQ(b.size(), c.size) << c.value;
    EXPECT_EQ(b[0], c.size == 9 ? 8 : c.size - 1) << c.value;
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), c.value);
    EXPECT_EQ(in.Available(), 0) << c.value;
  }
  // Back to back after an odd offset, across the writer's growth: each keeps only its own bytes.
  DataOutputX all;
  all.WriteByte(7);
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) all.WriteDecimal(c.value);
  }
  DataInputX in(all.ToByteArray());
  EXPECT_EQ(in.ReadByte(), 7);
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) ASSERT_EQ(in.ReadDecimal(), c.value) << round;
  }
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(all.Size(), static_cast<int64_t>(all.ToByteArray().size()));
  // A round trip would also pass if writer and reader shared the same wrong layout, so these rows
  // fix the bytes themselves. 8388608 is 0x800000, whose top bit would read as a sign in three
  // bytes, hence the fourth byte 00 in front.
  const std::pair<int64_t, Bytes> golden[] = {
      {-2, {1, 0xFE}},
      {300, {2, 0x01, 0x2C}},
      {-129, {2, 0xFF, 0x7F}},
      {8388608, {4, 0x00, 0x80, 0x00, 0x00}},
      {-549755813888LL, {5, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {549755813888LL, {8, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {std::numeric_limits<int64_t>::min(), {8, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [value, bytes] : golden) {
    EXPECT_EQ(Written([v = value](DataOutputX& o) { o.WriteDecimal(v); }), bytes) << value;
  }
}

TEST(DataOutputX, BlobLengthPrefixes) {
  struct Case {
    size_t length;
    Bytes prefix;
  };
  // A length up to 253 is its own prefix. The first bytes 254 and 255 are markers: 255 announces a
  // two-byte length and 254 a four-byte one, so 254 becomes 255, 0, 254.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {253, {253}},
      {254, {255, 0, 254}},
      {65535, {255, 255, 255}},
      {65536, {254, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes data(c.length);
    // Multiplying by an odd number runs through all 256 byte values before repeating, so content
    // shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const Bytes b = Written([&](DataOutputX& o) { o.WriteBlob(data); });
    ASSERT_EQ(b.size(), c.prefix.size() + c.length) << c.length;
    EXPECT_EQ(Prefix(b, c.prefix.size()), c.prefix) << c.length;

    DataInputX in(b);
    EXPECT_EQ(in.ReadBlob(), data) << c.length;
    EXPECT_EQ(in.Available(), 0);
    const std::string text(data.begin(), data.end());
    EXPECT_EQ(Written([&](DataOutputX& o) { o.WriteText(text); }), b) << c.length;
  }
}

// A Blob written in place carries the bytes WriteBlob gives the same content, at every prefix
// width, nested, and after content already written.
TEST(DataOutputX, BlobInPlaceEqualsWriteBlob) {
  // These lengths take prefixes of 1, 3 and 5 bytes, a width that is known only at EndBlob, after
  // the content is in the buffer.
  for (const size_t length : {0, 1, 253, 254, 65535, 65536}) {
    Bytes data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    DataOutputX direct;
    direct.WriteInt(7).WriteBlob(data).WriteByte(9);
    DataOutputX in_place;
    in_place.WriteInt(7);
    // The returned position tells EndBlob where this blob starts; everything written in between
    // becomes its content.
    const size_t at = in_place.BeginBlob();
    in_place.WriteBytes(data);
    in_place.EndBlob(at);
    in_place.WriteByte(9);
    EXPECT_EQ(in_place.ToByteArray(), direct.ToByteArray()) << length;
    EXPECT_EQ(in_place.Size(), direct.Size()) << length;
  }

  const Bytes inner(300, 0x5A);
  DataOutputX inner_blob;
  inner_blob.WriteBlob(inner).WriteByte(1);
  DataOutputX direct;
  direct.WriteBlob(inner_blob.ToByteArray());
  DataOutputX nested;
  // Blobs close innermost first, since the outer length must include the inner prefix. The inner
  // 300 bytes get 255, 1, 44, so the outer content is 3 + 300 + 1 = 304 bytes and gets 255, 1, 48.
  const size_t outer = nested.BeginBlob();
  const size_t at = nested.BeginBlob();
  nested.WriteBytes(inner);
  nested.EndBlob(at);
  nested.WriteByte(1);
  nested.EndBlob(outer);
  EXPECT_EQ(nested.ToByteArray(), direct.ToByteArray());
}

// WriteExact hands out exactly what was written, whatever the per-thread storage held before:
// after a larger content, inside another WriteExact, past the kept size, and after a fault.
TEST(DataOutputX, WriteExactHandsOutTheContentAlone) {
  const auto bytes_of = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
  };
  const Bytes large = bytes_of(100000, 3);
  EXPECT_EQ(WriteExact([&](DataOutputX& o) { o.WriteBytes(large); }), large);
  EXPECT_EQ(WriteExact([&](DataOutputX& o) { o.WriteBytes(bytes_of(1000, 1)); }),
            bytes_of(1000, 1));
  EXPECT_EQ(WriteExact([](DataOutputX& o) { o.WriteInt(0x01020304); }), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(WriteExact([](DataOutputX&) {}), Bytes{});

  // The inner call runs while the outer one already holds the 7, so the two must keep separate
  // content.
  const Bytes nested = WriteExact([](DataOutputX& o) {
    o.WriteByte(7);
    o.WriteBlob(WriteExact([](DataOutputX& inner) { inner.WriteShort(0x0506); }));
    o.WriteByte(8);
  });
  EXPECT_EQ(nested, (Bytes{7, 2, 5, 6, 8}));

  // Asking for two bytes of a one-byte source faults after the eight bytes of -1 are written. The
  // next call must return 9 alone, without them.
  EXPECT_THROW(WriteExact([](DataOutputX& o) {
                 o.WriteLong(-1);
                 o.Write(Bytes{1}, 0, 2);
               }),
               Fault);
  EXPECT_EQ(WriteExact([](DataOutputX& o) { o.WriteByte(9); }), Bytes{9});
}

// ToByteArray in the middle of writing trims the room; later writes still land after the
// content.
TEST(DataOutputX, ToByteArrayBetweenWrites) {
  DataOutputX out;
  out.WriteInt(1);
  EXPECT_EQ(out.ToByteArray(), (Bytes{0, 0, 0, 1}));
  for (int i = 0; i < 100; ++i) out.WriteLong(i);
  EXPECT_EQ(out.ToByteArray().size(), 4u + 800u);
  EXPECT_EQ(out.Length(), 804u);
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadInt(), 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(in.ReadLong(), i);
}

TEST(DataOutputX, LengthPrefixedForms) {
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteText(""); }), Bytes{0});
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteTextShortLength("abc"); }),
            (Bytes{0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteTextShortLength(""); }), (Bytes{0, 0}));
  EXPECT_EQ(Written([](DataOutputX& o) {
              o.WriteIntBytes(Bytes{9, 8});
            }),
            (Bytes{0, 0, 0, 2, 9, 8}));
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteIntBytes({}); }), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteShortBytes(Bytes{9}); }), (Bytes{0, 1, 9}));
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteShortBytes({}); }), (Bytes{0, 0}));
  EXPECT_EQ(Written([](DataOutputX& o) {
              o.WriteBytes(Bytes{1, 2}).WriteBytes({});
            }),
            (Bytes{1, 2}));
}

TEST(DataOutputX, WriteRange) {
  const Bytes src = {1, 2, 3, 4};
  EXPECT_EQ(Written([&](DataOutputX& o) { o.Write(src, 1, 2).Write(src, 4, 0); }), (Bytes{2, 3}));
  // The third pair ends at 3 + 2 = 5, past the 4 source bytes. The last starts past the end and
  // faults even with a count of 0, while a start of exactly 4 with a count of 0 is accepted above.
  const std::pair<int, int> bad[] = {{-1, 1}, {0, -1}, {3, 2}, {5, 0}};
  for (auto [start, count] : bad) {
    DataOutputX out;
    EXPECT_THROW(out.Write(src, start, count), Fault) << start << "," << count;
    EXPECT_TRUE(out.ToByteArray().empty());
    EXPECT_EQ(out.Size(), 0);
  }
}

// An array is a two-byte count followed by its elements in their usual form, so texts bring their
// own length prefixes.
TEST(DataOutputX, Arrays) {
  const std::vector<int16_t> shorts = {1, -1};
  EXPECT_EQ(Written([&](DataOutputX& o) { o.WriteShortArray(shorts); }),
            (Bytes{0, 2, 0, 1, 0xFF, 0xFF}));
  EXPECT_EQ(Written([](DataOutputX& o) { o.WriteIntArray({}); }), (Bytes{0, 0}));
  const std::vector<std::string> texts = {"ab", ""};
  EXPECT_EQ(Written([&](DataOutputX& o) { o.WriteTextArray(texts); }),
            (Bytes{0, 2, 2, 'a', 'b', 0}));
  const std::vector<double> doubles = {1.0};
  EXPECT_EQ(Written([&](DataOutputX& o) { o.WriteDoubleArray(doubles); }),
            (Bytes{0, 1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

// Counts beyond the 16-bit forms are cut so that the output still reads back.
TEST(DataOutputX, OverlongShortCountsAreCut) {
  const std::string big(70000, 'x');
  DataOutputX out;
  out.WriteTextShortLength(big);
  out.WriteShortBytes(AsBytes(big));
  // Array counts are cut at 32767, the largest signed 16-bit value, while the text and byte
  // lengths above go up to 65535.
  const std::vector<int32_t> ints(40000, 7);
  out.WriteIntArray(ints);
  // This byte shows that content is cut together with its count: with 70000 bytes behind a length
  // of 65535, the reads after it would start in the surplus.
  out.WriteByte(0x5A);

  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadTextShortLength(), big.substr(0, 65535));
  EXPECT_EQ(in.ReadShortBytes().size(), 65535u);
  EXPECT_EQ(in.ReadIntArray(), std::vector<int32_t>(32767, 7));
  EXPECT_EQ(in.ReadByte(), 0x5A);
}

TEST(DataOutputX, HeadersFrameFormerContent) {
  DataOutputX out;
  out.WriteByte(9);
  // Called after the content, it puts in front of it two single bytes, two eight-byte fields and
  // the four-byte length of that content, here 1.
  out.WriteHeader(1, 2, 3, 4);
  const Bytes want = {1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 9};
  EXPECT_EQ(out.ToByteArray(), want);
  // Size counts every byte written since creation: 1, then 18 header bytes and 4 + 1 of the frame.
  EXPECT_EQ(out.Size(), 1 + 18 + 5);

  DataOutputX one_way;
  one_way.WriteByte(9);
  one_way.WriteOneWayHeader(1, 2, 3, 4);
  EXPECT_EQ(one_way.ToByteArray(), want);

  DataOutputX secure;
  secure.WriteSecureHeader(0xA1, 0xB2, -1, 0x01020304, -2);
  EXPECT_EQ(secure.ToByteArray(),
            (Bytes{0xA1, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1,
                   2,    3,    4,    0xFF, 0xFF, 0xFF, 0xFE, 0,    0,    0,    0}));
}

TEST(DataOutputX, SizeCountsBytesAndChains) {
  DataOutputX out;
  out.WriteByte(1).WriteInt(2).WriteDecimal(0).WriteText("abc").WriteLong5(5);
  EXPECT_EQ(out.Size(), 1 + 4 + 1 + 4 + 5);
  EXPECT_EQ(out.Size(), static_cast<int64_t>(out.ToByteArray().size()));
}

}  // namespace
}  // namespace tarvek::io
