// ZipBatcher: batches packs and sends each batch as one ZipPack, stamped with the identity and
// queued plain on the low level without flush. Its two forms differ only in a ZipBatcherKind:
// ZipPackThread batches the statistics packs (below), ZipProfileThread the profiles
// (zip_profile_thread.h).
//
// Add (any thread) queues a pack; the queue holds profile_zip_queue_size packs (read again by Run,
// the configuration observer), and a pack it refuses is sent at once with data::Send and counted
// in NoZipSent.
//
// The batcher's task closes a batch after the kind's idle wait without a pack, when it holds
// profile_zip_max_buffer_size bytes, or when a pack's time is profile_zip_max_wait_time ms or more
// after the first one's. The ZipPack (time: the local clock SystemNow) owns the batch (the packs
// in their WritePack form, their headers as their callers left them): gzip-compressed (Status 1)
// from profile_zip_min_size bytes on, raw (Status 0) below that or when the compression fails.
// With debug_profile_zip_enabled each batch counts towards a progress line through the info log:
// one per debug_profile_zip_interval ms when that is 1 or more, else one per batch. An open batch
// is not sent when the task stops.
//
// The open batch and its counters belong to the task's turn; Add touches only the queue and the
// atomic NoZipSent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/compressutil/compressutil.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {

// The figures of one progress line.
struct ZipProgress {
  bool summary = false;  // an interval line (debug_profile_zip_interval >= 1), not a per-batch one
  int64_t zip_sent = 0;  // batches counted since the last summary line (0 in per-batch lines)
  uint8_t status = 0;    // the batch's Status
  int64_t records = 0;   // the batch's RecordCount
  size_t raw = 0;        // batch bytes before compression
  size_t stored = 0;     // bytes of Records as sent
  int queue = 0;         // packs waiting in the queue
  int64_t no_zip_sent = 0;
};

// " records=" records " | " raw "=>" stored " queue=" queue, shared by the progress lines.
std::string ZipFigures(const ZipProgress& p);

// What tells the two batchers apart.
struct ZipBatcherKind {
  std::string_view name;       // the configuration observer's name, also in CHECK messages
  std::string_view task_name;  // the thread's name
  // The ms the task waits for the next pack before it sends the open batch.
  int64_t config::Config::*idle_wait;
  std::string_view shutdown_code;  // info line when the task ends
  std::string_view shutdown_text;
  std::string (*progress_line)(const ZipProgress&);
};

class ZipBatcher {
 public:
  // The seams (config to info) are required: the constructor CHECKs them.
  struct Options {
    ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
    // gzip of the batch.
    std::function<Result<Bytes>(const Bytes&)> zip;
    LogFn print;
    LogFn info;
    bool start_task = true;
  };

  ZipBatcher(const ZipBatcherKind& kind, Options options);
  // Stop().
  ~ZipBatcher();
  ZipBatcher(const ZipBatcher&) = delete;
  ZipBatcher& operator=(const ZipBatcher&) = delete;

  // Never blocks; a null pack is ignored.
  void Add(pack::PackPtr pack);
  // The configuration observer: the queue takes the current profile_zip_queue_size.
  void Run();

  // One turn of the task on the caller's thread, a failure logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it (nothing when it does not run). The open
  // batch is not sent.
  void Stop();

  std::string_view Name() const { return kind_.name; }
  int QueueSize() const { return queue_.Size(); }
  int64_t NoZipSent() const { return no_zip_sent_.load(); }

 private:
  // The turn's work; throws what the task logs. False when the task stops.
  bool TakeAndBatch() EXCLUDES(turn_mu_);
  void Append(const pack::Pack& pack, const config::Config& conf) REQUIRES(turn_mu_);
  void SendAndClear(const config::Config& conf) REQUIRES(turn_mu_);
  void Progress(const config::Config& conf, ZipProgress p) REQUIRES(turn_mu_);

  const ZipBatcherKind kind_;
  const ConfigFn config_;
  dateutil::Clock& clock_;
  const std::function<Result<Bytes>(const Bytes&)> zip_;
  const LogFn print_;
  const LogFn info_;

  queue::RequestQueue<pack::PackPtr> queue_;
  std::atomic<int64_t> no_zip_sent_{0};

  // The open batch and the progress counters; one turn at a time.
  Mutex turn_mu_;
  Bytes buffer_ GUARDED_BY(turn_mu_);
  int64_t pack_count_ GUARDED_BY(turn_mu_) = 0;
  int64_t first_time_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_log_ GUARDED_BY(turn_mu_) = 0;
  int64_t zip_sent_ GUARDED_BY(turn_mu_) = 0;

  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The production seams: the process-wide configuration, clock and log, compressutil::DoZip.
ZipBatcher::Options ProcessZipBatcherOptions();

// Registers `batcher` as the configuration observer under its kind's name (Run).
void ObserveZipBatcher(ZipBatcher& batcher);

// The process-wide batcher of form T: created once (even when its first users arrive together)
// with the production seams, registered as the configuration observer before any caller gets
// it, its task started. Never destroyed.
template <class T>
T& ProcessZipBatcher() {
  static NoDestructor<T> instance(ProcessZipBatcherOptions());
  static const bool observed = (ObserveZipBatcher(*instance), true);
  (void)observed;
  return *instance;
}

// The statistics batcher: observer "ZipPackThread", task "zip-pack", idle wait
// profile_zip_max_wait2_time, shutdown line "KX211D-01" "Shutdown ZipPackThread", progress line
// "ZipPackTrhead " ESC "[32m" "zip_sent=" N " records=" N " | " raw "=>" stored " queue=" N
// [" no_zip_sent=" N] ESC "[0m" (the whole text in the code position).
class ZipPackThread final : public ZipBatcher {
 public:
  using Options = ZipBatcher::Options;
  static const ZipBatcherKind kKind;
  explicit ZipPackThread(Options options) : ZipBatcher(kKind, std::move(options)) {}
};

// ProcessZipBatcher<ZipPackThread>().
ZipPackThread& GetInstanceZipPackThread();

}  // namespace tarvek::agent::data
