#include "agent/stat/stat_two_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/stat/mtrace_key.h"
#include "agent/stat/stat_remote_ip_url.h"
#include "agent/stat/stat_tranx_domain.h"
#include "agent/stat/stat_tranx_gateway.h"
#include "agent/stat/stat_tranx_login.h"
#include "agent/stat/stat_tranx_mt_caller.h"
#include "agent/stat/stat_tranx_referer.h"
#include "agent/stat/stat_tranx_status.h"
#include "tests/agent/stat/stat_two_key_fixture.h"

namespace tarvek::agent::stat {
namespace {

using service::TimeCount;
using testing::Capture;
using ::testing::ElementsAre;
using testing::HashText;
using ::testing::IsEmpty;
using testing::View;

using Rows = std::vector<std::vector<int64_t>>;

constexpr int64_t kTime = 1'700'000'100'000;
// CRC-32 of "svc_spec".
constexpr int32_t kSpecHash = 489439687;

auto AddTime(int32_t elapsed, bool error) {
  return [=](TimeCount& c) { c.Add(elapsed, error); };
}

template <typename T>
void FillI2(T& t) {
  t.UpdateService(10, 20, AddTime(100, true));
  t.GetService(10, 20)->Add(50, false);
  t.UpdateService(-1, 7, AddTime(3, false));
}
const Rows kI2Rows = {{10, 20, 2, 1, 150}, {-1, 7, 1, 0, 3}};

struct MemberCase {
  std::string name;
  bool kind_b = false;
  // Makes the member, fills it and sends it stamped kTime.
  std::function<void(StatSeams)> run;
  std::string id;
  std::string columns;
  Rows rows;
};

std::vector<MemberCase> Members() {
  return {
      {"domain", false,
       [](StatSeams s) {
         StatTranxDomain t(std::move(s));
         FillI2(t);
         t.Send(kTime);
       },
       "dom", "domain:I url:I count:I error:I time:L", kI2Rows},
      {"login", false,
       [](StatSeams s) {
         StatTranxLogin t(std::move(s));
         FillI2(t);
         t.Send(kTime);
       },
       "login", "login:I url:I count:I error:I time:L", kI2Rows},
      {"referer", false,
       [](StatSeams s) {
         StatTranxReferer t(std::move(s));
         FillI2(t);
         t.Send(kTime);
       },
       "referer", "referer:I url:I count:I error:I time:L", kI2Rows},
      {"caller",
       false,
       [](StatSeams s) {
         StatTranxMtCaller t(std::move(s));
         t.UpdateService(MtraceKEY(0x1'0000'0002, 4, 5, 6, 7), AddTime(10, false));
         t.GetService(MtraceKEY(0x1'0000'0002, 4, 5, 6, 7))->Add(20, true);
         t.UpdateService(MtraceKEY(-5, -1, 0, 0, 9), AddTime(1, false));
         t.Send(kTime);
       },
       "mt",
       "caller_pcode:L caller_okind:L caller_spec:I caller_url:I spec:I url:I count:I error:I "
       "time:L",
       {{0x1'0000'0002, 4, 5, 6, kSpecHash, 7, 2, 1, 30}, {-5, -1, 0, 0, kSpecHash, 9, 1, 0, 1}}},
      {"ip-url",
       true,
       [](StatSeams s) {
         StatRemoteIPURL t(std::move(s));
         t.GetService(0x7F00'0001, 20)->Add(5, false);
         EXPECT_TRUE(t.UpdateService(-1062731775, -20, AddTime(7, true)));
         t.Send(kTime);
       },
       "ip-url",
       "ip:I url:I count:I error:I time:L",
       {{0x7F00'0001, 20, 1, 0, 5}, {-1062731775, -20, 1, 1, 7}}},
      {"status",
       true,
       [](StatSeams s) {
         StatTranxStatus t(std::move(s));
         t.Add(200, -20, 15, 0);
         t.Add(200, -20, 5, 9);
         t.Add(-1, 30, 1, 0);
         t.Send(kTime);
       },
       "url-status",
       "url:I status:I count:I error:I time:L",
       {{-20, 200, 2, 1, 20}, {30, -1, 1, 0, 1}}},
      {"gateway",
       true,
       [](StatSeams s) {
         StatTranxGateway t(std::move(s));
         t.Add(-20, 200, 10, 3, 4, 0);
         t.Add(-20, 200, 20, 5, 6, -1);
         t.Add(30, 404, 1, 1, 1, 0);
         t.Send(kTime);
       },
       "gw",
       "url:I status:I count:I error:I time:L gw_time_sum:L api_time_sum:L",
       {{-20, 200, 2, 1, 30, 8, 10}, {30, 404, 1, 0, 1, 1, 1}}},
  };
}

struct Variant {
  std::string name;
  bool one_minute = false;
  bool zip = true;
};

// Every member's pack (columns, types, rows, id, stamp), under the default configuration, with
// one-minute statistics (kind B only: type 2321 and a data start 60 s before the stamp) and with
// zipping off (kind B goes straight to send).
TEST(StatTwoKeyTest, PackOfEveryMember) {
  for (const Variant& variant :
       {Variant{"default"}, Variant{"one minute", true, true}, Variant{"zip off", false, false}}) {
    for (const MemberCase& m : Members()) {
      SCOPED_TRACE(m.name + " / " + variant.name);
      Capture cap([&](config::Config& c) {
        c.MtraceSpec = "svc_spec";
        c.Stat1MEnabled = variant.one_minute;
        c.StatZipEnabled = variant.zip;
        c.StatTxGatewayEnabled = true;
      });
      m.run(cap.Seams());

      const bool zipped = m.kind_b && variant.zip;
      const auto packs = zipped ? cap.Zipped() : cap.Sent();
      EXPECT_THAT(zipped ? cap.Sent() : cap.Zipped(), IsEmpty());
      ASSERT_EQ(packs.size(), 1u);
      const auto v = View(packs[0]);
      EXPECT_EQ(v.id, m.id);
      EXPECT_EQ(v.time, kTime);
      EXPECT_EQ(v.columns, m.columns);
      EXPECT_EQ(v.rows, m.rows);
      if (m.kind_b && variant.one_minute) {
        EXPECT_EQ(v.type, 2321);
        EXPECT_EQ(v.data_start, kTime - 60000);
      } else {
        EXPECT_EQ(v.type, 2320);
        EXPECT_EQ(v.data_start, 0);
      }
      if (m.name == "caller") {
        EXPECT_THAT(cap.Texts(), ElementsAre(HashText{53, kSpecHash, "svc_spec"}));
      } else {
        EXPECT_THAT(cap.Texts(), IsEmpty());
      }
      EXPECT_THAT(cap.Logs(), IsEmpty());
    }
  }
}

// Sends of empty tables, and of tables emptied by Clear, hand out nothing.
TEST(StatTwoKeyTest, EmptyTablesSendNothing) {
  Capture cap([](config::Config& c) { c.MtraceSpec = "svc_spec"; });
  StatTranxDomain domain(cap.Seams());
  StatTranxMtCaller caller(cap.Seams());
  StatTranxStatus status(cap.Seams());
  domain.Send(kTime);
  caller.Send(kTime);
  status.Send(kTime);
  domain.GetService(1, 2);
  caller.GetService(MtraceKEY(1, 2, 3, 4, 5));
  status.Add(200, 1, 1, 0);
  domain.Clear();
  caller.Clear();
  status.Clear();
  EXPECT_EQ(status.Size(), 0);
  domain.Send(kTime);
  caller.Send(kTime);
  status.Send(kTime);
  EXPECT_THAT(cap.Sent(), IsEmpty());
  EXPECT_THAT(cap.Zipped(), IsEmpty());
  EXPECT_THAT(cap.Texts(), IsEmpty());
}

// A full kind-A table evicts its oldest key; the bound is the limit the table was made with.
TEST(StatTwoKeyTest, DomainLimitEvictsTheOldest) {
  Capture cap([](config::Config& c) { c.StatDomainMaxCount = 2; });
  StatTranxDomain domain(cap.Seams());
  cap.SetConfig([](config::Config& c) { c.StatDomainMaxCount = 100; });  // not read again
  domain.UpdateService(1, 100, AddTime(1, false));
  domain.UpdateService(2, 100, AddTime(2, false));
  domain.UpdateService(3, 100, AddTime(3, false));
  domain.Send(kTime);
  ASSERT_EQ(cap.Sent().size(), 1u);
  EXPECT_EQ(View(cap.Sent()[0]).rows, (Rows{{2, 100, 1, 0, 2}, {3, 100, 1, 0, 3}}));

  // The next period's table has the same bound.
  for (int32_t k = 4; k <= 6; ++k) domain.UpdateService(k, 100, AddTime(k, false));
  domain.Send(kTime + 300000);
  ASSERT_EQ(cap.Sent().size(), 2u);
  EXPECT_EQ(View(cap.Sent()[1]).rows, (Rows{{5, 100, 1, 0, 5}, {6, 100, 1, 0, 6}}));
}

// The gateway table counts only with stat_txgw_enabled (off by default): without it Add leaves
// the table empty and no pack leaves; the switch is read at every Add.
TEST(StatTwoKeyTest, GatewayCountsOnlyWithItsSwitch) {
  Capture cap;
  StatTranxGateway gateway(cap.Seams());
  gateway.Add(1, 200, 10, 3, 4, 0);
  EXPECT_EQ(gateway.Size(), 0);
  gateway.Send(kTime);
  EXPECT_THAT(cap.Zipped(), IsEmpty());

  cap.SetConfig([](config::Config& c) { c.StatTxGatewayEnabled = true; });
  gateway.Add(1, 200, 10, 3, 4, 0);
  cap.SetConfig(nullptr);
  gateway.Add(1, 200, 99, 99, 99, 1);  // switched off again: not counted
  gateway.Send(kTime + 300000);
  ASSERT_EQ(cap.Zipped().size(), 1u);
  EXPECT_EQ(View(cap.Zipped()[0]).rows, (Rows{{1, 200, 1, 0, 10, 3, 4}}));
}

// A limit of 0 or below leaves a kind-A table unbounded and makes a kind-B table refuse every
// new key; neither crashes.
TEST(StatTwoKeyTest, LimitsOfZeroOrBelow) {
  for (const int32_t limit : {0, -1, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(limit);
    Capture cap([&](config::Config& c) {
      c.StatLoginMaxCount = limit;
      c.StatTxGatewayMaxCount = limit;
      c.StatTxGatewayEnabled = true;
    });
    StatTranxLogin login(cap.Seams());
    StatTranxGateway gateway(cap.Seams());
    for (int32_t k = 0; k < 10; ++k) login.UpdateService(k, 1, AddTime(1, false));
    EXPECT_EQ(gateway.GetService(200, 1), nullptr);
    EXPECT_FALSE(gateway.UpdateService(200, 1, [](StatTranxGatewayCount&) { FAIL(); }));
    gateway.Add(1, 200, 1, 1, 1, 0);
    EXPECT_EQ(gateway.Size(), 0);
    login.Send(kTime);
    gateway.Send(kTime);
    ASSERT_EQ(cap.Sent().size(), 1u);
    EXPECT_EQ(View(cap.Sent()[0]).rows.size(), 10u);
    EXPECT_THAT(cap.Zipped(), IsEmpty());
  }
}

// At its limit a kind-B table refuses new pairs while known pairs keep counting; after the flush
// a new pair is taken again.
TEST(StatTwoKeyTest, StatusLimitRefusesUntilTheFlush) {
  Capture cap([](config::Config& c) { c.StatTxStatusMaxCount = 1; });
  StatTranxStatus status(cap.Seams());
  status.Add(200, 7, 10, 0);
  status.Add(404, 7, 20, 0);
  EXPECT_EQ(status.GetService(404, 7), nullptr);
  EXPECT_FALSE(status.UpdateService(500, 7, AddTime(1, true)));
  status.Add(200, 7, 30, 0);
  EXPECT_EQ(status.Size(), 1);
  status.Send(kTime);

  status.Add(404, 7, 40, 0);
  status.Send(kTime + 300000);

  const auto packs = cap.Zipped();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(View(packs[0]).rows, (Rows{{7, 200, 2, 0, 40}}));
  EXPECT_EQ(View(packs[1]).rows, (Rows{{7, 404, 1, 0, 40}}));
}

// The table put in place at a send is sized for the configured limit, but a limit near the 32-bit
// maximum must not reserve gigabytes before a single key has come in.
TEST(StatTwoKeyTest, HugeLimitDoesNotPresizeTheNextTable) {
  Capture cap([](config::Config& c) { c.StatTxStatusMaxCount = INT32_MAX; });
  StatTranxStatus status(cap.Seams());
  status.Add(200, 7, 10, 0);
  status.Send(kTime);
  status.Add(404, 7, 20, 0);
  status.Send(kTime + 300000);
  EXPECT_EQ(cap.Zipped().size(), 2u);
}

// Any error id but 0 counts as one error, negative ones and those whose low 32 bits are 0
// included.
TEST(StatTwoKeyTest, AnyNonZeroErrorIdCounts) {
  struct Case {
    int64_t error_id;
    int64_t errors;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 1}, Case{-5, 1}, Case{int64_t{1} << 32, 1},
                        Case{std::numeric_limits<int64_t>::min(), 1}}) {
    SCOPED_TRACE(c.error_id);
    Capture cap([](config::Config& conf) { conf.StatTxGatewayEnabled = true; });
    StatTranxStatus status(cap.Seams());
    StatTranxGateway gateway(cap.Seams());
    status.Add(200, 1, 10, c.error_id);
    gateway.Add(1, 200, 10, 0, 0, c.error_id);
    status.Send(kTime);
    gateway.Send(kTime);
    const auto packs = cap.Zipped();
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(View(packs[0]).rows.at(0).at(3), c.errors);
    EXPECT_EQ(View(packs[1]).rows.at(0).at(3), c.errors);
  }
}

// Elapsed times of any sign and size are summed, 64-bit sums wrapping.
TEST(StatTwoKeyTest, SumsOfAnySignWrap) {
  Capture cap([](config::Config& c) { c.StatTxGatewayEnabled = true; });
  StatTranxGateway gateway(cap.Seams());
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  gateway.Add(1, 200, kMin32, kMax64, -1, 0);
  gateway.Add(1, 201, -5, kMax64, std::numeric_limits<int64_t>::min(), 0);
  gateway.Add(1, 200, kMin32, kMax64, -1, 0);
  gateway.Send(kTime);
  ASSERT_EQ(cap.Zipped().size(), 1u);
  EXPECT_EQ(View(cap.Zipped()[0]).rows,
            (Rows{{1, 200, 2, 0, 2 * int64_t{kMin32}, -2, -2},
                  {1, 201, 1, 0, -5, kMax64, std::numeric_limits<int64_t>::min()}}));
}

// Until its first Send that finds keys a kind-B table holds at most 700 keys, a 701st evicting
// the oldest; afterwards it holds up to its limit, read at every lookup.
TEST(StatTwoKeyTest, KindBHoldsSevenHundredUntilItsFirstSend) {
  Capture cap;  // stat_ipurl_max_count 10000
  StatRemoteIPURL table(cap.Seams());
  for (int32_t k = 1; k <= 701; ++k) table.GetService(k, 9)->Add(1, false);
  EXPECT_EQ(table.Size(), 700);
  EXPECT_EQ(table.GetService(1, 9)->Count, 0);  // evicted, so made anew (and 2 evicted now)
  table.Send(kTime);
  ASSERT_EQ(cap.Zipped().size(), 1u);
  const auto first = View(cap.Zipped()[0]);
  ASSERT_EQ(first.rows.size(), 700u);
  EXPECT_EQ(first.rows.front(), (std::vector<int64_t>{3, 9, 1, 0, 1}));
  EXPECT_EQ(first.rows.back(), (std::vector<int64_t>{1, 9, 0, 0, 0}));

  for (int32_t k = 1; k <= 900; ++k) ASSERT_NE(table.GetService(k, 9), nullptr);
  EXPECT_EQ(table.Size(), 900);
  cap.SetConfig([](config::Config& c) { c.StatIPURLMaxCount = 901; });
  EXPECT_NE(table.GetService(901, 9), nullptr);
  EXPECT_EQ(table.GetService(902, 9), nullptr);
  EXPECT_NE(table.GetService(1, 9), nullptr);  // known keys still found
  EXPECT_EQ(table.Size(), 901);
}

// A kind-B table whose limit is below 700 refuses at the limit before its first Send.
TEST(StatTwoKeyTest, KindBLimitBelowSevenHundredRefusesFromTheStart) {
  Capture cap([](config::Config& c) {
    c.StatTxGatewayMaxCount = 3;
    c.StatTxGatewayEnabled = true;
  });
  StatTranxGateway gateway(cap.Seams());
  for (int32_t k = 1; k <= 5; ++k) gateway.Add(k, 200, 1, 0, 0, 0);
  EXPECT_EQ(gateway.Size(), 3);
  gateway.Send(kTime);
  ASSERT_EQ(cap.Zipped().size(), 1u);
  EXPECT_EQ(View(cap.Zipped()[0]).rows.front().front(), 1);
}

// A fault in a Send is logged under the member's code and loses only that period's pack.
TEST(StatTwoKeyTest, FaultInSendIsLoggedAndTheNextPeriodGoesOn) {
  Capture cap([](config::Config& c) { c.StatZipEnabled = false; });
  int sends = 0;
  cap.on_send = [&] {
    if (++sends <= 2) throw std::runtime_error("link down");
  };
  StatTranxDomain domain(cap.Seams());
  StatTranxStatus status(cap.Seams());
  domain.UpdateService(1, 2, AddTime(1, false));
  status.Add(200, 2, 1, 0);
  domain.Send(kTime);
  status.Send(kTime);
  ASSERT_EQ(cap.Logs().size(), 2u);
  EXPECT_EQ(cap.Logs()[0].code, "KX542");
  EXPECT_EQ(cap.Logs()[0].text, " Recoverlink down");
  EXPECT_EQ(cap.Logs()[1].code, "KX545");
  EXPECT_EQ(cap.Logs()[1].text, " Recoverlink down");

  domain.UpdateService(3, 4, AddTime(1, false));
  status.Add(404, 4, 1, 0);
  domain.Send(kTime + 300000);
  status.Send(kTime + 300000);
  const auto packs = cap.Sent();
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(View(packs[2]).rows, (Rows{{3, 4, 1, 0, 1}}));
  EXPECT_EQ(View(packs[3]).rows, (Rows{{4, 404, 1, 0, 1}}));
}

}  // namespace
}  // namespace tarvek::agent::stat
