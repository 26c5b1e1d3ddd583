// DBConnPool: the database-pool figures the language processes report (answers of type 42).
//
// Each figure (process id, pool URL, active and idle connection counts) is handled at once:
//   - the URL has its password hidden (pack::udp::MaskConnectionString) before anything else, so
//     the tag, the hash and the dictionary all carry the masked text;
//   - one TagCountPack "db_pool_detail": time the corrected clock, tags "pool" (the URL, text) and
//     "pid" (decimal), data "act" and "idle" (decimal), handed to `send`;
//   - the URL offered to the text dictionary as kind 3 (DB connection) under its CRC-32;
//   - the counts added to the pool's entry of the accumulator (one entry per pool hash, in order
//     of first appearance).
// The first figure after a flush marks a flush pending one second (of the clock) later. The flush
// takes the accumulator whole, clears the mark, and hands each entry to the connection-pool meter
// outside the lock: figures of several processes for one pool within that second reach the meter
// as one sum.
//
// One timer task "dbpool-flush" (a PeriodicTask, started by Start; the constructor starts no
// thread) runs every flush; it idles until a figure wakes it. FlushTurn is the task's turn,
// callable on its own by a test that does not start the task. All members are safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"
#include "contract/text_kind.h"

namespace tarvek::agent::trace {

class DBConnPool {
 public:
  static constexpr int64_t kFlushDelayMs = 1000;
  // The timer task's wait while nothing is pending (a new figure cuts it short).
  static constexpr int64_t kIdleWaitMs = 60000;

  struct Options {
    dateutil::Clock* clock = nullptr;         // required; not owned
    std::function<void(pack::PackPtr)> send;  // required: Sender::Send
    std::function<void(contract::TextKind, int32_t, std::string_view)>
        hash_text;  // required: SendHashText
    // Required: AddDBConnPool of the connection-pool meter (pool hash, active, idle).
    std::function<void(int32_t, int32_t, int32_t)> add_to_meter;
    data::LogFn print;  // required: a fault of the timer task
  };

  explicit DBConnPool(Options options);
  // Stop().
  ~DBConnPool();
  DBConnPool(const DBConnPool&) = delete;
  DBConnPool& operator=(const DBConnPool&) = delete;

  void AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle)
      EXCLUDES(connpools_lock_);
  // The "db_pool_detail" pack of one figure (the URL masked here too).
  void SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t active, int32_t idle);

  // The timer task's turn: flushes when the pending flush is due; says how long to wait.
  task::Next FlushTurn() EXCLUDES(connpools_lock_);

  // Starts the timer task. A figure taken earlier is flushed once it is due.
  void Start();
  // Stops and joins the timer task; figures taken later are no longer flushed.
  void Stop();

 private:
  struct Pool {
    int32_t hash = 0;
    int32_t active = 0;
    int32_t idle = 0;
  };
  void SendTagCount(int32_t pid, const std::string& masked_url, int32_t active, int32_t idle);

  const Options options_;
  Mutex connpools_lock_;
  std::vector<Pool> connpools_ GUARDED_BY(connpools_lock_);
  bool timer_ GUARDED_BY(connpools_lock_) = false;  // a flush is pending
  int64_t due_ GUARDED_BY(connpools_lock_) = 0;     // when, on the clock's SystemNow
  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

}  // namespace tarvek::agent::trace
