// An ActiveEnv over a TraceEnvFixture: the fixture's configuration, clock, trace lock and
// open-transaction table, with the packs sent and the dictionary offers captured.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/active/active_env.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/active_stack_pack.h"
#include "contract/text_kind.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::active::testing {

class ActiveFixture {
 public:
  explicit ActiveFixture(const std::function<void(config::Config&)>& change = nullptr)
      : trace(change) {
    env.config = trace.conf.Fn();
    env.clock = &trace.clock;
    env.router = &trace.router;
    env.contexts = &trace.contexts;
    env.send = [this](pack::PackPtr p) {
      MutexLock l(mu_);
      sent_.push_back(std::move(p));
    };
    env.hash_text = [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      MutexLock l(mu_);
      texts_.push_back({contract::WireByte(kind), hash, std::string(text)});
    };
  }

  // Opens a transaction: txid and ProfileSeq `txid`, started `age_ms` before the clock's now.
  trace::TraceContextPtr Open(int64_t txid, int64_t age_ms = 0) {
    trace::TraceContextPtr ctx = trace.pool->Take();
    ctx->Txid = txid;
    ctx->ProfileSeq = txid;
    ctx->StartTime = trace.clock.SystemNow() - age_ms;
    trace.contexts.PutContext(txid, ctx);
    return ctx;
  }

  std::vector<std::shared_ptr<pack::ActiveStackPack>> Stacks() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::vector<std::shared_ptr<pack::ActiveStackPack>> out;
    for (const std::shared_ptr<pack::Pack>& p : sent_) {
      if (auto s = std::dynamic_pointer_cast<pack::ActiveStackPack>(p)) out.push_back(s);
    }
    return out;
  }
  size_t SentCount() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sent_.size();
  }
  std::vector<trace::testing::HashText> Texts() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return texts_;
  }

  trace::testing::TraceEnvFixture trace;
  ActiveEnv env;

 private:
  mutable Mutex mu_;
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> sent_ GUARDED_BY(mu_);
  std::vector<trace::testing::HashText> texts_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::active::testing
