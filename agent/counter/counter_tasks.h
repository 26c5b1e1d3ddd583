// The counter task list: which tasks fill the counter pack, in which order, by application type.
//
//    1 TaskTransaction                 always
//    2 TaskActiveTranCount             always
//    3 TaskRealtimeUser                always
//    4 TaskHttpc                       always
//    5 TaskSql                         always
//    6 TaskAgentInfo                   always
//    7 TaskProc                        always
//    8 TaskHeapMem                     always
//    9 TaskPackVersion                 always
//   10 TaskSystemPerfKube when TarvekMicroEnabled, else TaskSystemPerf
//   11 TaskActiveStatsForPython, TaskDbPoolForPython          application type 3
//   12 TaskActiveStatShm                                      application type 4
//   13 TaskActiveStatsForPython                               application type 8
//   14 TaskActiveStatsForPython                               application type 2
//   15 TaskAppCtxStat                  always, last
//
// Each task comes from a maker, called once while the list is built, in list order (making some
// tasks starts their background tasks). A maker left empty leaves its task out.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/activestats/active_stats_chan.h"
#include "agent/config/config.h"
#include "agent/config/store.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/counter/task.h"
#include "agent/data/data_text.h"
#include "agent/kube/container.h"
#include "agent/secure/security_master.h"
#include "agent/util/sys/sys_env.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::counter {

using TaskMaker = std::function<TaskPtr()>;

struct CounterTaskMakers {
  TaskMaker transaction;
  TaskMaker active_tran_count;
  TaskMaker realtime_user;
  TaskMaker httpc;
  TaskMaker sql;
  TaskMaker agent_info;
  TaskMaker proc;
  TaskMaker heap_mem;
  TaskMaker pack_version;
  TaskMaker system_perf;
  TaskMaker system_perf_kube;
  TaskMaker active_stats_for_python;
  TaskMaker db_pool_for_python;
  TaskMaker active_stat_shm;
  TaskMaker app_ctx_stat;
};

// What the choice of tasks depends on.
struct CounterTaskSettings {
  int16_t app_type = 0;        // as configured (20, 21 and 22 unmapped)
  bool micro_enabled = false;  // TarvekMicroEnabled
};
CounterTaskSettings CounterTaskSettingsOf(const config::Config& conf);

// The task list for `settings`, made with `makers`.
TaskList BuildCounterTasks(const CounterTaskSettings& settings, const CounterTaskMakers& makers);

// What the agent's tasks read and drive. Every reference outlives the tasks; the host and
// process tasks share the probes of `host`.
struct CounterTaskSources {
  trace::TraceRoad& road;                       // its meters and tables
  config::ConfigStore& store;                   // the configuration and agent home
  const secure::SecurityMaster& master;         // the identity
  const kube::ContainerClient& container;       // the agent-information task's container id
  const CounterStaticAgentBootInfo& boot_info;  // the agent-information task's pack
  data::DataText& texts;                        // the agent-information task's texts
  activestats::ActiveStatsQueue& active_stats;  // the language side's answers
  ActiveTxQueries& queries;  // how the active-transaction and language-side tasks ask
  std::shared_ptr<const sys::HostSources> host;
  data::Sender& sender;  // where the tasks' packs go
};

// The agent's tasks over `sources`, with the process log.
CounterTaskMakers ProcessCounterTaskMakers(const CounterTaskSources& sources);

}  // namespace tarvek::agent::counter
