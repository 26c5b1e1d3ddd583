/*
 * Checks that the Linux and Windows CPU records are written as one length-prefixed blob of
 * four-byte floats, and that a blob too short for the record is refused.
 */
#include "common/lang/pack/cpu.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"

namespace tarvek::pack {
namespace {

TEST(CpuTest, LinuxByteForm) {
  CpuLinux c;
  c.User = 1.5f;
  io::DataOutputX out;
  c.Write(out);
  // The length byte 0x2c announces 44 bytes, eleven floats. The first, 1.5, is 0x3fc00000 with the
  // highest byte first.
  Bytes expected{0x2c, 0x3f, 0xc0, 0, 0};
  expected.resize(45, 0);
  EXPECT_EQ(out.ToByteArray(), expected);

  c.Load15 = 0.25f;
  c.Iowait = -3;
  io::DataOutputX again;
  c.Write(again);
  CpuLinux back;
  io::DataInputX in(again.ToByteArray());
  back.Read(in);
  EXPECT_EQ(back.User, 1.5f);
  EXPECT_EQ(back.Iowait, -3.0f);
  EXPECT_EQ(back.Load15, 0.25f);
}

TEST(CpuTest, WindowByteFormAndShortBlob) {
  CpuWindow w;
  w.ProcessorQueueLength = 2;
  io::DataOutputX out;
  w.Write(out);
  ASSERT_EQ(out.ToByteArray().size(), 17u);
  CpuWindow back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  EXPECT_EQ(back.ProcessorQueueLength, 2.0f);

  // A 16-byte blob is too short for the Linux kind; the record stays as it was.
  CpuLinux linux_kind;
  // A value other than the default, so that a partly applied read would show.
  linux_kind.User = 9;
  io::DataInputX short_in(out.ToByteArray());
  EXPECT_THROW(linux_kind.Read(short_in), Fault);
  EXPECT_EQ(linux_kind.User, 9.0f);
}

}  // namespace
}  // namespace tarvek::pack
