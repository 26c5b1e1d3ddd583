#include "agent/boot/agent_parts.h"

#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent/active/active_calls.h"
#include "agent/active/active_env.h"
#include "agent/active/udp/active_queries.h"
#include "agent/active/udp/active_stack_dump.h"
#include "agent/activestats/active_stats_chan.h"
#include "agent/boot/agent_config.h"
#include "agent/boot/agent_info.h"
#include "agent/boot/otlp_module.h"
#include "agent/boot/parent_watch.h"
#include "agent/config/key_reader.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/control/control_env.h"
#include "agent/control/control_handler.h"
#include "agent/counter/active_queries.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/counter/counter_manager.h"
#include "agent/counter/counter_tasks.h"
#include "agent/countertag/tag_counter_manager.h"
#include "agent/data/data_text.h"
#include "agent/data/send.h"
#include "agent/data/zip_pack_thread.h"
#include "agent/data/zip_profile_thread.h"
#include "agent/dotnet/module_dependency.h"
#include "agent/intake/udp_dispatch.h"
#include "agent/intake/udp_receiver.h"
#include "agent/kube/container.h"
#include "agent/logsink/watch/watch_log_manager.h"
#include "agent/logsink/zip/zip_send_proxy_thread.h"
#include "agent/meter/meter_conn_pool.h"
#include "agent/meter/meter_self.h"
#include "agent/meter/meter_service.h"
#include "agent/net/tcp_link.h"
#include "agent/nvidia/nvidia_watch.h"
#include "agent/pprof/self_pprof.h"
#include "agent/relay/tcp_forwarder.h"
#include "agent/stat/timing_sender.h"
#include "agent/topology/status_detector.h"
#include "agent/trace/db_conn_pool.h"
#include "agent/trace/profile_collector.h"
#include "agent/trace/profile_queue.h"
#include "agent/trace/profile_sender.h"
#include "agent/trace/profile_step_thread.h"
#include "agent/trace/profile_virtual_tx_thread.h"
#include "agent/trace/trace_road.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/app_process.h"
#include "agent/util/sys/sys_env.h"
#include "common/base/env.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::boot {
namespace {

// The collector link: its session (task "net-keeper") and its send queue, senders and receiver
// ("net-sender", "net-receiver"). Made at construction, with no task, and put in place as the
// target of the agent's sender: packs queued before Start wait in the queue. Start returns once
// the link is first open (or at shutdown). The self-meter counts the bytes of each flush. When the
// part goes, the sender gets back the target it had before, which drops what it is given.
class NetPart final : public Part {
 public:
  NetPart(AgentConfig& configured, meter::MeterSelf& self, data::Sender& sender)
      : observers_(configured.observers()),
        sender_(sender),
        session_(SessionOptions(configured, self)),
        link_({.session = &session_, .start_tasks = false}) {
    data::SendTarget target =
        data::ProcessSendTarget(config::ReadFrom(configured.store()), configured.master());
    target.queue = [this](data::QueueLevel level, net::SecurityFlag flag, pack::PackPtr pack,
                          bool flush) {
      return level == data::QueueLevel::kHigh ? link_.Send(flag, std::move(pack), flush)
                                              : link_.SendProfile(flag, std::move(pack), flush);
    };
    target.last_connected = [this] { return session_.LastConnectedTime(); };
    replaced_ = sender_.SetTarget(std::move(target));
  }
  ~NetPart() override { sender_.SetTarget(std::move(replaced_)); }

  net::TcpLink& link() { return link_; }

  void Start() override {
    session_.Start();
    link_.Start();
    session_.WaitForConnection();
    observers_.Add("TcpManager", config::MakeRunnable([this] {
                     const net::LinkSettings s = session_.Settings();
                     link_.Queue().SetCapacity(s.net_send_queue1_size, s.net_send_queue2_size);
                   }));
  }
  // Packs sent later stay in the queue.
  void Stop() override {
    link_.Stop();
    session_.Stop();
  }

 private:
  static net::TcpSession::Options SessionOptions(AgentConfig& configured, meter::MeterSelf& self) {
    net::TcpSession::Options o =
        net::ProcessTcpSessionOptions(configured.store(), configured.master());
    o.meter_packet = [&self](int64_t bytes) { self.AddPacket(bytes); };
    o.start_keeper = false;
    return o;
  }

