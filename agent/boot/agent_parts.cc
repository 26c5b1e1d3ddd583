#include "agent/boot/agent_parts.h"

#include <pthread.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "agent/active/active_calls.h"
#include "agent/active/udp/active_queries.h"
#include "agent/boot/agent_info.h"
#include "agent/boot/parent_watch.h"
#include "agent/config/key_reader.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/control/control_env.h"
#include "agent/control/control_handler.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/counter_manager.h"
#include "agent/countertag/tag_counter_manager.h"
#include "agent/data/send.h"
#include "agent/intake/udp_dispatch.h"
#include "agent/intake/udp_receiver.h"
#include "agent/logsink/watch/watch_log_manager.h"
#include "agent/meter/meter_self.h"
#include "agent/net/tcp_link.h"
#include "agent/nvidia/nvidia_watch.h"
#include "agent/otlp/otlp_server.h"
#include "agent/pprof/self_pprof.h"
#include "agent/relay/tcp_forwarder.h"
#include "agent/stat/timing_sender.h"
#include "agent/trace/profile_sender.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/app_process.h"
#include "common/base/env.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::boot {
namespace {

// A part whose component is a process-wide instance: Start makes and starts it, and it runs
// until the process ends.
class ProcessPart final : public Part {
 public:
  explicit ProcessPart(std::function<void()> start) : start_(std::move(start)) {}
  void Start() override { start_(); }

 private:
  const std::function<void()> start_;
};

std::unique_ptr<Part> Lasting(std::function<void()> start) {
  return std::make_unique<ProcessPart>(std::move(start));
}

// The collector link: its session (task "net-keeper") and its send queue, senders and receiver
// ("net-sender", "net-receiver"). Made at construction, with no task, and installed as the
// target of every data::Send*: packs queued before Start wait in the queue. Start returns once
// the link is first open (or at shutdown). The self-meter counts the bytes of each flush.
class NetPart final : public Part {
 public:
  NetPart() : session_(SessionOptions()), link_({.session = &session_, .start_tasks = false}) {
    data::SendTarget target = data::ProcessSendTarget();
    target.queue = [this](data::QueueLevel level, net::SecurityFlag flag, pack::PackPtr pack,
                          bool flush) {
      if (level == data::QueueLevel::kHigh) {
        link_.Send(flag, std::move(pack), flush);
      } else {
        link_.SendProfile(flag, std::move(pack), flush);
      }
    };
    target.last_connected = [this] { return session_.LastConnectedTime(); };
    data::SetSendTarget(std::move(target));
  }
  ~NetPart() override { data::SetSendTarget(data::SendTarget{}); }

  net::TcpLink& link() { return link_; }

  void Start() override {
    session_.Start();
    link_.Start();
    session_.WaitForConnection();
    config::AddConfObserver("TcpManager", config::MakeRunnable([this] {
                              const net::LinkSettings s = session_.Settings();
                              link_.Queue().SetCapacity(s.net_send_queue1_size,
                                                        s.net_send_queue2_size);
                            }));
  }
  // Packs sent later stay in the queue.
  void Stop() override {
    link_.Stop();
    session_.Stop();
  }

 private:
  static net::TcpSession::Options SessionOptions() {
    net::TcpSession::Options o = net::ProcessTcpSessionOptions();
    o.meter_packet = [](int64_t bytes) { meter::AddMeterSelfPacket(bytes); };
    o.start_keeper = false;
    return o;
  }

  net::TcpSession session_;
  net::TcpLink link_;
};

// The collector's control commands over the link's receive channel: task "tarvek-control",
// observer "ControlHandler".
class ControlPart final : public Part {
 public:
  explicit ControlPart(net::TcpLink& link) : handler_(control::ProcessControlEnv(link)) {}
  void Start() override { handler_.Init(config::ConfObservers()); }
  void Stop() override {
    handler_.Shutdown();
    handler_.Join();
  }

 private:
  control::ControlHandler handler_;
};

// The statistics tables' flusher, owned here: task "timing-sender".
class StatisticsPart final : public Part {
 public:
  StatisticsPart() : sender_(stat::ProcessTimingSenderOptions()) {}
  void Start() override { sender_.Start(); }
  // The task empties the tables as it leaves ("KX211-08").
  void Stop() override { sender_.Stop(); }

