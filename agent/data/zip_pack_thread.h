// ZipPackThread: sends many statistics packs as one ZipPack (0x170b) on the low-priority level.
//
// Add (any task) puts a pack on the queue (capacity profile_zip_queue_size, set again by Run, the
// configuration observer "ZipPackThread"); a full queue sends the pack at once with data::Send
// and counts it in NoZipSent.
//
// The task ("zip-pack"), one Turn at a time, until Stop() or shutdown:
//   - wait up to profile_zip_max_wait2_time ms for a pack; none came: the batch leaves;
//   - a pack is appended to the batch in its WritePack form (type code and body, identity left
//     as the caller filled it); the batch leaves when it holds profile_zip_max_buffer_size bytes
//     or more, or when this pack's time is profile_zip_max_wait_time ms or more after the first
//     pack's time.
// A leaving batch becomes a ZipPack that owns its bytes: Time = the local clock (no server
// delta), RecordCount = the pack count, Records = the batch, gzip-compressed (Status 1) when it
// holds profile_zip_min_size bytes or more. A failed compression logs "KX11111" "Error dozip "
// with the error and sends the raw batch with Status 0. The ZipPack is stamped with the identity
// and queued plain (flag 0), low level, not flushed, whatever encrypt_level says.
// With debug_profile_zip_enabled a progress line is written as an info line whose code is the
// whole text. A failing turn logs "KX111"; at the end the task logs "KX211D-01"
// "Shutdown ZipPackThread" and an open batch is not sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/bytes.h"
#include "common/lang/pack/pack.h"
#include "common/util/compressutil/compressutil.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::agent::data {

class ZipPackThread {
 public:
  struct Options {
    ConfigFn config;                   // config::GetConfig if empty
    dateutil::Clock* clock = nullptr;  // SystemClock() when null; not owned
    // gzip of the batch (compressutil::DoZip when empty).
    std::function<Result<Bytes>(const Bytes&)> zip;
    LogFn print;  // logutil::Println when empty
    LogFn info;   // logutil::Infoln when empty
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

  // One turn of the task.
  void Turn();
  // Ends the task and joins it (nothing when it does not run).
  void Stop();

  int QueueSize() const { return queue_.Size(); }
  int64_t NoZipSent() const { return no_zip_sent_.load(); }

 private:
  void Task();
  void Append(const pack::Pack& pack, const config::Config& conf);  // turn_mu_ held
  void SendAndClear(const config::Config& conf);                    // turn_mu_ held
  void Progress(const config::Config& conf, int64_t count, size_t raw, size_t stored);

  const ConfigFn config_;
  dateutil::Clock& clock_;
  const std::function<Result<Bytes>(const Bytes&)> zip_;
  const LogFn print_;
  const LogFn info_;

  queue::RequestQueue<pack::PackPtr> queue_;
  std::atomic<int64_t> no_zip_sent_{0};

  // The open batch and the progress counters, guarded by turn_mu_.
  std::mutex turn_mu_;
  Bytes buffer_;
  int64_t pack_count_ = 0;
  int64_t first_time_ = 0;
  int64_t last_log_ = 0;
  int64_t zip_sent_ = 0;

  std::atomic<bool> stop_{false};
  std::mutex task_mu_;
  std::thread task_;  // guarded by task_mu_
};

// The process-wide batcher: created once (under a lock) with its queue, registered as the
// configuration observer "ZipPackThread", its task started. Never destroyed.
ZipPackThread& GetInstanceZipPackThread();

}  // namespace tarvek::agent::data
