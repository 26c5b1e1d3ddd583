/*
 * Runs a periodic task that compares the configuration with what is running and starts or stops
 * the CPU profile and the HTTP pages to match. Run starts the task, TaskTurn takes one
 * configuration snapshot and either ends the task or passes it to Turn, and the exit callback
 * takes down what is still on. The HTTP server blocks in its serving call, so it gets a thread of
 * its own; that thread and the task meet through http_mu_ and the atomic flags. A start that fails
 * ends with its flag false, so a later turn tries again while the key stays on.
 */
#include "agent/pprof/self_pprof.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/config/key_reader.h"
#include "agent/config/store.h"
#include "agent/pprof/cpu_profiler.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::agent::pprof {
namespace {

// Called in the first member initializer, so a missing option fails here before clock and log are
// dereferenced and before anything is moved out.
SelfPProf::Options& Checked(SelfPProf::Options& options) {
  CHECK(options.config && options.home && options.clock != nullptr && options.log != nullptr &&
        options.http_server)
      << "self-diagnostics without its configuration, home, clock, log or server maker";
  return options;
}

}  // namespace

SelfPProf::SelfPProf(Options options)
    : config_(std::move(Checked(options).config)),
      home_(std::move(options.home)),
      clock_(*options.clock),
      log_(*options.log),
      make_http_server_(std::move(options.http_server)),
      task_(DiagnosticsTask()) {}

SelfPProf::~SelfPProf() { Stop(); }

void SelfPProf::Run() {
  if (!config_()->PProfEnabled) return;
  MutexLock guard(run_mu_);
  if (task_.Stopping()) return;
  if (is_start_.exchange(true)) return;  // the task runs
  // A previous task cleared the mark as its last step: joining it does not wait.
  task_.Join();
  start_line_due_.store(true);
  task_.Start();
}

void SelfPProf::Stop() {
  {
    // Under run_mu_ a concurrent Run has either started its task already, which this stop ends, or
    // sees Stopping and returns. The join waits outside the lock.
    MutexLock guard(run_mu_);
    task_.Stop();
  }
  task_.Join();
  // The task stopped the server; a server task can only be left when the task never ran.
  std::thread server;
  {
    MutexLock guard(http_mu_);
    // Moved out so that the join runs without http_mu_, which the server thread takes to set
    // http_task_done_ as it ends.
    server = std::move(http_task_);
  }
  if (server.joinable()) server.join();
}

task::TaskOptions SelfPProf::DiagnosticsTask() {
  task::TaskOptions o;
  o.name = "selfpprof";
  o.clock = &clock_;
  o.turn = [this] { return TaskTurn(); };
  o.on_fault = [this](const std::exception& fault) {
    log_.Println("KXPPROF009", std::string("Turn recover ") + fault.what());
    // The wait is the minimum when reading the configuration threw, and the configured one when
    // Turn threw.
    return task::Next::Wait(interval_ms_);
  };
  o.on_exit = [this] {
    LogStartLine();
    StopCpuPProf();
    StopHttpPProf();
    log_.Println("KXPPROF001-1", "Stop SelfPProf");
    // Cleared last: until then Run returns early, so no new task overlaps the teardown.
    is_start_.store(false);
  };
  return o;
}

void SelfPProf::LogStartLine() {
  if (start_line_due_.exchange(false)) log_.Println("KXPPROF001", "Start SelfPProf");
}

task::Next SelfPProf::TaskTurn() {
  LogStartLine();
  interval_ms_ = kMinIntervalMs;
  const std::shared_ptr<const config::Config> conf = config_();
  if (conf->Shutdown) {
    log_.Infoln("KX211-07", "Shutdown SelfPProf");
    return task::Next::End();
  }
  if (!conf->PProfEnabled) {
    log_.Println("KXPPROF002", "Stop SelfPProf");
    return task::Next::End();
  }
  // An interval of 200 becomes 1000; 5000 stays.
  interval_ms_ = std::max<int64_t>(conf->PProfInterval, kMinIntervalMs);
  Turn(*conf);
  return task::Next::Wait(interval_ms_);
}

