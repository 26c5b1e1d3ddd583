/*
 * Turns each split-off child transaction into a record and a profile pack. Add and Offer fill the
 * queue, Turn takes one child, and Send builds the record, reports its name and counters, then
 * passes record and steps to the zip callback. Building the record shifts the steps' start times
 * in place, so it must happen once per child and before the steps are packed.
 */
#include "agent/trace/profile_virtual_tx_thread.h"

#include <exception>
#include <utility>

#include "agent/trace/profile_step_thread.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/value/map_value.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::trace {

namespace {

ProfileVirtualTxThread::Options& Checked(ProfileVirtualTxThread::Options& o) {
  CHECK(o.config && o.clock != nullptr && o.identity && o.send_hash_text && o.add_virtual_tx &&
        o.zip && o.info)
      << "ProfileVirtualTxThread without its seams";
  return o;
}

}  // namespace

// Changes the steps through their pointers, so a second call on the same child would subtract
// child_start again.
lang::TxRecord NewVirtualTxRecord(ChildTx& child) {
  lang::TxRecord rec;
  rec.Txid = child.child_txid;
  rec.Mcaller = child.parent_txid;
  rec.EndTime = child.etime;
  rec.Service = hash::HashStr(child.service);
  rec.Elapsed = child.child_elapsed;
  rec.Fields = value::NewMapValue();
  rec.Fields->PutLong("ParentTxid", child.parent_txid);
  rec.Fields->PutString("TxType", "Virtual");
  // The guard matters to direct callers, since front() on an empty list is undefined; Send has
  // already dropped such children.
  if (!child.steps.empty()) rec.Fields->PutLong("FirstStepIdx", child.steps.front()->GetIndex());

  // With a negative child_start the steps keep their times, and the totals and Parent fields below
  // are left out.
  if (child.child_start < 0) return rec;
  for (const step::StepPtr& s : child.steps) {
    // With child_start 200, a step that began at 250 now begins at 50.
    s->SetStartTime(WrapSub(s->GetStartTime(), child.child_start));
    switch (s->GetStepType()) {
      case step::kSqlX:
        rec.SqlCount = WrapAdd(rec.SqlCount, 1);
        rec.SqlTime = WrapAdd(rec.SqlTime, s->GetElapsed());
        break;
      case step::kResultSet:
        // Adds the step's Fetch value rather than 1: two steps with Fetch 40 and 10 give 50.
        rec.SqlFetchCount =
            WrapAdd(rec.SqlFetchCount, static_cast<const step::ResultSetStep&>(*s).Fetch);
        rec.SqlFetchTime = WrapAdd(rec.SqlFetchTime, s->GetElapsed());
        break;
      case step::kHttpcX:
        rec.HttpcCount = WrapAdd(rec.HttpcCount, 1);
        rec.HttpcTime = WrapAdd(rec.HttpcTime, s->GetElapsed());
        break;
      case step::kDbc:
        rec.DbcTime = WrapAdd(rec.DbcTime, s->GetElapsed());
        break;
      default:
        break;
    }
  }
  value::MapValue& f = *rec.Fields;
  // Widened to 64 bits before adding, so two large 32-bit values cannot overflow; 300 elapsed and
  // a start of 200 give 500.
  f.PutLong("ParentElapsed", int64_t{child.child_elapsed} + child.child_start);
  // The count decides for both fields: a parent with SQL time but a count of 0 gets neither.
  if (child.sql_count > 0) {
    f.PutLong("ParentSqlCount", child.sql_count);
    f.PutLong("ParentSqlTime", child.sql_time);
  }
  if (child.httpc_count > 0) {
    f.PutLong("ParentHttpCallCount", child.httpc_count);
    f.PutLong("ParentHttpCallTime", child.httpc_time);
  }
  if (child.rs_count > 0) {
    f.PutLong("ParentFetchCount", child.rs_count);
    f.PutLong("ParentFetchTime", child.rs_time);
  }
  if (child.dbc_time > 0) f.PutLong("ParentDbcTime", child.dbc_time);
  return rec;
}

ProfileVirtualTxThread::ProfileVirtualTxThread(Options options)
    : config_(std::move(Checked(options).config)),
      identity_(std::move(options.identity)),
      send_hash_text_(std::move(options.send_hash_text)),
      add_virtual_tx_(std::move(options.add_virtual_tx)),
      zip_(std::move(options.zip)),
      info_(std::move(options.info)),
      queue_(TxSplitQueueCapacity(*config_()), options.clock),
      task_(task::TaskOptions{
          .name = "profile-vtx",
          .clock = options.clock,
          .turn =
              [this] {
                if (config_()->Shutdown) return task::Next::End();
                // Turn swallows its own faults, which leaves on_fault those raised outside it,
                // such as by the configuration read above.
                Turn();
                return task::Next::Now();
              },
          // A fault ends the turn without a word.
          .on_fault = [](const std::exception&) { return task::Next::Now(); },
          .on_exit = [this] { info_("KX211-10", "Shutdown ProfileVirtualTxThread"); },
          // The sentinel: an absent item ends the task's wait in Get. A full queue refuses it,
          // but then Get does not wait.
          .interrupt = [this] { queue_.Put(nullptr); },
      }) {}

ProfileVirtualTxThread::~ProfileVirtualTxThread() { Stop(); }

bool ProfileVirtualTxThread::Add(int64_t etime, std::string name, int64_t child_txid,
                                 int32_t child_start, int32_t child_elapsed,
                                 const ParentSnapshot& parent, StepList steps) {
  return Offer(NewChildTx(etime, std::move(name), child_txid, child_start, child_elapsed, parent,
                          std::move(steps)));
}

bool ProfileVirtualTxThread::Offer(std::unique_ptr<ChildTx> child) {
  if (child == nullptr) return false;  // the absent item is the sentinel's alone
  return queue_.Put(std::move(child));
}

// Changes the capacity without waking the task, which stays blocked in Get until an item arrives.
void ProfileVirtualTxThread::Run() { queue_.SetCapacity(TxSplitQueueCapacity(*config_())); }

void ProfileVirtualTxThread::Start() { task_.Start(); }

void ProfileVirtualTxThread::Turn() {
  try {
    const std::unique_ptr<ChildTx> child = queue_.Get();
    if (child != nullptr) Send(*child);
  } catch (...) {
    // A fault ends the turn without a word; the child is dropped.
  }
}

void ProfileVirtualTxThread::Send(ChildTx& child) {
  if (child.steps.empty()) return;
  lang::TxRecord rec = NewVirtualTxRecord(child);
  send_hash_text_(contract::TextKind::kService, rec.Service, child.service);
  // Must stay above the move of rec into the pack, which takes its contents away.
  add_virtual_tx_(rec);
  auto p = pack::NewProfilePack();
  const std::shared_ptr<const secure::MasterState> identity = identity_();
  p->SetPCODE(identity->PCODE);
  p->SetOID(identity->OID);
  p->SetTime(child.etime);
  p->Transaction = std::move(rec);
  // NewVirtualTxRecord has already rebased these steps, so the pack and the record agree on their
  // times.
  p->SetProfile(child.steps);
  zip_(std::move(p));
}

void ProfileVirtualTxThread::Stop() {
  // Stop comes first because its interrupt queues the null item; a Get without a time limit would
  // otherwise hold up Join.
  task_.Stop();
  task_.Join();
}

}  // namespace tarvek::agent::trace