  config::ObserverRegistry& observers_;
  data::Sender& sender_;
  data::SendTarget replaced_;  // the sender's target before the link's
  net::TcpSession session_;
  net::TcpLink link_;
};

// Registers the component's reload (Run) as observer `name`; the registry keeps the entry after
// the component is gone, and it then does nothing.
template <class T>
void Observe(config::ObserverRegistry& observers, std::string_view name,
             const std::shared_ptr<T>& component) {
  observers.Add(std::string(name), config::MakeRunnable([weak = std::weak_ptr<T>(component)] {
                  if (const std::shared_ptr<T> c = weak.lock()) c->Run();
                }));
}

// The production seams of a zip batcher reading `store` and sending through `sender`, whose owner
// starts its task.
data::ZipBatcher::Options ZipOptions(config::ConfigStore& store, data::Sender& sender) {
  data::ZipBatcher::Options o = data::ProcessZipBatcherOptions(config::ReadFrom(store), sender);
  o.start_task = false;
  return o;
}

// The log packs' zip batcher ("zip-send-proxy"), made without its task and shared by the parts
// that feed it: the OTLP receiver's log path and the log-file watcher (no run mode has both).
// Each of them starts it at its Start and stops it at its Stop, after its own producers; the task
// runs while one of them runs. What they add before or after waits in its queue.
class LogZip {
 public:
  LogZip(config::ConfigStore& store, data::Sender& sender)
      : zip_(std::make_shared<logsink::zip::ZipSendProxyThread>(ZipOptions(store, sender))) {}

  const std::shared_ptr<logsink::zip::ZipSendProxyThread>& batcher() const { return zip_; }

  void Start() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (users_++ == 0) zip_->Start();
  }
  void Stop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0) zip_->Stop();
  }

 private:
  const std::shared_ptr<logsink::zip::ZipSendProxyThread> zip_;
  Mutex mu_;
  int users_ GUARDED_BY(mu_) = 0;
};

// The statistics batcher ("zip-pack"), shared with the road's statistics tables that feed it (what
// they zip before Start waits in its queue); Start registers its observer "ZipPackThread" and
// starts its task, before the statistics flusher that feeds it.
class StatisticsZipPart final : public Part {
 public:
  StatisticsZipPart(AgentConfig& configured, std::shared_ptr<data::ZipPackThread> zip)
      : observers_(configured.observers()), zip_(std::move(zip)) {}
  void Start() override {
    Observe(observers_, zip_->Name(), zip_);
    zip_->Start();
  }
  void Stop() override { zip_->Stop(); }

 private:
  config::ObserverRegistry& observers_;
  const std::shared_ptr<data::ZipPackThread> zip_;
};

// The hashed-text dictionary every offer of a text reaches, shared with the parts that offer:
// Start starts its task "data-text", first in the run modes that offer texts. Texts offered before
// Start or after Stop wait in its queue.
class DataTextPart final : public Part {
 public:
  DataTextPart(config::ObserverRegistry& observers, std::shared_ptr<data::DataText> texts)
      : observers_(observers), texts_(std::move(texts)) {}
  void Start() override {
    Observe(observers_, "DataText", texts_);
    texts_->Start();
  }
  void Stop() override { texts_->Stop(); }

 private:
  config::ObserverRegistry& observers_;
  const std::shared_ptr<data::DataText> texts_;
};

