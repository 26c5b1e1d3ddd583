/*
 * Pins down how an IPv4 address and port pair is built from text, matched, hashed and serialized.
 * Equality and hash have to agree, since a hashed set recognises a duplicate only when both do.
 */
#include "common/lang/topology/link.h"

#include <gtest/gtest.h>

#include "common/util/hash/hash.h"
#include "common/util/hmap/linked_set.h"

namespace tarvek::topology {
namespace {

TEST(LINKTest, CreateFromLiterals) {
  const struct {
    const char* address;
    int32_t port;
    const char* text;
  } cases[] = {{"10.0.0.9", 3306, "10.0.0.9:3306"},
               {"::ffff:192.168.1.2", 80, "192.168.1.2:80"},  // IPv4-mapped
               {"::1", 631, "0.0.0.0:631"},                   // no IPv4 form
               {"", 5, "0.0.0.0:0"}};                         // does not resolve
  for (const auto& c : cases) EXPECT_EQ(CreateLINK(c.address, c.port)->ToString(), c.text);
}

TEST(LINKTest, EqualsIncludeAndHash) {
  auto a = CreateLINK("10.0.0.9", 3306);
  auto b = CreateLINK("10.0.0.9", 3306);
  auto any_port = CreateLINK("10.0.0.9", 0);
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_FALSE(a->Equals(*any_port));
  // Port 0 acts as a wildcard in one direction only: it covers 3306, while 3306 does not cover it.
  EXPECT_TRUE(any_port->Include(*a));
  EXPECT_FALSE(a->Include(*any_port));
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_EQ(a->HashCode(), hash::Hash(Bytes{10, 0, 0, 9}) | 3306);
  // HashCode is widened through a signed type, so a negative code fills the upper 32 bits with
  // ones.
  EXPECT_EQ(a->Hash(), static_cast<uint64_t>(static_cast<int64_t>(a->HashCode())));

  auto set = hmap::NewLinkedSet();
  set->Put(a);
  set->Put(b);
  EXPECT_EQ(set->Size(), 1);
}

TEST(LINKTest, ByteForm) {
  LINK l = *CreateLINK("10.0.0.9", 3306);
  io::DataOutputX out;
  l.ToBytes(out);
  // Length 4, the address bytes, then the port as four big-endian bytes: 0x0cea is 3306.
  EXPECT_EQ(out.ToByteArray(), (Bytes{4, 10, 0, 0, 9, 0, 0, 0x0c, 0xea}));
  LINK back;
  io::DataInputX in(out.ToByteArray());
  back.ToObject(in);
  EXPECT_TRUE(back.Equals(l));
}

}  // namespace
}  // namespace tarvek::topology
