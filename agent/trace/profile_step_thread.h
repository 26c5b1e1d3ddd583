// ProfileStepThread: the step-split sender. The large and split collectors offer their shipped
// chunks (StepSplit) to its queue; its task turns each into a ProfileStepSplitPack and hands it
// to the profile zip batcher, whatever profile_zip_enabled says.
//
//   ProfileStepSplitPack (0x0302): Pcode and Oid from the identity (kind and node stay 0),
//   time = the chunk's Time, Txid, Inx, Steps = ToBytesStep of the chunk's steps
//
// The queue holds trace_txsplit_queue_size chunks (read at creation and again by Run, which its
// owner registers as the configuration observer "ProfileStepThread"); Offer never waits, and a
// chunk it refuses is lost without a log line. The constructor starts no thread: chunks offered
// before Start wait in the queue. The task "profile-step", started by Start, waits for a chunk
// (up to an hour per turn: a reload, through Run, and Stop end the wait at once), until the
// configuration's shutdown is set; a fault in a turn is logged
// "KX1300" "Recover " with its text and the task goes on; as it ends it logs "KX211-09"
// "Shutdown ProfileStepThread".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/secure/security_master.h"
#include "agent/trace/profile_collector.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::trace {

// How long a turn waits for a chunk. Nothing but a chunk, a reload or Stop has to end an idle
// wait.
inline constexpr int64_t kStepSplitTakeTimeoutMs = 3600000;

class ProfileStepThread final : public StepSplitSink {
 public:
  // Every seam is required (the constructor checks them).
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned; the waits of the take
    std::function<std::shared_ptr<const secure::MasterState>()> identity;
    std::function<void(pack::PackPtr)> zip;  // Add of the profile zip batcher
    data::LogFn print;
    data::LogFn info;
  };

  explicit ProfileStepThread(Options options);
  // Stop().
  ~ProfileStepThread() override;
  ProfileStepThread(const ProfileStepThread&) = delete;
  ProfileStepThread& operator=(const ProfileStepThread&) = delete;

  // Queues a chunk without waiting; false when the queue is full (the chunk is dropped).
  bool Offer(std::unique_ptr<StepSplit> chunk) override;
  // The configuration observer: the queue takes the current trace_txsplit_queue_size, and the
  // task's take returns, so that the turn looks at shutdown at once.
  void Run();
  // Starts the task "profile-step".
  void Start();
  // One turn of the task on the caller's thread, a fault logged as in the task.
  void Turn();
  // Ends the task, releasing its take, and joins it.
  void Stop();
  int QueueSize() const { return queue_.Size(); }

 private:
  // Takes one chunk (waiting up to the timeout) and hands its pack on.
  void TakeAndSend();

  const config::ConfigFn config_;
  dateutil::Clock& clock_;
  const std::function<std::shared_ptr<const secure::MasterState>()> identity_;
  const std::function<void(pack::PackPtr)> zip_;
  const data::LogFn print_;
  const data::LogFn info_;
  queue::RequestQueue<std::unique_ptr<StepSplit>> queue_;
  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The capacity of the two senders' queues: trace_txsplit_queue_size, clamped to int.
int TxSplitQueueCapacity(const config::Config& conf);

// The pack of a chunk: identity header (Pcode, Oid), time, Txid, Inx and the steps' bytes.
pack::PackPtr NewStepSplitPackOf(const StepSplit& chunk, const secure::MasterState& identity);

}  // namespace tarvek::agent::trace