// The profile sender and the senders it feeds: the sender tasks of the profile queue
// ("profile-send", queue_profile_process_thread_count of them, and "text-reset"), the profile
// zip batcher ("zip-profile") and the split senders ("profile-step", "profile-vtx"), started in
// this order. The split senders are installed in the road's slot from construction on (what they
// get before Start waits in their queues); the profile queue is made and installed in the road's
// slot by Start, so a transaction that ends earlier is released without a profile. Stop uninstalls
// the queue, then stops the producers before the batcher they feed.
class ProfileSenderPart final : public Part {
 public:
  ProfileSenderPart(AgentConfig& configured, trace::TraceRoad& road, data::Sender& sender)
      : road_(road),
        observers_(configured.observers()),
        zip_(std::make_shared<data::ZipProfileThread>(ZipOptions(configured.store(), sender))),
        steps_(std::make_shared<trace::ProfileStepThread>(trace::ProfileStepThread::Options{
            .config = config::ReadFrom(configured.store()),
            .clock = &dateutil::SystemClock(),
            .identity = [&master = configured.master()] { return master.Get(); },
            .zip = [zip = zip_.get()](pack::PackPtr p) { zip->Add(std::move(p)); },
            .print = data::ProcessPrintln(),
            .info = data::ProcessInfoln(),
        })),
        children_(
            std::make_shared<trace::ProfileVirtualTxThread>(trace::ProfileVirtualTxThread::Options{
                .config = config::ReadFrom(configured.store()),
                .clock = &dateutil::SystemClock(),
                .identity = [&master = configured.master()] { return master.Get(); },
                .send_hash_text = road.Env().send_hash_text,
                .add_virtual_tx = [meter = &road.meter_service()](
                                      const lang::TxRecord& rec) { meter->AddVirtualTx(rec); },
                .zip = [zip = zip_.get()](pack::PackPtr p) { zip->Add(std::move(p)); },
                .info = data::ProcessInfoln(),
            })) {
    road_.split_senders().Install({.step_split = steps_, .virtual_tx = children_});
  }
  // A hand-over still running may keep a split sender a little longer; its task is stopped here,
  // so no turn of it reaches the batcher, which goes with this part.
  ~ProfileSenderPart() override {
    road_.split_senders().Install({});
    steps_->Stop();
    children_->Stop();
  }

  void Start() override {
    env_ = road_.Env();
    env_.zip_profile = [zip = zip_.get()](pack::PackPtr p) { zip->Add(std::move(p)); };
    // The queue's overflow line reads the road's env, which outlives a queue still held by a
    // put.
    queue_ = trace::NewProfileQueue(road_.Env());
    sender_ = std::make_shared<trace::ProfileSender>(env_, *queue_);
    road_.profile_queue().Install(queue_);
    sender_->StartTasks(env_.config()->QueueProfileProcessThreadCount);
    Observe(observers_, "ProfileSender", sender_);
    Observe(observers_, zip_->Name(), zip_);
    zip_->Start();
    Observe(observers_, "ProfileStepThread", steps_);
    steps_->Start();
    Observe(observers_, "ProfileVirtualTxThread", children_);
    children_->Start();
  }
  // Contexts that end later are released; chunks and children wait in the split queues.
  void Stop() override {
    road_.profile_queue().Install(nullptr);
    children_->Stop();
    steps_->Stop();
    sender_->StopTasks();
    zip_->Stop();
  }

 private:
  trace::TraceRoad& road_;
  config::ObserverRegistry& observers_;
  const std::shared_ptr<data::ZipProfileThread> zip_;
  const std::shared_ptr<trace::ProfileStepThread> steps_;
  const std::shared_ptr<trace::ProfileVirtualTxThread> children_;
  trace::TraceEnv env_;  // the road's env with this part's batcher; set by Start
  std::shared_ptr<trace::ProfileQueue> queue_;
  std::shared_ptr<trace::ProfileSender> sender_;
};

// The database-pool figures of the language processes (answers of type 42), shared with the
// datagram dispatch that adds them; Start starts their flush task "dbpool-flush", before the
// datagram receiver that feeds it.
class DBPoolsPart final : public Part {
 public:
  explicit DBPoolsPart(trace::TraceRoad& road)
      : pools_(std::make_shared<trace::DBConnPool>(trace::DBConnPool::Options{
            .clock = &dateutil::SystemClock(),
            .send = road.Env().send,
            .hash_text = road.Env().send_hash_text,
            .add_to_meter = [&meter = road.meter_conn_pool()](
                                int32_t hash, int32_t active,
                                int32_t idle) { meter.AddDBConnPool(hash, active, idle); },
            .print = data::ProcessPrintln(),
        })) {}
  const std::shared_ptr<trace::DBConnPool>& pools() const { return pools_; }
  void Start() override { pools_->Start(); }
  void Stop() override { pools_->Stop(); }

 private:
  const std::shared_ptr<trace::DBConnPool> pools_;
};

