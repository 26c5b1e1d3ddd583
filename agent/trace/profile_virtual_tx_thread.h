// ProfileVirtualTxThread: the virtual-transaction sender. The split collector offers each cut
// child (ChildTx) to its queue; its task makes the child's transaction record, counts it in the
// transaction meter and hands its ProfilePack to the profile zip batcher, whatever
// profile_zip_enabled says.
//
// The child's record: Txid = child_txid, Mcaller = parent_txid, EndTime = etime, Service =
// HashStr(service) (offered to the dictionary as kind 1), Elapsed = child_elapsed, and a new
// Fields map: "ParentTxid" (long), "TxType" "Virtual" (text), "FirstStepIdx" (the first step's
// index, long). With child_start >= 0 the steps are moved to the child's own time (child_start
// taken off each start time) and summed into SqlCount/SqlTime (SqlStepX), SqlFetchCount/
// SqlFetchTime (ResultSetStep), HttpcCount/HttpcTime (HttpcStepX) and DbcTime (DBCStep), and the
// Fields get "ParentElapsed" = child_elapsed + child_start and, where the parent's count (or time)
// is above 0, "ParentSqlCount"/"ParentSqlTime", "ParentHttpCallCount"/"ParentHttpCallTime",
// "ParentFetchCount"/"ParentFetchTime", "ParentDbcTime". Everything else stays zero.
//
//   ProfilePack (0x0300): Pcode and Oid from the identity, time = etime, the record, the steps
//
// A child without steps has no first step: it is dropped, neither counted nor sent.
//
// The queue holds trace_txsplit_queue_size children (read at creation and again by Run, which its
// owner registers as the configuration observer "ProfileVirtualTxThread"); Add and Offer never
// wait, and a child the queue refuses is lost without a log line. The constructor starts no
// thread: children offered before Start wait in the queue. The task "profile-vtx", started by
// Start, waits in the queue's Get without a time limit and looks at the configuration's shutdown
// before each wait, so it notices a shutdown only after its next item; Stop puts an absent item
// (the sentinel) to end that wait. A fault in a turn is dropped without a log line and the task
// goes on; as it ends it logs "KX211-10" "Shutdown ProfileVirtualTxThread".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/secure/security_master.h"
#include "agent/trace/profile_split_tx_collector.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/tx_record.h"
#include "common/util/queue/request_queue.h"
#include "common/util/task/periodic_task.h"
#include "contract/text_kind.h"

namespace tarvek::agent::trace {

class ProfileVirtualTxThread final : public VirtualTxSink {
 public:
  // Every seam is required (the constructor checks them).
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;  // not owned
    std::function<std::shared_ptr<const secure::MasterState>()> identity;
    std::function<void(contract::TextKind kind, int32_t hash, std::string_view text)>
        send_hash_text;
    std::function<void(const lang::TxRecord&)> add_virtual_tx;  // AddVirtualTx of MeterService
    std::function<void(pack::PackPtr)> zip;                     // Add of the profile zip batcher
    data::LogFn info;
  };

  explicit ProfileVirtualTxThread(Options options);
  // Stop().
  ~ProfileVirtualTxThread() override;
  ProfileVirtualTxThread(const ProfileVirtualTxThread&) = delete;
  ProfileVirtualTxThread& operator=(const ProfileVirtualTxThread&) = delete;

  // Builds the ChildTx (the parent's counters copied) and queues it; false when refused.
  bool Add(int64_t etime, std::string name, int64_t child_txid, int32_t child_start,
           int32_t child_elapsed, const ParentSnapshot& parent, StepList steps);
  // Queues a child without waiting; false when the queue is full (the child is dropped).
  bool Offer(std::unique_ptr<ChildTx> child) override;
  // The configuration observer: the queue takes the current trace_txsplit_queue_size.
  void Run();
  // Starts the task "profile-vtx".
  void Start();
  // One turn of the task on the caller's thread (blocks until an item is there).
  void Turn();
  // Ends the task with the sentinel and joins it.
  void Stop();
  int QueueSize() const { return queue_.Size(); }

 private:
  void Send(ChildTx& child);

  const config::ConfigFn config_;
  const std::function<std::shared_ptr<const secure::MasterState>()> identity_;
  const std::function<void(contract::TextKind, int32_t, std::string_view)> send_hash_text_;
  const std::function<void(const lang::TxRecord&)> add_virtual_tx_;
  const std::function<void(pack::PackPtr)> zip_;
  const data::LogFn info_;
  queue::RequestQueue<std::unique_ptr<ChildTx>> queue_;
  // Last: the task stops before the state its turns use goes.
  task::PeriodicTask task_;
};

// The record of a child as described above; moves the child's steps to its own time.
lang::TxRecord NewVirtualTxRecord(ChildTx& child);

}  // namespace tarvek::agent::trace
