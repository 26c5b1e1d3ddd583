// The gate key and the start and disable lines of every task, and the tasks too small for a file
// of their own (realtime users, application contexts).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/appctx/app_ctx_stat_collector.h"
#include "agent/counter/task_active_tran_count.h"
#include "agent/counter/task_agent_info.h"
#include "agent/counter/task_app_ctx_stat.h"
#include "agent/counter/task_call_meters.h"
#include "agent/counter/task_language_side.h"
#include "agent/counter/task_realtime_user.h"
#include "agent/trace/trace_context_manager.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/realtime_user_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/tx_record.h"
#include "common/util/hll/hyper_log_log.h"
#include "tests/agent/counter/counter_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

// Every seam a task of this folder takes, made over one fixture.
struct AllSeams : testing::CounterTaskFixture {
  using testing::CounterTaskFixture::CounterTaskFixture;

  // Builds the named task over this fixture's members. Several tasks get raw pointers to those
  // members, so the fixture must outlive the task it returns. A name without a branch records a
  // test failure and returns null, and the gate test calls Process on the result straight away, so
  // a new row in its table needs a branch here first.
  TaskPtr Make(const std::string& name) {
    if (name == "TaskActiveTranCount") {
      return NewTaskActiveTranCount({Seams(), &contexts, &active_x, &users, &queries});
    }
    if (name == "TaskRealtimeUser") return NewTaskRealtimeUser({Seams(), &users});
    if (name == "TaskHttpc")
      return std::make_shared<TaskHttpc>(TaskHttpc::Options{Seams(), &httpc});
    if (name == "TaskSql") return std::make_shared<TaskSql>(TaskSql::Options{Seams(), &sql});
    if (name == "TaskAgentInfo") {
      TaskAgentInfo::Options o;
      o.seams = Seams();
      // Stub sources for the agent info task: no boot info, a default container description and a
      // default identity. Both text callbacks drop what they are given, so nothing but the log
      // lines can be observed through them.
      o.boot_info = [] { return nullptr; };
      o.container = [] { return kube::ContainerInfo{}; };
      o.identity = [] { return std::make_shared<const secure::MasterState>(); };
      o.send_text = [](contract::TextKind, std::string) {};
      o.add_hash_text = [](contract::TextKind, int32_t, std::string) {};
      return std::make_shared<TaskAgentInfo>(std::move(o));
    }
    if (name == "TaskAppCtxStat") {
      return std::make_shared<TaskAppCtxStat>(TaskAppCtxStat::Options{Seams(), &app_ctx});
    }
    if (name == "TaskActiveStatsForPython") {
      return std::make_shared<TaskActiveStatsForPython>(
          TaskActiveStatsForPython::Options{Seams(), &chan, &queries});
    }
    if (name == "TaskDbPoolForPython") {
      return std::make_shared<TaskDbPoolForPython>(
          TaskDbPoolForPython::Options{Seams(), &pools, &queries});
    }
    ADD_FAILURE() << name;
    return nullptr;
  }

  trace::TxRouter router;
  // Members are built in declaration order and destroyed in reverse. The router stands above so
  // that it exists before the manager receives its address and outlives it. The clock comes from
  // the base fixture, which is built before any member here.
  trace::TraceContextManager contexts{[this] {
    trace::TraceContextManager::Options o;
    o.router = &router;
    o.clock = &clock;
    return o;
  }()};
  meter::MeterActiveX active_x{{conf.Fn(), &clock}};
  meter::MeterUsers users{{conf.Fn(), &clock}};
  meter::MeterHTTPC httpc{{conf.Fn(), &clock}};
  meter::MeterSQL sql{{conf.Fn(), &clock}};
  meter::MeterConnPool pools{{conf.Fn(), &clock}};
  activestats::ActiveStatsQueue chan{activestats::kActiveStatsCapacity, &clock};
  testing::FakeQueries queries;
  // Filled by the send callback of app_ctx below. It is declared first so that it is still alive
  // whenever the collector can call back.
  std::vector<std::shared_ptr<pack::Pack>> app_ctx_sent;
  appctx::AppCtxStatCollector app_ctx{
      {conf.Fn(), &clock, [] { return std::make_shared<const secure::MasterState>(); },
       [this](pack::PackPtr p) { app_ctx_sent.push_back(std::move(p)); },
       [](std::string_view, std::string_view) {}}};
};

