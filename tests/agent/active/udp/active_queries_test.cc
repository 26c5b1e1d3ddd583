/*
 * Runs the active statistics query and the connection pool query against an environment made of
 * lambdas, and records what each sends. One setting picks the client kind, and a query goes out
 * only if that kind has clients.
 */
#include "agent/active/udp/active_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::active::udp {
namespace {

TEST(ActiveQueriesTest, SendsToTheConfiguredKindOnlyWithClients) {
  struct Case {
    const char* name;
    bool unix;
    int udp_clients, unix_clients;
    std::vector<std::string> sent;  // "<kind> <code>,<id>,"
    int32_t count;
  };
  // The kind that is not chosen has clients in both "none" rows, so a fallback to it would show up
  // in `sent`. Two clients still mean one message per query; only the count is 2.
  const std::vector<Case> cases = {
      {"udp, none", false, 0, 3, {}, 0},
      {"udp, two", false, 2, 0, {"udp 40,0,", "udp 41,0,"}, 2},
      {"unix, none", true, 5, 0, {}, 0},
      {"unix, one", true, 0, 1, {"unix 40,0,", "unix 41,0,"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::testing::ConfigSlot conf([&c](config::Config& x) { x.UnixSocketEnabled = c.unix; });
    activestats::ActiveStatsQueue chan(10);
    std::vector<std::string> sent;
    // Both senders append to the same list, which therefore also proves the order of the two
    // queries.
    auto sender = [&sent](const char* kind) {
      return [&sent, kind](int32_t code, int64_t id, std::span<const int64_t> numbers) {
        EXPECT_TRUE(numbers.empty());
        sent.push_back(std::string(kind) + " " + std::to_string(code) + "," + std::to_string(id) +
                       ",");
      };
    };
    const QueryEnv env{
        .config = conf.Fn(),
        .udp_client_count = [&c] { return c.udp_clients; },
        .unix_client_count = [&c] { return c.unix_clients; },
        .send_udp = sender("udp"),
        .send_unix = sender("unix"),
        .chan = &chan,
    };
    const ActiveStatsQuery q = QueryActiveStats(env);
    QueryDbConnPool(env);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(q.count, c.count);
    // The queue is handed back only if somebody was asked; otherwise the caller gets null.
    EXPECT_EQ(q.chan, c.count > 0 ? &chan : nullptr);
  }
}

}  // namespace
}  // namespace tarvek::agent::active::udp
