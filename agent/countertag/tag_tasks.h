// The tag tasks: each fills a stamped TagCountPack of its own category and sends it, or does
// nothing while its switch is off. Packs and their parts:
//
//   task          category            switch                    tags (besides "oname")
//   TagTaskMetering  "metering"       (always; once per 5-minute period)  otype subtype ip
//   host_uuid csp TagTaskTxStatus  "tx_status"      tx_status_meter_enabled   - TagTaskTxGateway
//   "tx_gw"          tx_gw_meter_enabled       - TagTaskOSSLog    "log_open_counter"
//   oss_log_enabled         otype subtype ip host_uuid oname onode
//                                                               okind process process_path config
//                                                               config_path
//
// "ip" is the agent address as the decimal of its signed 32-bit value in "metering" and dotted
// in "log_open_counter". Every Process catches its own failures and logs them ("KX140101" for
// metering and the log task, "KX140301" for the meters) with " Task Telegraf Process Recover ".
// The tasks run on the one tag manager thread; their state is that thread's alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/store.h"
#include "agent/meter/meter_gateway.h"
#include "agent/meter/meter_status.h"
#include "agent/secure/security_master.h"
#include "agent/util/sys/app_process.h"
#include "agent/util/sys/sys_env.h"
#include "common/base/result.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::countertag {

using LogFn = std::function<void(std::string_view code, std::string_view text)>;

// What the tag manager and its tasks reach. Every member is required; ProcessTagCounterEnv()
// wires the agent's.
struct TagCounterEnv {
  config::ConfigFn config;           // read at every turn
  dateutil::Clock* clock = nullptr;  // Now() for windows, SystemNow() for CPU rates; not owned
  std::function<std::shared_ptr<const secure::MasterState>()> identity;
  std::function<void(pack::PackPtr)> send;
  LogFn print;                                            // rate-limited per code
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::function<int()> cpu_count;                         // logical processors
  std::function<Result<std::vector<int32_t>>(const std::string&)> find_pids;
  std::function<sys::ProcessFigures(const std::string&)> process_info;
  // Runs a shell line and waits for its output.
  std::function<Result<std::string>(const std::string&)> shell;
  // Starts a shell line on a thread of its own and returns at once.
  std::function<void(const std::string&)> start_shell;
  meter::MeterStatus* status = nullptr;    // not owned
  meter::MeterGateway* gateway = nullptr;  // not owned
};

// `config`, the system clock, `master`'s identity, the Send of `sender`, the agent log, the locked
// environment, StartCpuCount(), the host process probes over `host` (shared with the env), the
// shell and the status and gateway meters handed in (the master, the sender and the meters outlive
// the env).
TagCounterEnv ProcessTagCounterEnv(meter::MeterStatus& status, meter::MeterGateway& gateway,
                                   config::ConfigFn config, const secure::SecurityMaster& master,
                                   std::shared_ptr<const sys::HostSources> host,
                                   data::Sender& sender);

// `env` with every seam present; a missing one is a broken contract.
const TagCounterEnv& CheckedTagCounterEnv(const TagCounterEnv& env);

// The four-byte address held in network order as a signed number, as text: 192.168.1.2 gives
// "-1062731518" (decimal) and "192.168.1.2" (dotted).
std::string IpDecimal(int32_t ip);
std::string IpDotted(int32_t ip);

class Task {
 public:
  virtual ~Task() = default;
  // Fills and sends `pack` (header, time and "oname" already set), or leaves it.
  virtual void Process(std::unique_ptr<pack::TagCountPack> pack) = 0;
};

using TaskPtr = std::unique_ptr<Task>;

// Sends on the first turn, then on the first turn whose window starts at or after the next
// multiple of 300000 ms after the clock at the last send.
class TagTaskMetering final : public Task {
 public:
  explicit TagTaskMetering(const TagCounterEnv* env) : env_(*env) {}
  void Process(std::unique_ptr<pack::TagCountPack> pack) override;
  int64_t next_time() const { return next_time_; }

 private:
  const TagCounterEnv& env_;
  int64_t next_time_ = 0;
};

// The three class buckets and the per-status table of the status meter, swapped out and sent.
class TagTaskTxStatus final : public Task {
 public:
  explicit TagTaskTxStatus(const TagCounterEnv* env) : env_(*env) {}
  void Process(std::unique_ptr<pack::TagCountPack> pack) override;

 private:
  const TagCounterEnv& env_;
};

// The gateway meter's bucket, swapped out and sent.
class TagTaskTxGateway final : public Task {
 public:
  explicit TagTaskTxGateway(const TagCounterEnv* env) : env_(*env) {}
  void Process(std::unique_ptr<pack::TagCountPack> pack) override;

 private:
  const TagCounterEnv& env_;
};

// Watches oss_log_process: restarts it when gone (at most oss_log_process_retry_max times over
// the agent's life; 0 means without limit), then reports its figures. Once the restarts are used
// up, a turn that finds the process gone logs "KX140103" and sends nothing. "cpu_time" is the
// CPU ms the processes seen in both turns used, per whole second elapsed; it is left out on the
// first turn and when less than one whole second has passed.
class TagTaskOSSLog final : public Task {
 public:
  explicit TagTaskOSSLog(const TagCounterEnv* env) : env_(*env) {}
  void Process(std::unique_ptr<pack::TagCountPack> pack) override;
  int32_t retry() const { return retry_; }

 private:
  // False when the turn ends without a pack.
  bool EnsureRunning(const config::Config& conf);
  void AddFigures(pack::TagCountPack& pack, const std::string& name);

  const TagCounterEnv& env_;
  int64_t old_time_ = 0;
  std::map<int32_t, int64_t> old_cpu_time_;
  int32_t retry_ = 0;
};

// The four tasks in their order: metering, status, gateway, log. `env` outlives them.
std::vector<TaskPtr> BuildTagTasks(const TagCounterEnv* env);

}  // namespace tarvek::agent::countertag