// Runs each task three times over one fixture: switched on, switched off with logging on, then
// switched off with a change that no longer turns logging on. The first pass must give the start
// line, the second the disable line, and the third nothing.
TEST(CounterTaskGatesTest, EachGateLogsItsLinesWithCounterLogEnabled) {
  struct Case {
    // One gate: off clears the switch under test, and disable and start are the exact texts
    // expected, without the "print " prefix. The disable text also labels the trace, because a
    // task name may occur twice.
    std::string task;
    std::function<void(config::Config&)> off;
    std::string disable;
    std::string start;
  };
  // TaskRealtimeUser has two rows because either of two switches stops it. Each switch has its own
  // disable line, KX361-02 or KX361-01, while the start line is the same. TaskAppCtxStat uses one
  // code, KX314-02, for both of its lines.
  const std::vector<Case> cases = {
      {"TaskActiveTranCount", [](config::Config& c) { c.CounterEnabledAct_ = false; },
       "KX311-01 Disable counter, active tran count", "KX311-02 Start counter, active tran count"},
      {"TaskRealtimeUser", [](config::Config& c) { c.RealtimeUserEnabled = false; },
       "KX361-02 Disable RealtimeUserEnabled", "KX361-03 Start counter, user"},
      {"TaskRealtimeUser", [](config::Config& c) { c.CounterEnabledUser_ = false; },
       "KX361-01 Disable counter, user", "KX361-03 Start counter, user"},
      {"TaskHttpc", [](config::Config& c) { c.CounterEnabledHttpc_ = false; },
       "KX341-01 Disable counter, httpc", "KX341-02 Start counter, httpc"},
      {"TaskSql", [](config::Config& c) { c.CounterEnabledSql_ = false; },
       "KX371-01 Disable counter, sql", "KX371-02 Start counter, sql"},
      {"TaskAgentInfo", [](config::Config& c) { c.CounterEnabledAgentInfo_ = false; },
       "KX321-01 Disable counter, agent info", "KX321-02 Start counter, agent info"},
      {"TaskAppCtxStat", [](config::Config& c) { c.AppContextEnabled = false; },
       "KX314-02 Disable AppContext", "KX314-02 Start AppContext"},
      {"TaskActiveStatsForPython", [](config::Config& c) { c.CounterEnabledActiveStats_ = false; },
       "KX313-01 Disable counter, active_stats", "KX313-02 Start counter, active_stats"},
      {"TaskDbPoolForPython", [](config::Config& c) { c.CounterEnabledDBPool_ = false; },
       "KX375-01 Disable counter, db pool", "KX375-02 Start counter, db pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disable);
    AllSeams s([&](config::Config& conf) {
      conf.CounterLogEnabled = true;
      // Set for every row, so that the TaskAppCtxStat row begins switched on whatever the default
      // is.
      conf.AppContextEnabled = true;
    });
    TaskPtr task = s.Make(c.task);
    auto pack = pack::NewCounterPack1();
    task->Process(*pack);
    s.conf.Set([&](config::Config& conf) {
      conf.CounterLogEnabled = true;
      conf.AppContextEnabled = true;
      // Must come after the two assignments: the TaskAppCtxStat row clears the same
      // AppContextEnabled that was just set, and in the other order its gate would stay open.
      c.off(conf);
    });
    task->Process(*pack);
    s.conf.Set([&](config::Config& conf) { c.off(conf); });
    task->Process(*pack);  // silent without _counter_log_enabled

    std::vector<std::string> lines;
    // Keeps only printed lines and cuts the six characters of "print ", so "print KX341-02 Start
    // counter, httpc" becomes "KX341-02 Start counter, httpc". Recovery lines from a failing pass
    // and the KX314-03 line of a processed pass are dropped, since they say nothing about the
    // gate.
    for (const std::string& line : s.Lines()) {
      if (line.starts_with("print ") && line.find(" Recover") == std::string::npos &&
          line.find("KX314-03") == std::string::npos) {
        lines.push_back(line.substr(6));
      }
    }
    // Comparing the whole list checks order and number together: a repeated start or disable line
    // fails as surely as a missing one.
    EXPECT_EQ(lines, (std::vector<std::string>{c.start, c.disable}));
  }
}

// Two different user ids go into the meter, and one pass must send one pack with the time of the
// counter pack's header.
TEST(TaskRealtimeUserTest, SendsTheEstimateStampedWithThePackTime) {
  AllSeams s;
  TaskPtr task = s.Make("TaskRealtimeUser");
  s.users.AddMeterUsers(11);
  s.users.AddMeterUsers(12);
  auto counter = pack::NewCounterPack1();
  counter->header.Time = 1'700'000'005'000;
  task->Process(*counter);

  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(s.Sent().size(), 1u);
  auto users = std::dynamic_pointer_cast<pack::RealtimeUserPack>(s.Sent()[0]);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->header.Time, 1'700'000'005'000);
  // The pack carries the estimator as bytes, not a number. Rebuilding it from Logbits and asking
  // for its cardinality shows that both ids, 11 and 12, survived the serialization.
  EXPECT_EQ(hll::NewHyperLogLogFromBytes(users->Logbits).Cardinality(), 2u);
}

