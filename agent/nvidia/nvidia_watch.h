// The GPU watch: runs the report tool and turns each report into metric packs.
//
// The watch task ("nvidiasmi") runs until Stop. While the `enabled` switch is off it pauses;
// otherwise each turn is one run of `<path> -x -q -a -l 5`, in a process group of its own, whose
// output is read line by line: each report (closed by a kCloseLine line) becomes one pack per GPU
// for the sink (nvidia_smi.h, gpu_packs.h); a report that does not decode is dropped. A run ends
// after `max_lines` lines, and the next starts at once; when the tool cannot be started, its
// output ends, a read fails or a line is longer than kMaxLineBytes, the task pauses after the run.
// A report cut off by the end of a run is lost. At most one tool process runs at a time and none
// outlives its run. A fault in a turn is logged and followed by the pause.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/store.h"
#include "agent/secure/security_master.h"
#include "common/base/mutex.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::nvidia {

class NvidiaWatch {
 public:
  struct Identity {
    int64_t pcode = 0;
    int32_t oid = 0;
  };

  struct Options {
    std::string path;  // the report tool
    // Required, each of them (the constructor checks).
    std::function<bool()> enabled;            // the on switch
    std::function<Identity()> identity;       // project code and object id of the packs
    std::function<void(pack::PackPtr)> sink;  // takes each pack
    dateutil::Clock* clock = nullptr;         // the pauses and the packs' time; not owned
    int64_t pause_ms = 10000;
    int64_t max_lines = 50001;
  };

  static constexpr size_t kMaxLineBytes = 65536;
  static constexpr std::string_view kCloseLine = "</nvidia_smi_log>";

  explicit NvidiaWatch(Options options);
  // Stop().
  ~NvidiaWatch();
  NvidiaWatch(const NvidiaWatch&) = delete;
  NvidiaWatch& operator=(const NvidiaWatch&) = delete;

  // Starts the watch task (once).
  void Start();
  // Ends the task: a running tool is killed, a pause cut short; joins the task. Turns started
  // afterwards return at once.
  void Stop();

  // One turn of the task on the caller's thread, a fault handled as in the task; says what
  // comes next (the pause, or the next run at once).
  task::Next Turn();
  // One run of the tool; true when it ended by the line limit (no pause due).
  bool RunTool();
  // Decodes one document and hands its packs to the sink.
  void HandleReport(std::string_view document);

 private:
  task::TaskOptions MakeTaskOptions();
  task::Next TurnBody();
  // Kills the running tool's group.
  void KillLocked() REQUIRES(mu_);

  const Options options_;
  dateutil::Clock& clock_;

  Mutex mu_;
  pid_t child_ GUARDED_BY(mu_) = 0;  // the running tool, until it is killed
  // Declared last: stopped and joined before the members its turns use go.
  task::PeriodicTask task_;
};

// The agent's seams: nvidiasmi_enabled of `config`, `master`'s identity, the SendHide of `sender`
// (the master and the sender outlive the watch) and the system clock.
NvidiaWatch::Options ProcessNvidiaWatchOptions(std::string path, config::ConfigFn config,
                                               const secure::SecurityMaster& master,
                                               data::Sender& sender);

// Looks "nvidia-smi" up on PATH: the watch on it with the agent's options, not started, or null
// when the tool is not found.
std::unique_ptr<NvidiaWatch> NewProcessNvidiaWatch(config::ConfigFn config,
                                                   const secure::SecurityMaster& master,
                                                   data::Sender& sender);

}  // namespace tarvek::agent::nvidia