 private:
  stat::TimingSender sender_;
};

// The OTLP receiver of the configuration, registered as observer "OTELGrpcServer" (the observer
// registry keeps it after Stop, idle).
class OtlpPart final : public Part {
 public:
  explicit OtlpPart(const config::Config& c)
      : options_({
            otlp::WithPort(c.OtelGrpcServerPort),
            // The agent log lives until the process ends: the server only borrows it.
            otlp::WithLogger(
                std::shared_ptr<logger::Logger>(&logutil::GetLogger(), [](logger::Logger*) {})),
            otlp::WithUseGzip(c.OtelGrpcServerGzipEnabled),
            otlp::WithListenHost(c.OtelGrpcServerListenHost),
            otlp::WithMaxMessageSize(c.OtelGrpcServerMaxMessageSize),
            otlp::WithQueueMaxBytes(c.OtelQueueMaxBytes),
            otlp::WithSpanCollectorMaxBytes(c.OtelSpanCollectorMaxBytes),
        }) {}

  void Start() override {
    server_ = otlp::NewOTLPGrpcServer(options_);
    server_->Start();
    config::AddConfObserver("OTELGrpcServer", server_);
  }
  void Stop() override { server_->Shutdown(); }

 private:
  const std::vector<otlp::OTLPOptionPtr> options_;
  std::shared_ptr<otlp::OTLPGrpcServer> server_;
};

// The TCP relay on net_ipc_host:net_ipc_port. The listening address is read once, at
// construction; the allow-list and the access key are read from the configuration for every
// client. Its accept loop runs in the thread "tcpforwarder", which holds the relay until the
// loop ends: Stop cancels the relay, closes the listener and every client, and waits for the
// client tasks.
class RelayPart final : public Part {
 public:
  explicit RelayPart(const config::Config& c) : host_(c.NetIPCHost), port_(c.NetIPCPort) {}

  void Start() override {
    // The relay logs everything the agent log lets through.
    logger::Logger& file_log = logutil::GetLogger();
    file_log.SetLevel(0);
    const std::shared_ptr<logger::Logger> log(&file_log, [](logger::Logger*) {});
    relay_ = forwarder::NewTcpForwarder({
        forwarder::WithLogger(log),
        forwarder::WithListenHost(host_),
        forwarder::WithKeySource([] {
          const std::shared_ptr<const config::Config> now = config::GetConfig();
          return forwarder::RelayKeys{forwarder::AllowedTargetsOf(now->TarvekHost, now->TarvekPort,
                                                                  now->ForwarderAllowedTargets),
                                      now->AccessKey};
        }),
    });
    std::thread([relay = relay_, port = port_] {
      pthread_setname_np(pthread_self(), "tcpforwarder");
      if (!relay->Listen(port).ok()) {
        logutil::Println("KX130005-3", "Relay listener failed on ",
                         config::FileKey("net_ipc_port", config::GetConfig()->AppType), "=", port,
                         ": free the port or change the key; the agent runs on without a relay");
      }
    }).detach();
  }
  void Stop() override { relay_->Destroy(); }

 private:
  const std::string host_;
  const int port_;
  std::shared_ptr<forwarder::TcpForwarder> relay_;
};

}  // namespace

AgentEnv ProcessAgentEnv() {
  AgentEnv env;
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.getenv = [](const std::string& name) { return GetEnv(name); };
  env.setenv = [](const std::string& name, const std::string& value) { SetEnv(name, value); };
  env.watch_parent = [](const std::string& pid) { WatchTargetPythonNodeJSProcess(pid); };
  env.find_pids = [](const std::string& name) { return sys::FindPIDsByName(name); };
  env.start_shell = [](const std::string& command) {
    std::thread([command] {
      pthread_setname_np(pthread_self(), "ossstart");
      // Started and left to run: nothing waits for the command or reports how it ended.
      (void)cmdutil::ExecuteShellCommand(command);
    }).detach();
  };
  return env;
}

AgentParts MakeAgentParts(const config::Config& config) {
  AgentParts p;
  p.otlp_server = std::make_unique<OtlpPart>(config);
  p.profile_sender = Lasting([] { trace::StartProfileSender(); });
  auto net = std::make_unique<NetPart>();
  p.control = std::make_unique<ControlPart>(net->link());
  p.net = std::move(net);
  p.statistics = std::make_unique<StatisticsPart>();
  p.udp = Lasting([] {
    intake::InstallActiveTxCalls(active::ProcessActiveTxCalls());
    intake::StartUdp();
  });
  p.agent_info = Lasting([] { SendAgentInfo(); });
  p.counters = Lasting([] {
    counter::InstallActiveTxQueries(active::udp::NewProcessActiveTxQueries());
    counter::StartCounterManager();
  });
  p.tag_counters = Lasting([] { countertag::StartTagCounterManager(); });
  p.pprof = Lasting([] { pprof::GetSelfPProf(); });
  p.gpu_watch = Lasting([] { nvidia::InitNvidiaWatch(); });
  p.log_watch = Lasting([] { logsink::watch::GetInstance(); });
  p.relay = std::make_unique<RelayPart>(config);
  return p;
}

}  // namespace tarvek::agent::boot
