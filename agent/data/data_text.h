// DataText: the hashed-text dictionary. Packs carry 32-bit hashes of long, repeating texts; the
// dictionary tells the collector which text a hash stands for, once per kind and hour, in TextPack
// batches handed to `sent`.
//
// SendHashText offers a text on the caller's thread: a hash that its kind's cache holds stops
// there (the kinds listed in data_text.cc have bounded caches of their own, all others share
// one); a new one is queued, and leaves its cache again when the bounded queue (queue_text_size,
// read at creation) refuses it, so that it is offered anew the next time. A lock-free table per
// kind of the hashes told since the last clearing answers before the cache's lock is taken.
//
// The task "data-text", started by Start (the constructor starts no thread), batches the queue,
// each turn taking every text queued: a batch leaves at kMaxBufferedBytes, kSendIntervalMs after
// the last send while the link is up, and when the hour or text_reset changes, which also clears
// every cache. With idle_until_due, an idle task waits for a text, the next hour or a reload; the
// texts that end such a wait count as a send for the interval, so that the next ones join them as
// before. Texts still buffered when the task ends are not sent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/text_pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/bounded_int_set.h"
#include "common/util/hmap/recent_codes.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"
#include "contract/text_kind.h"

namespace tarvek::agent::data {

class Sender;

class DataText {
 public:
  static constexpr int64_t kMaxBufferedBytes = 102400;
  static constexpr int64_t kSendIntervalMs = 5000;
  static constexpr int64_t kHourMs = 3600000;
  static constexpr int kCacheCount = 17;

  // The seams (config to info) are required: the constructor CHECKs them.
  struct Options {
    ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
    // The link's LastConnectedTime: 0 or less while the link is down.
    std::function<int64_t()> last_connected;
    // Takes each batch over (Sender::Sent in production).
    std::function<void(pack::PackPtr)> sent;
    LogFn print;
    LogFn info;
    // The take's wait while texts are buffered.
    int64_t take_timeout_ms = 1000;
    // With nothing buffered, the take waits up to the next hour of the corrected clock (the
    // next thing due) instead, and a reload (Run) wakes it. Off, it waits take_timeout_ms.
    bool idle_until_due = false;
  };

  explicit DataText(Options options);
  // Stop().
  ~DataText();
  DataText(const DataText&) = delete;
  DataText& operator=(const DataText&) = delete;

  void SendHashText(contract::TextKind div, int32_t hash, std::string_view text);
  // SendHashText with the CRC-32 of the text as the hash.
  void SendText(contract::TextKind div, std::string text);
  // Queues the record without looking at a cache; false when the text queue is full.
  bool AddHashText(contract::TextKind div, int32_t hash, std::string text);

  // Starts the batching task; texts queued earlier wait for it.
  void Start();
  // The configuration observer: the task's take returns, so that the turn looks at text_reset
  // and shutdown at once.
  void Run();
  // One turn of the batching task on the caller's thread, a failure logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it (nothing when it does not run); no task
  // starts afterwards.
  void Stop();

  int QueueSize() const { return queue_.Size(); }
  // Whether the kind's cache holds the hash.
  bool Cached(contract::TextKind div, int32_t hash) const;

 private:
  // The turn's work, throwing what the task logs; whether it took a text.
  bool TakeAndBatch() EXCLUDES(turn_mu_);
  void SendBatch(int64_t now) REQUIRES(turn_mu_);
  void ClearCaches();
  hmap::BoundedIntSet& CacheOf(contract::TextKind div) const;

  const ConfigFn config_;
  dateutil::Clock& clock_;
  const std::function<int64_t()> last_connected_;
  const std::function<void(pack::PackPtr)> sent_;
  const LogFn print_;
  const LogFn info_;
  const int64_t take_timeout_ms_;
  const bool idle_until_due_;

  // Caches, each with its own lock; index by CacheIndex (data_text.cc).
  std::array<std::unique_ptr<hmap::BoundedIntSet>, kCacheCount> caches_;
  // In front of each cache, without a lock: hashes told since the last clearing, so that a text
  // offered again and again costs no lock. A hash may be missing here and still be in its cache.
  std::array<hmap::RecentCodesOf<1024>, kCacheCount> told_;
  queue::RequestQueue<std::shared_ptr<pack::TextRec>> queue_;

  // The batching state; one turn at a time.
  Mutex turn_mu_;
  std::unique_ptr<pack::TextPack> buffer_pack_ GUARDED_BY(turn_mu_);
  std::vector<std::shared_ptr<pack::TextRec>> taken_ GUARDED_BY(turn_mu_);  // a turn's texts
  int64_t buffered_length_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_date_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_sent_ GUARDED_BY(turn_mu_) = 0;
  int32_t text_reset_ GUARDED_BY(turn_mu_) = 0;

  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The production seams: `config`, the process-wide clock and log, and the link's connection time
// and Sent of `sender` (which outlives the dictionary).
DataText::Options ProcessDataTextOptions(ConfigFn config, Sender& sender);

}  // namespace tarvek::agent::data
