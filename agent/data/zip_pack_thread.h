// ZipBatcher: batches packs and sends each batch as one ZipPack. Its three forms run the same code
// and differ only in a ZipBatcherKind: ZipPackThread batches the statistics packs (below),
// ZipProfileThread the profiles (zip_profile_thread.h), logsink::zip::ZipSendProxyThread the log
// packs (agent/logsink/zip/zip_send_proxy_thread.h). The kind names the settings, the send entry
// point, the log lines, what becomes of a pack the queue refuses, and whether the batcher follows
// configuration reloads.
//
// Add (any thread) serialises the pack (its WritePack form, once) and queues the bytes with the
// pack's time. The queue holds at most the kind's queue size of packs and, when the kind sets a
// byte bound, that many serialised bytes (a pack larger than the bound still enters an empty
// queue). Both bounds are read at creation, and again by Run (the configuration observer) for the
// kinds that observe. A refused pack is either sent at once, alone, and counted in NoZipSent, or
// dropped and counted in Dropped; dropped packs are logged once per log interval (_log_interval
// seconds) with the count since the last such line.
//
// The batcher's task (one turn per queue item) closes a batch:
//   - after the kind's idle wait without a pack (a wait below 1 ms takes the kind's floor);
//     with no batch open and no dropped packs left to report, the take waits up to kIdleTakeMs
//     instead (Stop ends that wait, as does a reload, through Run, for the kinds that observe);
//   - when it holds the kind's buffer size in bytes, the pack that reaches it included;
//   - when a pack's own time is the kind's batch age or more after the time of the batch's first
//     pack (never the clock; a pack with an earlier time never closes a batch by age).
// A batch is open from its first pack on (whatever that pack's time, 0 included) until it leaves.
// The ZipPack (time: the local clock SystemNow) owns the batch bytes (the packs in their WritePack
// form, their headers as their callers left them; the next batch starts in new storage):
// gzip-compressed (Status 1) from the kind's minimum size on, plain (Status 0) below that or when
// the compression fails. With the kind's debug switch a progress line follows each batch (or one
// per interval, for the kinds with one). An open batch and the packs still queued are dropped when
// the task stops (Stop, or the configuration's shutdown flag).
//
// The operations of a batch are Append (one queued pack into the open batch, closing it by size or
// age), SendAndClear (the open batch into a ZipPack, handed to the kind's send entry point, and a
// new empty batch) and DoZip (the compression rule). The open batch and its counters belong to
// the task's turn; Add touches only the queue and atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {

class Sender;

// The figures of one progress line.
struct ZipProgress {
  bool summary = false;  // an interval line (debug interval >= 1), not a per-batch one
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

// One log line of a batcher: the family it goes through (info or print), its code and text.
struct ZipLine {
  bool info = false;
  std::string code;
  std::string text;
};

// The settings of a batcher as one kind reads them from the configuration record.
struct ZipSettings {
  int64_t queue_size = 0;       // packs the queue holds
  int64_t queue_max_bytes = 0;  // serialised bytes the queue holds; 0 or less: no byte bound
  int64_t idle_wait = 0;        // ms without a pack after which the open batch leaves
  int64_t batch_age = 0;        // ms of pack time after the first pack that close the batch
  int64_t max_buffer_size = 0;  // batch bytes that close the batch
  int64_t min_size = 0;         // batch bytes from which the batch is compressed
  bool debug = false;           // progress lines
  int64_t debug_interval = 0;   // >= 1: one summary line per interval ms; else one per batch
};

// What becomes of a pack the queue refuses.
enum class ZipRefused {
  kSendAlone,  // sent at once with Sender::Send, counted in NoZipSent
  kDrop,       // dropped, counted in Dropped and logged once per log interval
};

// What tells the batchers apart. Every function member is required.
struct ZipBatcherKind {
  std::string_view name;       // the configuration observer's name, also in CHECK messages
  std::string_view task_name;  // the thread's name
  ZipSettings (*settings)(const config::Config&);
  int64_t idle_wait_floor;  // the queue wait when the idle wait is below 1 ms
  bool observe;             // follows reloads (Run, registered as observer `name`)
  int16_t only_type;        // packs of another type are ignored by Add; 0: every type
  ZipRefused refused;
  // Where a batch's ZipPack goes through the batcher's sender (which stamps the identity).
  void (*send)(Sender& sender, pack::PackPtr zip);
  // A fault that escaped a turn, or the serialisation in Add.
  ZipLine (*fault_line)(const std::exception&);
  // The print line of a failed compression: code, then prefix and the error as text.
  std::string_view zip_error_code;
  std::string_view zip_error_prefix;
  ZipLine (*progress_line)(const ZipProgress&);
  // With ZipRefused::kDrop: the line of the packs dropped since the last one, in all and of them
  // those refused by the byte bound.
  ZipLine (*dropped_line)(int64_t dropped, int64_t by_bytes);
  std::string_view shutdown_code;  // info line when the task ends
  std::string_view shutdown_text;
};

class ZipBatcher {
 public:
  // The seams (config to info) are required: the constructor CHECKs them.
  struct Options {
    ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
    Sender* sender = nullptr;          // the batches and the packs sent alone; not owned
    // gzip of the batch.
    std::function<Result<Bytes>(const Bytes&)> zip;
    LogFn print;
    LogFn info;
    // Start the task in the constructor; false leaves it to Start (or to turns run by hand).
    bool start_task = true;
  };

  ZipBatcher(const ZipBatcherKind& kind, Options options);
  // Stop().
  ~ZipBatcher();
  ZipBatcher(const ZipBatcher&) = delete;
  ZipBatcher& operator=(const ZipBatcher&) = delete;

