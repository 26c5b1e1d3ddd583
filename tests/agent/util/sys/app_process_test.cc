/*
 * Checks how processes are matched by name and how their CPU and memory figures are added up, from
 * two sources: a HostStats reading a proc directory, and a probe that samples a fixture tree
 * before and after a wait. AppFixture joins both in one SysEnv with controlled clocks and a log
 * recorder, which makes the expected figures exact. A ProcessCache carries known and matched ids
 * between calls, and tests cover its refresh, its filling from either source and its use by two
 * threads. The last test runs against the live machine.
 */
#include "agent/util/sys/app_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/fault.h"
#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::sys {
namespace {

using probe_test::LogRecorder;
using probe_test::OsinfoFixture;
using probe_test::StepClock;
using probe_test::TempTree;

std::string HostFixture(const std::string& name) {
  return (probe_test::SourceDir("util/sys") / "testdata" / name / "proc").string();
}

// Gives the ids in ascending order, so the expectations do not depend on the order in which the
// set enumerates them.
std::vector<int32_t> Sorted(const hmap::IntSet& set) {
  std::vector<int32_t> ids;
  for (auto values = set.Values(); values->HasMoreElements();) ids.push_back(values->NextInt());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The service on testdata/host (the agent is process 77, started 500 s before the clock), the
// own probe on the osinfo process fixtures (t0, then t1 at the first wait).
struct AppFixture {
  explicit AppFixture(const std::string& host_dir = HostFixture("host"))
      : host(HostOptions(host_dir, host_clock)) {
    probes.root = OsinfoFixture("proc/t0");
    probes.clock = &clock;
    probes.cache = &cache;
    // Expected values below rest on the first two numbers: 100 clock ticks a second and 4096 bytes
    // a page.
    probes.sysconf = osinfo::SysConf{100, 4096, 1000000};
    // This callback and the pointers in `env` refer to members of this very object, so a copied or
    // moved fixture would still point into the old one.
    clock.on_sleep = [this] { probes.root = OsinfoFixture("proc/t1"); };
    env.probes = &probes;
    env.host = &host;
    env.log = [this](std::string_view code, std::string_view text) { log(code, text); };
    // Reads the field at call time, so a test may change `app_type` after construction or replace
    // the whole function.
    env.app_type = [this] { return app_type; };
    env.self_pid = 77;
  }

  // Static because the constructor calls it while `host` is still being initialised, and because a
  // test calls it to build a HostStats on another directory.
  static HostStats::Options HostOptions(const std::string& proc_dir, dateutil::Clock& clock) {
    HostStats::Options options;
    options.proc_dir = proc_dir;
    options.sysconf = osinfo::SysConf{100, 4096, 1000000};
    options.clock = &clock;
    return options;
  }

  // Must stay declared before `host`: members are initialised in declaration order, and the
  // options passed to `host` hold this clock's address.
  StepClock host_clock{1700000600000};
  HostStats host;
  osinfo::RateCounterCache cache;
  StepClock clock;
  osinfo::ProbeEnv probes;
  SysEnv env;
  LogRecorder log;
  int16_t app_type = 4;
};

TEST(AppProcess, MatchByTrimmedNameOrNodeMainThread) {
  struct Case {
    const char* name;
    const char* cmdline;
    const char* wanted;
    int16_t app_type;
    bool match;
  };
  // Blanks around the process name are ignored, but case counts. For type 2 a process called
  // MainThread is judged by the program in its command line: /usr/bin/node matches node, while
  // nodejs does not. That rule needs the name exactly, so a leading blank defeats it.
  const Case cases[] = {
      {"php-fpm", "", "php-fpm", 4, true},
      {"  php-fpm \t", "", "php-fpm", 4, true},
      {"PHP-FPM", "", "php-fpm", 4, false},
      {"MainThread", "/usr/bin/node server.js", "node", 2, true},
      {"MainThread", "node", "node", 2, true},
      {"MainThread", "/usr/bin/node server.js", "node", 3, false},
      {" MainThread", "/usr/bin/node server.js", "node", 2, false},
      {"MainThread", "/usr/bin/nodejs server.js", "node", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMatchProcess(c.name, c.cmdline, c.wanted, c.app_type), c.match)
        << "'" << c.name << "' '" << c.cmdline << "' " << c.app_type;
  }
}

TEST(AppProcess, FindPIDsByNameUsesTheExactServiceName) {
  AppFixture f;
  struct Case {
    const char* name;
    std::vector<int32_t> pids;
  };
  // Names of 15 characters fall back to the status name and then the command line.
  for (const Case& c : {Case{"php-fpm", {10}}, Case{"PHP-FPM", {11}}, Case{" php-fpm ", {12}},
                        Case{"verylongprocessname", {20}}, Case{"python3", {21}}}) {
    Result<std::vector<int32_t>> found = FindPIDsByName(c.name, f.env);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
    EXPECT_EQ(found.value(), c.pids) << c.name;
  }
  Result<std::vector<int32_t>> none = FindPIDsByName("Php-fpm", f.env);
  EXPECT_EQ(none.error(), "no processes found with the name 'Php-fpm'");

  AppFixture missing(HostFixture("missing"));
  none = FindPIDsByName("php-fpm", missing.env);
  // Only the start of the message is compared, as the rest depends on the path and the system's
  // error text.
  EXPECT_EQ(none.error().rfind("failed to get processes: open ", 0), 0u) << none.error();
}

TEST(AppProcess, ProcessNameByPidIsEmptyWhenGoneOrUnreadable) {
  TempTree tree;
  // Process 5 has a directory with nothing in it, while 6 has none at all. Both give an empty
  // name, but they are logged under different codes, in the order of the calls.
  std::filesystem::create_directories(tree.path() + "/5");
  AppFixture f(tree.path());
  EXPECT_EQ(GetProcessInfoByPid(5, f.env), "");
  EXPECT_EQ(GetProcessInfoByPid(6, f.env), "");
  const auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "GetProcessInfoByPid002:");
  EXPECT_EQ(lines[1].first, "GetProcessInfoByPid001:");

  AppFixture host;
  EXPECT_EQ(GetProcessInfoByPid(10, host.env), "php-fpm");
  EXPECT_EQ(GetProcessInfoByPid(20, host.env), "verylongprocessname");
}

TEST(AppProcess, RefreshKeepsOnlyListedIds) {
  ProcessCache cache;
  for (int32_t pid : {1, 2, 3}) cache.AddMatched(pid);
  const std::vector<int32_t> now = {2, 3, 4};
  // Id 1 is no longer listed and leaves the matched set; 4 is new, so it becomes known without
  // being matched. That leaves two matched ids out of three known.
  cache.RefreshAllPids(now);
  EXPECT_EQ(Sorted(cache.MatchedPids), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Sorted(cache.AllPids), now);
  EXPECT_TRUE(cache.IsKnown(4));
  EXPECT_FALSE(cache.IsMatched(4));
  EXPECT_EQ(cache.Size(), 2);
  EXPECT_EQ(cache.SizeAll(), 3);
}

TEST(AppProcess, InitialisationFromEitherSource) {
  AppFixture f;
  auto cache = NewProcessCache();
  // Case and surrounding blanks are ignored on this path, so one name matches 10, 11 and 12. The
  // other four ids are recorded as known only.
  EXPECT_TRUE(cache->InitFromPsutil("Php-Fpm", f.env));
  EXPECT_EQ(Sorted(cache->MatchedPids), (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(Sorted(cache->AllPids), (std::vector<int32_t>{10, 11, 12, 20, 21, 30, 77}));

  auto own = NewProcessCache();
  // The name itself contains parentheses, the characters that enclose the name in a proc stat
  // line. The single sleep counted below is the wait between the two samples.
  EXPECT_TRUE(own->InitFromOsinfo("my) (app", f.env));
  EXPECT_EQ(f.clock.Sleeps(), 1);
  EXPECT_EQ(Sorted(own->MatchedPids), (std::vector<int32_t>{100}));
  EXPECT_EQ(Sorted(own->AllPids), (std::vector<int32_t>{1, 100, 200}));

  AppFixture missing(HostFixture("missing"));
  missing.probes.root = OsinfoFixture("missing");
  // Without this, the first wait would switch the probe's root to the valid t1 tree and the
  // failure would not be tested.
  missing.clock.on_sleep = nullptr;
  auto empty = NewProcessCache();
  EXPECT_FALSE(empty->InitFromPsutil("php-fpm", missing.env));
  EXPECT_FALSE(empty->InitFromOsinfo("php-fpm", missing.env));
  EXPECT_EQ(empty->SizeAll(), 0);
}

TEST(AppProcess, OwnProbeFiguresSumTheMatchedProcesses) {
  AppFixture f;
  f.env.self_pid = 200;
  // Assigning to the existing `host` keeps the pointer in `env` valid. The service now reads the
  // tree the probe ends on, so both sources know processes 100 and 200.
  f.host = HostStats(AppFixture::HostOptions(OsinfoFixture("proc/t1") + "/proc", f.host_clock));
  ProcessFigures result = GetProcessInfo("my) (app", f.env);
  ASSERT_TRUE(result.figures);
  ASSERT_TRUE(result.cpu_times);
  Figures& figures = *result.figures;
  EXPECT_DOUBLE_EQ(figures["cpu_proc"], 12.5);
  EXPECT_DOUBLE_EQ(figures["heap_proc"], 250 * 4096);
  EXPECT_DOUBLE_EQ(figures["self_cpu_proc"], 5);
  EXPECT_DOUBLE_EQ(figures["self_heap_proc"], 500 * 4096);
  // user 130 + system 70 + block-I/O delay 25 ticks at 100 a second.
  EXPECT_EQ(*result.cpu_times, (CpuTimes{{100, 2250}}));

  // An empty name yields a figures map with nothing in it and no CPU times, unlike the fault
  // below, which leaves both unset.
  result = GetProcessInfo("", f.env);
  ASSERT_TRUE(result.figures);
  EXPECT_TRUE(result.figures->empty());
  EXPECT_FALSE(result.cpu_times);

  // The exception must not leave GetProcessInfo: it is caught and logged. The single log line
  // expected below also shows that the earlier calls logged nothing.
  f.env.app_type = []() -> int16_t { throw Fault("boom"); };
  result = GetProcessInfo("my) (app", f.env);
  EXPECT_FALSE(result.figures);
  EXPECT_FALSE(result.cpu_times);
  const auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"KX862", "GetProcessInfo Recoverboom"}));
}

