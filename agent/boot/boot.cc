#include "agent/boot/boot.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "agent/active/active_calls.h"
#include "agent/active/udp/active_queries.h"
#include "agent/boot/agent_info.h"
#include "agent/boot/parent_watch.h"
#include "agent/config/key_reader.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/control/control_handler.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/counter_manager.h"
#include "agent/countertag/tag_counter_manager.h"
#include "agent/intake/udp_dispatch.h"
#include "agent/intake/udp_receiver.h"
#include "agent/logsink/watch/watch_log_manager.h"
#include "agent/net/tcp_link.h"
#include "agent/nvidia/nvidia_watch.h"
#include "agent/otlp/otlp_server.h"
#include "agent/pprof/self_pprof.h"
#include "agent/relay/tcp_forwarder.h"
#include "agent/trace/profile_sender.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/app_process.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::boot {
namespace {

struct BuildInfo {
  Mutex mu;
  std::string version GUARDED_BY(mu){kAgentVersion};
  std::string buildno GUARDED_BY(mu){kAgentBuildNo};
};

BuildInfo& TheBuildInfo() {
  static NoDestructor<BuildInfo> info;
  return *info;
}

// "[1 2 3]"
std::string PidListText(const std::vector<int32_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

void StartParentWatches(const config::Config& config, const BootSteps& steps) {
  const std::string python_pid = steps.getenv("PYTHON_PARENT_APP_PID");
  const std::string node_pid = steps.getenv("NODEJS_PARENT_APP_PID");
  const auto watch = [&](const std::string& pid) {
    steps.print("Boot055", "ExitWithParentProcessEnabled=true");
    steps.watch_parent(pid);
  };
  if (config.AppType == 3 && config.ExitWithParentProcessEnabled && !python_pid.empty()) {
    watch(python_pid);
  }
  if (config.AppType == 2 && config.ExitWithParentProcessEnabled && !node_pid.empty()) {
    watch(node_pid);
  }
}

void StartOpenSourceLogProcess(const config::Config& config, const BootSteps& steps) {
  steps.setenv("tarvek.osubtype", "1");
  const Result<std::vector<int32_t>> pids = steps.find_pids(config.OSSLogProcess);
  if (!pids.ok()) {
    steps.print("KX001-01-03", "Start Log process by start command : " + config.OSSLogCommandStart);
    steps.start_shell(config.OSSLogCommandStart);
    return;
  }
  steps.print("KX001-01-04", "Found Log process pid : " + PidListText(pids.value()));
}

void StartRunMode(const config::Config& config, const BootSteps& steps) {
  switch (SelectRunMode(config)) {
    case RunMode::kRelay:
      steps.print("KX001-01-00", "Start fowarder ");
      steps.start_forwarder(config);
      steps.start_pprof();
      return;
    case RunMode::kOtlp:
      steps.print("KX001-01-01", "Start OTLP grpc server ");
      steps.start_otlp_server(config);
      steps.start_profile_sender();
      steps.start_net();
      steps.send_agent_info();
      steps.init_control_handler();
      steps.start_counter_manager();
      steps.start_tag_counter_manager();
      steps.start_pprof();
      return;
    case RunMode::kOpenSource:
      steps.print("KX001-01-02", "Start Open-source sw ");
      steps.setenv("tarvek.otype", "21");
      steps.start_net();
      steps.send_agent_info();
      steps.init_control_handler();
      steps.start_tag_counter_manager();
      steps.start_pprof();
      if (config.OSSLogEnabled) StartOpenSourceLogProcess(config, steps);
      return;
    case RunMode::kAgent:
      steps.print("KX001-01", "Start agent ");
      steps.start_profile_sender();
      steps.start_net();
      steps.start_udp();
      steps.send_agent_info();
      steps.init_control_handler();
      steps.start_counter_manager();
      steps.start_tag_counter_manager();
      steps.start_pprof();
      steps.start_gpu_watch();
      steps.start_log_watch();
      return;
  }
}

}  // namespace

void SetBuildInfo(std::string_view version, std::string_view buildno) {
  BuildInfo& info = TheBuildInfo();
  MutexLock guard(info.mu);
  info.version = std::string(version);
  info.buildno = std::string(buildno);
}

std::string AgentVersion() {
  BuildInfo& info = TheBuildInfo();
  MutexLock guard(info.mu);
  return info.version;
}

std::string AgentBuildNo() {
  BuildInfo& info = TheBuildInfo();
  MutexLock guard(info.mu);
  return info.buildno;
}

RunMode SelectRunMode(const config::Config& config) {
  if (config.ForwarderEnabled) return RunMode::kRelay;
  if (config.OtelGrpcServerEnabled) return RunMode::kOtlp;
  if (config.OSSEnabled) return RunMode::kOpenSource;
  return RunMode::kAgent;
}

BootSteps ProcessBootSteps() {
  BootSteps steps;
  steps.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  steps.getenv = [](const std::string& name) { return GetEnv(name); };
  steps.setenv = [](const std::string& name, const std::string& value) { SetEnv(name, value); };
  steps.watch_parent = [](const std::string& pid) { WatchTargetPythonNodeJSProcess(pid); };
  steps.start_otlp_server = [](const config::Config& config) {
    // The agent log lives until the process ends: the server only borrows it.
    const std::shared_ptr<logger::Logger> log(&logutil::GetLogger(), [](logger::Logger*) {});
    const std::shared_ptr<otlp::OTLPGrpcServer> server = otlp::NewOTLPGrpcServer({
        otlp::WithPort(config.OtelGrpcServerPort),
        otlp::WithLogger(log),
        otlp::WithUseGzip(config.OtelGrpcServerGzipEnabled),
        otlp::WithListenHost(config.OtelGrpcServerListenHost),
        otlp::WithMaxMessageSize(config.OtelGrpcServerMaxMessageSize),
        otlp::WithQueueMaxBytes(config.OtelQueueMaxBytes),
        otlp::WithSpanCollectorMaxBytes(config.OtelSpanCollectorMaxBytes),
    });
    server->Start();
    config::AddConfObserver("OTELGrpcServer", server);
  };
  steps.start_profile_sender = [] { trace::StartProfileSender(); };
  steps.start_net = [] { net::StartNet(); };
  steps.start_udp = [] {
    intake::InstallActiveTxCalls(active::ProcessActiveTxCalls());
    intake::StartUdp();
  };
  steps.send_agent_info = [] { SendAgentInfo(); };
  steps.init_control_handler = [] { control::InitControlHandler(); };
  steps.start_counter_manager = [] {
    counter::InstallActiveTxQueries(active::udp::NewProcessActiveTxQueries());
    counter::StartCounterManager();
  };
  steps.start_tag_counter_manager = [] { countertag::StartTagCounterManager(); };
  steps.start_pprof = [] { pprof::GetSelfPProf(); };
  steps.start_gpu_watch = [] { nvidia::InitNvidiaWatch(); };
  steps.start_forwarder = [](const config::Config& c) {
    // The relay borrows the agent log, which lives until the process ends; so does the relay,
    // held by the thread that runs its accept loop. The listening address is read here, once;
    // the allow-list and the access key are read from the configuration for every client.
    logger::Logger& file_log = logutil::GetLogger();
    file_log.SetLevel(0);
    const std::shared_ptr<logger::Logger> log(&file_log, [](logger::Logger*) {});
    const std::shared_ptr<forwarder::TcpForwarder> relay = forwarder::NewTcpForwarder({
        forwarder::WithLogger(log),
        forwarder::WithListenHost(c.NetIPCHost),
        forwarder::WithKeySource([] {
          const std::shared_ptr<const config::Config> now = config::GetConfig();
          return forwarder::RelayKeys{forwarder::AllowedTargetsOf(now->TarvekHost, now->TarvekPort,
                                                                  now->ForwarderAllowedTargets),
                                      now->AccessKey};
        }),
    });
    const int port = c.NetIPCPort;
    std::thread([relay, port] {
      pthread_setname_np(pthread_self(), "tcpforwarder");
      if (!relay->Listen(port).ok()) {
        logutil::Println("KX130005-3", "Relay listener failed on ",
                         config::FileKey("net_ipc_port", config::GetConfig()->AppType), "=", port,
                         ": free the port or change the key; the agent runs on without a relay");
      }
    }).detach();
  };
  steps.start_log_watch = [] { logsink::watch::GetInstance(); };
  steps.find_pids = [](const std::string& name) { return sys::FindPIDsByName(name); };
  steps.start_shell = [](const std::string& command) {
    std::thread([command] {
      pthread_setname_np(pthread_self(), "ossstart");
      cmdutil::ExecuteShellCommand(command);
    }).detach();
  };
  return steps;
}

void Boot() { Boot(*config::GetConfig(), ProcessBootSteps()); }

void Boot(const config::Config& config, const BootSteps& steps) {
  CHECK(steps.print && steps.getenv && steps.setenv && steps.watch_parent &&
        steps.start_otlp_server && steps.start_profile_sender && steps.start_net &&
        steps.start_udp && steps.send_agent_info && steps.init_control_handler &&
        steps.start_counter_manager && steps.start_tag_counter_manager && steps.start_pprof &&
        steps.start_gpu_watch && steps.start_forwarder && steps.start_log_watch &&
        steps.find_pids && steps.start_shell)
      << "boot without all of its steps";
  try {
    StartParentWatches(config, steps);
    StartRunMode(config, steps);
  } catch (const std::exception& fault) {
    // No stack trace is kept with a C++ exception; the fault text stands for it.
    steps.print("KX001", std::string(" Recover") + fault.what() + "stack=");
  } catch (...) {
    steps.print("KX001", " Recoverunknown faultstack=");
  }
}

}  // namespace tarvek::agent::boot
