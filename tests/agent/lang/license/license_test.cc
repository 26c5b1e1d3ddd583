#include "agent/lang/license/license.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"

namespace tarvek::agent::license {
namespace {

// The key was made with a short Python script independent of this code: the buffer
//   02 30 39 | 10 | 00112233 8099aabbccddeeff 01234567 | 00000000
// (decimal 12345, a 16-byte blob, 4 ignored bytes) cut into three big-endian 64-bit numbers,
// written as "x" + base 32, "z" + base 32 of the magnitude (negative), and plain decimal.
constexpr char kAccessKey[] = "x4c1p200128hj-z7upil8gpi4481-81985526906748928";

TEST(SecurityLicenseTest, ParsesProjectCodeAndSecretFromMixedPieces) {
  const License license = Parse(kAccessKey);
  EXPECT_EQ(license.pcode, 12345);
  EXPECT_EQ(license.secure_key, (Bytes{0x00, 0x11, 0x22, 0x33, 0x80, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                                       0xee, 0xff, 0x01, 0x23, 0x45, 0x67}));
}

TEST(SecurityLicenseTest, KeyThatEndsBeforeItsSecretFails) {
  // The first piece alone announces a 16-byte secret and holds 4 of its bytes.
  try {
    Parse("x4c1p200128hj");
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(std::string(fault.what()).find("x4c1p200128hj"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvek::agent::license
