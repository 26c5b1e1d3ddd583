// ZipPackThread: batches statistics packs and sends each batch as one ZipPack, stamped with the
// identity and queued plain on the low level without flush.
//
// Add (any thread) queues a pack; the queue holds profile_zip_queue_size packs (read again by Run,
// the configuration observer "ZipPackThread"), and a pack it refuses is sent at once with
// data::Send and counted in NoZipSent.
//
// The task "zip-pack" closes a batch after profile_zip_max_wait2_time ms without a pack, when it
// holds profile_zip_max_buffer_size bytes, or when a pack's time is profile_zip_max_wait_time ms
// or more after the first one's. The ZipPack owns the batch (the packs in their WritePack form):
// gzip-compressed (Status 1) from profile_zip_min_size bytes on, raw (Status 0) below that or
// when the compression fails. An open batch is not sent when the task stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/compressutil/compressutil.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {

class ZipPackThread {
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

  explicit ZipPackThread(Options options);
  // Stop().
  ~ZipPackThread();
  ZipPackThread(const ZipPackThread&) = delete;
  ZipPackThread& operator=(const ZipPackThread&) = delete;

  void Add(pack::PackPtr pack);
  // The configuration observer: the queue takes the current profile_zip_queue_size.
  void Run();

  // One turn of the task on the caller's thread, a failure logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it (nothing when it does not run). The open
  // batch is not sent.
  void Stop();

  int QueueSize() const { return queue_.Size(); }
  int64_t NoZipSent() const { return no_zip_sent_.load(); }

 private:
  // The turn's work; throws what the task logs. False when the task stops.
  bool TakeAndBatch() EXCLUDES(turn_mu_);
  void Append(const pack::Pack& pack, const config::Config& conf) REQUIRES(turn_mu_);
  void SendAndClear(const config::Config& conf) REQUIRES(turn_mu_);
  void Progress(const config::Config& conf, int64_t count, size_t raw, size_t stored)
      REQUIRES(turn_mu_);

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

// The process-wide batcher: created once (under a lock) with its queue, registered as the
// configuration observer "ZipPackThread", its task started. Never destroyed.
ZipPackThread& GetInstanceZipPackThread();
// The production seams: the process-wide configuration, clock and log, compressutil::DoZip.
ZipPackThread::Options ProcessZipPackThreadOptions();

}  // namespace tarvek::agent::data
