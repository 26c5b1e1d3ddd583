// One counter window of an application of type 3: the whole task list run on one CounterPack1
// over full meters (307 callers in each caller table of the transaction meter, 107 SQL
// connections, 107 HTTP-call hosts, 7000 users), against writing the resulting CounterPack1 to
// bytes in the same run. The counter vs_write is the window's rate over the rate of writing its
// pack (BM_WriteCounterPack, run first), on the wall clock; vs_write_cpu the same on the process's
// CPU time (the process tasks read /proc, so the two differ).
//
// The meters, the configuration record (types 3, project 77, object 5) and the send entry point (a
// counter) are the benchmark's own; so are the seams of the transaction, call, user, language-side
// and agent-information tasks. The process and host tasks read the real /proc over the process-
// wide probes. The language-side background tasks are not started: Process alone is measured.
// The meters are filled again before every window, outside the measured time.
//
// The C library's allocator keeps what a window frees for the next one (no trimming, no mapping
// of large blocks of their own): otherwise every window faults in fresh pages, whose cost depends
// on the machine (tens of microseconds a fault on some virtual machines) far more than the
// window's own work does.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/alert/hit_map_alert.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/counter/counter_manager.h"
#include "agent/counter/counter_tasks.h"
#include "agent/counter/host_task_env.h"
#include "agent/counter/task_active_tran_count.h"
#include "agent/counter/task_agent_info.h"
#include "agent/counter/task_app_ctx_stat.h"
#include "agent/counter/task_call_meters.h"
#include "agent/counter/task_host.h"
#include "agent/counter/task_language_side.h"
#include "agent/counter/task_proc.h"
#include "agent/counter/task_realtime_user.h"
#include "agent/counter/task_transaction.h"
#include "agent/data/send.h"
#include "agent/kube/container.h"
#include "agent/meter/meter_active_x.h"
#include "agent/meter/meter_conn_pool.h"
#include "agent/meter/meter_httpc.h"
#include "agent/meter/meter_service.h"
#include "agent/meter/meter_sql.h"
#include "agent/meter/meter_users.h"
#include "agent/osinfo/probe_env.h"
#include "agent/secure/security_master.h"
#include "agent/util/sys/sys_env.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/tx_record.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/trace_road_fixture.h"
#include "tests/testing/config_record.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;
using namespace tarvek::agent::counter;

constexpr int64_t kOwnPcode = 77;
constexpr int64_t kOtherPcode = 78;
constexpr int kCallers = 307;
constexpr int kConnections = 107;
constexpr int kUsers = 7000;
constexpr int16_t kAppType = 3;

// No language side answers here: the queries send nothing.
class NoQueries final : public ActiveTxQueries {
 public:
  void QueryActiveStats() override {}
  void QueryDbConnPool() override {}
};

struct Window {
  dateutil::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<const config::Config> conf = testing::ConfigWith([](config::Config& c) {
    c.PCODE = kOwnPcode;
    c.OID = 5;
    c.AppType = kAppType;
  });
  config::ConfigFn config = [this] { return conf; };
  alert::HitMapAlerts alerts{{config, &clock}};
  meter::MeterService service{{config, &clock, &alerts}};
  meter::MeterActiveX active{{config, &clock}};
  meter::MeterUsers users{{config, &clock}};
  kube::ContainerClient container{kube::ProcessContainerClientOptions(config)};  // never started
  CounterStaticAgentBootInfo boot_info;                                          // stays empty
  NoQueries queries;
  meter::MeterSQL sql{{config, &clock}};
  meter::MeterHTTPC httpc{{config, &clock}};
  meter::MeterConnPool pools{{config, &clock}};
  activestats::ActiveStatsQueue active_stats{activestats::kActiveStatsCapacity};
  const std::shared_ptr<const sys::HostSources> host = std::make_shared<const sys::HostSources>();
  // The open-transaction table (empty) and the application-context collector.
  agent::trace::testing::TraceRoadFixture road;
  int64_t sent = 0;
  // The process wiring's sender, dropping every pack; the tasks get the seams below instead.
  data::Sender dropping{data::SendTarget{}};
  CounterTaskSeams seams{config, &clock, [](std::string_view, std::string_view) {},
                         [](std::string_view, std::string_view) {},
                         [this](pack::PackPtr) { ++sent; }};
  TaskList tasks;

  Window() {
    for (int64_t u = 1; u <= kUsers; ++u) users.AddMeterUsers(u);
    tasks = BuildCounterTasks(CounterTaskSettings{kAppType, false}, Makers());
  }

  // The host probes of the process, with the window's configuration and an empty identity.
  HostTaskEnv HostEnv() const {
    HostTaskEnv env;
    env.config = config;
    env.clock = &dateutil::SystemClock();
    env.sys = sys::ProcessSysEnv(host, [] { return kAppType; });
    env.cpu_count = [] { return osinfo::StartCpuCount(); };
    env.home = [] { return std::string("."); };
    env.identity = [] { return std::make_shared<const secure::MasterState>(); };
    env.add_self_cpu = [](float) {};
    env.add_self_mem = [](int64_t) {};
    env.log = [](std::string_view, std::string_view) {};
    return env;
  }