TEST(TaskRealtimeUserTest, AFailingSendIsLoggedWithTheRecoveryLine) {
  AllSeams s;
  // Built directly because Make always passes the fixture's own seams. The lambda takes a copy of
  // them and replaces only send, so the log still goes to the fixture.
  TaskRealtimeUser task({[&] {
                           CounterTaskSeams seams = s.Seams();
                           seams.send = [](pack::PackPtr) {
                             throw std::runtime_error("queue gone");
                           };
                           return seams;
                         }(),
                         &s.users});
  auto counter = pack::NewCounterPack1();
  task.Process(*counter);
  // The exception must end inside Process and leave its message in the log. The message follows
  // "Recover" with no space between, and the list holds nothing else, so a start line under this
  // configuration would fail too.
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"print KX361 process Recoverqueue gone"}));
}

TEST(TaskAppCtxStatTest, HandsThePackTimeToTheCollectorOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    AllSeams s([&](config::Config& c) {
      c.AppContextEnabled = enabled;
      c.CounterLogEnabled = true;
    });
    s.app_ctx.Run();
    lang::TxRecord tx;
    tx.Elapsed = 20;
    s.app_ctx.EndTx("shop", tx);
    // A transaction ends and 5,000 ms pass whether the switch is on or off, so the switch alone
    // decides if a pack is sent.
    s.clock.Advance(5'000);
    TaskPtr task = s.Make("TaskAppCtxStat");
    auto counter = pack::NewCounterPack1();
    counter->header.Time = 1'700'000'005'000;
    task->Process(*counter);

    ASSERT_EQ(s.app_ctx_sent.size(), enabled ? 1u : 0u);
    // With the switch off there is no pack to index, and the count above has already checked
    // everything.
    if (!enabled) continue;
    EXPECT_EQ(s.app_ctx_sent[0]->GetTime(), 1'700'000'005'000);
    // Only the last line is compared, because the start line comes before it when the counter log
    // is on.
    EXPECT_EQ(s.Lines().back(), "print KX314-03 AppCtxStat processed at time=1700000005000");
  }
}

}  // namespace
}  // namespace tarvek::agent::counter
