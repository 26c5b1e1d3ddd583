/*
 * Adds up transaction figures per context name and turns them into one pack per window. EndTx and
 * ActiveTx write into two tables under the write lock; Process swaps both for empty ones and
 * builds the pack from the old pair without the lock. GetContextPath answers through the current
 * parser, which Run replaces or refreshes when the configuration changes. Each of these steps
 * except Clear checks that the feature is on.
 */
#include "agent/appctx/app_ctx_stat_collector.h"

#include <exception>
#include <utility>
#include <vector>

#include "agent/data/send.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/value/list_value.h"
#include "common/lang/value/number_values.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::appctx {
namespace {

// Used when the configured apdex time is zero or negative, since such a limit would leave hardly
// any transaction satisfied or tolerated.
constexpr int32_t kDefaultApdexTime = 1200;

bool IsBlank(std::string_view name) { return TrimSpace(name).empty(); }

// The names a non-empty path set lists, in its order: a bare entry names itself, an entry with
// "@" (cut at every "@", empty parts dropped) names its first part when it has two or more.
std::vector<std::string> ListedNames(std::string_view set) {
  std::vector<std::string> names;
  for (const std::string& raw : stringutil::Tokenizer(set, ",")) {
    const std::string_view piece = TrimSpace(raw);
    if (piece.empty()) continue;
    if (piece.find('@') == std::string_view::npos) {
      names.emplace_back(piece);
      continue;
    }
    // Empty parts are dropped here, so "@/a" has a single part and lists nothing, while
    // "shop@/a@b" lists "shop". Repeated names are kept.
    const std::vector<std::string> parts = stringutil::Tokenizer(piece, "@");
    if (parts.size() >= 2) names.emplace_back(TrimSpace(parts[0]));
  }
  return names;
}

}  // namespace

int32_t Perf::Actx() const { return WrapAdd(WrapAdd(Act0, Act3), Act8); }

AppCtxStatCollector::AppCtxStatCollector(Options options) : options_(std::move(options)) {
  CHECK(options_.config) << "AppCtxStatCollector without a config seam";
  CHECK(options_.clock != nullptr) << "AppCtxStatCollector without a clock";
  CHECK(options_.identity) << "AppCtxStatCollector without an identity seam";
  CHECK(options_.send_hide) << "AppCtxStatCollector without a send seam";
  CHECK(options_.print) << "AppCtxStatCollector without a log seam";
  WriterMutexLock lock(mutex_);
  app_ctx_table_ = std::make_shared<Table>();
  act_table_ = std::make_shared<Table>();
  // Starting from the present makes the first window run from construction, so its rate isn't
  // spread over the clock's whole value.
  last_time_ = options_.clock->Now();
  // Agrees with the initial app_ctx_parser_name_, so the first Run keeps this parser unless
  // another name or reset number is configured.
  app_ctx_parser_ = std::make_shared<PathDefault>(options_.config);
}

bool AppCtxStatCollector::Enabled() const { return options_.config()->AppContextEnabled; }

// Callers must hold the write lock, because a missing name is added to the table. The table shares
// ownership of the returned figures, so changes made through the pointer show up in the next
// report.
std::shared_ptr<Perf> AppCtxStatCollector::Cell(Table& table, std::string_view name) {
  std::shared_ptr<Perf> perf = table.Get(name);
  if (perf == nullptr) {
    perf = std::make_shared<Perf>();
    table.Put(name, perf);
  }
  return perf;
}

std::string AppCtxStatCollector::GetContextPath(int32_t hash, std::string_view path) {
  if (!Enabled()) return {};
  std::shared_ptr<IAppCtx> parser;
  {
    ReaderMutexLock lock(mutex_);
    // The copied pointer keeps this parser alive through Parse even if Run replaces it meanwhile,
    // and a slow lookup doesn't hold up the counting methods.
    parser = app_ctx_parser_;
  }
  return parser->Parse(hash, path);
}

