// The datagram worker opens, fills and ends transactions through TxPut, and a bridge does the
// same through the trace entry points, while the control task lists them, the stack-request walk
// asks for their stacks and stack answers add samples: every reading happens under the trace lock,
// so no context is read while a handler writes it or after it went back to the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "agent/active/active_stack.h"
#include "agent/active/active_tx.h"
#include "agent/active/udp/active_stack_dump.h"
#include "agent/trace/api/trace_api.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/value/list_value.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/active/active_fixture.h"

namespace tarvek::agent::active {
namespace {

TEST(ActiveTransactionsConcurrent, TxPutBridgeListWalkAndSamplesShareTheTable) {
  testing::ActiveFixture f([](config::Config& c) {
    c.ActiveStackEnabled = true;
    c.ActiveStackCount = 20;
  });
  RegisterTxHandlers(f.trace.router, f.trace.env);

  constexpr int64_t kTx = 1500;
  std::atomic<bool> done{false};
  std::atomic<int64_t> asked{0};
  std::thread worker([&] {
    for (int64_t id = 1; id <= kTx; ++id) {
      auto start = pack::udp::NewUdpTxStartPack();
      start->Txid = id;
      start->Time = f.trace.clock.SystemNow();
      start->ThreadId = id;
      start->Host = "h";
      start->Uri = "/s/" + std::to_string(id % 5);
      start->Process();
      f.trace.router.Put(start.get());
      auto sql = pack::udp::NewUdpTxSqlPack();
      sql->Txid = id;
      sql->Elapsed = 1;
      sql->Sql = "select 1";
      f.trace.router.Put(sql.get());
      if (id > 10) {  // keep about ten open
        auto end = pack::udp::NewUdpTxEndPack();
        end->Txid = id - 10;
        f.trace.router.Put(end.get());
      }
    }
    done = true;
  });
  trace::api::TraceApi api(f.trace.env, f.trace.router);
  std::thread bridge([&] {
    const int64_t start = f.trace.clock.SystemNow();
    for (int64_t id = kTx + 1; !done; ++id) {
      trace::TraceContextPtr ctx = f.trace.pool->Take();
      ctx->Txid = id;
      ctx->ProfileSeq = id;
      ctx->StartTime = start;
      ctx->ServiceURL = urlutil::NewURL("http://shop/b/" + std::to_string(id % 5));
      api.PutContext(ctx);
      api.StartTx(ctx);
      api.AppendSteps(ctx, {api.GetProfileSqlStep(ctx, start + 1, "mysql://db", "select 2", "", 1,
                                                  0, 0, std::nullopt)});
      api.WithTraceLock([&] {
        ctx->EndTime = start + 2;
        ctx->Elapsed = 2;
      });
      api.EndTx(ctx);
    }
  });
  std::thread control([&] {
    while (!done) GetActiveTxList(f.env);
  });
  udp::ActiveStackDump dump(udp::ActiveStackDump::Options{
      .env = &f.env,
      .send_session = [&asked](int32_t, int64_t,
                               std::span<const int64_t> numbers) { asked += numbers[1] > 0; },
      .print = [](std::string_view, std::string_view) {},
  });
  std::thread walk([&] {
    while (!done) dump.Walk();
  });
  std::thread answers([&] {
    for (int64_t id = 1; !done; id = id % kTx + 1) {
      SendActiveStack(f.env, id, "a()\nb()\n");
      GetCurrentStackDetail(f.env, id, "a()\nb()");
    }
  });
  worker.join();
  bridge.join();
  control.join();
  walk.join();
  answers.join();

  EXPECT_EQ(f.trace.contexts.Size(), 10);
  EXPECT_EQ(
      std::dynamic_pointer_cast<value::ListValue>(GetActiveTxList(f.env)->Get("profile"))->Size(),
      10);
  for (const auto& p : f.Stacks()) EXPECT_GT(p->ProfileSeq, 0);
}

}  // namespace
}  // namespace tarvek::agent::active
