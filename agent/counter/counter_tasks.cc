/*
 * Builds the ordered list of counter tasks and the makers behind it. ProcessCounterTaskMakers only
 * stores closures over the agent's objects; tasks come into being when BuildCounterTasks calls
 * those closures one after another. The application type and the micro setting are taken as plain
 * values and decide the list while it is built, so a later configuration change leaves a finished
 * list as it is.
 */
#include "agent/counter/counter_tasks.h"

#include <memory>

#include "agent/counter/task_active_stat_shm.h"
#include "agent/counter/task_active_tran_count.h"
#include "agent/counter/task_agent_info.h"
#include "agent/counter/task_app_ctx_stat.h"
#include "agent/counter/task_call_meters.h"
#include "agent/counter/task_host.h"
#include "agent/counter/task_language_side.h"
#include "agent/counter/task_proc.h"
#include "agent/counter/task_realtime_user.h"
#include "agent/counter/task_transaction.h"
#include "agent/trace/trace_road.h"

namespace tarvek::agent::counter {
namespace {

// Leaves a task out in two cases, an empty maker (calling one would throw std::bad_function_call)
// and a maker that returns null, so the list never holds a null entry.
void Append(TaskList& tasks, const TaskMaker& make) {
  if (!make) return;
  if (TaskPtr task = make()) tasks.push_back(std::move(task));
}

}  // namespace

CounterTaskSettings CounterTaskSettingsOf(const config::Config& conf) {
  return CounterTaskSettings{conf.AppType, conf.TarvekMicroEnabled};
}

TaskList BuildCounterTasks(const CounterTaskSettings& settings, const CounterTaskMakers& makers) {
  TaskList tasks;
  Append(tasks, makers.transaction);
  Append(tasks, makers.active_tran_count);
  Append(tasks, makers.realtime_user);
  Append(tasks, makers.httpc);
  Append(tasks, makers.sql);
  Append(tasks, makers.agent_info);
  Append(tasks, makers.proc);
  Append(tasks, makers.heap_mem);
  Append(tasks, makers.pack_version);
  // Only the chosen maker is called; the other host task is never constructed.
  Append(tasks, settings.micro_enabled ? makers.system_perf_kube : makers.system_perf);
  // With a task from each maker called, type 3 gives 9 + 1 + 2 + 1 = 13 tasks, type 4 gives 12 and
  // a type without a case gives 11. The type is compared as configured, so 20 takes the default
  // branch although ExecuteTasks writes it as 6 in the pack.
  switch (settings.app_type) {
    case 3:
      Append(tasks, makers.active_stats_for_python);
      Append(tasks, makers.db_pool_for_python);
      break;
    case 4:
      Append(tasks, makers.active_stat_shm);
      break;
    case 8:
    case 2:
      Append(tasks, makers.active_stats_for_python);
      break;
    default:
      break;
  }
  Append(tasks, makers.app_ctx_stat);
  return tasks;
}

CounterTaskMakers ProcessCounterTaskMakers(const CounterTaskSources& sources) {
  // The closures below outlive this call, and perhaps `sources` too. These locals are references
  // to the objects themselves, so a capture such as [&road] still reaches the road after the
  // return; capturing `sources` by reference would not be sound.
  trace::TraceRoad& road = sources.road;
  config::ConfigStore& store = sources.store;
  const secure::SecurityMaster& master = sources.master;
  const kube::ContainerClient& container = sources.container;
  const CounterStaticAgentBootInfo& boot_info = sources.boot_info;
  data::DataText& texts = sources.texts;
  activestats::ActiveStatsQueue& active_stats = sources.active_stats;
  ActiveTxQueries& queries = sources.queries;
  data::Sender& sender = sources.sender;
  const config::ConfigFn config = config::ReadFrom(store);
  // Each call makes a new env, while the captured shared_ptr keeps one set of probes for them all.
  // The makers copy `host` because it is a local of this function.
  const auto host = [&store, &master, &road, probes = sources.host] {
    return ProcessHostTaskEnv(store, master, road.meter_self(), probes);
  };
  CounterTaskMakers m;
  m.transaction = [&road, config, &sender] {
    return std::make_shared<TaskTransaction>(ProcessTaskTransactionEnv(road, config, sender));
  };
  m.active_tran_count = [&road, config, &queries, &sender] {
    return NewTaskActiveTranCount(
        TaskActiveTranCount::ProcessOptions(road, config, queries, sender));
  };
  m.realtime_user = [&road, config, &sender] {
    return NewTaskRealtimeUser(TaskRealtimeUser::ProcessOptions(road, config, sender));
  };
  m.httpc = [&road, config, &sender] {
    return std::make_shared<TaskHttpc>(TaskHttpc::ProcessOptions(road, config, sender));
  };
  m.sql = [&road, config, &sender] {
    return std::make_shared<TaskSql>(TaskSql::ProcessOptions(road, config, sender));
  };
  m.agent_info = [&container, config, &master, &boot_info, &texts, &sender] {
    return std::make_shared<TaskAgentInfo>(
        TaskAgentInfo::ProcessOptions(container, config, master, boot_info, texts, sender));
  };
  m.proc = [host] { return NewTaskProc(host()); };
  m.heap_mem = [host] { return std::make_shared<TaskHeapMem>(host()); };
  m.pack_version = [host] { return std::make_shared<TaskPackVersion>(host()); };
  m.system_perf = [host] { return std::make_shared<TaskSystemPerf>(host()); };
  m.system_perf_kube = [host] { return std::make_shared<TaskSystemPerfKube>(host()); };
  m.active_stats_for_python = [config, &active_stats, &queries, &sender] {
    auto task = std::make_shared<TaskActiveStatsForPython>(
        TaskActiveStatsForPython::ProcessOptions(config, active_stats, queries, sender));
    // Init runs when the maker is called, before the task is handed over, so the list only
    // receives initialised tasks. Calling the maker again would make and initialise a second one.
    task->Init();
    return task;
  };
  m.db_pool_for_python = [&road, config, &queries, &sender] {
    auto task = std::make_shared<TaskDbPoolForPython>(
        TaskDbPoolForPython::ProcessOptions(road, config, queries, sender));
    task->Init();
    return task;
  };
  m.active_stat_shm = [config, &sender] {
    return NewTaskActiveStatShm(TaskActiveStatShm::ProcessOptions(config, sender));
  };
  m.app_ctx_stat = [&road, config, &sender] {
    return std::make_shared<TaskAppCtxStat>(TaskAppCtxStat::ProcessOptions(road, config, sender));
  };
  return m;
}

}  // namespace tarvek::agent::counter
