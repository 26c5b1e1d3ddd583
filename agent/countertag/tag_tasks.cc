/*
 * Builds the environment the tag tasks share and fills one kind of tag pack per task. Each task
 * owns the pack it is given: it checks its switch or due time, adds a category and figures, and
 * moves the pack to send, while an early return simply drops it. The metering task remembers when
 * it is next due, and the log task remembers its start attempts and last CPU sample; the other two
 * keep no state here.
 */
#include "agent/countertag/tag_tasks.h"

#include <pthread.h>

#include <exception>
#include <thread>
#include <utility>

#include "agent/config/config_log.h"
#include "agent/data/send.h"
#include "agent/data/task_seams.h"
#include "agent/osinfo/probe_env.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::countertag {
namespace {

constexpr int64_t kMeteringPeriodMs = 300000;
constexpr char kRecover[] = " Task Telegraf Process Recover ";

// Runs `body`, logging a failure under `code`.
template <typename Body>
void Guarded(const TagCounterEnv& env, std::string_view code, Body body) {
  // Catching here lets the later tasks of the same turn still run; an exception that reached the
  // loop would end the turn.
  try {
    body();
  } catch (const std::exception& fault) {
    env.print(code, config::Join(kRecover, fault.what()));
  }
}

// A missing figure reads as 0, and the lookup does not insert the key.
double Figure(const sys::Figures& figures, const char* key) {
  auto at = figures.find(key);
  return at == figures.end() ? 0 : at->second;
}

}  // namespace

TagCounterEnv ProcessTagCounterEnv(meter::MeterStatus& status, meter::MeterGateway& gateway,
                                   config::ConfigFn config, const secure::SecurityMaster& master,
                                   std::shared_ptr<const sys::HostSources> host,
                                   data::Sender& sender) {
  TagCounterEnv env;
  env.config = std::move(config);
  env.clock = &dateutil::SystemClock();
  // Captured by reference, as the sender is below, so both must outlive the environment.
  env.identity = [&master] { return master.Get(); };
  env.send = [&sender](pack::PackPtr p) { sender.Send(std::move(p)); };
  env.print = data::ProcessPrintln();
  env.getenv = [](const std::string& name) { return GetEnv(name); };
  env.cpu_count = [] { return osinfo::StartCpuCount(); };
  // Copies env.config because the config parameter has already been moved from. The two probe
  // functions below share ownership of the resulting object and so keep it alive.
  const std::shared_ptr<const sys::SysEnv> sys_env =
      sys::ProcessSysEnv(std::move(host), [config = env.config] { return config()->AppType; });
  env.find_pids = [sys_env](const std::string& name) {
    return sys::FindPIDsByName(name, *sys_env);
  };
  env.process_info = [sys_env](const std::string& name) {
    return sys::GetProcessInfo(name, *sys_env);
  };
  env.shell = [](const std::string& line) { return cmdutil::ExecuteShellCommand(line); };
  env.start_shell = [](const std::string& line) {
    // A detached thread keeps a start command that never returns from blocking the tag loop. The
    // line is captured by copy because the caller's string may be gone before the thread reads it.
    std::thread([line] {
      pthread_setname_np(pthread_self(), "ossstart");
      // Started and left to run: nothing waits for the command or reports how it ended.
      (void)cmdutil::ExecuteShellCommand(line);
    }).detach();
  };
  env.status = &status;
  env.gateway = &gateway;
  return env;
}

// Tests the callables as well as the pointers, so the tasks can use them without checks of their
// own.
const TagCounterEnv& CheckedTagCounterEnv(const TagCounterEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.identity && env.send && env.print && env.getenv &&
        env.cpu_count && env.find_pids && env.process_info && env.shell && env.start_shell &&
        env.status != nullptr && env.gateway != nullptr);
  return env;
}

// The value stays signed, so an address with its top bit set prints as a negative number:
// 0xFFFFFFFF gives -1.
std::string IpDecimal(int32_t ip) { return std::to_string(ip); }

std::string IpDotted(int32_t ip) {
  // The unsigned cast keeps the top part positive: 0xC0000000 starts with 192, where a signed
  // shift would give -64.
  const auto u = static_cast<uint32_t>(ip);
  return config::Join(u >> 24, ".", (u >> 16) & 0xff, ".", (u >> 8) & 0xff, ".", u & 0xff);
}