TEST(AppProcess, ServiceFiguresClassifyNewIdsOnceAndAlwaysCarryTheAgent) {
  AppFixture f;
  ProcessCache cache;
  // The first pass meets seven new ids and classifies them; the second finds them known and must
  // reach the same sums from the matched set alone.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ProcessFigures result = GetProcessInfoPsutil("PHP-fpm", cache, f.env);
    ASSERT_TRUE(result.figures);
    Figures& figures = *result.figures;
    EXPECT_DOUBLE_EQ(figures["heap_proc"], (100 + 200 + 300) * 4096);
    // Process 12 has used no CPU time but keeps its entry with 0.
    EXPECT_EQ(*result.cpu_times, (CpuTimes{{10, 3500}, {11, 2000}, {12, 0}}));
    // The agent: 5 s of CPU over 500 s of life; 1000 resident pages.
    EXPECT_DOUBLE_EQ(figures["self_cpu_proc"], 1);
    EXPECT_DOUBLE_EQ(figures["self_heap_proc"], 1000 * 4096);
    EXPECT_DOUBLE_EQ(figures["self_cpu_time"], 5000);
    // This source leaves out the CPU share of the matched processes and reports their times per id
    // instead.
    EXPECT_EQ(figures.count("cpu_proc"), 0u);
    EXPECT_EQ(cache.Size(), 3);
    EXPECT_EQ(cache.SizeAll(), 7);
  }

  // An id already known as not matching is not classified again.
  ProcessCache known;
  const std::vector<int32_t> seen = {10};
  // Marks 10 as seen but not matched. Although its name fits, its 100 pages stay out of the sum,
  // leaving 200 + 300.
  known.RefreshAllPids(seen);
  ProcessFigures result = GetProcessInfoPsutil("php-fpm", known, f.env);
  EXPECT_DOUBLE_EQ((*result.figures)["heap_proc"], (200 + 300) * 4096);
  EXPECT_FALSE(known.IsMatched(10));

  result = GetProcessInfoPsutil("", known, f.env);
  EXPECT_TRUE(result.figures->empty());
  EXPECT_FALSE(result.cpu_times);
  EXPECT_TRUE(f.log.Lines().empty());

  AppFixture missing(HostFixture("missing"));
  result = GetProcessInfoPsutil("php-fpm", known, missing.env);
  ASSERT_TRUE(result.figures);
  ASSERT_TRUE(result.cpu_times);
  // When the process list cannot be read, both results are present but empty; the empty name above
  // leaves the CPU times unset.
  EXPECT_TRUE(result.figures->empty());
  EXPECT_TRUE(result.cpu_times->empty());
  const auto lines = missing.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KX862-02");
  EXPECT_EQ(lines[0].second.rfind("GetProcessInfoPsutil error open ", 0), 0u);
}