void SelfPProf::Turn(const config::Config& conf) {
  app_type_.store(conf.AppType);
  log_.Println("KXPPROF003",
               config::Join("NumTask=", NumTask(), ", NumNativeCall=", NumNativeCall()));
  PrintMemUsage();

  if (conf.PProfCpuEnabled && !is_start_cpu_.load()) {
    StartCpuPProf();
  } else if (!conf.PProfCpuEnabled && is_start_cpu_.load()) {
    StopCpuPProf();
  }

  // The address is looked at only while the flag says no server is up: a changed one takes effect
  // at the next start.
  if (conf.PProfHttpEnabled && !is_start_http_.load()) {
    const Result<ListenAddress> address = ParseListenAddress(conf.PProfHttpAddress);
    // A malformed address is left to the server task, which reports why it cannot listen.
    if (address.ok() && !IsLoopbackHost(address.value().host) && !conf.PprofHttpRemoteAllowed) {
      log_.Println("KXPPROF108", "Refuse http pprof on the non-loopback address " +
                                     conf.PProfHttpAddress +
                                     ": set pprof_http_remote_allowed=true to serve it");
    } else {
      StartHttpTask(conf.PProfHttpAddress);
    }
  } else if (!conf.PProfHttpEnabled && is_start_http_.load()) {
    StopHttpPProf();
  }
}

void SelfPProf::PrintMemUsage() {
  constexpr uint64_t kMiB = 1024 * 1024;
  const MemStats m = mem_.Read();
  log_.Println("KXPPROF005",
               Sprintf("Alloc = %v MiB\tTotalAlloc = %v MiB\tSys = %v MiB\tNumGC = %v\n",
                       m.Alloc / kMiB, m.TotalAlloc / kMiB, m.Sys / kMiB, m.NumGC));
}

void SelfPProf::StartCpuPProf() {
  const std::filesystem::path dir = std::filesystem::path(home_()) / "logs";
  std::error_code ec;
  // Errors go into ec instead of being thrown; a folder that could not be made shows up as the
  // failed open below.
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  const std::string name =
      (dir / ("cpupprof" + dateutil::Ymdhms(clock_.SystemNow()) + ".pprof")).string();
  log_.Println("KXPROF10001", "Start CpuPProf file=" + name);

  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_.Println("KXPPROF100", "Error Start open file open " + name + ": " +
                                   std::generic_category().message(errno));
    return;
  }
  if (const Result<void> started = StartCpuProfile(name); !started.ok()) {
    ::close(fd);
    log_.Println("KXPPROF102", "Error Start cpu pprof " + started.error());
    return;
  }
  {
    MutexLock guard(cpu_mu_);
    pprof_fd_ = fd;
    pprof_file_ = name;
  }
  is_start_cpu_.store(true);
  // Logged once the state is set, so whoever reads the line sees the profile running.
  log_.Println("KXPPROF101", "Start cpu pprof");
}

// Also runs at task exit with nothing started: the flag then skips the profiler and the descriptor
// of -1 skips the close.
void SelfPProf::StopCpuPProf() {
  log_.Println("KXPPROF104", "Stop cpu pprof");
  try {
    // Only the profile started here: a profile of the HTTP page is not ours to stop.
    if (is_start_cpu_.load()) StopCpuProfile();
    {
      MutexLock guard(cpu_mu_);
      if (pprof_fd_ >= 0) ::close(pprof_fd_);
      pprof_fd_ = -1;
      pprof_file_.clear();
    }
    is_start_cpu_.store(false);
  } catch (const std::exception& fault) {
    log_.Println("KXPPROF002", std::string("Stop cpu pprof recover ") + fault.what());
  }
}

void SelfPProf::StartHttpTask(const std::string& address) {
  MutexLock guard(http_mu_);
  if (http_task_.joinable()) {
    if (!http_task_done_) return;  // the previous server task still runs
    // The thread sets the flag under http_mu_ as its last step, so it no longer needs this lock
    // and the join cannot deadlock. Assigning to a std::thread that is still joinable would
    // terminate the process.
    http_task_.join();
  }
  http_task_done_ = false;
  // Cleared before the thread exists, so a stop that arrives while the server is being made is not
  // lost.
  http_stop_requested_ = false;
  http_task_ = std::thread([this, address] {
    pthread_setname_np(pthread_self(), "pprof-server");
    StartHttpPProf(address);
    MutexLock done(http_mu_);
    http_task_done_ = true;
  });
}

