/*
 * Asks the language side, at a steady pace, for the stacks of open transactions. Each turn of the
 * periodic task runs Walk, which gathers the ids first and sends the commands afterwards, and then
 * waits again. Start sets the task going once; Stop, also run by the destructor, ends and joins
 * it, so no turn can use the object after it is gone.
 */
#include "agent/active/udp/active_stack_dump.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent/intake/udp_receiver.h"
#include "common/base/check.h"

namespace tarvek::agent::active::udp {
namespace {

// Runs while options_ is initialized, because the task built right after it already reads the
// clock and the pace through options_. For that reason options_ must stay declared before task_.
const ActiveStackDump::Options& Checked(const ActiveStackDump::Options& o) {
  CHECK(o.env != nullptr && o.send_session && o.print) << "stack-request task without its options";
  return o;
}

}  // namespace

ActiveStackDump::ActiveStackDump(Options options)
    : options_(Checked(options)),
      task_(task::TaskOptions{
          .name = "active-stack",
          .clock = options_.env->clock,
          .turn =
              [this] {
                Walk();
                return task::Next::Wait(PaceMs());
              },
          .on_fault =
              [this](const std::exception& fault) {
                // A failed turn waits the full pace as well, so a lasting fault does not make the
                // task spin.
                options_.print("KX111", std::string("DodaActiveStackDump Recover ") + fault.what());
                return task::Next::Wait(PaceMs());
              },
          .on_exit = nullptr,
          .interrupt = nullptr,
          .first_wait_ms = PaceMs(),
      }) {}

ActiveStackDump::Options ActiveStackDump::ProcessOptions(const ActiveEnv& env,
                                                         intake::Receiver& receiver) {
  return Options{
      .env = &env,
      .send_session =
          [&receiver](int32_t code, int64_t id, std::span<const int64_t> numbers) {
            receiver.SendSession(code, id, numbers);
          },
      .print = data::ProcessPrintln(),
  };
}

ActiveStackDump::~ActiveStackDump() { Stop(); }

void ActiveStackDump::Stop() {
  task_.Stop();
  task_.Join();
}

void ActiveStackDump::Start() {
  // The lock makes the test and the set one step, so two callers cannot both start the task. Stop
  // does not clear the flag, so a later Start has no effect.
  MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  task_.Start();
}

int64_t ActiveStackDump::PaceMs() const {
  // Widened before the multiplication, as a large number of seconds times 1000 could overflow 32
  // bits. A setting of 1 gives 2000, 5 gives 5000.
  return int64_t{std::max(kMinSecond, options_.env->config()->ActiveStackSecond)} * 1000;
}

void ActiveStackDump::Walk() {
  const std::shared_ptr<const config::Config> conf = options_.env->config();
  if (!conf->ActiveStackEnabled) return;
  const int32_t limit = conf->ActiveStackCount;
  std::vector<std::array<int64_t, 2>> asks;
  // The visitor adds before it tests the limit, so a limit of 0 would still take one transaction,
  // and a negative one would become huge in the cast.
  if (limit > 0) {
    WalkOpenContexts(*options_.env, [&](const trace::TraceContext& ctx) {
      asks.push_back({ctx.ThreadId, ctx.ProfileSeq});
      // With a limit of 2 the first visit returns true (1 < 2) and the second false, which ends
      // the walk.
      return asks.size() < static_cast<size_t>(limit);
    });
  }
  for (const std::array<int64_t, 2>& ask : asks) options_.send_session(0, 0, ask);
}

bool StartsActiveStack(int16_t app_type) {
  return app_type != 4 && app_type != 8 && app_type != 21 && app_type != 23;
}

}  // namespace tarvek::agent::active::udp