// The collector's control commands over the link's receive channel: task "tarvek-control",
// observer "ControlHandler". It owns the topology's status detector; the .NET modules' channel is
// shared with the datagram dispatch that fills it.
class ControlPart final : public Part {
 public:
  ControlPart(AgentConfig& configured, net::TcpLink& link,
              std::shared_ptr<dotnet::ModuleDependencyChannel> modules,
              std::shared_ptr<const counter::CounterStaticAgentBootInfo> boot_info,
              intake::Receiver& receiver, const active::ActiveEnv& active, meter::MeterSelf& self,
              data::Sender& sender, const std::string& program_path)
      : observers_(configured.observers()),
        modules_(std::move(modules)),
        boot_info_(std::move(boot_info)),
        detector_(topology::ProcessStatusDetectorOptions(
            config::ReadFrom(configured.store()),
            [&master = configured.master()] { return master.Get()->IP; }, program_path)),
        handler_(control::ProcessControlEnv({.link = link,
                                             .store = configured.store(),
                                             .detector = detector_,
                                             .modules = *modules_,
                                             .boot_info = *boot_info_,
                                             .receiver = receiver,
                                             .active = active,
                                             .self = self,
                                             .sender = sender}),
                 control::kReleasedTakePollMs) {}
  void Start() override { handler_.Init(observers_); }
  void Stop() override {
    handler_.Shutdown();
    handler_.Join();
  }

 private:
  config::ObserverRegistry& observers_;
  const std::shared_ptr<dotnet::ModuleDependencyChannel> modules_;
  const std::shared_ptr<const counter::CounterStaticAgentBootInfo> boot_info_;
  const topology::StatusDetector detector_;
  control::ControlHandler handler_;
};

// The statistics tables' flusher, owned here: task "timing-sender".
class StatisticsPart final : public Part {
 public:
  StatisticsPart(config::ConfigStore& store, trace::TraceRoad& road)
      : observers_(store.observers()),
        sender_(std::make_shared<stat::TimingSender>(
            stat::ProcessTimingSenderOptions(config::ReadFrom(store), road.TimingTables()))) {}
  void Start() override {
    Observe(observers_, "TimingSender", sender_);
    sender_->Start();
  }
  // The task empties the tables as it leaves ("KX211-08").
  void Stop() override { sender_->Stop(); }

 private:
  config::ObserverRegistry& observers_;
  const std::shared_ptr<stat::TimingSender> sender_;
};

// The OTLP receiver, from the module beside the program (otlp_module.h), loaded when the part
// starts, that is only in the OTLP mode. Without the module the part logs why and does nothing:
// the rest of the mode runs. The log packs' zip batcher runs from before the receiver to after it.
class OtlpPart final : public Part {
 public:
  OtlpPart(const config::Config& c, AgentConfig& configured, trace::TraceRoad& road,
           std::shared_ptr<LogZip> log_zip, std::string module_path)
      : config_(c),
        configured_(configured),
        road_(road),
        log_zip_(std::move(log_zip)),
        module_path_(std::move(module_path)) {}

  void Start() override {
    log_zip_->Start();
    const Result<NewOtlpReceiverFn*> make = LoadOtlpModule(module_path_);
    if (!make.ok()) {
      logutil::Println("KXOTLP0100",
                       "OTLP grpc server not started, its module cannot be loaded: ", make.error());
      return;
    }
    const OtlpReceiverArgs args{.config = &config_,
                                .store = &configured_.store(),
                                .master = &configured_.master(),
                                .road = &road_,
                                .log_batcher = log_zip_->batcher()};
    receiver_.reset(make.value()(&args));
    receiver_->Start();
  }
  void Stop() override {
    if (receiver_ != nullptr) receiver_->Stop();
    log_zip_->Stop();
  }

 private:
  const config::Config config_;
  AgentConfig& configured_;
  trace::TraceRoad& road_;
  const std::shared_ptr<LogZip> log_zip_;
  const std::string module_path_;
  std::unique_ptr<Part> receiver_;
};

// The TCP relay on net_ipc_host:net_ipc_port. The listening address is read once, at
// construction; the allow-list and the access key are read from the configuration for every
// client. Its accept loop runs in the thread "tcpforwarder", which holds the relay until the
// loop ends: Stop cancels the relay, closes the listener and every client, and waits for the
// client tasks.
class RelayPart final : public Part {
 public:
  RelayPart(const config::Config& c, config::ConfigStore& store)
      : store_(store), host_(c.NetIPCHost), port_(c.NetIPCPort) {}

