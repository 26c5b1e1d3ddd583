// The bridge drives its transactions through the entry points while a datagram worker applies
// transactions of its own through TxPut and the counter task's sweep closes bridge transactions
// as lost and walks the open table: every transaction is queued exactly once, and no context
// field is touched outside the trace lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/api/trace_api.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace::api {
namespace {

TEST(TraceApiConcurrentTest, BridgeTxPutAndTheLostSweepQueueEachTransactionOnce) {
  testing::TraceEnvFixture f;
  RegisterTxHandlers(f.router, f.env);
  TraceApi api(f.env, f.router);

  constexpr int64_t kTx = 300;
  constexpr int64_t kBridgeBase = 1'000;
  constexpr int64_t kDatagramBase = 100'000;
  const int64_t start = f.clock.SystemNow();
  std::atomic<bool> bridge_done{false};
  Error error;
  error.ClassName = "E";
  error.Message = "m";

  // The bridge keeps a batch of transactions open at a time, as spans of concurrent requests
  // arrive interleaved.
  std::thread bridge([&] {
    constexpr int64_t kBatch = 20;
    for (int64_t first = 0; first < kTx; first += kBatch) {
      std::vector<TraceContextPtr> open;
      for (int64_t i = first; i < first + kBatch; ++i) {
        TraceContextPtr ctx = f.pool->Take();
        ctx->Txid = kBridgeBase + i;
        ctx->StartTime = start;
        ctx->ServiceURL = urlutil::NewURL("http://shop/b/" + std::to_string(i % 5));
        ctx->HttpMethod = "GET";
        api.PutContext(ctx);
        api.StartTx(ctx);
        open.push_back(std::move(ctx));
      }
      for (const TraceContextPtr& ctx : open) {
        const SqlStepPtr sql =
            api.GetProfileSqlStep(ctx, start + 1, "mysql://db", "select 1 from t where id = 3", "",
                                  2, 0, 0, std::nullopt);
        const DBCStepPtr dbc =
            api.GetProfileDBCStep(ctx, start + 1, "mysql://db", 1, 0, 0, std::nullopt);
        const MessageStepPtr msg = api.GetProfileMsgStep(ctx, start + 2, "span", "d", 1, 0);
        api.AppendSteps(ctx, {sql, dbc, msg});
        api.ProfileHttpc(ctx, start + 3, "http://api/x", 4, 200, "", 0, 0, ctx->Txid, std::nullopt);
      }
      for (const TraceContextPtr& ctx : open) {
        if (ctx->Txid % 3 == 0) api.ProfileError(ctx, error);
        api.WithTraceLock([&] {
          ctx->EndTime = start + 10;
          ctx->Elapsed = 10;
          ctx->Status = ctx->Txid % 4 == 0 ? 500 : 200;
        });
        api.EndTx(ctx);
      }
    }
    bridge_done = true;
  });
  std::thread worker([&] {
    for (int64_t i = 0; i < kTx; ++i) {
      const int64_t txid = kDatagramBase + i;
      auto begin = pack::udp::NewUdpTxStartPack();
      begin->Txid = txid;
      begin->Time = start;
      begin->Host = "h";
      begin->Uri = "/d";
      begin->Process();
      f.router.Put(begin.get());
      auto sql = pack::udp::NewUdpTxSqlPack();
      sql->Txid = txid;
      sql->Time = start + 1;
      sql->Elapsed = 1;
      sql->Sql = "select 2";
      f.router.Put(sql.get());
      auto end = pack::udp::NewUdpTxEndPack();
      end->Txid = txid;
      end->Time = start + 5;
      f.router.Put(end.get());
    }
  });
  // The counter task's sweep: walks the open table and closes every other bridge transaction it
  // finds there as lost, while the bridge is still working on it.
  std::thread sweep([&] {
    while (!bridge_done) {
      for (const OpenContext& open : f.contexts.SnapshotOpenContexts()) {
        if (open.Txid < kDatagramBase && open.Txid % 2 == 0) {
          f.contexts.RemoveLostContext(open.Txid);
        }
      }
    }
  });
  bridge.join();
  worker.join();
  sweep.join();

  std::map<int64_t, int> queued;
  std::set<TraceContext*> distinct;
  for (const TraceContextPtr& c : f.TakeProfiles()) {
    ++queued[c->Txid];
    distinct.insert(c.get());
  }
  EXPECT_EQ(queued.size(), static_cast<size_t>(2 * kTx));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(2 * kTx));
  for (const auto& [txid, n] : queued) EXPECT_EQ(n, 1) << txid;
  EXPECT_EQ(f.contexts.Size(), 0);
  EXPECT_EQ(f.meter_service.GetBucket()->Totals().Count, 2 * kTx);
}

}  // namespace
}  // namespace tarvek::agent::trace::api