TEST(AppProcessConcurrent, CounterTaskAndInitialisationShareOneCache) {
  AppFixture f;
  auto cache = NewProcessCache();
  // The thread uses `f` and `cache` by reference, so it has to be joined before they go out of
  // scope and before the sets are checked.
  std::thread init([&] {
    for (int i = 0; i < 20; ++i) cache->InitFromPsutil("php-fpm", f.env);
  });
  for (int i = 0; i < 20; ++i) GetProcessInfoPsutil("php-fpm", *cache, f.env);
  init.join();
  // Both threads use the same name and the same fixture, so the final sets are the same however
  // their calls interleave.
  EXPECT_EQ(Sorted(cache->MatchedPids), (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(cache->SizeAll(), 7);
}

// The real machine: the test program finds itself by name through both sources.
TEST(AppProcess, SmokeFindsTheTestProgramByName) {
  // The link gives the real file name of the running program, however it was started.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  HostStats::Options options;
  options.clock = &dateutil::SystemClock();
  const HostStats host(options);
  SysEnv env;
  env.host = &host;
  LogRecorder log;
  env.log = [&](std::string_view code, std::string_view text) { log(code, text); };
  env.app_type = [] { return int16_t{4}; };
  Result<std::vector<int32_t>> found = FindPIDsByName(program, env);
  ASSERT_TRUE(found.ok()) << found.error();
  // Other running processes may bear the same name, so the test looks for its own id among the
  // results instead of expecting just one.
  EXPECT_NE(std::find(found.value().begin(), found.value().end(), getpid()), found.value().end());
  EXPECT_EQ(GetProcessInfoByPid(getpid(), env), program);

  // The own probe knows the process by its status name; waits cut to a short real pause.
  std::ifstream status("/proc/self/status");
  std::string line, name;
  while (std::getline(status, line)) {
    // Six characters are skipped: the five of "Name:" and the tab.
    if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
  }
  class ShortWaitClock final : public dateutil::Clock {
   public:
    int64_t SystemNow() const override { return dateutil::WallClockMillis(); }
    // Ignores the requested length and really pauses for 50 ms, so that time passes between the
    // probe's samples without the full wait.
    void Sleep(int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
    void WaitFor(MutexLock&, CondVar&, int64_t) override {}
  } clock;
  osinfo::RateCounterCache cache;
  osinfo::ProbeEnv probes;
  probes.clock = &clock;
  probes.cache = &cache;
  env.probes = &probes;
  ProcessFigures figures = GetProcessInfo(name, env);
  ASSERT_TRUE(figures.figures);
  EXPECT_GT((*figures.figures)["self_heap_proc"], 0);
  // The test process is itself among those matched by name, so the sum cannot be smaller than its
  // own share.
  EXPECT_GE((*figures.figures)["heap_proc"], (*figures.figures)["self_heap_proc"]);
  ASSERT_TRUE(figures.cpu_times);
  EXPECT_EQ(figures.cpu_times->count(getpid()), 1u);
}

}  // namespace
}  // namespace tarvek::agent::sys
