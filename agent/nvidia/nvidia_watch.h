// The GPU watch: runs the report tool and turns each report into metric packs.
//
// The watch task ("nvidiasmi") lives for the process. Each turn: while the `enabled` switch
// (nvidiasmi_enabled) is off, pause 10 s; else one run of the tool:
// - start `<path> -x -q -a -l 5` in a process group of its own, standard input and error on
//   /dev/null, standard output piped to the watch; a start failure pauses 10 s;
// - read the output line by line (at most 65536 bytes a line), append each line trimmed of
//   white space to the document, and at a trimmed line "</nvidia_smi_log>" decode the document
//   (nvidia_smi.h; one that does not decode is dropped), hand each GPU's pack (gpu_packs.h) to the
//   sink, and start a new document;
// - after `max_lines` lines (50001) kill the tool's group, reap it and end the run; the next
//   starts at once. When the output ends or a read fails (a line too long included), kill the
//   group, reap the tool and pause 10 s. A report cut off by the end of a run is lost.
// At most one tool process runs at a time, and none outlives its run. A fault inside a turn is
// logged ("KXNVIDIA-01") and followed by the 10 s pause.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/mutex.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::nvidia {

// The first "<dir>/<name>" that is an executable regular file, over the absolute directories of
// PATH in order (empty and relative entries are skipped); "" when there is none.
std::string LookPath(std::string_view name);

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

// The agent's seams: nvidiasmi_enabled of the configuration, the security master's identity,
// data::SendHide and the system clock.
NvidiaWatch::Options ProcessNvidiaWatchOptions(std::string path);

// Looks "nvidia-smi" up on PATH and, when found, starts the process-wide watch on it (once per
// process; the watch is never destroyed). Returns at once.
void InitNvidiaWatch();

}  // namespace tarvek::agent::nvidia
