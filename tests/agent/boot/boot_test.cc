/*
 * Checks that an Agent picks one run mode from its configuration, starts the parts of that mode in
 * a fixed order and stops them in reverse. The Recorder hands the Agent a fake environment and
 * fake parts that all write into one list, so a single comparison covers the order of log lines,
 * variables and parts. The last tests cover the watch on a parent process, which ends the agent
 * once that process is gone. They use functions of their own, and the watch task runs on a manual
 * clock.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/boot/agent.h"
#include "agent/boot/parent_watch.h"
#include "common/base/fault.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::boot {
namespace {

// An environment and parts that record what the Agent does, in order, as "name",
// "name:argument" or "stop:name".
struct Recorder {
  // Shared by the environment functions and the parts, which refer back to this recorder; it must
  // therefore outlive the Agent that holds them.
  std::vector<std::string> calls;
  std::map<std::string, std::string> env;
  // When false, the search for processes gives a failure with a text, not an empty list.
  bool log_process_running = false;
  // Empty means that no part fails, as each part has a name.
  std::string fail_at;  // a part whose Start raises a fault

  class FakePart final : public Part {
   public:
    FakePart(Recorder& r, std::string name) : r_(r), name_(std::move(name)) {}
    void Start() override {
      // Recorded before the fault is raised, so a part that fails still appears among the calls.
      r_.calls.push_back(name_);
      if (name_ == r_.fail_at) throw Fault("step failed");
    }
    void Stop() override { r_.calls.push_back("stop:" + name_); }

   private:
    Recorder& r_;
    const std::string name_;
  };

  AgentEnv Env() {
    AgentEnv s;
    s.print = [this](std::string_view code, std::string_view text) {
      calls.push_back(std::string(code) + ":" + std::string(text));
    };
    s.getenv = [this](const std::string& name) { return env[name]; };
    s.setenv = [this](const std::string& name, const std::string& value) {
      calls.push_back("setenv:" + name + "=" + value);
      env[name] = value;
    };
    // Records which process would be watched and returns no watch, so no task runs in these tests.
    s.watch_parent = [this](const std::string& pid) {
      calls.push_back("watch:" + pid);
      return std::unique_ptr<ParentWatch>();
    };
    s.find_pids = [this](const std::string& name) {
      calls.push_back("find:" + name);
      if (log_process_running) return Result<std::vector<int32_t>>(std::vector<int32_t>{31, 4107});
      return Result<std::vector<int32_t>>::Failure("no processes found with the name '" + name +
                                                   "'");
    };
    s.start_shell = [this](const std::string& command) { calls.push_back("shell:" + command); };
    return s;
  }

  // Fills in the parts for all run modes at once. Which of them appear in the calls then depends
  // on the Agent's choice alone.
  AgentParts Parts() {
    const auto part = [this](std::string name) {
      return std::make_unique<FakePart>(*this, std::move(name));
    };
    AgentParts p;
    p.data_text = part("texts");
    p.otlp_server = part("otlp");
    p.profile_sender = part("profiles");
    p.net = part("net");
    p.statistics_zip = part("statzip");
    p.statistics = part("statistics");
    p.db_pools = part("dbpools");
    p.udp = part("udp");
    p.agent_info = part("agentinfo");
    p.control = part("control");
    p.active_stack = part("activestack");
    p.counters = part("counters");
    p.tag_counters = part("tagcounters");
    p.pprof = part("pprof");
    p.gpu_watch = part("gpu");
    p.log_watch = part("logwatch");
    p.relay = part("relay");
    return p;
  }

  // Starts an Agent of `config` and gives what it did up to the end of Start.
  std::vector<std::string> Start(const config::Config& config) {
    Agent agent(config, Env(), Parts());
    agent.Start();
    // Copied while the Agent still exists, so calls made during its destruction stay out of the
    // result.
    std::vector<std::string> started = calls;
    return started;
  }
};

// The other fields keep their defaults, with which the Agent runs as the agent proper.
config::Config Base(int16_t type) {
  config::Config c;
  c.AppType = type;
  return c;
}

TEST(BootTest, RunModesInPrecedenceWithTheirSteps) {
  struct Case {
    const char* name;
    bool relay, otlp, oss;
    std::vector<std::string> want;
  };
  // Each case but the last also sets the flags of the modes that rank below it, so the calls show
  // which flag wins: relay, then OTLP, then open source. Without a flag the agent proper runs. It
  // is the only mode here that starts "dbpools", "udp", "gpu" and "logwatch". In the open source
  // mode the variable "tarvek.otype" is set before the first part starts.
  const std::vector<Case> cases = {
      {"relay wins over everything",
       true,
       true,
       true,
       {"KX001-01-00:Start fowarder ", "relay", "pprof"}},
      {"otlp",
       false,
       true,
       true,
       {"KX001-01-01:Start OTLP grpc server ", "texts", "otlp", "profiles", "net", "statzip",
        "statistics", "agentinfo", "control", "activestack", "counters", "tagcounters", "pprof"}},
      {"open source",
       false,
       false,
       true,
       {"KX001-01-02:Start Open-source sw ", "setenv:tarvek.otype=21", "texts", "net", "agentinfo",
        "control", "tagcounters", "pprof"}},
      {"agent proper",
       false,
       false,
       false,
       {"KX001-01:Start agent ", "texts", "profiles", "net", "statzip", "statistics", "dbpools",
        "udp", "agentinfo", "control", "activestack", "counters", "tagcounters", "pprof", "gpu",
        "logwatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 4 has no parent watch, so the first call is the line of the run mode.
    config::Config config = Base(4);
    config.ForwarderEnabled = c.relay;
    config.OtelGrpcServerEnabled = c.otlp;
    config.OtelGrpcServerPort = 7001;
    config.NetIPCPort = 7002;
    config.OSSEnabled = c.oss;
    Recorder r;
    EXPECT_EQ(r.Start(config), c.want);
  }
}

TEST(BootTest, ParentWatchByTypeBeforeTheRunMode) {
  struct Case {
    int16_t type;
    bool enabled;
    std::vector<std::string> want_head;
  };
  // Type 3 reads the Python variable and type 2 the Node.js one. Type 4 starts no watch even with
  // the option on.
  const std::vector<Case> cases = {
      {3, true, {"Boot055:ExitWithParentProcessEnabled=true", "watch:111"}},
      {2, true, {"Boot055:ExitWithParentProcessEnabled=true", "watch:222"}},
      {3, false, {}},
      {4, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.enabled ? " on" : " off"));
    config::Config config = Base(c.type);
    config.ExitWithParentProcessEnabled = c.enabled;
    config.ForwarderEnabled = true;  // the watch starts in the relay mode too
    Recorder r;
    // Both variables are set in each case, so reading the wrong one would show as the wrong
    // process id.
    r.env = {{"PYTHON_PARENT_APP_PID", "111"}, {"NODEJS_PARENT_APP_PID", "222"}};
    std::vector<std::string> want = c.want_head;
    want.push_back("KX001-01-00:Start fowarder ");
    want.push_back("relay");
    want.push_back("pprof");
    EXPECT_EQ(r.Start(config), want);
  }
}

TEST(BootTest, OpenSourceLogProcessStartedOnlyWhenNotRunning) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "not running");
    config::Config config = Base(30);
    config.OSSEnabled = true;
    config.OSSLogEnabled = true;
    config.OSSLogProcess = "fluent-bit";
    config.OSSLogCommandStart = "/opt/fb/start.sh";
    Recorder r;
    r.log_process_running = running;
    const std::vector<std::string> calls = r.Start(config);
    // The first 8 calls are the mode line, the setting of "tarvek.otype" and the six parts of the
    // open source mode. The log process steps follow them. The list must hold at least 8 calls for
    // this range to be valid.
    const std::vector<std::string> tail(calls.begin() + 8, calls.end());
    if (running) {
      // A process that was found is only reported; the start command is not run.
      EXPECT_EQ(tail, (std::vector<std::string>{"setenv:tarvek.osubtype=1", "find:fluent-bit",
                                                "KX001-01-04:Found Log process pid : [31 4107]"}));
    } else {
      EXPECT_EQ(tail, (std::vector<std::string>{
                          "setenv:tarvek.osubtype=1", "find:fluent-bit",
                          "KX001-01-03:Start Log process by start command : /opt/fb/start.sh",
                          "shell:/opt/fb/start.sh"}));
    }
  }
}

TEST(BootTest, FaultInAStepIsLoggedAndLaterStepsAreSkipped) {
  Recorder r;
  r.fail_at = "agentinfo";
  // The fault does not leave Start: it becomes the last line, and "control" and the parts after it
  // are missing. "agentinfo" is in the list because a fake part records its name before it fails.
  EXPECT_EQ(r.Start(Base(3)),
            (std::vector<std::string>{"KX001-01:Start agent ", "texts", "profiles", "net",
                                      "statzip", "statistics", "dbpools", "udp", "agentinfo",
                                      "KX001: Recoverstep failedstack="}));
}

// Stop ends the started parts in the reverse order, once; a part whose Start failed, and the
// parts after it, are not stopped.
TEST(BootTest, StopEndsTheStartedPartsInReverseOrder) {
  for (const std::string fail_at : {"", "udp"}) {
    SCOPED_TRACE("fail at " + fail_at);
    Recorder r;
    r.fail_at = fail_at;
    config::Config config = Base(4);
    // The run without a failure uses the OTLP mode. The other one needs the agent proper, since
    // the OTLP mode does not start "udp" and nothing would fail there.
    config.OtelGrpcServerEnabled = fail_at.empty();
    {
      Agent agent(config, r.Env(), r.Parts());
      agent.Start();
      // Drops the calls of Start, so that only the stops are compared.
      r.calls.clear();
      agent.Stop();
      // Neither this second call nor the destruction at the end of the block may add a stop, as
      // the list is compared after both.
      agent.Stop();
    }
    // With "udp" failing, the six parts from "texts" to "dbpools" had started. They stop from
    // "dbpools" back to "texts", and "udp" itself gets no stop.
    const std::vector<std::string> want =
        fail_at.empty()
            ? std::vector<std::string>{"stop:pprof",       "stop:tagcounters", "stop:counters",
                                       "stop:activestack", "stop:control",     "stop:agentinfo",
                                       "stop:statistics",  "stop:statzip",     "stop:net",
                                       "stop:profiles",    "stop:otlp",        "stop:texts"}
            : std::vector<std::string>{"stop:dbpools", "stop:statistics", "stop:statzip",
                                       "stop:net",     "stop:profiles",   "stop:texts"};
    EXPECT_EQ(r.calls, want);
  }
}

TEST(ParentWatchTest, ChecksThePidText) {
  struct Case {
    std::string pid_text;
    std::vector<std::string> want;
    bool ended;
  };
  // Process 100 has a name and so is running. Process 200 has none, which counts as gone: the end
  // is logged, the process ends with status 1 and the check returns true. A text that is no
  // number, or one beyond 32 bits such as 99999999999, is only logged and ends nothing.
  const std::vector<Case> cases = {
      {"100", {}, false},
      {"200", {"BootWithPythonNodeJS003:END PROCESS", "end:1"}, true},
      {"abc", {"BootWithPythonNodeJS002:parsing \"abc\": invalid syntax"}, false},
      {"", {"BootWithPythonNodeJS002:parsing \"\": invalid syntax"}, false},
      {"99999999999",
       {"BootWithPythonNodeJS002:parsing \"99999999999\": value out of range"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid_text);
    std::vector<std::string> calls;
    ParentWatchEnv env;
    env.process_name = [](int32_t pid) { return pid == 100 ? std::string("python3") : ""; };
    env.print = [&](std::string_view code, std::string_view text) {
      calls.push_back(std::string(code) + ":" + std::string(text));
    };
    env.end_process = [&](int status) { calls.push_back("end:" + std::to_string(status)); };
    EXPECT_EQ(CheckParentProcess(c.pid_text, env), c.ended);
    EXPECT_EQ(calls, c.want);
  }
}

// The watch task on the manual clock: a check at once, then one a minute until the process is
// gone.
TEST(ParentWatchTest, ConcurrentTaskChecksEveryMinuteUntilTheProcessIsGone) {
  // The test never moves the clock itself. The checks fall at 5000, 65000 and 125000, which is
  // 60000 milliseconds apart.
  dateutil::ManualClock clock(5000);
  std::vector<int64_t> checks;
  std::vector<std::string> calls;
  std::string thread_name;
  ParentWatchEnv env;
  env.clock = &clock;
  env.process_name = [&](int32_t pid) {
    // Linux limits a thread name to 16 bytes with its closing zero. The name is read in here
    // because this function runs on the thread of the watch task.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    checks.push_back(clock.SystemNow());
    // The current check is already counted, so the first two find the process and the third does
    // not.
    return pid == 4242 && checks.size() < 3 ? std::string("python3") : "";
  };
  env.print = [&](std::string_view code, std::string_view text) {
    calls.push_back(std::string(code) + ":" + std::string(text));
  };
  env.end_process = [&](int status) { calls.push_back("end:" + std::to_string(status)); };
  // Declared after everything its functions refer to, so the watch is destroyed before them.
  ParentWatch watch("4242", env);
  watch.Start();
  // Join also puts the task's writes before the reads below, which is why the lists need no lock.
  watch.Join();  // the task leaves once end_process returned
  EXPECT_EQ(thread_name, "parentwatch");
  EXPECT_EQ(checks, (std::vector<int64_t>{5000, 65000, 125000}));
  EXPECT_EQ(calls, (std::vector<std::string>{"BootWithPythonNodeJS003:END PROCESS", "end:1"}));
}

}  // namespace
}  // namespace tarvek::agent::boot
