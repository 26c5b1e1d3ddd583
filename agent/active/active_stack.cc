/*
 * Turns the text of a thread's stack into a hashed sample tied to an open transaction. Both
 * senders go first through Take, which reads and updates the transaction, then through Finish,
 * which hashes the text and sends the pack. Take returns null for a transaction that is not open,
 * and this ends the work before any line is hashed or offered.
 */
#include "agent/active/active_stack.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <utility>

#include "agent/data/data_text.h"
#include "common/base/arith.h"
#include "common/base/mutex.h"
#include "common/lang/pack/active_stack_pack.h"
#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/step/active_stack_step.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::active {
namespace {

bool StackRunsForward(int16_t app_type) { return app_type == 4 || app_type == 21; }

// What one sample takes from its packet or answer.
struct Sample {
  int64_t txid = 0;
  bool pushed = false;  // type 39: time and Elapsed from the packet
  int64_t time = 0;     // the packet's Time (pushed only)
  int32_t index = -1;   // pushed only
  int32_t parent = -1;
};

// Takes the sample under the trace lock; null when the transaction is not open.
std::unique_ptr<pack::ActiveStackPack> Take(const ActiveEnv& env, const Sample& s) {
  MutexLock lock(env.router->lock());
  const trace::TraceContextPtr ctx = env.contexts->GetContext(s.txid);
  if (ctx == nullptr) return nullptr;
  auto p = pack::NewActiveStackPack();
  const int64_t time = s.pushed ? s.time : env.clock->SystemNow();
  p->SetTime(s.pushed ? s.time : env.clock->Now());
  p->Seq = NewSeq();
  p->ProfileSeq = ctx->ProfileSeq;
  p->Service = ctx->ServiceHash;
  // With time 10500 and StartTime 10000 this is 500; the step below starts at the same value, so
  // pack and step agree on the moment.
  p->Elapsed = static_cast<int32_t>(WrapSub(time, ctx->StartTime));

  // Counted before the Profile test below, so a transaction without a profile still counts the
  // sample and its pack is still sent.
  ctx->ProfileActive = WrapAdd(ctx->ProfileActive, int32_t{1});
  auto step = step::NewActiveStackStep();
  step->SetStartTime(p->Elapsed);
  step->Seq = p->Seq;
  step->HasCallstack = true;
  // 0 is a valid Index; a pushed packet with a negative one leaves the step unmarked, just like
  // the answer to a request.
  if (s.pushed && s.index >= 0) {
    step->SetIndex(s.index);
    step->SetParent(s.parent);
    step->SetTrue(step::kOptIndexSupplied);
  }
  if (ctx->Profile != nullptr) ctx->Profile->AddTail(step);
  return p;
}

void Finish(const ActiveEnv& env, std::unique_ptr<pack::ActiveStackPack> p,
            const std::string& stack) {
  CallStack cs = CallStackOf(env, stack);
  p->CallStack = std::move(cs.hashes);
  p->CallStackHash = cs.hash;
  env.send(std::move(p));
}

}  // namespace

// Having a generator per thread lets callers draw without a lock. A draw of 1.0 becomes
// 0x3FF0000000000000, and a negative draw sets the sign bit, so Seq can be negative.
int64_t NewSeq() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  thread_local std::normal_distribution<double> normal(0.0, 1.0);
  return std::bit_cast<int64_t>(normal(generator));
}

CallStack CallStackOf(const ActiveEnv& env, const std::string& stack) {
  const std::vector<std::string> lines = stringutil::Tokenizer(stack, "\n");
  const std::shared_ptr<const config::Config> conf = env.config();
  // Clamped before the cast to size_t: -1 would turn into a huge number and let every line
  // through.
  const int32_t depth = std::max<int32_t>(conf->TraceActiveCallstackDepth, 0);
  const size_t n = std::min(lines.size(), static_cast<size_t>(depth));
  const bool forward = StackRunsForward(conf->AppType);
  CallStack out;
  out.hashes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The cut comes before the reversal: for lines a, b, c and depth 2, forward types give a, b
    // and the others b, a; c is dropped either way.
    const std::string& line = lines[forward ? i : n - 1 - i];
    const int32_t h = hash::HashStr(line);
    out.hashes.push_back(h);
    // Exclusive-or ignores order, so both directions give the same hash for the same lines. Equal
    // lines cancel in pairs: 5, 3, 5 gives 3.
    out.hash ^= h;
    env.hash_text(contract::TextKind::kStackElements, h, line);
  }
  return out;
}

void SendActiveStack(const ActiveEnv& env, int64_t txid, const std::string& stack) {
  std::unique_ptr<pack::ActiveStackPack> p =
      Take(env, Sample{.txid = txid, .pushed = false, .time = 0, .index = -1, .parent = -1});
  if (p != nullptr) Finish(env, std::move(p), stack);
}

void SendActiveStack1(const ActiveEnv& env, pack::udp::UdpPack& sample) {
  auto* packet = dynamic_cast<pack::udp::UdpActiveStackPack1*>(&sample);
  if (packet == nullptr) return;
  std::unique_ptr<pack::ActiveStackPack> p = Take(env, Sample{.txid = packet->Txid,
                                                              .pushed = true,
                                                              .time = packet->Time,
                                                              .index = packet->Index,
                                                              .parent = packet->Parent});
  if (p != nullptr) Finish(env, std::move(p), packet->Stack);
}

}  // namespace tarvek::agent::active