  // Never blocks; a null pack, or one of a type the kind does not take, is ignored.
  void Add(pack::PackPtr pack);
  // The take's wait with no batch open.
  static constexpr int64_t kIdleTakeMs = 3600000;

  // The configuration observer: the queue takes the current bounds, and the task's take
  // returns, so that its turn looks at shutdown at once.
  void Run();

  // Starts the task (nothing when it runs already).
  void Start();
  // One turn of the task on the caller's thread, a failure logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it (nothing when it does not run). The open
  // batch is not sent.
  void Stop();

  const ZipBatcherKind& Kind() const { return kind_; }
  std::string_view Name() const { return kind_.name; }
  int QueueSize() const { return queue_.Size(); }
  // Serialised bytes of the packs waiting in the queue.
  int64_t QueueBytes() const { return queue_bytes_.load(); }
  int64_t NoZipSent() const { return no_zip_sent_.load(); }
  // Packs dropped (ZipRefused::kDrop), in all and of them by the byte bound.
  int64_t Dropped() const { return dropped_.load(); }
  int64_t DroppedByBytes() const { return dropped_by_bytes_.load(); }

 private:
  // A pack as the queue holds it, owned by the queue and then by the turn that takes it.
  struct Queued {
    int64_t time = 0;
    Bytes bytes;  // WritePack form
  };
  using QueuedPtr = std::unique_ptr<const Queued>;

  enum class TurnEnd { kStop, kIdle, kTook };
  // The turn's work; throws what the task logs.
  TurnEnd TakeAndBatch() EXCLUDES(turn_mu_);
  void Append(const Queued& item, const ZipSettings& s) REQUIRES(turn_mu_);
  void SendAndClear(const ZipSettings& s) REQUIRES(turn_mu_);
  // The compressed batch; nothing when it stays plain (below the minimum size, or the
  // compression failed, which is logged).
  std::optional<Bytes> DoZip(const Bytes& batch, const ZipSettings& s);
  void Progress(const ZipSettings& s, ZipProgress p) REQUIRES(turn_mu_);
  // The dropped-packs line, at most once per log interval.
  void ReportDropped(const config::Config& conf) REQUIRES(turn_mu_);
  // Takes n bytes of the byte bound; false when they do not fit.
  bool ReserveBytes(int64_t n);
  void Refuse(pack::PackPtr pack, bool by_bytes);
  void Log(const ZipLine& line) const;
  void SetBounds(const ZipSettings& s);

  const ZipBatcherKind kind_;
  const ConfigFn config_;
  dateutil::Clock& clock_;
  Sender& sender_;
  const std::function<Result<Bytes>(const Bytes&)> zip_;
  const LogFn print_;
  const LogFn info_;

  queue::RequestQueue<QueuedPtr> queue_;
  std::atomic<int64_t> max_bytes_{0};
  std::atomic<int64_t> queue_bytes_{0};
  std::atomic<int64_t> no_zip_sent_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> dropped_by_bytes_{0};

  // The open batch and the counters of the log lines; one turn at a time.
  Mutex turn_mu_;
  Bytes buffer_ GUARDED_BY(turn_mu_);
  int64_t pack_count_ GUARDED_BY(turn_mu_) = 0;
  int64_t first_time_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_log_ GUARDED_BY(turn_mu_) = 0;
  int64_t zip_sent_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_dropped_log_ GUARDED_BY(turn_mu_) = 0;
  int64_t reported_dropped_ GUARDED_BY(turn_mu_) = 0;
  int64_t reported_by_bytes_ GUARDED_BY(turn_mu_) = 0;

  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The production seams: `config`, the system clock, `sender` (which outlives the batcher), the
// agent log and compressutil::DoZip.
ZipBatcher::Options ProcessZipBatcherOptions(config::ConfigFn config, Sender& sender);

// The statistics batcher: observer "ZipPackThread", task "zip-pack", the profile_zip_ keys with
// idle wait profile_zip_max_wait2_time (at least 1 ms), batches queued plain on the low level
// without flush, a refused pack sent alone, fault line "KX111", compression error "KX11111"
// "Error dozip <error>", shutdown line "KX211D-01" "Shutdown ZipPackThread", progress line
// "ZipPackTrhead " ESC "[32m" "zip_sent=" N " records=" N " | " raw "=>" stored " queue=" N
// [" no_zip_sent=" N] ESC "[0m" (the whole text in the code position of the info log).
class ZipPackThread final : public ZipBatcher {
 public:
  using Options = ZipBatcher::Options;
  static const ZipBatcherKind kKind;
  explicit ZipPackThread(Options options) : ZipBatcher(kKind, std::move(options)) {}
};

namespace internal {

// The kind of the statistics and profile batchers from what they state apart (the settings are
// ProfileZipSettings with the kind's idle wait). What they share: an idle wait floor of 1 ms,
// observed, every pack type, a refused pack sent alone, batches queued plain on the low level
// without flush, fault line "KX111" (print, no text), compression error "KX11111"
// "Error dozip <error>".
ZipBatcherKind ProfileZipKind(std::string_view name, std::string_view task_name,
                              ZipSettings (*settings)(const config::Config&),
                              ZipLine (*progress_line)(const ZipProgress&),
                              std::string_view shutdown_code, std::string_view shutdown_text);
// The profile_zip_ keys with the given idle wait.
ZipSettings ProfileZipSettings(const config::Config& c, int64_t idle_wait);
// The interval form of their progress lines: prefix ESC "[32m" "zip_sent=" N ZipFigures
// [" no_zip_sent=" N] ESC "[0m".
std::string ZipSentText(std::string_view prefix, const ZipProgress& p);

}  // namespace internal

}  // namespace tarvek::agent::data
