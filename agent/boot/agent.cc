/*
 * Brings the agent up and down by run mode. Start first sets up a parent watch if one is
 * configured, then picks the mode, builds its list of parts and runs them one by one, recording
 * each in started_. Stop walks that record backwards, so it needs no knowledge of the mode. Parts
 * are owned by parts_, while the sequences and started_ hold plain pointers into it.
 */
#include "agent/boot/agent.h"

#include <exception>
#include <utility>

#include "common/base/check.h"

namespace tarvek::agent::boot {
namespace {

// "[1 2 3]"
std::string PidListText(const std::vector<int32_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

}  // namespace

// The order of the tests is the precedence: with both the forwarder and the OTLP server enabled,
// the result is kRelay.
RunMode SelectRunMode(const config::Config& config) {
  if (config.ForwarderEnabled) return RunMode::kRelay;
  if (config.OtelGrpcServerEnabled) return RunMode::kOtlp;
  if (config.OSSEnabled) return RunMode::kOpenSource;
  return RunMode::kAgent;
}

Agent::Agent(config::Config config, AgentEnv env, AgentParts parts)
    : config_(std::move(config)), env_(std::move(env)), parts_(std::move(parts)) {
  CHECK(env_.print && env_.getenv && env_.setenv && env_.watch_parent && env_.find_pids &&
        env_.start_shell)
      << "agent without its environment";
  CHECK(parts_.data_text && parts_.otlp_server && parts_.profile_sender && parts_.net &&
        parts_.statistics_zip && parts_.statistics && parts_.db_pools && parts_.udp &&
        parts_.agent_info && parts_.control && parts_.active_stack && parts_.counters &&
        parts_.tag_counters && parts_.pprof && parts_.gpu_watch && parts_.log_watch && parts_.relay)
      << "agent without all of its parts";
}

// Stopping in the destructor body happens before any member is destroyed, so each part's Stop can
// still use the other parts, the sender and the road.
Agent::~Agent() { Stop(); }

void Agent::Run(Part& part) {
  part.Start();
  // Recorded only after Start has returned; a part whose Start throws is therefore not stopped
  // later.
  started_.push_back(&part);
}

// Faults are logged and not passed on to the caller. Parts started before the fault keep running
// and stay in started_, so Stop still ends them.
void Agent::Start() {
  try {
    StartParentWatches();
    StartRunMode();
  } catch (const std::exception& fault) {
    // No stack trace is kept with a C++ exception; the fault text stands for it.
    env_.print("KX001", std::string(" Recover") + fault.what() + "stack=");
  } catch (...) {
    env_.print("KX001", " Recoverunknown faultstack=");
  }
}

// The order in each list is the start order and, reversed, the stop order. Because the start of
// net waits for the first connection, parts listed before it are running by then and those after
// it start only once it returns. Parts of other modes are never started.
std::vector<Part*> Agent::Sequence(RunMode mode) const {
  const AgentParts& p = parts_;
  switch (mode) {
    case RunMode::kRelay:
      return {p.relay.get(), p.pprof.get()};
    case RunMode::kOtlp:
      return {p.data_text.get(),      p.otlp_server.get(), p.profile_sender.get(), p.net.get(),
              p.statistics_zip.get(), p.statistics.get(),  p.agent_info.get(),     p.control.get(),
              p.active_stack.get(),   p.counters.get(),    p.tag_counters.get(),   p.pprof.get()};
    case RunMode::kOpenSource:
      return {p.data_text.get(), p.net.get(),          p.agent_info.get(),
              p.control.get(),   p.tag_counters.get(), p.pprof.get()};
    case RunMode::kAgent:
      return {p.data_text.get(),  p.profile_sender.get(), p.net.get(),      p.statistics_zip.get(),
              p.statistics.get(), p.db_pools.get(),       p.udp.get(),      p.agent_info.get(),
              p.control.get(),    p.active_stack.get(),   p.counters.get(), p.tag_counters.get(),
              p.pprof.get(),      p.gpu_watch.get(),      p.log_watch.get()};
  }
  // Reached only by a value outside the enumerators, for which nothing is started.
  return {};
}

void Agent::StartRunMode() {
  const RunMode mode = SelectRunMode(config_);
  switch (mode) {
    case RunMode::kRelay:
      env_.print("KX001-01-00", "Start fowarder ");
      break;
    case RunMode::kOtlp:
      env_.print("KX001-01-01", "Start OTLP grpc server ");
      break;
    case RunMode::kOpenSource:
      env_.print("KX001-01-02", "Start Open-source sw ");
      // Set before the loop below, so the parts of this mode find it in the environment when they
      // start.
      env_.setenv("tarvek.otype", "21");
      break;
    case RunMode::kAgent:
      env_.print("KX001-01", "Start agent ");
      break;
  }
  for (Part* part : Sequence(mode)) Run(*part);
  // Comes last, so a fault in any part's Start also keeps the log process from being looked up or
  // started.
  if (mode == RunMode::kOpenSource && config_.OSSLogEnabled) StartOpenSourceLogProcess();
}

void Agent::Stop() {
  while (!started_.empty()) {
    Part* part = started_.back();
    // Removed before its Stop is called: if that throws, the part isn't tried again and the loop
    // goes on to the remaining ones.
    started_.pop_back();
    try {
      part->Stop();
    } catch (const std::exception& fault) {
      env_.print("KX001", std::string(" Recover") + fault.what() + "stack=");
    }
  }
}

void Agent::StartParentWatches() {
  const std::string python_pid = env_.getenv("PYTHON_PARENT_APP_PID");
  const std::string node_pid = env_.getenv("NODEJS_PARENT_APP_PID");
  const auto watch = [&](const std::string& pid) {
    env_.print("Boot055", "ExitWithParentProcessEnabled=true");
    // A null result means no watch is running and nothing is kept; otherwise the watch must be
    // held, or it would be destroyed at the end of this block.
    if (std::unique_ptr<ParentWatch> w = env_.watch_parent(pid)) {
      parent_watches_.push_back(std::move(w));
    }
  };
  // The two conditions ask for different values of AppType, so at most one watch is started. An
  // empty pid variable means none.
  if (config_.AppType == 3 && config_.ExitWithParentProcessEnabled && !python_pid.empty()) {
    watch(python_pid);
  }
  if (config_.AppType == 2 && config_.ExitWithParentProcessEnabled && !node_pid.empty()) {
    watch(node_pid);
  }
}

void Agent::StartOpenSourceLogProcess() {
  env_.setenv("tarvek.osubtype", "1");
  const Result<std::vector<int32_t>> pids = env_.find_pids(config_.OSSLogProcess);
  // The status decides, not the length of the list: a failed lookup runs the start command, while
  // an ok result is only logged, pids 12 and 34 as "[12 34]".
  if (!pids.ok()) {
    env_.print("KX001-01-03", "Start Log process by start command : " + config_.OSSLogCommandStart);
    env_.start_shell(config_.OSSLogCommandStart);
    return;
  }
  env_.print("KX001-01-04", "Found Log process pid : " + PidListText(pids.value()));
}

}  // namespace tarvek::agent::boot
