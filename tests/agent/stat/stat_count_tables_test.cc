// StatRemoteIp and StatUserAgent: the two tables that count straight into their pack.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/stat/stat_remote_ip.h"
#include "agent/stat/stat_user_agent.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::StatHarness;

// One of the two tables behind a common face.
struct CountTable {
  std::string name;
  int32_t limit;
  std::function<void(int32_t)> inc;
  std::function<void(int64_t)> send;
  std::function<void()> clear;
  // The counts of a sent pack, in order; nothing for a pack of another type.
  std::function<std::vector<std::pair<int32_t, int32_t>>(const std::shared_ptr<pack::Pack>&)>
      counts;
};

template <typename Map>
std::vector<std::pair<int32_t, int32_t>> Pairs(const Map& map) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t k : map.KeyArray()) out.emplace_back(k, map.Get(k));
  return out;
}

std::vector<CountTable> Tables(StatHarness& h, std::shared_ptr<StatRemoteIp>& ip,
                               std::shared_ptr<StatUserAgent>& ua) {
  ip = std::make_shared<StatRemoteIp>(h.Seams());
  ua = std::make_shared<StatUserAgent>(h.Seams());
  return {
      {"StatRemoteIp", 10000, [ip](int32_t a) { ip->IncRemoteIp(a); },
       [ip](int64_t t) { ip->Send(t); }, [ip] { ip->Clear(); },
       [](const std::shared_ptr<pack::Pack>& p) {
         auto q = std::dynamic_pointer_cast<pack::StatRemoteIpPack>(p);
         return q ? Pairs(q->IpTable) : std::vector<std::pair<int32_t, int32_t>>{};
       }},
      {"StatUserAgent", 500, [ua](int32_t a) { ua->IncUserAgent(a); },
       [ua](int64_t t) { ua->Send(t); }, [ua] { ua->Clear(); },
       [](const std::shared_ptr<pack::Pack>& p) {
         auto q = std::dynamic_pointer_cast<pack::StatUserAgentPack>(p);
         return q ? Pairs(q->UserAgents) : std::vector<std::pair<int32_t, int32_t>>{};
       }},
  };
}

TEST(StatCountTablesTest, CountsUpToTheFixedLimitAndSendsThePackItself) {
  StatHarness h([](config::Config& c) {
    c.StatUseragentMaxCount = 2;  // not read
    c.StatErrorMaxCount = 2;
  });
  std::shared_ptr<StatRemoteIp> ip;
  std::shared_ptr<StatUserAgent> ua;
  for (const CountTable& t : Tables(h, ip, ua)) {
    SCOPED_TRACE(t.name);
    t.inc(0);  // ignored
    t.send(testing::k1005);
    EXPECT_TRUE(h.TakeSent().empty());

    for (int32_t k = 1; k <= t.limit; ++k) t.inc(k);
    t.inc(t.limit + 1);  // refused
    t.inc(-1);           // refused
    t.inc(1);            // a held key keeps counting
    t.send(testing::k1005);
    auto sent = h.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->GetTime(), testing::k1005);
    auto counts = t.counts(sent[0]);
    ASSERT_EQ(counts.size(), static_cast<size_t>(t.limit));
    EXPECT_EQ(counts.front(), std::make_pair(1, 2));
    EXPECT_EQ(counts.back(), std::make_pair(t.limit, 1));

    // The fresh pack took the table's place: new keys are taken again.
    t.inc(-1);
    t.inc(-1);
    t.send(testing::k1005 + 60000);
    sent = h.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->GetTime(), testing::k1005 + 60000);
    EXPECT_EQ(t.counts(sent[0]), (std::vector<std::pair<int32_t, int32_t>>{{-1, 2}}));

    t.inc(5);
    t.clear();
    t.send(testing::k1005);
    EXPECT_TRUE(h.TakeSent().empty());
  }
}

}  // namespace
}  // namespace tarvek::agent::stat
