/*
 * Takes connection-pool counts as they are reported, sends each on as a pack, and adds it to a
 * per-pool sum that a timer task later passes to the meter. AddDBConnPool fills the shared list
 * and FlushTurn empties it, both under connpools_lock_. The timer_ flag ties them together: the
 * first count after a flush sets it with a due time and wakes the task, and the flush clears it.
 */
#include "agent/trace/db_conn_pool.h"

#include <exception>
#include <utility>

#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::trace {
namespace {

const DBConnPool::Options& Checked(const DBConnPool::Options& o) {
  CHECK(o.clock != nullptr && o.send && o.hash_text && o.add_to_meter && o.print)
      << "DB-pool accumulator without its options";
  return o;
}

}  // namespace

// Checked runs in the initializer list because task_ reads options_.clock right after; options_
// must stay declared before task_.
DBConnPool::DBConnPool(Options options)
    : options_(Checked(options)),
      task_(task::TaskOptions{
          .name = "dbpool-flush",
          .clock = options_.clock,
          .turn = [this] { return FlushTurn(); },
          .on_fault =
              [this](const std::exception& fault) {
                options_.print("KX690", std::string("DBConnPool flush Recover ") + fault.what());
                return task::Next::Wait(kFlushDelayMs);
              },
          .on_exit = nullptr,
          .interrupt = nullptr,
          .first_wait_ms = 0,
      }) {}

DBConnPool::~DBConnPool() { Stop(); }

void DBConnPool::Start() { task_.Start(); }

void DBConnPool::Stop() {
  task_.Stop();
  task_.Join();
}

void DBConnPool::AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle) {
  const std::string masked = pack::udp::MaskConnectionString(url);
  SendTagCount(pid, masked, active, idle);
  const int32_t hash = hash::HashStr(masked);
  options_.hash_text(contract::TextKind::kDbUrl, hash, masked);
  bool wake = false;
  {
    MutexLock lock(connpools_lock_);
    bool found = false;
    for (Pool& pool : connpools_) {
      if (pool.hash != hash) continue;
      pool.active = WrapAdd(pool.active, active);
      pool.idle = WrapAdd(pool.idle, idle);
      found = true;
      break;
    }
    if (!found) connpools_.push_back(Pool{hash, active, idle});
    // Only the first figure sets the due time, so later ones cannot push the flush back: figures
    // at 5000, 5400 and 5900 ms are all due at 6000.
    if (!timer_) {
      timer_ = true;
      due_ = options_.clock->SystemNow() + kFlushDelayMs;
      wake = true;
    }
  }
  if (wake) task_.Wake();
}

void DBConnPool::SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t active,
                                      int32_t idle) {
  SendTagCount(pid, pack::udp::MaskConnectionString(url), active, idle);
}

void DBConnPool::SendTagCount(int32_t pid, const std::string& masked_url, int32_t active,
                              int32_t idle) {
  auto p = pack::NewTagCountPack();
  p->Category = "db_pool_detail";
  p->SetTime(options_.clock->Now());
  p->PutTag("pool", masked_url);
  p->Tags->PutLong("pid", pid);
  p->Data->PutLong("act", active);
  p->Data->PutLong("idle", idle);
  options_.send(std::move(p));
}

task::Next DBConnPool::FlushTurn() {
  std::vector<Pool> taken;
  {
    MutexLock lock(connpools_lock_);
    if (!timer_) return task::Next::Wait(kIdleWaitMs);
    const int64_t now = options_.clock->SystemNow();
    // A turn that comes early waits out the rest: due 6000 at 5300 gives 700 ms.
    if (now < due_) return task::Next::Wait(due_ - now);
    // Swapping the list out and clearing timer_ under one lock means a figure arriving during the
    // meter calls starts a new entry with its own due time.
    taken.swap(connpools_);
    timer_ = false;
  }
  for (const Pool& pool : taken) options_.add_to_meter(pool.hash, pool.active, pool.idle);
  return task::Next::Wait(kIdleWaitMs);
}

}  // namespace tarvek::agent::trace
