// The profile sender: takes each finished transaction off the profile queue, builds its
// transaction record and ProfilePack, folds it into the period statistics, decides whether its
// profile goes out (sampling), and hands the pack on: to the profile zip batcher with
// profile_zip_enabled, else to the profile send entry point. Beside it runs the SQL text reset
// task, which empties the normalised-SQL caches at every hour of the corrected clock and whenever
// text_reset changes.
//
// Sampling: a service's first profile in a statistics period is sent and marks its
// TransactionRec as Profiled; later ones are sent only when the transaction took
// profile_basetime ms or more, carries an error, belongs to a multi-service trace (Mtid) or has
// active-stack samples. A service without a TransactionRec (StatTranx full) is always sent. Every
// transaction is counted, sent or not.
//
// Ownership: a context on the queue belongs to the queue, then to the turn that took it; the turn
// releases it (back to the context pool) when the profile is done, also after a fault. A context
// that PutForce drops from a full queue is released inside the queue's overflow handling, under
// the queue's lock: the lock order is queue, then context pool, and the pool never calls into a
// queue.
//
// Locking: every sender turn holds the sender's main lock (traceMainLock) for its whole run,
// including the wait of up to 5 s for a context, so profiles are built one at a time in queue
// order. Inside it only leaf locks are taken and released (the queue's, the statistics tables',
// the collector's, the dictionary's, the log's); the trace lock of TxPut is never taken under it,
// and no handler under the trace lock ever takes it. The reset check has a lock of its own.
//
// Log lines go through env.print (rate-limited per code): "KX550-01" "Profile Queue overflowed",
// "KX550-02" "Profile Queue=", "KX550-03" "Profile Queue thread count=", "KX551-02"
// "Profile Queue len=" (those with queue_log_enabled), "W551-03" "Profile Queue Full", "KX555"
// " SQL Text Reset", and the recover lines "KX551" (a turn), "KX552" (SendProfile), "KX554" (the
// reset check). The shutdown lines "KX211-11" "Shutdown TraceMain" and "KX211-12"
// "Shutdown textReset" go through env.info.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/config/config.h"
#include "agent/trace/profile_queue.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/tx_record.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::trace {

// How long a turn waits for a context.
inline constexpr int64_t kProfileTakeTimeoutMs = 5000;
// The wait of the SQL text reset check after a fault.
inline constexpr int64_t kTextResetCheckMs = 1000;

// The transaction record of a finished context's profile (BuildTxRecord of kEnd with the
// profile's texts and apdex), before statistics and steps: Login, McallerSpec, McallerUrl,
// StepSplitCount and Active are filled by SendProfile. Creates the context's extra-field map
// when it has none; the record shares it.
lang::TxRecord NewProfileTxRecord(const TraceEnv& env, const config::Config& conf,
                                  TraceContext& context);

// A ProfilePack carrying NewProfileTxRecord of the context, its time the context's EndTime.
std::unique_ptr<pack::ProfilePack> NewProfilePackOf(const TraceEnv& env, const config::Config& conf,
                                                    TraceContext& context);

// Statistics, sampling, steps and hand-over of one profile. A fault inside is logged "KX552"
// and ends the call; the caller still releases the context.
void SendProfile(const TraceEnv& env, TraceContext& context,
                 std::unique_ptr<pack::ProfilePack> pack);
// The same under a configuration record the caller has read already.
void SendProfile(const TraceEnv& env, const config::Config& conf, TraceContext& context,
                 std::unique_ptr<pack::ProfilePack> pack);

// A profile queue of queue_profile_size places on the env's clock; a context dropped by overflow
// is released, and logged "KX550-01" with queue_log_enabled.
std::unique_ptr<ProfileQueue> NewProfileQueue(const TraceEnv& env);

class ProfileSender {
 public:
  // The env and the queue must outlive the sender. lastDate and textReset are taken now.
  ProfileSender(const TraceEnv& env, ProfileQueue& queue);
  // StopTasks().
  ~ProfileSender();
  ProfileSender(const ProfileSender&) = delete;
  ProfileSender& operator=(const ProfileSender&) = delete;

  // One sender turn under the main lock: the queue lines, a wait of up to 5 s for a context, then
  // its profile (a static-content context is released without one). A fault is logged "KX551"
  // and the turn ends; nothing escapes. Whether a context was taken.
  bool Turn() EXCLUDES(main_lock_);

  // One check of the reset task: on a new hour of the corrected clock or a changed text_reset,
  // "KX555" and the SQL caches emptied. A fault is logged "KX554"; nothing escapes.
  void ResetTraceSQL() EXCLUDES(reset_mu_);
  // Ms of the corrected clock to the next hour: the reset task's wait between checks.
  int64_t ToNextHour() const;
  // The configuration observer: the reset task checks at once (text_reset may have changed).
  void Run() EXCLUDES(tasks_mu_);

  // What a sender task does as it ends: "KX211-11", the queue emptied and the open-transaction
  // table cleared (their contexts released without a profile).
  void EndSender();
  // What the reset task does as it ends: "KX211-12" and one more reset.
  void EndReset();

  // Logs the queue lines (queue_log_enabled) and starts `count` sender tasks (at least one) and
  // the reset task; each runs until the configuration's shutdown is set. The reset task checks
  // at every hour of the corrected clock and at every reload (Run). Call once.
  void StartTasks(int count) EXCLUDES(tasks_mu_);
  // Stops and joins the tasks started (their end actions run).
  void StopTasks() EXCLUDES(tasks_mu_);

 private:
  bool TurnLocked() REQUIRES(main_lock_);

  const TraceEnv& env_;
  ProfileQueue& queue_;

  Mutex main_lock_;  // traceMainLock

  Mutex reset_mu_;
  int64_t last_date_ GUARDED_BY(reset_mu_) = 0;
  int32_t text_reset_ GUARDED_BY(reset_mu_) = 0;

  Mutex tasks_mu_;
  std::vector<std::unique_ptr<task::PeriodicTask>> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace tarvek::agent::trace
