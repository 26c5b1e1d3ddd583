/*
 * Drives the tag counter loop and its tasks with every outside dependency replaced by a member of
 * TagFixture. A turn of the loop waits for the next window on the manual clock, stamps packs with
 * the window's start and lets the tasks fill and send them. The task tests skip the loop and call
 * Process directly with a fresh pack, so they control the time between samples themselves. Tests
 * steer the code by changing the fixture's fields between turns, then read the recorded packs,
 * started commands and log lines. Meters, retry counts and CPU samples persist between calls, so
 * the order of turns matters.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/countertag/tag_counter_manager.h"
#include "agent/countertag/tag_tasks.h"
#include "gtest/gtest.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::countertag {
namespace {

// 192.168.1.2 in network order.
constexpr int32_t kIp192_168_1_2 = static_cast<int32_t>(0xC0A80102u);
// 2023-11-14 22:13:21.234 UTC: inside a window of every interval used here, not on a boundary.
constexpr int64_t kStart = 1700000001234;

// Seams of the tag manager: a manual clock, a configuration record, an identity, an environment
// map, a process finder that knows `running`, recorders of sends, restarts and log lines.
struct TagFixture {
  // The callbacks capture this fixture and the meters point at its clock, so it must stay where it
  // was built. Configuration is looked up at each call, which is why a test can assign a new
  // record to config halfway through.
  explicit TagFixture(const std::function<void(config::Config&)>& change = nullptr)
      : clock(kStart),
        config(testing::ConfigWith(change)),
        status(meter::MeterOptions{[this] { return config; }, &clock}),
        gateway(meter::MeterOptions{[this] { return config; }, &clock}) {
    // The server time offset is set by a free function and so is not part of the fixture. Setting
    // it to zero keeps a value from another test out of this one's window times.
    dateutil::SetServerDelta(0);
    identity.PCODE = 11;
    identity.OID = 22;
    identity.ONAME = "host-a";
    identity.IP = kIp192_168_1_2;
    identity.MeterIP = "uuid-1";
    env.config = [this] { return config; };
    env.clock = &clock;
    // Hands out a copy of the identity as it is at the time of the call, so a test's change to it
    // is seen by the next turn.
    env.identity = [this] { return std::make_shared<const secure::MasterState>(identity); };
    env.send = [this](pack::PackPtr p) {
      sent.push_back(pack::PackAs<pack::TagCountPack>(std::move(p)));
    };
    env.print = [this](std::string_view code, std::string_view text) {
      log.emplace_back(code, text);
    };
    env.getenv = [this](const std::string& name) {
      auto at = vars.find(name);
      return at == vars.end() ? std::string() : at->second;
    };
    env.cpu_count = [] { return 6; };
    // The running flag alone decides the answer. A recorded start command does not set it, so a
    // process stays down until the test says otherwise.
    env.find_pids = [this](const std::string& name) -> Result<std::vector<int32_t>> {
      if (running) return std::vector<int32_t>{42};
      return Result<std::vector<int32_t>>::Failure("no processes found with the name '" + name +
                                                   "'");
    };
    // cpu_times is empty unless a test sets it, in which case the sample also carries CPU time per
    // process.
    env.process_info = [this](const std::string&) {
      sys::ProcessFigures f;
      f.figures = sys::Figures{{"cpu_proc", 12.5}, {"heap_proc", 4096}};
      f.cpu_times = cpu_times;
      return f;
    };
    // The one command line that fails is "bad"; others echo their own text, so a test can see
    // which command was run.
    env.shell = [this](const std::string& line) -> Result<std::string> {
      if (line == "bad") return Result<std::string>::Failure("command failed: 1");
      return "info of " + line;
    };
    // Only records the line; no process is started.
    env.start_shell = [this](const std::string& line) { started.push_back(line); };
    env.status = &status;
    env.gateway = &gateway;
  }

  // Returns the packs in the order they were sent, so back() is the latest and an index matches
  // the turn that sent it.
  std::vector<std::shared_ptr<pack::TagCountPack>> OfCategory(const std::string& category) const {
    std::vector<std::shared_ptr<pack::TagCountPack>> out;
    for (const auto& p : sent) {
      if (p->Category == category) out.push_back(p);
    }
    return out;
  }

  dateutil::ManualClock clock;
  std::shared_ptr<const config::Config> config;
  meter::MeterStatus status;
  meter::MeterGateway gateway;
  secure::MasterState identity;
  std::map<std::string, std::string> vars;
  bool running = false;
  std::optional<sys::CpuTimes> cpu_times;
  TagCounterEnv env;
  // Kept shared: the test reads the packs after the tasks sent them.
  std::vector<std::shared_ptr<pack::TagCountPack>> sent;
  std::vector<std::string> started;
  std::vector<std::pair<std::string, std::string>> log;
};

// At least 3 s, and one pause up to the next window's start: an idle loop does not poll.
TEST(TagCounterSleepx, WaitsOnceMoreUpToTheNextWindow) {
  struct Case {
    int64_t start;
    std::vector<int64_t> pauses;
    int64_t end;
  };
  // From 1000 the next boundary is 4000 ms away, which is longer than the minimum, so the wait
  // ends on it. From 4999 it is 1 ms away and from 8000 it is 2000 ms away, so the 3000 ms minimum
  // applies and the wait ends past the boundary.
  for (const Case& c :
       {Case{1000, {4000}, 5000}, Case{4999, {3000}, 7999}, Case{8000, {3000}, 11000}}) {
    SCOPED_TRACE(c.start);
    dateutil::ManualClock clock(c.start);
    std::vector<int64_t> pauses;
    ASSERT_TRUE(Sleepx(5000, clock, [&](int64_t ms) {
      pauses.push_back(ms);
      // The pause moves the manual clock itself, so the test takes no real time and the end of the
      // wait can be checked exactly.
      clock.Advance(ms);
      return true;
    }));
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(clock.Now(), c.end);
  }
}

TEST(TagCounterLoop, PacksLeaveEveryWindowStampedWithItsStart) {
  struct Case {
    int32_t configured;
    int64_t spacing;
  };
  // A configured 1000 ms is raised to 5000, while 60000 is used as it is.
  for (const Case c : {Case{1000, 5000}, Case{60000, 60000}}) {
    SCOPED_TRACE(c.configured);
    TagFixture f([&](config::Config& conf) { conf.TagCountInterval = c.configured; });
    TagCounterLoop loop(f.env);
    ASSERT_EQ(loop.interval_ms(), c.spacing);
    std::vector<int64_t> stamps;
    for (int i = 0; i < 4; ++i) {
      // The test does not move the clock; the turn does, by waiting for its window.
      loop.Turn();
      const auto status = f.OfCategory("tx_status");
      ASSERT_EQ(status.size(), static_cast<size_t>(i + 1));
      const int64_t time = status.back()->GetTime();
      // Together these three checks say that the stamp is the start of the window that holds the
      // current time.
      EXPECT_EQ(time % c.spacing, 0);
      EXPECT_LE(time, f.clock.Now());
      EXPECT_LT(f.clock.Now(), time + c.spacing);
      EXPECT_EQ(status.back()->GetPCODE(), 11);
      EXPECT_EQ(status.back()->GetTag("oname"), "host-a");
      stamps.push_back(time);
    }
    // The first stamp is the boundary after the start, not the one before it: 1700000005000 for 5
    // s windows and 1700000040000 for 60 s windows.
    EXPECT_EQ(stamps.front(), (kStart / c.spacing + 1) * c.spacing);
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], c.spacing);
  }
}

TEST(TagCounterLoop, NothingLeavesWithoutIdentityOrWhenOff) {
  TagFixture f;
  TagCounterLoop loop(f.env);
  // Either half of the identity being zero is enough to hold back the packs, so each is tested
  // with the other one set.
  f.identity.OID = 0;
  loop.Turn();
  f.identity.OID = 22;
  f.identity.PCODE = 0;
  loop.Turn();
  EXPECT_TRUE(f.sent.empty());

  f.identity.PCODE = 11;
  f.config = testing::ConfigWith([](config::Config& c) { c.TagCounterEnabled = false; });
  loop.Turn();
  EXPECT_TRUE(f.sent.empty());

  f.config = testing::ConfigWith();
  loop.Turn();
  // The turns held back did not use up the metering task's first turn: its pack still leaves on
  // the first turn that may send.
  EXPECT_EQ(f.OfCategory("metering").size(), 1u);
  EXPECT_EQ(f.OfCategory("tx_status").size(), 1u);
}

TEST(TagTaskMetering, FirstTurnThenOncePerFiveMinutePeriod) {
  TagFixture f([](config::Config& conf) { conf.TagCountInterval = 60000; });
  TagCounterLoop loop(f.env);
  // Twelve turns of 60 s cover two full 5-minute periods and part of a third, enough to tell the
  // first-turn rule from the periodic one.
  for (int i = 0; i < 12; ++i) loop.Turn();
  const auto metering = f.OfCategory("metering");
  // The windows run from 1700000040000 to 1700000700000: the first turn, then the three turns
  // whose windows begin on a 5-minute boundary (1700000100000, ...400000, ...700000).
  ASSERT_EQ(metering.size(), 4u);
  EXPECT_EQ(metering[0]->GetTime(), 1700000040000);
  for (size_t i = 1; i < metering.size(); ++i) {
    EXPECT_EQ(metering[i]->GetTime(), 1700000100000 + 300000 * static_cast<int64_t>(i - 1));
  }
}

TEST(TagTaskMetering, TagsFromTheEnvironmentAndIdentity) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string otype, subtype, csp;
  };
  // The defaults 1 and 3 belong together. Once tarvek.otype is set, a missing subtype is sent as
  // empty text and does not fall back to 3.
  const Case cases[] = {
      {{}, "1", "3", ""},
      {{{"tarvek.otype", "7"}}, "7", "", ""},
      {{{"tarvek.otype", "7"}, {"tarvek.osubtype", "2"}, {"CLOUD_PLATFORM", "cloudx"}},
       "7",
       "2",
       "cloudx"},
  };
  for (const Case& c : cases) {
    TagFixture f;
    f.vars = c.vars;
    // A new task for each case, so that each one sends on its first turn without regard to the
    // 5-minute boundary.
    TagTaskMetering task(&f.env);
    task.Process(pack::NewTagCountPack());
    ASSERT_EQ(f.sent.size(), 1u);
    const auto& p = *f.sent[0];
    EXPECT_EQ(p.Category, "metering");
    EXPECT_EQ(p.GetTag("otype"), c.otype);
    EXPECT_EQ(p.GetTag("subtype"), c.subtype);
    EXPECT_EQ(p.GetTag("csp"), c.csp);
    // This task writes the address as a signed decimal number: 0xC0A80102 is 3232235778, and less
    // 2^32 that is -1062731518. The log task writes the same address in dotted form.
    EXPECT_EQ(p.GetTag("ip"), "-1062731518");
    EXPECT_EQ(p.GetTag("host_uuid"), "uuid-1");
    EXPECT_EQ(p.GetLong("mcore"), 6);
  }
}

TEST(TagTaskTxStatus, QuietWindowAndSwappedBuckets) {
  TagFixture f;
  TagTaskTxStatus task(&f.env);
  task.Process(pack::NewTagCountPack());
  ASSERT_EQ(f.sent.size(), 1u);
  for (const char* key : {"200_total_count", "200_total_time", "400_total_count", "400_total_time",
                          "500_total_count", "500_total_time"}) {
    // Checks that the key exists apart from its value: the totals of the three classes are sent
    // even when they are zero.
    ASSERT_NE(f.sent[0]->Get(key), nullptr) << key;
    EXPECT_EQ(f.sent[0]->GetLong(key), 0) << key;
  }
  EXPECT_EQ(f.sent[0]->Size(), 6);

  f.status.Add(200, 10);
  f.status.Add(201, 5);
  f.status.Add(404, 7);
  task.Process(pack::NewTagCountPack());
  const auto& p = *f.sent[1];
  // 200 and 201 both count towards the 200 class, giving 2 requests and 10 + 5 = 15 ms. Each
  // status seen also gets keys of its own.
  EXPECT_EQ(p.GetLong("200_total_count"), 2);
  EXPECT_EQ(p.GetLong("200_total_time"), 15);
  EXPECT_EQ(p.GetLong("400_total_time"), 7);
  EXPECT_EQ(p.GetLong("201_count"), 1);
  EXPECT_EQ(p.GetLong("404_time"), 7);

  // Taken once: the next window starts empty again.
  task.Process(pack::NewTagCountPack());
  EXPECT_EQ(f.sent[2]->GetLong("200_total_count"), 0);
  // Back to the six totals: keys of single statuses last only for the window in which the status
  // was seen.
  EXPECT_EQ(f.sent[2]->Size(), 6);
}

TEST(TagTaskTxGateway, OffByDefaultThenTheBucket) {
  TagFixture f;
  TagTaskTxGateway task(&f.env);
  // Added while the task is still off. The count of 1 further down is this same entry, so a
  // disabled task leaves the bucket untouched.
  f.gateway.Add(0, 30, 10, 20, -5);
  task.Process(pack::NewTagCountPack());
  EXPECT_TRUE(f.sent.empty());

  f.config = testing::ConfigWith([](config::Config& c) { c.TxGatewayMeterEnabled = true; });
  task.Process(pack::NewTagCountPack());
  ASSERT_EQ(f.sent.size(), 1u);
  const auto& p = *f.sent[0];
  EXPECT_EQ(p.Category, "tx_gw");
  EXPECT_EQ(p.GetLong("count"), 1);
  EXPECT_EQ(p.GetLong("error_count"), 1);
  EXPECT_EQ(p.GetLong("total_time"), 30);
  EXPECT_EQ(p.GetLong("gw_time"), 10);
  EXPECT_EQ(p.GetLong("api_time"), 20);
}

std::function<void(config::Config&)> OssLog(int32_t retry_max) {
  // Captures the maximum by value, so the returned function stays valid after this call and can be
  // applied inside another change, as later tests do.
  return [retry_max](config::Config& c) {
    c.OSSLogEnabled = true;
    c.OSSLogProcess = "logd";
    c.OSSLogCommandStart = "start-logd";
    c.OSSLogProcessRetryMax = retry_max;
  };
}

TEST(TagTaskOSSLog, RestartsUpToTheMaximumOverTheAgentsLife) {
  struct Case {
    int32_t retry_max;
    std::string running;  // per turn: 'u' process up, 'd' down
    size_t starts;
    size_t packs;
    int32_t retry;
  };
  // With a maximum of 3, the first three turns each start the process and send a pack, and the
  // last two do neither. A maximum of 0 means no limit, and the retry count then stays at 1.
  const Case cases[] = {
      {3, "ddddd", 3, 3, 3},
      {0, "ddddd", 5, 5, 1},
      // A turn that finds the process up does not give the restarts back.
      {3, "ddudd", 3, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    TagFixture f(OssLog(c.retry_max));
    TagTaskOSSLog task(&f.env);
    for (char state : c.running) {
      // Set before each turn, because the task looks for the process anew each time.
      f.running = state == 'u';
      task.Process(pack::NewTagCountPack());
    }
    EXPECT_EQ(f.started.size(), c.starts);
    EXPECT_EQ(f.OfCategory("log_open_counter").size(), c.packs);
    EXPECT_EQ(task.retry(), c.retry);
    for (const auto& line : f.started) EXPECT_EQ(line, "start-logd");
  }
}

TEST(TagTaskOSSLog, ExhaustedRetriesLogAndSendNothing) {
  TagFixture f(OssLog(1));
  TagTaskOSSLog task(&f.env);
  task.Process(pack::NewTagCountPack());
  // The first turn used up the single retry and logged its own lines; clearing them leaves those
  // of the second turn.
  f.log.clear();
  task.Process(pack::NewTagCountPack());
  EXPECT_EQ(f.sent.size(), 1u);
  ASSERT_EQ(f.log.size(), 2u);
  // The stopped message is logged first and the limit is reported after it, so the order of the
  // two lines is fixed.
  EXPECT_EQ(f.log[0].first, "KX140102");
  EXPECT_EQ(f.log[0].second, "The logd process is stopped. Start it. command : start-logd");
  EXPECT_EQ(f.log[1].first, "KX140103");
  EXPECT_EQ(f.log[1].second, "The number of retries has been exceeded. retry : 1");
}

TEST(TagTaskOSSLog, TagsFiguresAndCpuTimePerWholeSecond) {
  TagFixture f([](config::Config& c) {
    // Applies the shared settings first, then adds this test's own on top.
    OssLog(3)(c);
    c.Oname = "configured";
    c.OSSLogProcessPath = "/usr/bin";
    c.OSSLogConfig = "logd.conf";
    c.OSSLogConfigPath = "/etc";
    c.OSSLogCommandInfo = "logd -v";
  });
  f.running = true;
  TagTaskOSSLog task(&f.env);
  auto first = pack::NewTagCountPack();
  // The pack arrives with a name already on it, as from the loop; the configured Oname is expected
  // to replace it.
  first->PutTag("oname", "host-a");
  f.cpu_times = sys::CpuTimes{{1, 1000}, {2, 500}};
  task.Process(std::move(first));

  ASSERT_EQ(f.sent.size(), 1u);
  const auto& p = *f.sent[0];
  EXPECT_EQ(p.Category, "log_open_counter");
  const std::map<std::string, std::string> tags = {
      {"otype", "21"},
      {"subtype", "1"},
      {"ip", "192.168.1.2"},
      {"host_uuid", "uuid-1"},
      {"oname", "configured"},
      {"process", "logd"},
      {"process_path", "/usr/bin"},
      {"config", "logd.conf"},
      {"config_path", "/etc"},
  };
  for (const auto& [tag, text] : tags) EXPECT_EQ(p.GetTag(tag), text) << tag;
  EXPECT_EQ(p.GetLong("mcore"), 6);
  EXPECT_FLOAT_EQ(p.GetFloat("cpu_proc"), 12.5f);
  EXPECT_EQ(p.GetLong("heap_use"), 4096);
  // One sample gives no difference to divide, so the first pack carries no CPU time, though the
  // other process figures are there.
  EXPECT_EQ(p.Get("cpu_time"), nullptr);
  EXPECT_EQ(p.Data->GetString("description"), "info of logd -v");

  // 5.9 s later: process 1 used 3000 ms, process 2 is gone, process 3 is new: 3000 / 5 s.
  f.clock.Advance(5900);
  // Only process 1 is in both samples. The 99999 ms of process 3 were used before it was first
  // seen and would swamp the rate if they were counted.
  f.cpu_times = sys::CpuTimes{{1, 4000}, {3, 99999}};
  task.Process(pack::NewTagCountPack());
  EXPECT_EQ(f.sent[1]->GetLong("cpu_time"), 600);

  // Under a whole second: no rate, the pack still leaves.
  f.clock.Advance(900);
  // Process 1 did use 500 ms more, but 900 ms is zero whole seconds, so there is nothing to divide
  // by.
  f.cpu_times = sys::CpuTimes{{1, 4500}};
  task.Process(pack::NewTagCountPack());
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[2]->Get("cpu_time"), nullptr);
}

TEST(TagTaskOSSLog, FailedInfoCommandLeavesNoDescription) {
  TagFixture f([](config::Config& c) {
    OssLog(3)(c);
    c.OSSLogCommandInfo = "bad";
  });
  f.running = true;
  TagTaskOSSLog task(&f.env);
  task.Process(pack::NewTagCountPack());
  ASSERT_EQ(f.sent.size(), 1u);
  // The failure costs only the description; the pack itself is still sent.
  EXPECT_EQ(f.sent[0]->Get("description"), nullptr);
}

}  // namespace
}  // namespace tarvek::agent::countertag
