/*
 * Checks conversions of IPv4 addresses between bytes, text and a signed 32-bit integer, the text
 * listing of a host's addresses, and the reading of host and port from a socket address. The
 * conversions don't report bad input: they give zeros for the part or for the whole address. The
 * listing can be given as data, so its grouping, filtering and IPv6 text rules are tested without
 * depending on the machine, and one test compares it with the real interfaces.
 */
#include "common/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>

namespace tarvek::iputil {
namespace {

TEST(IpUtilTest, IntegerToText) {
  const struct {
    int32_t ip;
    const char* want;
  } cases[] = {
      {2130706433, "127.0.0.1"},
      {-1, "255.255.255.255"},
      {0, "0.0.0.0"},
      {std::numeric_limits<int32_t>::min(), "128.0.0.0"},
      {0x0A0B0C0D, "10.11.12.13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToStringInt(c.ip), c.want);
    EXPECT_EQ(ToStringFrInt(c.ip), c.want);
  }
}

TEST(IpUtilTest, BytesToTextAndInteger) {
  // Fewer than four bytes give the zero address; with more, the first four are used and the rest
  // ignored.
  EXPECT_EQ(ToString({}), "0.0.0.0");
  EXPECT_EQ(ToString(Bytes{10, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ToString(Bytes{192, 168, 1, 200}), "192.168.1.200");
  EXPECT_EQ(ToString(Bytes{1, 2, 3, 4, 5}), "1.2.3.4");

  EXPECT_EQ(ToInt(Bytes{127, 0, 0, 1}), 2130706433);
  EXPECT_EQ(ToInt(Bytes{255, 255, 255, 255}), -1);
  EXPECT_EQ(ToInt(Bytes{1, 2, 3}), 0);
  EXPECT_EQ(ToInt({}), 0);
}

TEST(IpUtilTest, TextToBytes) {
  // Text without exactly four parts gives all zeros. Within four parts, each one stands alone: a
  // part that is empty, not a number or too large to parse becomes 0, and a parsed number keeps
  // its low byte, so 256 gives 0 and -1 gives 255. A leading space makes a part unreadable, but a
  // plus sign does not.
  const struct {
    const char* text;
    Bytes want;
  } cases[] = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"256.-1.+7.0", {0, 255, 7, 0}},
      {"10.x.0.1", {10, 0, 0, 1}},
      {"10.0.0", {0, 0, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"1..2.3", {1, 0, 2, 3}},
      {"1.2.3.", {1, 2, 3, 0}},
      {"...", {0, 0, 0, 0}},
      {" 1.2.3.4", {0, 2, 3, 4}},
      {"99999999999999999999.1.1.1", {0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToBytes(c.text), c.want) << c.text;
    EXPECT_EQ(TextToInt(c.text), ToInt(c.want)) << c.text;
  }
  EXPECT_EQ(ToInt(ToBytes(ToStringInt(-123456789))), -123456789);
}

// Builds a 16-byte address from its two ends with zeros between: {0xfe, 0x80} and {0x12, 0x34}
// give fe80::1234. Neither list may be longer than 16 bytes, or the copy would leave the buffer.
Bytes V6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail = {}) {
  Bytes b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(tail.begin(), tail.end(), b.end() - static_cast<ptrdiff_t>(tail.size()));
  return b;
}

// The system lists every IPv4 address before every IPv6 one; the text goes interface by interface.
TEST(IpUtilTest, AddressesGoInterfaceByInterface) {
  const std::vector<InterfaceAddress> listing = {
      {"lo", true, {127, 0, 0, 1}},
      {"eth0", true, {10, 0, 0, 5}},
      {"eth1", true, {192, 168, 1, 9}},
      {"lo", true, V6({}, {1})},
      {"eth0", true, V6({0xfe, 0x80}, {0x12, 0x34})},
      {"eth2", true, V6({0x20, 0x01, 0x0d, 0xb8}, {0, 1})},
      {"eth1", true, V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0a})},
      {"eth0", true, {10, 0, 0, 6}},
  };
  EXPECT_EQ(GetIPsToString(listing),
            "10.0.0.5,10.0.0.6,fe80::1234,192.168.1.9,2001:db8::1:0:0:a,2001:db8::1");
}

TEST(IpUtilTest, SkipsLoopbackAndInterfacesThatAreDown) {
  const std::vector<InterfaceAddress> only_loopback_and_down = {
      {"lo", true, {127, 0, 0, 1}},
      {"lo", true, V6({}, {1})},
      {"eth0", false, {10, 0, 0, 5}},
      {"eth0", false, V6({0xfe, 0x80}, {1})},
  };
  EXPECT_EQ(GetIPsToString(only_loopback_and_down), "");
  EXPECT_EQ(GetIPsToString({}), "");

  const std::vector<InterfaceAddress> mixed = {
      {"a", true, {127, 9, 9, 9}},                      // all of 127/8 is loopback
      {"a", true, V6({}, {0xff, 0xff, 127, 0, 0, 1})},  // so is its IPv4-mapped form
      {"a", true, V6({}, {0xff, 0xff, 10, 1, 2, 3})},   // mapped: written dotted
      {"a", true, V6({}, {1, 2, 3, 4})},                // IPv4-compatible: written hex
      {"a", true, Bytes{1, 2, 3}},                      // neither family: ignored
  };
  // The last four bytes 1, 2, 3, 4 form the groups 0x0102 and 0x0304, written without leading
  // zeros.
  EXPECT_EQ(GetIPsToString(mixed), "10.1.2.3,::102:304");
}

TEST(IpUtilTest, Ipv6TextForms) {
  const struct {
    Bytes ip;
    const char* want;
  } cases[] = {
      {V6({}), "::"},
      {V6({0, 1}), "1::"},
      {V6({0xab, 0xcd, 0, 0, 0, 1}, {0, 2}), "abcd:0:1::2"},
      // The first of two equally long zero runs is the one shortened; a single zero group is not.
      {V6({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3}), "1::2:0:0:3:0"},
      {V6({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}), "1:0:2:3:4:5:6:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetIPsToString({{"x", true, c.ip}}), c.want) << c.want;
}

TEST(IpUtilTest, HostListingHasNoLoopback) {
  const auto listing = ListInterfaceAddresses();
  ASSERT_TRUE(listing.has_value());
  // The machine's addresses are unknown, so only properties that hold on any host are checked. The
  // interfaces are read separately for the listing and for this text, so the final comparison
  // needs them to stay unchanged in between.
  const std::string text = GetIPsToString();
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text, GetIPsToString(*listing));
}
TEST(IpUtilTest, SocketAddressHostOfEachFamily) {
  // sockaddr_storage is large and aligned enough for either family, and the family field decides
  // which layout is read.
  sockaddr_storage v4{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&v4);
  a4->sin_family = AF_INET;
  // Ports are stored in network byte order, and the result gives them back in host order.
  a4->sin_port = htons(6600);
  ::inet_pton(AF_INET, "10.1.2.3", &a4->sin_addr);
  auto h4 = SocketAddressHost(v4);
  ASSERT_TRUE(h4.has_value());
  EXPECT_EQ(h4->host, "10.1.2.3");
  EXPECT_EQ(h4->port, 6600);

  sockaddr_storage v6{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6);
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(443);
  ::inet_pton(AF_INET6, "fe80::1", &a6->sin6_addr);
  auto h6 = SocketAddressHost(v6);
  ASSERT_TRUE(h6.has_value());
  EXPECT_EQ(h6->host, "fe80::1");
  EXPECT_EQ(h6->port, 443);

  sockaddr_storage other{};
  // A Unix domain address has neither an IP host nor a port, so there is no result.
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddressHost(other).has_value());
}

}  // namespace
}  // namespace tarvek::iputil
