// The datagram worker applies whole transactions through the handlers while the profile sender
// takes them off the queue and the reset task empties the SQL caches: every transaction is
// counted once, and contexts go round through the pool without being used after release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/trace/profile_sender.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/service/transaction_rec.h"
#include "common/util/hash/hash.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

// Runs three threads over one fixture: a worker putting start, SQL and end packets for each id, a
// sender draining the profile queue, and a reset loop that also swaps the configuration. After the
// joins, the service counts and the logged drops must add up to the transactions sent.
TEST(TransactionPathConcurrent, WorkerSenderAndResetTaskShareTheContexts) {
  testing::TraceEnvFixture f([](config::Config& c) {
    // A queue of 16 against 1500 transactions lets drops happen, and the queue log makes them
    // countable at the end.
    c.QueueProfileSize = 16;
    c.QueueLogEnabled = true;
    c.Shutdown = false;
  });
  std::unique_ptr<ProfileQueue> queue = NewProfileQueue(f.env);
  // Replaces the fixture's capture, so contexts reach the sender and are not held in profiles_.
  f.env.put_profile = [&queue](TraceContextPtr c) { queue->PutForce(std::move(c)); };
  RegisterTxHandlers(f.router, f.env);
  ProfileSender sender(f.env, *queue);

  constexpr int kTx = 1500;
  constexpr int kServices = 4;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int64_t id = 1; id <= kTx; ++id) {
      auto start = pack::udp::NewUdpTxStartPack();
      start->Txid = id;
      start->Time = 1000;
      start->Host = "h";
      // Ids spread evenly over "/s/0" to "/s/3", 375 each.
      start->Uri = "/s/" + std::to_string(id % kServices);
      start->Process();
      f.router.Put(start.get());
      auto sql = pack::udp::NewUdpTxSqlPack();
      sql->Txid = id;
      sql->Time = 1001;
      sql->Elapsed = 1;
      sql->Sql = "select * from t where id = " + std::to_string(id % 7);
      f.router.Put(sql.get());
      auto end = pack::udp::NewUdpTxEndPack();
      end->Txid = id;
      // Gives elapsed times from 0 to 899: id 899 ends at 1899, id 900 at 1000.
      end->Time = 1000 + id % 900;
      f.router.Put(end.get());
    }
    // Set only after the last Put. The sender tests it before the queue size, so an empty queue
    // seen after it is final.
    done = true;
  });
  std::thread sending([&] {
    while (!done || queue->Size() > 0) sender.Turn();
  });
  std::thread reset([&] {
    for (int i = 1; !done; ++i) {
      // Every twentieth pass changes TextReset (20, 40 and so on) and repeats the starting
      // settings; the passes between call the reset with the value unchanged.
      if (i % 20 == 0)
        f.conf.Set([i](config::Config& c) {
          c.QueueProfileSize = 16;
          c.QueueLogEnabled = true;
          c.Shutdown = false;
          c.TextReset = i;
        });
      sender.ResetTraceSQL();
    }
  });
  worker.join();
  sending.join();
  reset.join();

  int counted = 0;
  for (int s = 0; s < kServices; ++s) {
    f.stat_tranx.UpdateService(hash::HashStr("/s/" + std::to_string(s)),
                               [&counted](service::TransactionRec& r) { counted += r.Count; });
  }
  int dropped = 0;
  // A dropped transaction never reaches the statistics, so its log line stands in for it in the
  // sum.
  for (const std::string& line : f.Lines()) dropped += line.starts_with("KX550-01") ? 1 : 0;
  EXPECT_EQ(counted + dropped, kTx);
  EXPECT_EQ(f.contexts.Size(), 0);
  EXPECT_LE(f.pool->Pooled(), TraceContextPool::kDefaultMaxPooled);
}

}  // namespace
}  // namespace tarvek::agent::trace