void SelfPProf::StartHttpPProf(const std::string& address) {
  log_.Println("KXPPROF105", "Start http pprof " + address);
  std::shared_ptr<HttpServer> earlier;
  {
    MutexLock guard(http_mu_);
    // A server whose listening failed is still held here; each one serves once, so it is closed
    // and a new one made.
    earlier = std::move(http_srv_);
  }
  if (earlier) earlier->Close();

  Result<std::shared_ptr<HttpServer>> made = make_http_server_(&clock_);
  if (!made.ok()) {
    log_.Println("KXPPROF105-1", "Error " + made.error());
    log_.Println("KXPPROF105-2", "Close http pprof");
    return;
  }
  const std::shared_ptr<HttpServer> server = made.value();
  bool stopped;
  {
    MutexLock guard(http_mu_);
    // Reading the request and publishing the server under one lock leaves no gap: a stop either
    // came before and is seen here, or comes after and finds http_srv_ to close.
    stopped = http_stop_requested_;
    if (!stopped) http_srv_ = server;
  }
  std::string error(HttpServer::kServerClosed);
  if (!stopped) {
    is_start_http_.store(true);
    error = server->ListenAndServe(address);
  }
  if (!error.empty()) {
    is_start_http_.store(false);
    std::string text = "Error " + error;
    // A failure to listen, not the close of a stopped server: name the key that moves it.
    if (error != HttpServer::kServerClosed) {
      text += " (" + config::FileKey("pprof_http_address", app_type_.load()) + "=" + address + ")";
    }
    log_.Println("KXPPROF105-1", text);
  }
  log_.Println("KXPPROF105-2", "Close http pprof");
}

void SelfPProf::StopHttpPProf() {
  log_.Println("KXPPROF106", "Stop http pprof");
  try {
    std::shared_ptr<HttpServer> server;
    {
      MutexLock guard(http_mu_);
      http_stop_requested_ = true;
      server = http_srv_;
    }
    // Close waits for the serving call to return, so it runs outside http_mu_; callers of HttpPort
    // would otherwise wait with it.
    if (server) {
      if (const std::string error = server->Close(); !error.empty()) {
        log_.Println("KXPPROF106-1", "Error " + error);
      } else {
        MutexLock guard(http_mu_);
        // Drops only the server closed here, not one published while the lock was free.
        if (http_srv_ == server) http_srv_.reset();
        is_start_http_.store(false);
      }
    }
    // The server task ends right after its serving call returned.
    std::thread task;
    {
      MutexLock guard(http_mu_);
      // A thread cannot join itself, so on the server thread the handle stays in place.
      if (http_task_.get_id() != std::this_thread::get_id()) task = std::move(http_task_);
    }
    if (task.joinable()) task.join();
  } catch (const std::exception& fault) {
    log_.Println("KXPPROF107", std::string("Stop http pprof recover ") + fault.what());
  }
}

std::string SelfPProf::PProfFile() const {
  MutexLock guard(cpu_mu_);
  return pprof_file_;
}

int SelfPProf::HttpPort() const {
  MutexLock guard(http_mu_);
  return http_srv_ ? http_srv_->Port() : 0;
}

void RunAndObserve(const std::shared_ptr<SelfPProf>& self, config::ObserverRegistry& observers) {
  self->Run();
  std::weak_ptr<SelfPProf> weak = self;
  observers.Add("SelfPProf", config::MakeRunnable([weak] {
                  // Locking the weak pointer keeps the object alive through Run; once it is gone
                  // the observer does nothing. This call is what brings the task back when a
                  // reload turns pprof_enabled on again.
                  if (const std::shared_ptr<SelfPProf> p = weak.lock()) p->Run();
                }));
}

std::shared_ptr<SelfPProf> NewSelfPProf(SelfPProf::Options options,
                                        config::ObserverRegistry& observers) {
  auto self = std::make_shared<SelfPProf>(std::move(options));
  RunAndObserve(self, observers);
  return self;
}

SelfPProf::Options ProcessSelfPProfOptions(config::ConfigStore& store) {
  SelfPProf::Options options;
  options.config = config::ReadFrom(store);
  options.home = [&store] { return store.GetTarvekHome(); };
  options.clock = &dateutil::SystemClock();
  options.log = &store.log();
  // Only stored here; the module is loaded when a server is first started.
  options.http_server = NewModuleHttpServer;
  return options;
}

}  // namespace tarvek::agent::pprof
