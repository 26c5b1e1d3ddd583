/*
 * Exercises a network node that turns endpoint texts into two sets of links, those it listens on
 * and those it connects out to, and serializes them after its attributes. Endpoint texts are first
 * split into address and port, then filtered or expanded by the listen and outbound rules.
 * Listening links must be added before outbound ones, because a connection whose local end is
 * already a listening link is taken as incoming and dropped.
 */
#include "common/lang/topology/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/fault.h"

namespace tarvek::topology {
namespace {

// The links of a set as "a.b.c.d:port" texts, in set order.
std::vector<std::string> Texts(const hmap::LinkedSet& set) {
  std::vector<std::string> out;
  for (const auto& k : set.KeyArray()) out.push_back(k->ToString());
  return out;
}

std::shared_ptr<hmap::StringSet> Hosts() {
  auto hosts = hmap::NewStringSet();
  hosts->Put("10.0.0.5");
  hosts->Put("192.168.1.2");
  return hosts;
}

TEST(NODETest, ByteForms) {
  // A zero byte, an empty map (0x50, count 0), then a zero count for each of the two link sets.
  EXPECT_EQ(NODE().ToBytes(), (Bytes{0x00, 0x50, 0x00, 0x00, 0x00}));

  NODE n;
  n.AddOuter("10.0.0.5:51234", "10.0.0.9:3306");
  // Empty attributes, no listening link, one outbound link (count: decimal tag 1, then 1).
  EXPECT_EQ(n.ToBytes(), (Bytes{0x00, 0x50, 0x00, 0x00, 0x01, 0x01, 0x04, 0x0A, 0x00, 0x00, 0x09,
                                0x00, 0x00, 0x0C, 0xEA}));
}

TEST(NODETest, ListenRules) {
  auto hosts = Hosts();
  // Building the expectation from the set's own enumeration keeps the check independent of the
  // order in which the hosts come out.
  std::vector<std::string> expanded;
  for (auto keys = hosts->Keys(); keys->HasMoreElements();) {
    expanded.push_back(keys->NextString() + ":8080");
  }

  NODE n;
  n.AddListen(*hosts, "0.0.0.0:8080");
  EXPECT_EQ(Texts(*n.listen), expanded);
  // A loopback listener and a text that cannot be split both add nothing, so the two expanded
  // links remain.
  n.AddListen(*hosts, "127.0.0.1:6600");
  n.AddListen(*hosts, "no-separator");
  EXPECT_EQ(n.listen->Size(), 2);

  NODE v6;
  v6.AddListen(*hosts, ":::80");
  EXPECT_EQ(v6.listen->Size(), 2);
  v6.AddListen(*hosts, "::1:631");      // no IPv4 form: 0.0.0.0
  v6.AddListen(*hosts, "10.0.0.7.25");  // the listing style with a full stop
  EXPECT_EQ(Texts(*v6.listen).back(), "10.0.0.7:25");
  EXPECT_EQ(Texts(*v6.listen)[2], "0.0.0.0:631");

  NODE star;
  star.AddListen(*hosts, "10.0.0.5:*");
  EXPECT_EQ(Texts(*star.listen), std::vector<std::string>{"10.0.0.5:0"});
  EXPECT_TRUE(star.IsAttachable(*CreateLINK("10.0.0.5", 443)));
  EXPECT_FALSE(star.IsAttachable(*CreateLINK("10.0.0.6", 443)));
}

TEST(NODETest, OutboundRules) {
  NODE n;
  n.AddListen(*Hosts(), "10.0.0.5:3306");
  n.AddOuter("10.0.0.5:3306", "10.0.0.9:51234");  // incoming
  // The remaining calls are dropped for other reasons: a loopback remote end in IPv4 and IPv6
  // form, an IPv6 local end, and a remote text without a port.
  n.AddOuter("10.0.0.5:51234", "127.0.0.1:9000");
  n.AddOuter("10.0.0.5:51234", "[::1]:9000");
  n.AddOuter("fe80::1:51234", "10.0.0.9:3306");
  n.AddOuter("10.0.0.5:51234", "nothing");
  EXPECT_EQ(n.outer->Size(), 0);

  n.AddOuter("10.0.0.5:51234", "10.0.0.9:3306");
  // Only the remote end is kept, so a second connection from another local port collapses into the
  // same link.
  n.AddOuter("10.0.0.5:51235", "10.0.0.9:3306");
  EXPECT_EQ(Texts(*n.outer), std::vector<std::string>{"10.0.0.9:3306"});
}

TEST(NODETest, ToObjectReadsItsOwnBytes) {
  NODE n;
  n.Attr->PutString("oname", "agent-1");
  n.AddListen(*Hosts(), "10.0.0.5:80");
  n.AddOuter("10.0.0.5:40000", "10.0.0.9:3306");
  const Bytes bytes = n.ToBytes();

  NODE back;
  back.ToObject(bytes);
  EXPECT_EQ(back.Attr->GetString("oname"), "agent-1");
  EXPECT_EQ(Texts(*back.listen), std::vector<std::string>{"10.0.0.5:80"});
  EXPECT_EQ(Texts(*back.outer), std::vector<std::string>{"10.0.0.9:3306"});
  EXPECT_EQ(back.ToBytes(), bytes);
  EXPECT_THAT(back.ToString(), testing::EndsWith("\nlisten\n10.0.0.5:80\noutter\n10.0.0.9:3306\n"));

  NODE kept;
  kept.Attr->PutString("k", "v");
  // Losing the last byte cuts the final port short. The read must fail without disturbing the
  // attributes the node already had.
  EXPECT_THROW(kept.ToObject(ByteView(bytes.data(), bytes.size() - 1)), Fault);
  EXPECT_EQ(kept.Attr->GetString("k"), "v");
}

TEST(NODETest, SplitAndIPO) {
  const struct {
    const char* text;
    const char* ip;
    const char* port;
  } cases[] = {{"10.0.0.5:80", "10.0.0.5", "80"},
               {":::80", "::", "80"},
               {"10.0.0.5.80", "10.0.0.5", "80"},
               {"*:*", "*", "*"}};
  // The split falls at the last separator, colon or full stop: "10.0.0.5.80" gives port 80 and
  // keeps the earlier stops in the address.
  for (const auto& c : cases) {
    auto ipo = GetIPPORT(c.text);
    ASSERT_TRUE(ipo.has_value()) << c.text;
    EXPECT_EQ(ipo->IP, c.ip);
    EXPECT_EQ(ipo->Port, c.port);
  }
  EXPECT_FALSE(GetIPPORT("localhost").has_value());
  EXPECT_TRUE((IPO{"::1", "1"}).IsIPv6());
  EXPECT_FALSE((IPO{"", "1"}).IsIPv6());
  EXPECT_TRUE((IPO{"127.0.0.1", "1"}).IsLocal127());
}

}  // namespace
}  // namespace tarvek::topology