  void Start() override {
    // The relay logs everything the agent log lets through.
    logger::Logger& file_log = logutil::GetLogger();
    file_log.SetLevel(0);
    const std::shared_ptr<logger::Logger> log(&file_log, [](logger::Logger*) {});
    relay_ = forwarder::NewTcpForwarder({
        forwarder::WithLogger(log),
        forwarder::WithListenHost(host_),
        forwarder::WithKeySource([&store = store_] {
          const std::shared_ptr<const config::Config> now = store.Get();
          return forwarder::RelayKeys{forwarder::AllowedTargetsOf(now->TarvekHost, now->TarvekPort,
                                                                  now->ForwarderAllowedTargets),
                                      now->AccessKey};
        }),
    });
    std::thread([relay = relay_, port = port_, &store = store_] {
      pthread_setname_np(pthread_self(), "tcpforwarder");
      if (!relay->Listen(port).ok()) {
        logutil::Println("KX130005-3", "Relay listener failed on ",
                         config::FileKey("net_ipc_port", store.Get()->AppType), "=", port,
                         ": free the port or change the key; the agent runs on without a relay");
      }
    }).detach();
  }
  void Stop() override { relay_->Destroy(); }

 private:
  config::ConfigStore& store_;
  const std::string host_;
  const int port_;
  std::shared_ptr<forwarder::TcpForwarder> relay_;
};

// The datagram receiver, its packet dispatch and the dispatch's missing-start buffer, made here
// with no task. Start opens the receiver of the configured kind and starts its keeper, readers
// and workers; the buffer's replay task ("missing-replay") starts at the buffer's first use. The
// receiver is handed to the parts that send text commands or count clients (the control commands,
// the stack-request task, the counter tasks' queries), which find no client until Start. The
// dispatch
// fills the .NET modules' channel and the active-stats channel, shared with their readers.
class UdpPart final : public Part {
 public:
  UdpPart(config::ConfigStore& store, trace::TraceRoad& road, data::Sender& sender,
          std::shared_ptr<dotnet::ModuleDependencyChannel> modules,
          std::shared_ptr<activestats::ActiveStatsQueue> active_stats,
          std::shared_ptr<trace::DBConnPool> db_pools)
      : modules_(std::move(modules)),
        active_stats_(std::move(active_stats)),
        active_(active::ProcessActiveEnv(road, config::ReadFrom(store))),
        missing_(intake::ProcessMissingEnv(road, config::ReadFrom(store))),
        dispatcher_(intake::ProcessDispatchEnv(
            missing_, active::ProcessActiveTxCalls(active_, std::move(db_pools)), road,
            config::ReadFrom(store), *modules_, *active_stats_, sender)),
        receiver_(intake::ProcessReceiverEnv(dispatcher_, store)) {}

  intake::Receiver& receiver() { return receiver_; }
  const active::ActiveEnv& active_env() const { return active_; }

  void Start() override { receiver_.StartUdp(); }
  // Datagrams still in the hand-over are dropped.
  void Stop() override {
    receiver_.Stop();
    missing_.Stop();
  }

 private:
  const std::shared_ptr<dotnet::ModuleDependencyChannel> modules_;
  const std::shared_ptr<activestats::ActiveStatsQueue> active_stats_;
  // Handed to the control commands too, for their active-transaction list.
  const active::ActiveEnv active_;
  intake::MissingProfileCollector missing_;
  intake::UdpDispatcher dispatcher_;
  intake::Receiver receiver_;
};

// The stack-request task ("active-stack"), for the application types that have it; its text
// commands go to the receiver of the UDP part, which outlives this part. The task is made at Start
// with its env, so that its first wait is the pace of the configuration at that moment.
class ActiveStackPart final : public Part {
 public:
  ActiveStackPart(config::ConfigStore& store, intake::Receiver& receiver, trace::TraceRoad& road)
      : store_(store), receiver_(receiver), road_(road) {}

  void Start() override {
    if (!active::udp::StartsActiveStack(store_.Get()->AppType)) return;
    running_.emplace(store_, receiver_, road_);
    running_->dump.Start();
  }
  void Stop() override {
    if (running_) running_->dump.Stop();
  }

