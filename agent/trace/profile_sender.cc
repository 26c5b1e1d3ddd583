/*
 * Turns queued transaction contexts into profile packs and keeps the cached SQL texts fresh. A
 * sender task calls Turn, which takes one context, builds its record and pack, and passes both to
 * SendProfile; there CountAndSample updates the statistics and decides whether the pack moves on
 * or is dropped. Counting comes before the steps are copied, so an unsampled transaction costs no
 * copy. The reset task shares nothing with the senders but the env and the configuration.
 * StartTasks fills the task list with the reset task last, an order Run depends on, and StopTasks
 * empties it.
 */
#include "agent/trace/profile_sender.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "agent/data/data_text.h"
#include "agent/stat/mtrace_key.h"
#include "agent/trace/tx_record_builder.h"
#include "common/base/arith.h"
#include "common/lang/service/time_count.h"
#include "common/lang/service/transaction_rec.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::trace {
namespace {

// Dividing an epoch time by this gives an hour number: 7250000 / 3600000 is 2, as for any time
// from 7200000 to 10799999.
constexpr int64_t kHourMs = 3'600'000;

// The referer key of the referer table: a hash of the form stat_referer_format asks for, offered
// to the dictionary, or the context's own referer hash.
int32_t RefererKey(const TraceEnv& env, const config::Config& conf, const TraceContext& c) {
  std::string text;
  switch (conf.StatRefererFormat) {
    case 1:
      text = c.RefererURL.Domain();
      break;
    case 2:
      text = c.RefererURL.DomainPath();
      break;
    case 3:
      text = c.RefererURL.Path;
      break;
    default:
      // Any other format keeps the hash already in the context, and no text is offered here.
      return c.Referer;
  }
  // Hashed before the text is moved away in the next call.
  const int32_t hash = hash::HashStr(text);
  env.send_hash_text(contract::TextKind::kReferer, hash, std::move(text));
  return hash;
}

// Counts the transaction in the tables of step 3 and says whether its profile is sent.
bool CountAndSample(const TraceEnv& env, const config::Config& conf, TraceContext& c,
                    lang::TxRecord& rec) {
  env.stat_remote_ip->IncRemoteIp(c.RemoteIp);
  env.stat_user_agent->IncUserAgent(c.UserAgent);

  const int32_t service = c.ServiceHash;
  const bool ctx_error = c.Error != 0;
  // Builds the callback for one table cell: the elapsed time is fixed here, the error flag by each
  // table's caller.
  const auto count = [elapsed = rec.Elapsed](bool error) {
    return [elapsed, error](service::TimeCount& cell) { cell.Add(elapsed, error); };
  };

  if (conf.StatIPURLEnabled && c.RemoteIp != 0) {
    // This table judges errors by the record's level, while the ones below use the context's error
    // field.
    env.stat_remote_ip_url->UpdateService(c.RemoteIp, service,
                                          count(rec.ErrorLevel >= lang::kErrorLevelError));
  }
  // The record gets its login hash and the dictionary its text even with the login table switched
  // off; the setting gates only the count.
  if (!c.Login.empty()) {
    rec.Login = hash::HashStr(c.Login);
    env.send_hash_text(contract::TextKind::kLogin, rec.Login, c.Login);
    if (conf.StatLoginEnabled)
      env.stat_tranx_login->UpdateService(rec.Login, service, count(ctx_error));
  }
  if (conf.StatDomainEnabled && c.HttpHostHash != 0) {
    env.stat_tranx_domain->UpdateService(c.HttpHostHash, service, count(ctx_error));
  }
  if (conf.StatRefererEnabled && c.Referer != 0) {
    env.stat_tranx_referer->UpdateService(RefererKey(env, conf, c), service, count(ctx_error));
  }
  // With the setting off or no caller pcode, the record's caller fields are not filled here
  // either.
  if (conf.StatMtraceEnabled && c.McallerPcode != 0) {
    stat::MtraceKEY key;
    key.CallerPcode = c.McallerPcode;
    key.CallerOkind = c.McallerOkind;
    key.Url = service;
    rec.McallerPcode = c.McallerPcode;
    if (!c.McallerSpec.empty()) {
      key.CallerSpec = rec.McallerSpec = hash::HashStr(c.McallerSpec);
      env.send_hash_text(contract::TextKind::kMtraceSpec, rec.McallerSpec, c.McallerSpec);
    }
    // The URL's hash was computed earlier and is taken from the context, unlike the spec's, which
    // is hashed here.
    if (!c.McallerUrl.empty()) key.CallerUrl = rec.McallerUrl = c.McallerUrlHash;
    env.stat_tranx_mt_caller->UpdateService(key, count(ctx_error));
  }

  // The count and the sampling decision are made together under the table's lock, so two
  // senders never both take a service's first profile.
  bool send = true;
  // The callback sees one service's totals for the period. It can clear send only on its last
  // line, so a first profile, or a callback that does not run, leaves it true.
  env.stat_tranx->UpdateService(rec.Service, [&](service::TransactionRec& tx) {
    // Written back to the record, so the pack also carries 0 rather than a negative time, and the
    // sums and the square below start from a value of at least 0.
    if (rec.Elapsed < 0) rec.Elapsed = 0;
    const int32_t elapsed = rec.Elapsed;
    // The figures come from the language side: every sum wraps.
    tx.Count = WrapAdd(tx.Count, 1);
    if (rec.Error != 0) tx.Error = WrapAdd(tx.Error, 1);
    tx.TimeSum = WrapAdd<int64_t>(tx.TimeSum, elapsed);
    tx.TimeMax = std::max(tx.TimeMax, elapsed);
    // Any other Apdex value adds to neither counter, though the transaction still adds to Count.
    if (rec.Apdex == 1) tx.ApdexTolerated = WrapAdd(tx.ApdexTolerated, 1);
    if (rec.Apdex == 2) tx.ApdexSatisfied = WrapAdd(tx.ApdexSatisfied, 1);
    if (tx.TimeMin == 0 || tx.TimeMin > elapsed) tx.TimeMin = elapsed;
    // At most (2^31 - 1)^2 per transaction.
    tx.TimeStd = WrapAdd(tx.TimeStd, int64_t{elapsed} * elapsed);
    tx.SqlCount = WrapAdd(tx.SqlCount, rec.SqlCount);
    tx.SqlTime = WrapAdd<int64_t>(tx.SqlTime, rec.SqlTime);
    tx.SqlFetch = WrapAdd(tx.SqlFetch, c.RsCount);
    tx.SqlFetchTime = WrapAdd(tx.SqlFetchTime, c.RsTime);
    tx.HttpcCount = WrapAdd(tx.HttpcCount, rec.HttpcCount);
    tx.HttpcTime = WrapAdd<int64_t>(tx.HttpcTime, rec.HttpcTime);
    tx.MallocSum = WrapAdd(tx.MallocSum, rec.Malloc);
    tx.CpuSum = WrapAdd<int64_t>(tx.CpuSum, rec.CpuTime);

    // With ProfileBasetime at 1000, a service's first transaction of 20 ms is sent. A second of 20
    // ms with no error, trace id or active samples is only counted, and a third of exactly 1000 ms
    // is sent.
    if (!tx.Profiled) {
      tx.Profiled = true;
      return;
    }
    send = c.ProfileActive != 0 || elapsed >= conf.ProfileBasetime || rec.Error != 0 || c.Mtid != 0;
  });
  return send;
}

std::string Describe(const std::exception& fault) { return fault.what(); }

}  // namespace