  CounterTaskMakers Makers() {
    CounterTaskMakers m;
    m.transaction = [this] {
      return std::make_shared<TaskTransaction>(
          TaskTransactionEnv{config, &service, &active, seams.send, seams.send, seams.print});
    };
    m.active_tran_count = [this] {
      TaskActiveTranCount::Options o =
          TaskActiveTranCount::ProcessOptions(*road.road, config, queries, dropping);
      o.seams = seams;
      o.active_x = &active;
      o.users = &users;
      return NewTaskActiveTranCount(o);
    };
    m.realtime_user = [this] { return NewTaskRealtimeUser({seams, &users}); };
    m.httpc = [this] { return std::make_shared<TaskHttpc>(TaskHttpc::Options{seams, &httpc}); };
    m.sql = [this] { return std::make_shared<TaskSql>(TaskSql::Options{seams, &sql}); };
    m.agent_info = [this] {
      TaskAgentInfo::Options o;
      o.seams = seams;
      o.boot_info = [this] { return boot_info.Get(); };
      o.container = [this] { return container.Get(); };
      o.identity = [] { return std::make_shared<const secure::MasterState>(); };
      o.send_text = [this](contract::TextKind, std::string) { ++sent; };
      o.add_hash_text = [](contract::TextKind, int32_t, std::string) {};
      return std::make_shared<TaskAgentInfo>(o);
    };
    m.proc = [this] { return NewTaskProc(HostEnv()); };
    m.heap_mem = [this] { return std::make_shared<TaskHeapMem>(HostEnv()); };
    m.pack_version = [this] { return std::make_shared<TaskPackVersion>(HostEnv()); };
    m.system_perf = [this] { return std::make_shared<TaskSystemPerf>(HostEnv()); };
    m.active_stats_for_python = [this] {
      TaskActiveStatsForPython::Options o =
          TaskActiveStatsForPython::ProcessOptions(config, active_stats, queries, dropping);
      o.seams = seams;
      return std::make_shared<TaskActiveStatsForPython>(o);
    };
    m.db_pool_for_python = [this] {
      TaskDbPoolForPython::Options o =
          TaskDbPoolForPython::ProcessOptions(*road.road, config, queries, dropping);
      o.seams = seams;
      o.pools = &pools;
      return std::make_shared<TaskDbPoolForPython>(o);
    };
    m.app_ctx_stat = [this] {
      TaskAppCtxStat::Options o = TaskAppCtxStat::ProcessOptions(*road.road, config, dropping);
      o.seams = seams;
      return std::make_shared<TaskAppCtxStat>(o);
    };
    return m;
  }

  // A window's worth of work in every meter: each caller table full, every connection and host
  // used; the users stay known (the clock does not move).
  void Fill() {
    for (int32_t i = 1; i <= kCallers; ++i) {
      lang::TxRecord tx;
      tx.Elapsed = 10 * i;
      tx.SqlTime = 3;
      tx.HttpcTime = 2;
      service.Add(tx, kOwnPcode, i, i);
      lang::TxRecord other;
      other.Elapsed = 5 * i;
      service.Add(other, kOtherPcode, i, i);
      service.AddArrival();
    }
    for (int32_t i = 1; i <= kConnections; ++i) {
      sql.Add(1000 + i, 10, i % 10 == 0);
      sql.AddFetch(1000 + i, 20, 3);
      httpc.Add(2000 + i, 20, i % 10 == 0);
    }
  }

  std::shared_ptr<pack::CounterPack1> Run() {
    auto pack = pack::NewCounterPack1();
    pack->header.Pcode = kOwnPcode;
    pack->header.Oid = 5;
    pack->header.Time = clock.Now() / 5000 * 5000;
    pack->ApType = kAppType;
    pack->CollectIntervalMs = 5000;
    pack->Duration = 5;
    ExecuteTasks(*pack, tasks, kAppType);
    return pack;
  }
};

Window& TheWindow() {
  static Window* window = new Window();  // the tasks live as long as the process, as in the agent
  return *window;
}

// The pack of a full window, made once.
const pack::CounterPack1& FullPack() {
  static const std::shared_ptr<pack::CounterPack1> pack = [] {
    Window& w = TheWindow();
    // The first windows carry start-up work (the disk probe's retry after its first, rate-less
    // scan; the process cache); the measured ones follow them.
    for (int i = 0; i < 2; ++i) {
      w.Fill();
      w.Run();
    }
    w.Fill();
    return w.Run();
  }();
  return *pack;
}

// Before main: the settings above take effect for every allocation of the run.
const bool kAllocatorKeepsMemory = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double& WriteRate() {
  static double rate = 0;
  return rate;
}

void BM_WriteCounterPack(benchmark::State& state) {
  const pack::CounterPack1& pack = FullPack();
  int64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Bytes b = pack::ToBytesPack(pack);
    bytes += static_cast<int64_t>(b.size());
    benchmark::DoNotOptimize(b.data());
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  WriteRate() = static_cast<double>(state.iterations()) / dt.count();
  state.SetBytesProcessed(bytes);
  state.counters["pack_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteCounterPack);

void BM_CounterWindow(benchmark::State& state) {
  FullPack();
  Window& w = TheWindow();
  double seconds = 0;
  double cpu = 0;
  int32_t callers = 0;
  for (auto _ : state) {
    w.Fill();
    const double c0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto pack = w.Run();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    cpu += ProcessCpuSeconds() - c0;
    state.SetIterationTime(dt.count());
    seconds += dt.count();
    callers = pack->TxcallerOidMeter ? static_cast<int32_t>(pack->TxcallerOidMeter->Size()) : 0;
  }
  state.counters["oid_callers"] = callers;
  state.counters["sent"] = static_cast<double>(w.sent);
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = cpu / n * 1e6;
  if (WriteRate() > 0) {
    state.counters["vs_write"] = n / seconds / WriteRate();
    state.counters["vs_write_cpu"] = n / cpu / WriteRate();
  }
}
BENCHMARK(BM_CounterWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
