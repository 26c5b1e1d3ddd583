#include "agent/counter/counter_tasks.h"

#include <memory>

#include "agent/counter/task_transaction.h"

namespace tarvek::agent::counter {
namespace {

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
  Append(tasks, settings.micro_enabled ? makers.system_perf_kube : makers.system_perf);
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

CounterTaskMakers ProcessCounterTaskMakers() {
  CounterTaskMakers m;
  m.transaction = [] { return std::make_shared<TaskTransaction>(ProcessTaskTransactionEnv()); };
  // MERGE: m.active_tran_count = NewTaskActiveTranCount (starts the active-stack request task
  //        unless the application type is 4, 8, 21 or 23).
  // MERGE: m.realtime_user = NewTaskRealtimeUser.
  // MERGE: m.httpc = TaskHttpc.
  // MERGE: m.sql = TaskSql.
  // MERGE: m.agent_info = TaskAgentInfo (next boot-information time: local clock + 300000 ms).
  // MERGE: m.proc = TaskProc.
  // MERGE: m.heap_mem = TaskHeapMem.
  // MERGE: m.pack_version = TaskPackVersion.
  // MERGE: m.system_perf = TaskSystemPerf; m.system_perf_kube = TaskSystemPerfKube.
  // MERGE: m.active_stats_for_python = TaskActiveStatsForPython with its init (starts its
  //        collector and query-timer tasks).
  // MERGE: m.db_pool_for_python = TaskDbPoolForPython with its init (starts its query task).
  // LATER: m.active_stat_shm = TaskActiveStatShm (application type 4; the shared-memory record).
  // MERGE: m.app_ctx_stat = TaskAppCtxStat bound to GetInstanceAppCtxStatCollector().
  return m;
}

}  // namespace tarvek::agent::counter
