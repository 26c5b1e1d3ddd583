/*
 * Keeps the current configuration as a snapshot that is replaced whole, not edited in place. Get
 * answers from a cache of the calling thread; when version_ has moved, Current refills that cache,
 * and while nothing is published FirstUse builds the first record. Setters and reload checks make
 * a new snapshot under mu_ and hand it to Publish, which raises version_ as the signal to readers.
 * Observers run only after mu_ is released, and mu_ is taken before publish_mu_ or
 * log_settings_mu_, not after them.
 */
#include "agent/config/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "agent/config/apply.h"
#include "agent/config/control_keys.h"
#include "agent/config/home.h"
#include "agent/config/rewrite.h"
#include "common/base/check.h"
#include "common/base/env.h"

namespace tarvek::agent::config {
namespace {

const StoreOptions& Checked(const StoreOptions& options) {
  CHECK(options.clock != nullptr && options.observers != nullptr && options.log != nullptr)
      << "configuration store without its clock, observers or log";
  return options;
}

// Ids begin at 1 and are not reused, so the 0 in a fresh ThreadCache fits no store, and a new
// store at the address of a destroyed one cannot be served that store's cached record.
uint64_t NextStoreId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

}  // namespace

ConfigStore::ConfigStore(StoreOptions options)
    : clock_(*Checked(options).clock),
      observers_(*options.observers),
      log_(*options.log),
      args_(std::move(options.args)),
      check_interval_ms_(options.check_interval_ms),
      id_(NextStoreId()),
      log_settings_(logutil::DefaultLogSettings()),
      task_(ReloadTask()) {}

ConfigStore::~ConfigStore() { StopReloadTask(); }

namespace {

// What a thread last took from a store: the snapshot, with the store and version it came from,
// and the record as a reference counted by this thread alone. Every component reads the record
// per datagram or per turn; copies of one shared reference would make all threads bump one
// counter, and that cache line would go back and forth between them.
struct ThreadCache {
  uint64_t store = 0;
  uint64_t version = 0;
  std::shared_ptr<const void> snapshot;
  std::shared_ptr<const Config> config;
};

// One cache per thread serves all stores: a thread that alternates between two stores refills it
// at each switch.
ThreadCache& CacheOfThread() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const ConfigStore::Snapshot> ConfigStore::Current() {
  // A read while nothing changed is one atomic load.
  ThreadCache& cache = CacheOfThread();
  const uint64_t version = version_.load(std::memory_order_acquire);
  if (version == 0 || cache.store != id_ || cache.version != version) {
    MutexLock lock(publish_mu_);
    cache.store = id_;
    // Read again under publish_mu_, where Publish changes the number and the snapshot together, so
    // the cached pair matches even if a publication came after the first load.
    cache.version = version_.load(std::memory_order_relaxed);
    cache.snapshot = published_;
    cache.config = nullptr;
    if (published_ != nullptr) {
      // The holder is this thread's own: copies of cache.config count on it.
      auto holder = std::make_shared<const std::shared_ptr<const Snapshot>>(published_);
      // Points at the config inside the snapshot but shares ownership of the holder, whose inner
      // reference keeps the snapshot alive. Ten copies raise the holder's count by ten and the
      // snapshot's own by none.
      cache.config = std::shared_ptr<const Config>(holder, &published_->config);
    }
  }
  return std::static_pointer_cast<const Snapshot>(cache.snapshot);
}

void ConfigStore::Publish(std::shared_ptr<const Snapshot> snapshot) {
  MutexLock lock(publish_mu_);
  published_ = std::move(snapshot);
  // Writers hold publish_mu_, so a load and a store do without an atomic add. The release pairs
  // with the acquire loads in Get and Current.
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Notified under the lock that WaitForShutdown holds while it tests the record, so the wake-up
  // cannot fall between its test and its wait.
  if (published_ != nullptr && published_->config.Shutdown) shutdown_published_.NotifyAll();
}

void ConfigStore::WaitForShutdown() {
  Get();  // the first use publishes the first record
  MutexLock lock(publish_mu_);
  while (published_ == nullptr || !published_->config.Shutdown) shutdown_published_.Wait(lock);
}

std::shared_ptr<const Config> ConfigStore::Get() {
  const uint64_t version = version_.load(std::memory_order_acquire);
  const ThreadCache& cache = CacheOfThread();
  if (version != 0 && cache.store == id_ && cache.version == version) return cache.config;
  if (Current() != nullptr) return cache.config;
  return FirstUse();
}

std::shared_ptr<const Config> ConfigStore::FirstUse() {
  bool observers_due = false;
  {
    MutexLock lock(mu_);
    if (std::shared_ptr<const Snapshot> s = Current()) {
      return std::shared_ptr<const Config>(s, &s->config);
    }
    Config base;
    base.AppType = AppTypeFromArgs(args_);
    const std::string home = TarvekHomeFor(base.AppType);
    SetEnv("tarvek.home", home);
    logutil::LogSettings settings = LogSettingsNow();
    settings.app_type = base.AppType;
    settings.log_home = logutil::GetLogHome();
    HandToLog(settings);
    log_.Println("KX211-03", Join("TARVEK HOME", home));
    // The pass must publish before CheckLocked, which dereferences the current snapshot.
    ApplyLocked(base, std::make_shared<const Properties>());
    observers_due = CheckLocked();
  }
  // An observer that calls a setter or SetValues needs mu_, which its own thread would still hold
  // inside the block.
  if (observers_due) observers_.RunAll(log_);
  std::shared_ptr<const Snapshot> s = Current();
  return std::shared_ptr<const Config>(s, &s->config);
}

void ConfigStore::ApplyLocked(const Config& base, std::shared_ptr<const Properties> table) {
  auto next = std::make_shared<Snapshot>(Snapshot{base, table});
  ApplyPass pass(
      next->config, base, table, log_, shutdown_set_outside_, LogSettingsNow(),
      [this](const logutil::LogSettings& settings) { HandToLog(settings); }, refused_);
  try {
    RunApplyPass(pass);
  } catch (const std::exception& failure) {
    log_.Println("KX215", Join("apply recover ", failure.what(), ", ", "\n"));
    // The pass writes into next->config, so an exception may leave some fields new and others old;
    // going back to base drops that mixture.
    next->config = base;
  }
  refused_ = pass.refused();
  Publish(std::move(next));
}

bool ConfigStore::CheckLocked() {
  try {
    // Measured without the collector's time offset: a time sync that moves the offset back must
    // not hold the next check back by as much.
    const int64_t now = clock_.SystemNow();
    // With a last check at 10000 and an interval of 3000, a call at 12999 returns here and one at
    // 13000 goes on. The time is noted before the work, so a failed check also waits a full
    // interval.
    if (now < last_check_ + check_interval_ms_) return false;
    last_check_ = now;

    std::shared_ptr<const Snapshot> current = Current();
    const std::string path = ConfFileFor(current->config.AppType);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // These two errors mean that the file is absent. Any other, such as a denied directory, says
      // nothing about the file, so the record stays.
      if (errno != ENOENT && errno != ENOTDIR) {
        log_.Println("KX211", Join("stat ", path, ": ", std::strerror(errno)));
        return false;
      }
      const bool no_access_key = current->config.AccessKey.empty();
      if (file_state_ == FileState::kNeverApplied) {
        if (no_access_key) {
          log_.Println("KX212",
                       Join("Not found config file, and not exists accesskey, path", path));
        }
      } else if (file_state_ == FileState::kApplied) {
        // Changing the state makes the removal apply once. It also takes the old stamp out of the
        // comparison below, so a file put back with the very same stamp is loaded again.
        file_state_ = FileState::kRemoved;
        ApplyLocked(current->config, std::make_shared<const Properties>());
        log_.Println("KX213", Join(" Reload Config: ", path));
      } else if (no_access_key) {
        log_.Println("KX212-03",
                     "The config file has been deleted. Fail to load config file , and not exists "
                     "accesskey");
      }
      return false;
    }

    // Taken from the stat made before the load: if the file changes between the two, the next
    // check sees another stamp and loads it again.
    const FileStamp stamp = StampOf(st);
    if (file_state_ == FileState::kApplied && stamp == file_stamp_) return false;
    std::shared_ptr<const Properties> table;
    try {
      table = std::make_shared<const Properties>(Properties::Load(path));
    } catch (const std::exception& failure) {
      log_.Println("KX214-01", Join("Fail to load config file, keep the current config: ", path,
                                    ": ", failure.what()));
      return false;
    }
    file_state_ = FileState::kApplied;
    file_stamp_ = stamp;
    ApplyLocked(current->config, std::move(table));
    log_.Println("KX214", Join("Config: ", path));
    return true;
  } catch (const std::exception& failure) {
    log_.Println("KX211", Join(" Recover ", failure.what()));
  }
  return false;
}

void ConfigStore::ReloadCheck() {
  // Get publishes a first record for CheckLocked to start from, and comes before the lock because
  // FirstUse takes mu_ itself.
  Get();
  bool observers_due = false;
  {
    MutexLock lock(mu_);
    observers_due = CheckLocked();
  }
  if (observers_due) observers_.RunAll(log_);
}

std::string ConfigStore::GetTarvekHome() { return TarvekHomeFor(Get()->AppType); }

std::string ConfigStore::GetConfFile() { return ConfFileFor(Get()->AppType); }

KeyReader ConfigStore::Reader() {
  Get();
  std::shared_ptr<const Snapshot> s = Current();
  return KeyReader(s->table, s->config.UseEnvFirst, s->config.AppType, log_);
}

void ConfigStore::SetValues(const std::map<std::string, std::string>& values) {
  const int16_t app_type = Get()->AppType;
  MutexLock lock(mu_);
  RewriteConfigFile(ConfFileFor(app_type), values, app_type, log_);
}

TextReplacement ConfigStore::ReplaceConfText(std::string_view text) {
  const std::string path = ConfFileFor(Get()->AppType);
  MutexLock lock(mu_);
  return ReplaceConfigText(path, text);
}

// The copy and its publication happen under one hold of mu_, so when SetPcode and SetOid are
// called at once, the later copy contains the earlier one's value.
template <typename F>
void ConfigStore::PublishChange(F&& change) {
  Get();
  MutexLock lock(mu_);
  auto next = std::make_shared<Snapshot>(*Current());
  change(next->config);
  Publish(std::move(next));
}

void ConfigStore::SetAppType(int16_t app_type) {
  PublishChange([app_type](Config& c) { c.AppType = app_type; });
  logutil::LogSettings settings = LogSettingsNow();
  settings.app_type = app_type;
  HandToLog(settings);
}

void ConfigStore::SetPcode(int64_t pcode) {
  PublishChange([pcode](Config& c) { c.PCODE = pcode; });
}

void ConfigStore::SetOid(int64_t oid) {
  PublishChange([oid](Config& c) { c.OID = oid; });
}

void ConfigStore::SetDebugCloseTcpFunc(CloseAction close) {
  PublishChange([&close](Config& c) { c.DebugCloseTcpFunc = std::move(close); });
}

void ConfigStore::SetShutdown() {
  PublishChange([this](Config& c) REQUIRES(mu_) {
    shutdown_set_outside_ = true;
    c.Shutdown = true;
  });
}

logutil::LogSettings ConfigStore::LogSettingsNow() const {
  MutexLock lock(log_settings_mu_);
  return log_settings_;
}

void ConfigStore::HandToLog(const logutil::LogSettings& settings) {
  {
    MutexLock lock(log_settings_mu_);
    log_settings_ = settings;
  }
  // Outside the lock, so that a log which asks LogSettingsNow during the call does not block on
  // its own thread.
  log_.ApplySettings(settings);
}

task::TaskOptions ConfigStore::ReloadTask() {
  task::TaskOptions o;
  o.name = "tarvek-config";
  o.clock = &clock_;
  o.first_wait_ms = check_interval_ms_;
  o.turn = [this] { return ReloadTurn(); };
  // The check reports its own faults; this catches what escapes it.
  o.on_fault = [this](const std::exception& fault) {
    log_.Println("KX211", Join(" Recover ", fault.what()));
    return task::Next::Wait(check_interval_ms_);
  };
  return o;
}

task::Next ConfigStore::ReloadTurn() {
  ReloadCheck();
  // Read after the check, so a Shutdown just applied from the file ends the task in this same
  // turn.
  if (!Get()->Shutdown) return task::Next::Wait(check_interval_ms_);
  log_.Infoln("KX211-01", "Shutdown config");
  log_.Shutdown();
  return task::Next::End();
}

bool ConfigStore::StartReloadTask() { return task_.Start(); }

void ConfigStore::StopReloadTask() {
  task_.Stop();
  task_.Join();
}

namespace {

// Splits at zero bytes: prog, -a, an empty argument and b, each ended by a zero, give a list of
// -a, the empty argument and b. An unreadable file gives an empty list.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

StoreOptions ProcessStoreOptions(ObserverRegistry& observers, ConfigLog& log) {
  StoreOptions options;
  options.args = ProcessArguments();
  options.clock = &dateutil::SystemClock();
  options.observers = &observers;
  options.log = &log;
  return options;
}

ConfigFn ReadFrom(ConfigStore& store) {
  return [&store] { return store.Get(); };
}

bool IsIgnoreTrace(const Config& config, int32_t hash, std::string_view url) {
  if (!config.TraceIgnoreUrlSet) return false;
  // A listed hash is enough, whatever the prefix switch says.
  if (config.TraceIgnoreUrlSet->Contains(hash)) return true;
  return config.IsTraceIgnoreUrlPrefix && url.starts_with(config.TraceIgnoreUrlPrefix);
}

}  // namespace tarvek::agent::config
