/*
 * Covers the bytes, defaults and failure behaviour of ServerInfoPack, which is written without the
 * common pack header. Packs are compared with literal bytes or sent through the factory, and Read
 * is also called directly on an existing pack to see what a failure leaves behind.
 */
#include "common/lang/pack/server_info_pack.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "common/util/dateutil/date_util.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::Cat;
using testing::Txt;

TEST(ServerInfoPackTest, NewPackBytesHaveNoHeader) {
  // Taken before the constructor runs, because a new pack stamps UpTime with the current time.
  const int64_t before = dateutil::Now();
  ServerInfoPack p;
  EXPECT_GE(p.UpTime, before);
  EXPECT_EQ(p.KeepTime, 10000);

  p.UpTime = 0x0102030405;  // 5-byte decimal
  EXPECT_EQ(ToBytesPack(p),
            (Bytes{0x65, 0x00, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 2, 0x27, 0x10, 0, 0x50, 0}));
  // Host has no place in the bytes, so it comes back empty.
  p.Host = "h";
  auto back = testing::RoundTrip<ServerInfoPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->UpTime, 0x0102030405);
  EXPECT_EQ(back->KeepTime, 10000);
  EXPECT_EQ(back->Host, "");
  ASSERT_NE(back->Attr, nullptr);
  EXPECT_TRUE(back->Attr->IsEmpty());
}

TEST(ServerInfoPackTest, RoundTripOfEveryField) {
  ServerInfoPack p;
  p.Version = -2;
  p.Port = 8080;
  p.UpTime = 1700000000000;
  p.KeepTime = 5;
  p.ServerName = "srv";
  p.Attr->PutString("k", "v");
  auto back = testing::RoundTrip<ServerInfoPack>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Version, -2);
  EXPECT_EQ(back->Port, 8080);
  EXPECT_EQ(back->UpTime, 1700000000000);
  EXPECT_EQ(back->KeepTime, 5);
  EXPECT_EQ(back->ServerName, "srv");
  EXPECT_EQ(back->Attr->GetString("k"), "v");
}

TEST(ServerInfoPackTest, BadBytesLeaveThePackAsItWas) {
  ServerInfoPack p;
  p.ServerName = "kept";
  p.Port = 1;
  // Version, Port 9, UpTime, KeepTime, name "new", then a map that ends early.
  const Bytes bad = Cat({{0, 0, 1, 1, 9, 0, 0}, Txt("new"), {0x50, 2, 1}});
  io::DataInputX in(bad);
  // The port and the name stand before the broken map and decode well, yet the old values remain.
  // Read must therefore decode the whole body before it assigns a field.
  EXPECT_THROW(p.Read(in), Fault);
  EXPECT_EQ(p.ServerName, "kept");
  EXPECT_EQ(p.Port, 1);
  EXPECT_NE(p.Attr, nullptr);

  // A map code other than 80: Attr absent, nothing more read; written again as the empty map.
  const Bytes no_map = Cat({{0, 0, 1, 1, 9, 0, 0}, Txt("new"), {0x00}});
  io::DataInputX in2(no_map);
  p.Read(in2);
  EXPECT_EQ(p.Port, 9);
  EXPECT_EQ(p.ServerName, "new");
  EXPECT_EQ(p.Attr, nullptr);
  Bytes again = ToBytesPack(p);
  EXPECT_EQ(Bytes(again.end() - 2, again.end()), (Bytes{0x50, 0}));
}

}  // namespace
}  // namespace tarvek::pack
