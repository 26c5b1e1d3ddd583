// DataText: the hashed-text dictionary. Packs carry 32-bit hashes of long, repeating texts; this
// dictionary tells the collector once which text a hash stands for, in TextPack batches.
//
// Offering (SendHashText, on the caller's task): the hash goes into the cache of its kind (an
// IntLinkedSet with the size of the kind's row below; unlisted kinds share the general cache of
// 1000). A known hash stops there. A new one is queued (AddHashText); when the text queue
// (queue_text_size, read once at creation) refuses it, the hash leaves its cache again so that
// the text is offered anew the next time it is seen.
//
//   kind  1 service 2000   2 SQL 2000      3 DB connection 1000   4 HTTP-call URL 2000
//         5 error 1000     6 method 5000   7 stack line 20000     8 referer 1000
//         9 user agent 2000   10 HTTP-call host 2000   11 message 2000   18 login 1000
//        19 SQL parameter 1000   20 request host 1000   53 multi-service caller 1000
//        54 caller URL 1000      any other (13, 57, 60, 63 ...): the general cache, 1000
//
// Batching task ("data-text", started by the first AddHashText), one Turn at a time under the
// turn lock, until Stop() or shutdown:
//   1. wait up to take_timeout_ms (1000) for a record; append it and add its text's byte length
//      to the buffered length; at 102400 bytes or more the batch leaves at once;
//   2. while the link is down (last_connected() <= 0) or nothing is buffered, the last-sent time
//      follows the clock; otherwise the batch leaves once 5000 ms passed since the last send;
//   3. when the hour number (Now() / 3600000) or text_reset changed: both are stored, a
//      non-empty batch leaves, every cache is cleared and "KX10702" " Text Map Reset" logged.
// A batch leaves through `sent` (data::Sent: stamped, timed, flushed) and belongs to the send
// queue from then on. A failing turn logs "KX10701" " Recover:" with the failure. At the end the
// task logs "KX211-05" "Shutdown DataText" and clears the caches; buffered texts are not sent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/data/task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/text_pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/int_linked_set.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::data {

// Text kinds (TextRec Div values).
inline constexpr uint8_t TEXT_SERVICE = 1;
inline constexpr uint8_t TEXT_SQL = 2;
inline constexpr uint8_t TEXT_DB_URL = 3;
inline constexpr uint8_t TEXT_HTTPC_URL = 4;
inline constexpr uint8_t TEXT_ERROR = 5;
inline constexpr uint8_t TEXT_METHOD = 6;
inline constexpr uint8_t TEXT_STACK_ELEMENTS = 7;
inline constexpr uint8_t TEXT_REFERER = 8;
inline constexpr uint8_t TEXT_USER_AGENT = 9;
inline constexpr uint8_t TEXT_HTTPC_HOST = 10;
inline constexpr uint8_t TEXT_MESSAGE = 11;
inline constexpr uint8_t TEXT_ONAME = 13;
inline constexpr uint8_t TEXT_LOGIN = 18;
inline constexpr uint8_t TEXT_SQL_PARAM = 19;
inline constexpr uint8_t TEXT_HTTP_DOMAIN = 20;
inline constexpr uint8_t TEXT_MTRACE_SPEC = 53;
inline constexpr uint8_t TEXT_MTRACE_CALLER_URL = 54;
inline constexpr uint8_t TEXT_OKIND_NAME = 57;
inline constexpr uint8_t TEXT_DOCKER_ID = 60;
inline constexpr uint8_t TEXT_ONODE_NAME = 63;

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
    // Takes each batch over (data::Sent in production).
    std::function<void(pack::PackPtr)> sent;
    LogFn print;
    LogFn info;
    int64_t take_timeout_ms = 1000;
    bool start_task = true;  // start the task at the first AddHashText
  };

  explicit DataText(Options options);
  // Stop().
  ~DataText();
  DataText(const DataText&) = delete;
  DataText& operator=(const DataText&) = delete;

  void SendHashText(uint8_t div, int32_t hash, std::string text);
  // Queues the record without looking at a cache; false when the text queue is full.
  bool AddHashText(uint8_t div, int32_t hash, std::string text);

  // One turn of the batching task on the caller's thread, a failure logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it (nothing when it does not run); no task
  // starts afterwards.
  void Stop();

  int QueueSize() const { return queue_.Size(); }
  // Whether the kind's cache holds the hash.
  bool Cached(uint8_t div, int32_t hash) const;

 private:
  // The turn's work; throws what the task logs.
  void TakeAndBatch() EXCLUDES(turn_mu_);
  void SendBatch(int64_t now) REQUIRES(turn_mu_);
  void ClearCaches();
  hmap::IntLinkedSet& CacheOf(uint8_t div) const;

  const ConfigFn config_;
  dateutil::Clock& clock_;
  const std::function<int64_t()> last_connected_;
  const std::function<void(pack::PackPtr)> sent_;
  const LogFn print_;
  const LogFn info_;
  const int64_t take_timeout_ms_;
  const bool start_task_;

  // Caches, each with its own lock; index by CacheIndex (data_text.cc).
  std::array<std::unique_ptr<hmap::IntLinkedSet>, kCacheCount> caches_;
  queue::RequestQueue<std::shared_ptr<pack::TextRec>> queue_;

  // The batching state; one turn at a time.
  Mutex turn_mu_;
  std::shared_ptr<pack::TextPack> buffer_pack_ GUARDED_BY(turn_mu_);
  int64_t buffered_length_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_date_ GUARDED_BY(turn_mu_) = 0;
  int64_t last_sent_ GUARDED_BY(turn_mu_) = 0;
  int32_t text_reset_ GUARDED_BY(turn_mu_) = 0;

  std::atomic<bool> started_{false};
  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The process-wide dictionary, created at first use with its task started at the first queued
// text. Never destroyed.
DataText& GetDataText();
// The production seams: the process-wide configuration, clock, link, data::Sent and log.
DataText::Options ProcessDataTextOptions();

// The CRC-32 of the text as the hash.
void SendText(uint8_t div, std::string text);
void SendHashText(uint8_t div, int32_t hash, std::string text);
bool AddHashText(uint8_t div, int32_t hash, std::string text);

}  // namespace tarvek::agent::data