 private:
  struct Running {
    Running(config::ConfigStore& store, intake::Receiver& receiver, trace::TraceRoad& road)
        : env(active::ProcessActiveEnv(road, config::ReadFrom(store))),
          dump(active::udp::ActiveStackDump::ProcessOptions(env, receiver)) {}
    const active::ActiveEnv env;
    active::udp::ActiveStackDump dump;
  };
  config::ConfigStore& store_;
  intake::Receiver& receiver_;
  trace::TraceRoad& road_;
  std::optional<Running> running_;
};

// The counter loop (task "countermanager", with "counterrun" for timed runs) and the
// container-identity client (task "kubeclient") its agent-information task reads. The task list
// and the loop are made at Start, from the configuration then current: the first window's
// interval counts from there. The client's first discovery and retry task start at Start when
// TarvekMicroEnabled is on; otherwise its identity stays empty. The language side's active-stats
// task reads the channel the datagram dispatch fills, the host tasks the shared host sources.
class CounterPart final : public Part {
 public:
  CounterPart(AgentConfig& configured, trace::TraceRoad& road,
              std::shared_ptr<activestats::ActiveStatsQueue> active_stats,
              std::shared_ptr<const counter::CounterStaticAgentBootInfo> boot_info,
              intake::Receiver& receiver, std::shared_ptr<data::DataText> texts,
              std::shared_ptr<const sys::HostSources> host, data::Sender& sender)
      : configured_(configured),
        road_(road),
        sender_(sender),
        receiver_(receiver),
        texts_(std::move(texts)),
        active_stats_(std::move(active_stats)),
        boot_info_(std::move(boot_info)),
        host_(std::move(host)),
        container_(kube::ProcessContainerClientOptions(config::ReadFrom(configured.store()))) {}

  void Start() override {
    config::ConfigStore& store = configured_.store();
    queries_ =
        active::udp::NewProcessActiveTxQueries(config::ReadFrom(store), *active_stats_, receiver_);
    counter::CounterEnv env =
        counter::ProcessCounterEnv(road_, store, configured_.master(), sender_);
    const std::shared_ptr<const config::Config> conf = env.config();
    counter::TaskList tasks = counter::BuildCounterTasks(
        counter::CounterTaskSettingsOf(*conf),
        counter::ProcessCounterTaskMakers({.road = road_,
                                           .store = store,
                                           .master = configured_.master(),
                                           .container = container_,
                                           .boot_info = *boot_info_,
                                           .texts = *texts_,
                                           .active_stats = *active_stats_,
                                           .queries = *queries_,
                                           .host = host_,
                                           .sender = sender_}));
    loop_ = std::make_unique<counter::CounterLoop>(std::move(env), std::move(tasks));
    if (conf->TarvekMicroEnabled) container_.Start();
    loop_->Start();
  }
  // The loop, a timed run and the tasks' own background tasks are stopped and joined with the
  // loop; then the client.
  void Stop() override {
    loop_.reset();
    container_.Stop();
  }

 private:
  AgentConfig& configured_;
  trace::TraceRoad& road_;
  data::Sender& sender_;
  intake::Receiver& receiver_;
  const std::shared_ptr<data::DataText> texts_;
  const std::shared_ptr<activestats::ActiveStatsQueue> active_stats_;
  const std::shared_ptr<const counter::CounterStaticAgentBootInfo> boot_info_;
  const std::shared_ptr<const sys::HostSources> host_;
  kube::ContainerClient container_;
  std::shared_ptr<counter::ActiveTxQueries> queries_;  // the loop's tasks ask through it
  std::unique_ptr<counter::CounterLoop> loop_;
};

// The tag counter loop (task "tagcounter") over the agent's tag tasks, made at Start from the
// configuration then current; its process probes read the shared host sources.
class TagCounterPart final : public Part {
 public:
  TagCounterPart(AgentConfig& configured, trace::TraceRoad& road,
                 std::shared_ptr<const sys::HostSources> host, data::Sender& sender)
      : configured_(configured), road_(road), host_(std::move(host)), sender_(sender) {}
  void Start() override {
    loop_ = std::make_unique<countertag::TagCounterLoop>(countertag::ProcessTagCounterEnv(
        road_.meter_status(), road_.meter_gateway(), config::ReadFrom(configured_.store()),
        configured_.master(), host_, sender_));
    loop_->Start();
  }
  void Stop() override { loop_.reset(); }

 private:
  AgentConfig& configured_;
  trace::TraceRoad& road_;
  const std::shared_ptr<const sys::HostSources> host_;
  data::Sender& sender_;
  std::unique_ptr<countertag::TagCounterLoop> loop_;
};