void TagTaskMetering::Process(std::unique_ptr<pack::TagCountPack> pack) {
  Guarded(env_, "KX140101", [&] {
    // Zero means nothing has been sent yet, so the first window goes out at once.
    if (next_time_ != 0 && pack->GetTime() < next_time_) return;
    const auto conf = env_.config();
    const auto id = env_.identity();
    pack->Category = "metering";
    const std::string otype = env_.getenv("tarvek.otype");
    // The subtype variable is read only when the otype variable is not empty; set on its own it
    // has no effect.
    if (!otype.empty()) {
      pack->PutTag("otype", otype);
      pack->PutTag("subtype", env_.getenv("tarvek.osubtype"));
    } else {
      pack->PutTag("otype", "1");
      pack->PutTag("subtype", std::to_string(conf->AppType));
    }
    pack->PutTag("ip", IpDecimal(id->IP));
    pack->PutTag("host_uuid", id->MeterIP);
    pack->PutTag("csp", env_.getenv("CLOUD_PLATFORM"));
    pack->Put("mcore", static_cast<int32_t>(env_.cpu_count()));
    env_.send(std::move(pack));
    // Rounds up to the next multiple of 300000: at 610000 the next due time is 900000, and the
    // first window starting there or later is sent. Set after the send, so a failure before this
    // point is tried again in the next window.
    next_time_ = (env_.clock->Now() / kMeteringPeriodMs + 1) * kMeteringPeriodMs;
  });
}

void TagTaskTxStatus::Process(std::unique_ptr<pack::TagCountPack> pack) {
  Guarded(env_, "KX140301", [&] {
    if (!env_.config()->TxStatusMeterEnabled) return;
    pack->Category = "tx_status";
    // Taken after the switch check, so while the switch is off this task leaves the status buckets
    // alone.
    const meter::StatusClassBuckets classes = env_.status->GetBucketReset();
    pack->Put("200_total_count", classes.Bucket200.Count);
    pack->Put("200_total_time", classes.Bucket200.Time);
    pack->Put("400_total_count", classes.Bucket400.Count);
    pack->Put("400_total_time", classes.Bucket400.Time);
    pack->Put("500_total_count", classes.Bucket500.Count);
    pack->Put("500_total_time", classes.Bucket500.Time);
    const auto table = env_.status->ResetStat();
    if (table != nullptr) {
      auto keys = table->Keys();
      while (keys->HasMoreElements()) {
        const int32_t code = keys->NextInt();
        const auto bucket = table->Get(code);
        if (bucket == nullptr) continue;
        // Code 400 becomes "400_count", which stays distinct from the class figure
        // "400_total_count".
        pack->Put(config::Join(code, "_count"), bucket->Count);
        pack->Put(config::Join(code, "_time"), bucket->Time);
      }
    }
    env_.send(std::move(pack));
  });
}

void TagTaskTxGateway::Process(std::unique_ptr<pack::TagCountPack> pack) {
  Guarded(env_, "KX140301", [&] {
    if (!env_.config()->TxGatewayMeterEnabled) return;
    pack->Category = "tx_gw";
    // The figures go out as the bucket holds them, with no division, so an empty window needs no
    // special case.
    const meter::GatewayBucket b = env_.gateway->GetBucketReset();
    pack->Put("count", b.Count);
    pack->Put("error_count", b.ErrCount);
    pack->Put("total_time", b.Time);
    pack->Put("gw_time", b.GWTime);
    pack->Put("api_time", b.APITime);
    env_.send(std::move(pack));
  });
}

// True means the process was found or a start was just issued, not that the start worked. With a
// maximum of 3, three windows that find no process issue a start each; the next one logs and
// returns false, and no pack is sent.
bool TagTaskOSSLog::EnsureRunning(const config::Config& conf) {
  if (env_.find_pids(conf.OSSLogProcess).ok()) return true;
  env_.print("KX140102",
             config::Join("The ", conf.OSSLogProcess,
                          " process is stopped. Start it. command : ", conf.OSSLogCommandStart));
  // A maximum of 0 puts no limit on starts. It also clears a count that had reached an earlier
  // limit, since the configuration is read again every window.
  if (conf.OSSLogProcessRetryMax == 0) {
    retry_ = 0;
    env_.print("KX140103",
               config::Join("The maximum number of retries is 0, The number of retries is reset "
                            "retry : ",
                            retry_));
  } else if (retry_ >= conf.OSSLogProcessRetryMax) {
    env_.print("KX140103",
               config::Join("The number of retries has been exceeded. retry : ", retry_));
    return false;
  }
  env_.start_shell(conf.OSSLogCommandStart);
  ++retry_;
  return true;
}

