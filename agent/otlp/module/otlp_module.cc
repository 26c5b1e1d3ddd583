// The entry point of the OTLP receiver module (tarvek_otlp.so): the receiver as the agent's boot
// runs it, made from the collaborators the boot hands over (agent/boot/otlp_module.h).
#include "agent/boot/otlp_module.h"

#include <memory>
#include <utility>
#include <vector>

#include "agent/boot/agent.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/otlp/otlp_manager.h"
#include "agent/otlp/otlp_server.h"
#include "agent/trace/api/trace_api.h"
#include "agent/trace/trace_road.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::otlp {
namespace {

// The receiver's back end: the OTLP manager and its transaction API over the road, made at the
// first server start and kept over restarts. Shared with the server's env, so that a restart
// that races the receiver's end still finds it.
class OtlpBackend {
 public:
  explicit OtlpBackend(const boot::OtlpReceiverArgs& args)
      : store_(*args.store),
        master_(*args.master),
        road_(*args.road),
        log_batcher_(args.log_batcher) {}

  // The manager, made with `options` at the first call; later calls' options are ignored.
  std::shared_ptr<OTLPManager> Manager(const std::vector<OTLPOptionPtr>& options) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (manager_ == nullptr) {
      api_ = std::make_unique<trace::api::TraceApi>(road_.Env(), road_.router());
      manager_ = std::make_shared<OTLPManager>(
          ProcessOTLPManagerEnv(road_, *api_, config::ReadFrom(store_), master_, log_batcher_),
          options);
    }
    return manager_;
  }
  // Ends the manager's workers (queued requests stay queued).
  void Shutdown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (manager_ != nullptr) manager_->Shutdown();
  }

 private:
  config::ConfigStore& store_;
  secure::SecurityMaster& master_;
  trace::TraceRoad& road_;
  const std::shared_ptr<logsink::zip::ZipSendProxyThread> log_batcher_;
  Mutex mu_;
  std::unique_ptr<trace::api::TraceApi> api_ GUARDED_BY(mu_);
  std::shared_ptr<OTLPManager> manager_ GUARDED_BY(mu_);
};

// The OTLP receiver of the configuration, registered as observer "OTELGrpcServer" (after Stop it
// stays idle; once the receiver is gone a reload reaches nothing). It owns its back end; when it
// goes, the server goes first, then the manager's workers end.
class OtlpReceiver final : public boot::Part {
 public:
  explicit OtlpReceiver(const boot::OtlpReceiverArgs& args)
      : store_(*args.store),
        backend_(std::make_shared<OtlpBackend>(args)),
        options_({
            WithPort(args.config->OtelGrpcServerPort),
            // The agent log lives until the process ends: the server only borrows it.
            WithLogger(
                std::shared_ptr<logger::Logger>(&logutil::GetLogger(), [](logger::Logger*) {})),
            WithUseGzip(args.config->OtelGrpcServerGzipEnabled),
            WithListenHost(args.config->OtelGrpcServerListenHost),
            WithMaxMessageSize(args.config->OtelGrpcServerMaxMessageSize),
            WithQueueMaxBytes(args.config->OtelQueueMaxBytes),
            WithSpanCollectorMaxBytes(args.config->OtelSpanCollectorMaxBytes),
        }) {}

  ~OtlpReceiver() override {
    server_.reset();
    backend_->Shutdown();
  }

  void Start() override {
    server_ = NewOTLPGrpcServer(
        ProcessOTLPServerEnv(store_,
                             [backend = backend_](const std::vector<OTLPOptionPtr>& options) {
                               return backend->Manager(options);
                             }),
        options_);
    server_->Start();
    store_.observers().Add("OTELGrpcServer",
                           config::MakeRunnable([weak = std::weak_ptr<OTLPGrpcServer>(server_)] {
                             if (const std::shared_ptr<OTLPGrpcServer> s = weak.lock()) s->Run();
                           }));
  }
  void Stop() override { server_->Shutdown(); }

 private:
  config::ConfigStore& store_;
  const std::shared_ptr<OtlpBackend> backend_;
  const std::vector<OTLPOptionPtr> options_;
  std::shared_ptr<OTLPGrpcServer> server_;
};

}  // namespace
}  // namespace tarvek::agent::otlp

// Declared with the type the boot looks it up as, so that the two cannot drift apart.
extern "C" tarvek::agent::boot::NewOtlpReceiverFn TarvekNewOtlpReceiver;
extern "C" tarvek::agent::boot::Part* TarvekNewOtlpReceiver(
    const tarvek::agent::boot::OtlpReceiverArgs* args) {
  // Ownership passes to the caller, which wraps the part at once.
  return std::make_unique<tarvek::agent::otlp::OtlpReceiver>(*args).release();
}
