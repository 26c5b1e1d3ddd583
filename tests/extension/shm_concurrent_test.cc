// Many PHP processes and threads on one shared record while the agent runs its cycles: no count
// is lost and every slot a request takes is given back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "script.h"
#include "shm_fixture.h"
#include "tarvek_module.h"
#include "tarvek_shm.h"

namespace tarvek::testing {
namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kRequests = 500;

// One PHP process: its own module start, kThreads threads of kRequests requests, each request
// entering an SQL statement and an HTTP call. Exits 0 when every request ran.
[[noreturn]] void RunPhpProcess(int key) {
  bool ok = true;
  // Every count must land: on a loaded machine a holder can be descheduled past the usual bound.
  tarvek_sem_wait_ms = 10000;
  try {
    TestCalls().keep_snapshots = false;
    host::Host host(
        &tarvek_module_entry,
        host::TimeSeam{&tarvek_sys_gettimeofday, &tarvek_sys_clock_gettime, &tarvek_sys_getrusage});
    host.SetSink([](const host::Record&) {});
    host.SetIni("tarvek.shm_enabled", "1");
    host.SetIni("tarvek.shm_key", std::to_string(key));
    host.SetIni("tarvek.ext.trace_enabled", "0");  // counted, nothing sent
    host.Startup();
    const host::Script script =
        host::ParseScript(R"({"ops": [{"call": "tarvek_test_shm_control", "args": [1, 2]},
                                      {"call": "tarvek_test_shm_control", "args": [1, 1]},
                                      {"advance_ms": 3}]})",
                          "soak");
    std::vector<std::thread> threads;
    std::vector<int> failed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        host::HostThread attach(host);
        for (int i = 0; i < kRequests; ++i) {
          if (!host.Run(script).ok()) failed[t] = 1;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int f : failed) ok = ok && f == 0;
    host.Shutdown();
  } catch (...) {
    ok = false;
  }
  _exit(ok ? 0 : 1);
}

class ShmConcurrent : public ShmFixture {};

TEST_F(ShmConcurrent, ProcessesAndThreadsLeaveTheRecordBalanced) {
  MakeAgent();
  agent::counter::ShmAgentFields on;
  on.config = 1 | (uint64_t{1} << 1) | (uint64_t{1} << 15);  // enabled, counting
  agent_->Cycle(on);
  const AgentRecord before = agent_->Peek();

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunPhpProcess(key_);
    children.push_back(pid);
  }

  // The agent's cycles meanwhile, each reading and clearing the counts under the lock.
  uint64_t started = 0;
  uint64_t completed = 0;
  uint64_t satisfied = 0;
  size_t running = children.size();
  std::vector<int> statuses;
  while (running > 0) {
    AgentRecord read{};
    if (agent_->TryCycle(on, &read)) {
      started += read.req_count;
      completed += read.tps_count;
      satisfied += read.satisfied_count;
    }
    for (pid_t& pid : children) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
        --running;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  AgentRecord last{};
  while (!agent_->TryCycle(on, &last)) {
  }
  started += last.req_count;
  completed += last.tps_count;
  satisfied += last.satisfied_count;

  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  constexpr uint64_t kAll = uint64_t{kProcesses} * kThreads * kRequests;
  EXPECT_EQ(started, kAll);
  EXPECT_EQ(completed, kAll);
  EXPECT_EQ(satisfied, kAll);
  EXPECT_EQ(last.current_count, before.current_count);
  for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(last.active_stat[slot], 0) << slot;
  EXPECT_EQ(agent_->Attached(), 1);
}

}  // namespace
}  // namespace tarvek::testing