void TagTaskOSSLog::AddFigures(pack::TagCountPack& pack, const std::string& name) {
  // Elapsed time is measured on the system clock, because the corrected clock's server offset can
  // move between two samples.
  const int64_t now = env_.clock->SystemNow();
  sys::ProcessFigures info = env_.process_info(name);
  const sys::Figures figures = info.figures.value_or(sys::Figures{});
  pack.Put("cpu_proc", static_cast<float>(Figure(figures, "cpu_proc")));
  pack.Put("heap_use", static_cast<int64_t>(Figure(figures, "heap_proc")));
  std::map<int32_t, int64_t> cpu = info.cpu_times.value_or(sys::CpuTimes{});
  // With no earlier sample there is nothing to subtract from, so "cpu_time" is left out.
  if (!old_cpu_time_.empty()) {
    uint64_t used = 0;  // wraps rather than overflows on absurd probe values
    for (const auto& [pid, ms] : cpu) {
      auto before = old_cpu_time_.find(pid);
      // Only processes in both samples count; a new one would otherwise add its whole past CPU
      // time. From {10: 500, 11: 900} to {10: 800, 12: 4000} the use is 300.
      if (before != old_cpu_time_.end()) {
        used += static_cast<uint64_t>(ms) - static_cast<uint64_t>(before->second);
      }
    }
    // Whole seconds only: 3000 ms of CPU over 5900 ms is divided by 5 and gives 600. Under one
    // second the result is 0, and the check below avoids dividing by it.
    const int64_t seconds = (now - old_time_) / 1000;
    if (seconds > 0) pack.Put("cpu_time", static_cast<int64_t>(used) / seconds);
  }
  // Both values are replaced together, even when no figure was put, so the next difference and its
  // elapsed time span the same two samples.
  old_cpu_time_ = std::move(cpu);
  old_time_ = now;
}

void TagTaskOSSLog::Process(std::unique_ptr<pack::TagCountPack> pack) {
  Guarded(env_, "KX140101", [&] {
    const auto conf = env_.config();
    if (!conf->OSSLogEnabled) return;
    if (!EnsureRunning(*conf)) return;
    const auto id = env_.identity();
    pack->Category = "log_open_counter";
    pack->PutTag("otype", "21");
    pack->PutTag("subtype", "1");
    pack->PutTag("ip", IpDotted(id->IP));
    pack->PutTag("host_uuid", id->MeterIP);
    // The loop has already put an "oname" tag from the identity; this puts the configured name
    // under the same key.
    pack->PutTag("oname", conf->Oname);
    pack->PutTag("onode", conf->ONODE_NAME);
    pack->PutTag("okind", conf->OKIND_NAME);
    pack->PutTag("process", conf->OSSLogProcess);
    pack->PutTag("process_path", conf->OSSLogProcessPath);
    pack->PutTag("config", conf->OSSLogConfig);
    pack->PutTag("config_path", conf->OSSLogConfigPath);
    pack->Put("mcore", static_cast<int32_t>(env_.cpu_count()));
    if (!conf->OSSLogProcess.empty()) AddFigures(*pack, conf->OSSLogProcess);
    if (!conf->OSSLogCommandInfo.empty()) {
      // This runs on the loop's own thread, so a slow command holds up the next turn. If it fails,
      // the pack still goes out without a description.
      Result<std::string> out = env_.shell(conf->OSSLogCommandInfo);
      if (out.ok()) pack->Put("description", out.value());
    }
    env_.send(std::move(pack));
  });
}

// The order here is the order of running. The log task comes last, so its shell command delays
// none of the others within a turn. The tasks keep using env, which must outlive them.
std::vector<TaskPtr> BuildTagTasks(const TagCounterEnv* env) {
  std::vector<TaskPtr> tasks;
  tasks.push_back(std::make_unique<TagTaskMetering>(env));
  tasks.push_back(std::make_unique<TagTaskTxStatus>(env));
  tasks.push_back(std::make_unique<TagTaskTxGateway>(env));
  tasks.push_back(std::make_unique<TagTaskOSSLog>(env));
  return tasks;
}

}  // namespace tarvek::agent::countertag
