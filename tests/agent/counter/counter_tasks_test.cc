/*
 * Checks which counter tasks are built for an application type and in what order. Each maker notes
 * its short name when called and returns a task carrying the same name, so the test can compare
 * both the calls and the finished list with the expected sequence. The tasks are never run.
 */
#include "agent/counter/counter_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvek::agent::counter {
namespace {

// Exists only to be recognized in the list: the name is read back after the build, and Process
// does nothing.
class NamedTask final : public Task {
 public:
  explicit NamedTask(std::string name) : name(std::move(name)) {}
  void Process(pack::CounterPack1&) override {}
  const std::string name;
};

// Makers that make named tasks and note the order in which they were called.
CounterTaskMakers NamedMakers(std::vector<std::string>& made) {
  // The makers hold a reference to the caller's vector, so it must outlive them.
  auto maker = [&made](const char* name) -> TaskMaker {
    return [&made, name] {
      made.push_back(name);
      return std::make_shared<NamedTask>(name);
    };
  };
  CounterTaskMakers m;
  m.transaction = maker("tx");
  m.active_tran_count = maker("act");
  m.realtime_user = maker("user");
  m.httpc = maker("httpc");
  m.sql = maker("sql");
  m.agent_info = maker("info");
  m.proc = maker("proc");
  m.heap_mem = maker("heap");
  m.pack_version = maker("ver");
  m.system_perf = maker("perf");
  m.system_perf_kube = maker("kube");
  m.active_stats_for_python = maker("stats");
  m.db_pool_for_python = maker("pool");
  m.active_stat_shm = maker("shm");
  m.app_ctx_stat = maker("appctx");
  return m;
}

TEST(BuildCounterTasksTest, PositionsByApplicationType) {
  const std::vector<std::string> common = {"tx",   "act",  "user", "httpc", "sql",
                                           "info", "proc", "heap", "ver"};
  struct Case {
    CounterTaskSettings settings;
    std::vector<std::string> tail;
  };
  // The first nine tasks are the same for each row, and only the tail varies. A true second
  // setting puts "kube" where "perf" would stand, as in {2, true}.
  const Case cases[] = {
      {{3, false}, {"perf", "stats", "pool", "appctx"}},
      {{4, false}, {"perf", "shm", "appctx"}},
      {{8, false}, {"perf", "stats", "appctx"}},
      {{2, true}, {"kube", "stats", "appctx"}},
      {{21, false}, {"perf", "appctx"}},
      {{6, true}, {"kube", "appctx"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> made;
    const TaskList tasks = BuildCounterTasks(c.settings, NamedMakers(made));
    std::vector<std::string> want = common;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    std::vector<std::string> names;
    // The downcast holds because NamedMakers produces nothing but NamedTask.
    for (const auto& t : tasks) names.push_back(static_cast<const NamedTask&>(*t).name);
    EXPECT_EQ(names, want) << c.settings.app_type;
    EXPECT_EQ(made, want) << "made once each, in list order";
  }
}

TEST(BuildCounterTasksTest, EmptyMakersAreLeftOut) {
  std::vector<std::string> made;
  CounterTaskMakers m = NamedMakers(made);
  m.httpc = nullptr;
  m.app_ctx_stat = [] { return TaskPtr(); };
  // Type 3 normally gives 9 common tasks and 4 in the tail, 13 in all. A null maker and a maker
  // that returns null each remove one, leaving 11 and no null entries.
  EXPECT_EQ(BuildCounterTasks({3, false}, m).size(), 11u);
}

}  // namespace
}  // namespace tarvek::agent::counter
