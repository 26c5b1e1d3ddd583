/*
 * Takes step chunks off a bounded queue and passes each one, packed with the agent's identity, to
 * the zip callback. Offer fills the queue and each turn of the task empties one chunk from it
 * through TakeAndSend. A turn reads the shutdown flag only before it waits, so Run wakes the take
 * to have the flag read again.
 */
#include "agent/trace/profile_step_thread.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "common/base/check.h"
#include "common/lang/pack/profile_step_split_pack.h"

namespace tarvek::agent::trace {

namespace {

ProfileStepThread::Options& Checked(ProfileStepThread::Options& o) {
  // Evaluated while config_, the first member, is initialised, so it precedes the clock
  // dereference and the configuration call that sizes the queue.
  CHECK(o.config && o.clock != nullptr && o.identity && o.zip && o.print && o.info)
      << "ProfileStepThread without its seams";
  return o;
}

}  // namespace

int TxSplitQueueCapacity(const config::Config& conf) {
  // Clamping before the cast keeps a large setting from wrapping: 3000000000 gives 2147483647.
  // Zero and negative values within int pass unchanged.
  return static_cast<int>(std::clamp<int64_t>(conf.TraceTxSplitQueueSize,
                                              std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

pack::PackPtr NewStepSplitPackOf(const StepSplit& chunk, const secure::MasterState& identity) {
  auto p = pack::NewProfileStepSplitPack();
  p->SetPCODE(identity.PCODE);
  p->SetOID(identity.OID);
  p->SetTime(chunk.Time);
  p->Txid = chunk.Txid;
  p->Inx = chunk.Inx;
  p->SetProfile(chunk.Steps);
  return p;
}

ProfileStepThread::ProfileStepThread(Options options)
    : config_(std::move(Checked(options).config)),
      clock_(*options.clock),
      identity_(std::move(options.identity)),
      zip_(std::move(options.zip)),
      print_(std::move(options.print)),
      info_(std::move(options.info)),
      queue_(TxSplitQueueCapacity(*config_()), &clock_),
      task_(task::TaskOptions{
          .name = "profile-step",
          .clock = &clock_,
          .turn =
              [this] {
                if (config_()->Shutdown) return task::Next::End();
                TakeAndSend();
                return task::Next::Now();
              },
          .on_fault =
              [this](const std::exception& fault) {
                print_("KX1300", std::string("Recover ") + fault.what());
                return task::Next::Now();
              },
          .on_exit = [this] { info_("KX211-09", "Shutdown ProfileStepThread"); },
          .interrupt = [this] { queue_.ReleaseTakers(); },
      }) {}

ProfileStepThread::~ProfileStepThread() { Stop(); }

bool ProfileStepThread::Offer(std::unique_ptr<StepSplit> chunk) {
  return queue_.Put(std::move(chunk));
}

void ProfileStepThread::Run() {
  queue_.SetCapacity(TxSplitQueueCapacity(*config_()));
  queue_.WakeTakers();
}

void ProfileStepThread::Start() { task_.Start(); }

void ProfileStepThread::Turn() { task_.RunTurn(); }

void ProfileStepThread::TakeAndSend() {
  const std::unique_ptr<StepSplit> chunk = queue_.GetTimeout(kStepSplitTakeTimeoutMs);
  // Without a chunk the turn ends normally, and the task's next turn starts with the shutdown
  // check.
  if (chunk == nullptr) return;
  zip_(NewStepSplitPackOf(*chunk, *identity_()));
}

void ProfileStepThread::Stop() {
  // Stop triggers the interrupt that releases an idle take; joining first could last as long as
  // the take's timeout.
  task_.Stop();
  task_.Join();
}

}  // namespace tarvek::agent::trace