lang::TxRecord NewProfileTxRecord(const TraceEnv& env, const config::Config& conf,
                                  TraceContext& c) {
  lang::TxRecord rec;
  const ProfileRecordRules rules = ProfileRecordRulesOf(conf);
  // The rules are a local passed by pointer, valid only during this call.
  BuildTxRecord(c, env.param_security->KeyHash(), TxEndKind::kEnd, &rules, rec);
  return rec;
}

std::unique_ptr<pack::ProfilePack> NewProfilePackOf(const TraceEnv& env, const config::Config& conf,
                                                    TraceContext& context) {
  auto pack = pack::NewProfilePack();
  pack->Transaction = NewProfileTxRecord(env, conf, context);
  pack->SetTime(context.EndTime);
  return pack;
}

// Reads the configuration for callers that hold none. If that read throws, the pack is destroyed
// here and the transaction is not counted.
void SendProfile(const TraceEnv& env, TraceContext& context,
                 std::unique_ptr<pack::ProfilePack> pack) {
  std::shared_ptr<const config::Config> conf;
  try {
    conf = env.config();
  } catch (const std::exception& fault) {
    env.print("KX552", " Recover " + Describe(fault));
    return;
  }
  SendProfile(env, *conf, context, std::move(pack));
}

void SendProfile(const TraceEnv& env, const config::Config& conf, TraceContext& context,
                 std::unique_ptr<pack::ProfilePack> pack) {
  try {
    // A reference into the pack: the record must be complete before the pack is moved to a sender
    // below.
    lang::TxRecord& rec = pack->Transaction;
    // Returning here destroys the pack; the counts already made stay.
    if (!CountAndSample(env, conf, context, rec)) return;

    if (context.Profile != nullptr) {
      const StepList steps = context.Profile->GetSteps();
      // Chunks a split collector has already shipped are not among the steps above; this number
      // tells how many went ahead.
      rec.StepSplitCount = context.Profile->GetSplitCount();
      pack->SetProfile(steps);
    }
    rec.Active = context.ProfileActive > 0;

    // Until a zip batcher is wired, a profile goes out alone.
    if (conf.TraceZipEnabled && env.zip_profile) {
      env.zip_profile(std::move(pack));
    } else {
      env.send_profile(std::move(pack));
    }
  } catch (const std::exception& fault) {
    env.print("KX552", " Recover " + Describe(fault));
  } catch (...) {
    env.print("KX552", " Recover unknown fault");
  }
}

