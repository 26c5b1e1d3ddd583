/*
 * Compresses to gzip and back, then damages good streams byte by byte to pin the error texts. Zip
 * supplies valid input for most cases, and failures must come with no partial data, even when an
 * earlier part was readable.
 */
#include "common/util/compressutil/compressutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarvek::compressutil {
namespace {

using ::testing::StartsWith;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Zip(const Bytes& input) {
  Result<Bytes> r = DoZip(&input);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.value();
}

TEST(CompressUtilTest, RoundTrip) {
  Bytes mixed;
  uint32_t x = 1;
  // Every third byte is pseudo-random and the others cycle through letters, so the input holds
  // both poorly and well compressible data. It is also far longer than deflate's 32 KiB window.
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    mixed.push_back(i % 3 == 0 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>('a' + i % 7));
  }
  for (const Bytes& input : {Bytes{}, Of("hello, world"), mixed}) {
    const Bytes zipped = Zip(input);
    const Result<Bytes> back = UnZip(zipped);
    EXPECT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), input) << input.size();
  }
}

TEST(CompressUtilTest, HeaderHasNoNameAndNoTimeStamp) {
  const Bytes zipped = Zip(Of("abc"));
  // The smallest frame: a 10-byte header and an 8-byte trailer.
  ASSERT_GE(zipped.size(), 18u);
  EXPECT_EQ(zipped[0], 0x1F);
  EXPECT_EQ(zipped[1], 0x8B);
  EXPECT_EQ(zipped[2], 8);  // deflate
  EXPECT_EQ(zipped[3], 0);  // no flags: no name, comment or extra field
  EXPECT_EQ(Bytes(zipped.begin() + 4, zipped.begin() + 8), Bytes(4, 0));  // time stamp 0
}

TEST(CompressUtilTest, AbsentInput) {
  const Result<Bytes> r = DoZip(nullptr);
  // The space at the end belongs to the expected text.
  EXPECT_EQ(r.error(), "error input data is nil ");
  EXPECT_TRUE(r.partial().empty());
}

TEST(CompressUtilTest, ConcatenatedMembersReadAsOneStream) {
  Bytes stream = Zip(Of("first "));
  const Bytes second = Zip(Of("second"));
  stream.insert(stream.end(), second.begin(), second.end());
  const Result<Bytes> r = UnZip(stream);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Of("first second"));
}

TEST(CompressUtilTest, BadInputGivesErrorAndNoData) {
  const Bytes good = Zip(Of("some text to compress, some text to compress"));
  Bytes bad_crc = good;
  // The trailer is the checksum and then the length, 4 bytes each, so size - 8 is the first
  // checksum byte and size - 1 the last length byte.
  bad_crc[bad_crc.size() - 8] ^= 0xFF;
  Bytes bad_size = good;
  bad_size[bad_size.size() - 1] ^= 0x01;
  Bytes bad_method = good;
  bad_method[2] = 7;
  Bytes bad_block = good;
  bad_block[10] = 0xFF;  // first deflate byte: block type 3 does not exist
  Bytes trailing = good;
  const Bytes junk = Of("not a gzip member");
  // At 17 bytes the junk is long enough to be read as a header and rejected, while the single byte
  // below ends too early.
  trailing.insert(trailing.end(), junk.begin(), junk.end());
  Bytes trailing_byte = good;
  trailing_byte.push_back(0);
  const struct {
    const char* name;
    Bytes input;
    const char* want;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"garbage", Of("this is not gzip data at all"), "gzip: invalid header"},
      {"zlib not gzip", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, "gzip: invalid header"},
      {"header cut", Bytes(good.begin(), good.begin() + 5), "unexpected EOF"},
      {"body cut", Bytes(good.begin(), good.end() - 4), "unexpected EOF"},
      {"crc", bad_crc, "gzip: invalid checksum"},
      {"size", bad_size, "gzip: invalid checksum"},
      {"method", bad_method, "gzip: invalid header"},
      {"trailing junk", trailing, "gzip: invalid header"},
      {"trailing byte", trailing_byte, "unexpected EOF"},  // too short for another header
  };
  for (const auto& c : cases) {
    const Result<Bytes> r = UnZip(c.input);
    EXPECT_EQ(r.error(), c.want) << c.name;
    // For trailing junk this means that the first member's valid data is dropped as well.
    EXPECT_TRUE(r.partial().empty()) << c.name;
  }
  const Result<Bytes> block = UnZip(bad_block);
  // Only the prefix is pinned; the detail after it is left open.
  EXPECT_THAT(block.error(), StartsWith("flate: corrupt input: "));
  EXPECT_TRUE(block.partial().empty());
}

}  // namespace
}  // namespace tarvek::compressutil