// Self-diagnostics (task "selfpprof", and "pprof-server" while serving), run at Start and then at
// every applied reload as the configuration observer "SelfPProf" (held weakly by the registry).
// After Stop a reload starts nothing.
class PprofPart final : public Part {
 public:
  explicit PprofPart(config::ConfigStore& store)
      : observers_(store.observers()),
        self_(std::make_shared<pprof::SelfPProf>(pprof::ProcessSelfPProfOptions(store))) {}
  void Start() override { pprof::RunAndObserve(self_, observers_); }
  void Stop() override { self_->Stop(); }

 private:
  config::ObserverRegistry& observers_;
  const std::shared_ptr<pprof::SelfPProf> self_;
};

// The GPU watch (task "nvidiasmi") on the report tool found on PATH at Start; nothing when there
// is none.
class GpuWatchPart final : public Part {
 public:
  GpuWatchPart(AgentConfig& configured, data::Sender& sender)
      : configured_(configured), sender_(sender) {}
  void Start() override {
    watch_ = nvidia::NewProcessNvidiaWatch(config::ReadFrom(configured_.store()),
                                           configured_.master(), sender_);
    if (watch_ != nullptr) watch_->Start();
  }
  // A running tool is killed.
  void Stop() override { watch_.reset(); }

 private:
  AgentConfig& configured_;
  data::Sender& sender_;
  std::unique_ptr<nvidia::NvidiaWatch> watch_;
};

// The log-file watcher (task "watchlog"), registered at Start as the configuration observer
// "WatchLogManager" (held weakly by the registry), and the log packs' zip batcher it feeds,
// started before it. Stop stops its task and lets go of it (a later reload reaches no watcher),
// then stops the batcher.
class LogWatchPart final : public Part {
 public:
  LogWatchPart(AgentConfig& configured, std::shared_ptr<LogZip> log_zip, data::Sender& sender)
      : log_zip_(std::move(log_zip)),
        observers_(configured.observers()),
        manager_(std::make_shared<logsink::watch::WatchLogManager>(logsink::watch::ProcessWatchEnv(
            configured.store(), configured.master(), log_zip_->batcher(), sender))) {}

  void Start() override {
    log_zip_->Start();
    std::weak_ptr<logsink::watch::WatchLogManager> weak = manager_;
    observers_.Add("WatchLogManager", config::MakeRunnable([weak] {
                     if (const auto manager = weak.lock()) manager->Run();
                   }));
    manager_->Start();
  }
  void Stop() override {
    manager_->Stop();
    manager_.reset();
    log_zip_->Stop();
  }

 private:
  const std::shared_ptr<LogZip> log_zip_;
  config::ObserverRegistry& observers_;
  std::shared_ptr<logsink::watch::WatchLogManager> manager_;
};

// The boot-information pack, built, logged and sent once at Start (SendAgentInfo); it has no
// task, so there is nothing to stop.
class AgentInfoPart final : public Part {
 public:
  AgentInfoPart(AgentConfig& configured,
                std::shared_ptr<counter::CounterStaticAgentBootInfo> boot_info,
                std::shared_ptr<const sys::HostSources> host, data::Sender& sender)
      : configured_(configured),
        boot_info_(std::move(boot_info)),
        host_(std::move(host)),
        sender_(sender) {}
  void Start() override {
    SendAgentInfo(configured_.store(), configured_.master(), *sys::ProcessSysEnv(host_, nullptr),
                  *boot_info_, sender_);
  }

 private:
  AgentConfig& configured_;
  const std::shared_ptr<counter::CounterStaticAgentBootInfo> boot_info_;
  const std::shared_ptr<const sys::HostSources> host_;
  data::Sender& sender_;
};

}  // namespace