std::unique_ptr<ProfileQueue> NewProfileQueue(const TraceEnv& env) {
  // The size is read once, so a later change of the setting does not reach this queue through this
  // function.
  auto queue = std::make_unique<ProfileQueue>(env.config()->QueueProfileSize, env.clock);
  // Runs under the queue's lock; the dropped context is released by the queue after it returns,
  // still under that lock (queue, then context pool).
  queue->SetOverflowed([&env](const TraceContextPtr&) {
    if (env.config()->QueueLogEnabled) env.print("KX550-01", "Profile Queue overflowed");
  });
  return queue;
}

ProfileSender::ProfileSender(const TraceEnv& env, ProfileQueue& queue) : env_(env), queue_(queue) {
  MutexLock lock(reset_mu_);
  // Starting from the current hour and text_reset keeps the first check from emptying the caches
  // unless one of them has changed since.
  last_date_ = env_.clock->Now() / kHourMs;
  text_reset_ = env_.config()->TextReset;
}

ProfileSender::~ProfileSender() { StopTasks(); }

bool ProfileSender::Turn() {
  MutexLock lock(main_lock_);
  // Stays false after a fault, even when a context had been taken, so the task goes straight to
  // its next turn instead of resting.
  bool took = false;
  try {
    took = TurnLocked();
  } catch (const std::exception& fault) {
    env_.print("KX551", " Recover " + Describe(fault));
  } catch (...) {
    env_.print("KX551", " Recover unknown fault");
    env_.print("KX551", "pkg: unknown fault");
  }
  return took;
}

bool ProfileSender::TurnLocked() {
  {
    // Scoped to this block, so the turn does not keep an outdated configuration alive during the
    // wait below.
    const std::shared_ptr<const config::Config> conf = env_.config();
    const int length = queue_.Size();
    if (conf->QueueLogEnabled)
      env_.print("KX551-02", "Profile Queue len=" + std::to_string(length));
    const int capacity = queue_.GetCapacity();
    // Without the capacity test, an empty queue of capacity 0 would be reported as full.
    if (capacity > 0 && length == capacity) {
      env_.print("W551-03", "Profile Queue Full" + std::to_string(length));
    }
  }
  // Null means no context came; the task then starts another turn, which is where it notices a
  // shutdown.
  TraceContextPtr context = queue_.GetTimeout(kProfileTakeTimeoutMs);
  if (context == nullptr) return false;
  // Counting happens inside SendProfile, so static contents are left out of the statistics as
  // well.
  if (!context->IsStaticContents) {
    // Read after the wait: the configuration may have changed meanwhile.
    const std::shared_ptr<const config::Config> conf = env_.config();
    SendProfile(env_, *conf, *context, NewProfilePackOf(env_, *conf, *context));
  }
  CloseTraceContext(std::move(context));
  return true;
}