void AppCtxStatCollector::EndTx(std::string_view name, const lang::TxRecord& tx) {
  if (IsBlank(name)) return;
  const std::shared_ptr<const config::Config> c = options_.config();
  if (!c->AppContextEnabled) return;
  const int64_t apdex = c->ApdexTime <= 0 ? kDefaultApdexTime : c->ApdexTime;
  const int64_t elapsed = tx.Elapsed;

  WriterMutexLock lock(mutex_);
  // The reference outlives the temporary pointer because the table still owns the cell, and the
  // lock held to the end of the method keeps the table from being swapped or cleared.
  Perf& perf = *Cell(*app_ctx_table_, name);
  perf.Cnt = WrapAdd(perf.Cnt, 1);
  perf.TimeSum = WrapAdd(perf.TimeSum, elapsed);
  // Errors are left out of both apdex counts. With a limit of 1200, an error-free transaction of
  // 1200 is satisfied, one of 4800 is tolerated, and one of 4801 appears only in Cnt and TimeSum.
  if (tx.Error != 0) {
    perf.Err = WrapAdd(perf.Err, 1);
  } else if (elapsed <= apdex) {
    perf.Satisfied = WrapAdd(perf.Satisfied, 1);
  } else if (elapsed <= 4 * apdex) {
    perf.Tolerated = WrapAdd(perf.Tolerated, 1);
  }
}

void AppCtxStatCollector::ActiveTx(std::string_view name, int32_t tx_class) {
  if (IsBlank(name) || !Enabled()) return;
  WriterMutexLock lock(mutex_);
  Perf& perf = *Cell(*act_table_, name);
  switch (tx_class) {
    case 1:
      perf.Act3 = WrapAdd(perf.Act3, 1);
      break;
    case 2:
      perf.Act8 = WrapAdd(perf.Act8, 1);
      break;
    default:
      perf.Act0 = WrapAdd(perf.Act0, 1);
      break;
  }
}

void AppCtxStatCollector::Process(int64_t time) {
  try {
    const std::shared_ptr<const config::Config> c = options_.config();
    if (!c->AppContextEnabled) return;

    // Chosen under the lock; the pack is built from the tables taken out.
    std::vector<std::string> names;
    std::shared_ptr<Table> done;
    std::shared_ptr<Table> active;
    std::string parser;
    double seconds = 0;
    {
      WriterMutexLock lock(mutex_);
      const int64_t now = options_.clock->Now();
      seconds = static_cast<double>(WrapSub(now, last_time_)) / 1000.0;
      // Moved before the early returns, so a skipped call still starts a new interval: after calls
      // at 0 and 800 ms, a call at 5800 ms measures 5.0 seconds, not 5.8.
      last_time_ = now;
      // This also turns away a clock that stood still or went back, so the division for tps
      // further down has a divisor above 1.
      if (seconds <= 1) return;
      if (app_ctx_table_->IsEmpty() && act_table_->IsEmpty()) return;

      if (TrimSpace(c->AppContextPathSet).empty()) {
        names = app_ctx_table_->KeyArray();
        for (std::string& name : act_table_->KeyArray()) {
          // A name present in both tables is already in the list, so it is reported once, with
          // figures from both.
          if (!app_ctx_table_->ContainsKey(name)) names.push_back(std::move(name));
        }
      } else {
        for (std::string& name : ListedNames(c->AppContextPathSet)) {
          if (app_ctx_table_->ContainsKey(name) || act_table_->ContainsKey(name)) {
            names.push_back(std::move(name));
          }
        }
      }
      // Returning before the swap leaves both tables and their figures in place for a later
      // window.
      if (names.empty()) return;

      // Cells are written only under the lock and through the current tables, so once these are
      // swapped out nothing changes them and the pack can be built without the lock.
      done = std::exchange(app_ctx_table_, std::make_shared<Table>());
      active = std::exchange(act_table_, std::make_shared<Table>());
      parser = app_ctx_parser_->Name();
    }

    const std::shared_ptr<const secure::MasterState> id = options_.identity();
    auto p = pack::NewTagCountPack();
    p->SetPCODE(id->PCODE);
    p->SetOID(id->OID);
    p->SetTime(time);
    p->Category = std::string(kAppCtxCategory);
    p->PutTag("oname", id->ONAME);
    p->PutTag("ip", iputil::ToStringInt(id->IP));
    p->PutTag("public_ip", iputil::ToStringInt(id->PUBLIC_IP));
    p->Tags->PutLong("oid", id->OID);
    p->PutTag("parser", parser.empty() ? "unknown" : parser);
    p->Tags->PutLong("!rectype", 2);

    value::MapValue& data = *p->Data;
    auto ids = data.NewList("@id");
    auto paths = data.NewList("path");
    auto act_count = data.NewList("active_tx_count");
    auto act0 = data.NewList("active_tx_0");
    auto act3 = data.NewList("active_tx_3");
    auto act8 = data.NewList("active_tx_8");
    auto tps = data.NewList("tps");
    auto count = data.NewList("tx_count");
    auto error = data.NewList("tx_error");
    auto time_sum = data.NewList("tx_time_sum");
    auto tolerated = data.NewList("tx_tolerated");
    auto satisfied = data.NewList("tx_satisfied");
    // Stands in for the table that lacks a name; each chosen name was found in at least one of the
    // two.
    const Perf none;
    for (const std::string& name : names) {
      const std::shared_ptr<Perf> a = active->Get(name);
      const std::shared_ptr<Perf> d = done->Get(name);
      const Perf& act = a ? *a : none;
      const Perf& fin = d ? *d : none;
      // Every pass adds exactly one element to each of the twelve lists, which keeps one index
      // pointing at the same context in all of them. A new field needs its own Add here on every
      // pass, zeros included.
      ids->AddLong(hash::HashStr(name));
      paths->AddString(name);
      act_count->AddLong(act.Actx());
      act0->AddLong(act.Act0);
      act3->AddLong(act.Act3);
      act8->AddLong(act.Act8);
      // Divided as doubles and narrowed last: 20 finished in 5.0 seconds gives 4.0.
      tps->Add(value::NewFloatValue(static_cast<float>(fin.Cnt / seconds)));
      count->AddLong(fin.Cnt);
      error->AddLong(fin.Err);
      time_sum->AddLong(fin.TimeSum);
      tolerated->AddLong(fin.Tolerated);
      satisfied->AddLong(fin.Satisfied);
    }
    SendData(std::move(p), time);
  } catch (const std::exception& fault) {
    const FmtArg values[] = {FmtArg("AppCtxStatCollector.process Error"), FmtArg(fault.what())};
    options_.print("KX221-01", logutil::JoinValues(values));
  }
}