AgentEnv ProcessAgentEnv() {
  AgentEnv env;
  env.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.getenv = [](const std::string& name) { return GetEnv(name); };
  env.setenv = [](const std::string& name, const std::string& value) { SetEnv(name, value); };
  // Sources of their own: the parent watch and the process finder read only process names and
  // ids, which keep no samples.
  const std::shared_ptr<const sys::SysEnv> sys_env =
      sys::ProcessSysEnv(std::make_shared<const sys::HostSources>(), nullptr);
  env.watch_parent = [sys_env](const std::string& pid) {
    return WatchTargetPythonNodeJSProcess(pid, sys_env);
  };
  env.find_pids = [sys_env](const std::string& name) {
    return sys::FindPIDsByName(name, *sys_env);
  };
  env.start_shell = [](const std::string& command) {
    std::thread([command] {
      pthread_setname_np(pthread_self(), "ossstart");
      // Started and left to run: nothing waits for the command or reports how it ended.
      (void)cmdutil::ExecuteShellCommand(command);
    }).detach();
  };
  return env;
}

AgentParts MakeAgentParts(const config::Config& config, AgentConfig& configured,
                          const std::string& program_path) {
  config::ConfigStore& store = configured.store();
  AgentParts p;
  // The sender every part sends through, before all of them: until the link's part puts the
  // link's queue in place, it stamps the agent's identity and drops what it is given.
  p.sender = std::make_unique<data::Sender>(
      data::ProcessSendTarget(config::ReadFrom(store), configured.master()));
  data::Sender& sender = *p.sender;
  // The statistics batcher and the text dictionary are made first: the road's tables feed them.
  auto statistics_zip = std::make_shared<data::ZipPackThread>(ZipOptions(store, sender));
  auto texts = std::make_shared<data::DataText>(
      data::ProcessDataTextOptions(config::ReadFrom(store), sender));
  // The transaction road: made before every part and destroyed after all of them.
  auto road = std::make_shared<trace::TraceRoad>(trace::ProcessTraceRoadOptions(
      configured.store(), configured.master(), statistics_zip, texts, sender));
  p.road = road;
  p.data_text = std::make_unique<DataTextPart>(configured.observers(), texts);
  auto log_zip = std::make_shared<LogZip>(store, sender);
  p.otlp_server = std::make_unique<OtlpPart>(config, configured, *road, log_zip, OtlpModulePath());
  p.profile_sender = std::make_unique<ProfileSenderPart>(configured, *road, sender);
  // The hand-overs from the datagram dispatch to the control commands and the counter tasks.
  auto modules = std::make_shared<dotnet::ModuleDependencyChannel>(&dateutil::SystemClock());
  auto active_stats =
      std::make_shared<activestats::ActiveStatsQueue>(activestats::kActiveStatsCapacity);
  // The boot-information pack the agent-information part stores, read by the control commands
  // and the agent-information counter task.
  auto boot_info = std::make_shared<counter::CounterStaticAgentBootInfo>();
  auto net = std::make_unique<NetPart>(configured, road->meter_self(), sender);
  p.statistics_zip = std::make_unique<StatisticsZipPart>(configured, std::move(statistics_zip));
  p.statistics = std::make_unique<StatisticsPart>(store, *road);
  auto db_pools = std::make_unique<DBPoolsPart>(*road);
  // The datagram receiver outlives the parts it is handed to (AgentParts declares it before them).
  auto udp =
      std::make_unique<UdpPart>(store, *road, sender, modules, active_stats, db_pools->pools());
  intake::Receiver& receiver = udp->receiver();
  p.db_pools = std::move(db_pools);
  p.control = std::make_unique<ControlPart>(configured, net->link(), std::move(modules), boot_info,
                                            receiver, udp->active_env(), road->meter_self(), sender,
                                            program_path);
  p.net = std::move(net);
  p.active_stack = std::make_unique<ActiveStackPart>(store, receiver, *road);
  p.udp = std::move(udp);
  // The system figures' sources of every part that reads them.
  auto host = std::make_shared<const sys::HostSources>();
  p.agent_info = std::make_unique<AgentInfoPart>(configured, boot_info, host, sender);
  p.counters =
      std::make_unique<CounterPart>(configured, *road, std::move(active_stats),
                                    std::move(boot_info), receiver, std::move(texts), host, sender);
  p.tag_counters = std::make_unique<TagCounterPart>(configured, *road, std::move(host), sender);
  p.pprof = std::make_unique<PprofPart>(store);
  p.gpu_watch = std::make_unique<GpuWatchPart>(configured, sender);
  p.log_watch = std::make_unique<LogWatchPart>(configured, std::move(log_zip), sender);
  p.relay = std::make_unique<RelayPart>(config, store);
  return p;
}

}  // namespace tarvek::agent::boot