void ProfileSender::ResetTraceSQL() {
  try {
    const int64_t hour = env_.clock->Now() / kHourMs;
    const int32_t text_reset = env_.config()->TextReset;
    {
      MutexLock lock(reset_mu_);
      // Compared and stored under one lock, so of two checks running together only one empties the
      // caches. The test is for inequality, so a clock corrected back into an earlier hour also
      // triggers a reset.
      if (hour == last_date_ && text_reset == text_reset_) return;
      last_date_ = hour;
      text_reset_ = text_reset;
    }
    env_.print("KX555", " SQL Text Reset");
    env_.sql_texts->ResetSqlText();
  } catch (const std::exception& fault) {
    env_.print("KX554", " Recover:" + Describe(fault));
  } catch (...) {
    env_.print("KX554", " Recover:unknown fault");
  }
}

// Runs once for each sender task that ends, so with several senders it is repeated.
void ProfileSender::EndSender() {
  env_.info("KX211-11", "Shutdown TraceMain");
  queue_.Clear();
  env_.contexts->Clear();
}

int64_t ProfileSender::ToNextHour() const {
  // At 7250000 the next hour begins at 10800000, giving a wait of 3550000 ms.
  return dateutil::ToNextMark(env_.clock->Now(), kHourMs);
}

// Does nothing before StartTasks or after StopTasks, when the list is empty.
void ProfileSender::Run() {
  MutexLock lock(tasks_mu_);
  // The reset task is the last one started.
  if (!tasks_.empty()) tasks_.back()->Wake();
}

void ProfileSender::EndReset() {
  env_.info("KX211-12", "Shutdown textReset");
  env_.sql_texts->ResetSqlText();
}

void ProfileSender::StartTasks(int count) {
  // A count of 0 or less still gives one sender.
  const int senders = std::max(count, 1);
  if (env_.config()->QueueLogEnabled) {
    env_.print("KX550-02", "Profile Queue=" + std::to_string(queue_.GetCapacity()));
    env_.print("KX550-03", "Profile Queue thread count=" + std::to_string(senders));
  }
  // Turn catches its own faults, so this handles those thrown around it, such as by the
  // configuration read; the task carries on at once.
  const auto on_fault = [this](const std::exception& fault) {
    env_.print("KX551", " Recover " + Describe(fault));
    return task::Next::Now();
  };
  // Held until the tasks are started, so StopTasks cannot take a half-built list.
  MutexLock lock(tasks_mu_);
  for (int i = 0; i < senders; ++i) {
    tasks_.push_back(std::make_unique<task::PeriodicTask>(task::TaskOptions{
        .name = "profile-send",
        .clock = env_.clock,
        .turn =
            [this] {
              // Checked before a turn, so contexts still queued at shutdown are left to EndSender.
              if (env_.config()->Shutdown) return task::Next::End();
              // Took the last context queued: rest, so the next ones come as a batch.
              if (Turn() && queue_.Size() == 0) return task::Next::Rest();
              // An empty take has already waited in the queue, so it needs no rest.
              return task::Next::Now();
            },
        .on_fault = on_fault,
        .on_exit = [this] { EndSender(); },
        .interrupt = [this] { queue_.ReleaseTakers(); },
        .rest = task::RestOn(queue_),
    }));
  }
  // Must stay the last task added, because Run wakes the back of the list.
  tasks_.push_back(std::make_unique<task::PeriodicTask>(task::TaskOptions{
      .name = "text-reset",
      .clock = env_.clock,
      .turn =
          [this] {
            if (env_.config()->Shutdown) return task::Next::End();
            ResetTraceSQL();
            // Computed afresh after each check, so the wait follows corrections of the clock.
            return task::Next::Wait(ToNextHour());
          },
      .on_fault =
          [this](const std::exception& fault) {
            env_.print("KX554", " Recover:" + Describe(fault));
            return task::Next::Wait(kTextResetCheckMs);
          },
      .on_exit = [this] { EndReset(); },
      .interrupt = nullptr,
  }));
  for (const std::unique_ptr<task::PeriodicTask>& t : tasks_) t->Start();
}

// Taking the list out under the lock lets Run return at once while the joins go on, and makes a
// second call, such as the destructor's, find nothing to do.
void ProfileSender::StopTasks() {
  std::vector<std::unique_ptr<task::PeriodicTask>> tasks;
  {
    MutexLock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // All tasks are told to stop before any is joined, so their remaining waits overlap instead of
  // adding up.
  for (const std::unique_ptr<task::PeriodicTask>& t : tasks) t->Stop();
  for (const std::unique_ptr<task::PeriodicTask>& t : tasks) t->Join();
}

}  // namespace tarvek::agent::trace