void AppCtxStatCollector::SendData(pack::PackPtr pack, int64_t time) {
  // The pack is moved away here, so the log text below is made from the time alone.
  options_.send_hide(std::move(pack));
  if (options_.config()->CounterLogEnabled) {
    const std::string when = dateutil::DateTime(time);
    const FmtArg values[] = {FmtArg(kAppCtxCategory), FmtArg("time:"), FmtArg(when)};
    options_.print("Sending AppCtx TagCountPack:", logutil::JoinValues(values));
  }
}

void AppCtxStatCollector::Run() {
  // Read before the lock: the store's first read runs the observers, this one among them.
  const std::shared_ptr<const config::Config> c = options_.config();
  WriterMutexLock lock(mutex_);
  UpdateNoLock(*c);
}

// Empties the current tables in place. A report already being built holds the pair it took out and
// isn't affected; last_time_ stays, so the next rate still covers the time before the clearing.
void AppCtxStatCollector::Clear() {
  WriterMutexLock lock(mutex_);
  app_ctx_table_->Clear();
  act_table_->Clear();
}

void AppCtxStatCollector::UpdateNoLock(const config::Config& c) {
  // Leaving before the comparison means a parser name set while the feature is off isn't recorded,
  // so the first Run with it on still sees the change.
  if (!c.AppContextEnabled) return;
  const std::string name(TrimSpace(c.AppContextParser));
  const int32_t reset = c.AppContextParserReset;
  if (name != app_ctx_parser_name_ || reset != app_ctx_parser_reset_) {
    app_ctx_parser_name_ = name;
    app_ctx_parser_reset_ = reset;
    app_ctx_parser_ = NewParser(name);
  }
  // Needed for an unchanged parser too, as the path set may differ. A fresh one gets its tables
  // before the lock is released, so GetContextPath can't fetch it unfilled.
  app_ctx_parser_->Update();
}

std::shared_ptr<IAppCtx> AppCtxStatCollector::NewParser(std::string_view name) const {
  if (name == "match") return std::make_shared<PathMatch>(options_.config);
  if (name == "prefix") return std::make_shared<PathPrefix>(options_.config);
  // Any other name, the empty one included, ends here, and the report's "parser" tag then says
  // "default" instead of the configured text.
  return std::make_shared<PathDefault>(options_.config);
}

AppCtxStatCollector::Options ProcessAppCtxStatCollectorOptions(
    config::ConfigFn config, AppCtxStatCollector::IdentityFn identity, data::Sender& sender) {
  AppCtxStatCollector::Options o;
  o.config = std::move(config);
  o.clock = &dateutil::SystemClock();
  o.identity = std::move(identity);
  o.send_hide = [&sender](pack::PackPtr pack) { sender.SendHide(std::move(pack)); };
  o.print = data::ProcessPrintln();
  return o;
}

}  // namespace tarvek::agent::appctx
