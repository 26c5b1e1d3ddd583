// AppCtxStatCollector: the figures of finished (and active) transactions by application context,
// and the current path parser (app_ctx.h) that names the contexts.
//
// Every counter window, Process(t) turns the figures into one hidden TagCountPack:
//   header   project code and object id of the agent's identity, time t
//   category "app_context_stat"
//   tags     "oname" (text), "ip", "public_ip" (dotted texts), "oid" (decimal), "parser" (the
//            parser's name, "unknown" when empty), "!rectype" (decimal 2), in this order
//   data     one list per field, one element per reported context, all in the same order:
//            "@id" (decimal: CRC-32 of the name, signed 32-bit), "path" (text: the name),
//            "active_tx_count", "active_tx_0", "active_tx_3", "active_tx_8" (decimals from the
//            active table), "tps" (32-bit float: finished count / seconds since the previous
//            Process), "tx_count", "tx_error", "tx_time_sum", "tx_tolerated", "tx_satisfied"
//            (decimals from the finished table); a context missing from a table reports zeros
//            for that table's fields.
// Process sends nothing when called within one second of the previous call (the time since
// then still moves to this call), when both tables are empty, or when no context is chosen: all
// names of the finished table then of the active table with an empty (trimmed) path set,
// otherwise the names the path set lists that hold figures, in the set's order (a name listed
// twice is reported twice; figures of names not listed stay). A report empties both tables,
// dropping figures of names it did not list.
//
// The whole component works only while `app_context_enabled` is on: off, nothing is named,
// counted or sent, and configuration changes leave the parser as it is. The tables have no
// bound: they hold every context seen within one window.
//
// Locks: one read-write lock guards both tables, the parser and lastTime. Parsing runs outside
// it (only the parser is fetched under the read lock); the pack is built from the tables taken
// out under the lock, and sent, after the lock is released. The lock is a leaf: callers may hold
// locks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/appctx/app_ctx.h"
#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "agent/secure/security_master.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/lang/tx_record.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::appctx {

inline constexpr std::string_view kAppCtxCategory = "app_context_stat";

// The figures of one context.
struct Perf {
  int32_t Act0 = 0;  // active, class 0 (and any class but 1 and 2)
  int32_t Act3 = 0;  // active, class 1
  int32_t Act8 = 0;  // active, class 2
  int32_t Cnt = 0;   // finished
  int32_t Err = 0;   // finished with an error
  int64_t TimeSum = 0;
  int32_t Tolerated = 0;  // error-free, apdex time < elapsed <= 4 x apdex time
  int32_t Satisfied = 0;  // error-free, elapsed <= apdex time

  // Act0 + Act3 + Act8 (wrapping).
  int32_t Actx() const;
};

class AppCtxStatCollector {
 public:
  using IdentityFn = std::function<std::shared_ptr<const secure::MasterState>()>;
  using PackFn = std::function<void(pack::PackPtr)>;

  struct Options {
    config::ConfigFn config;           // required
    dateutil::Clock* clock = nullptr;  // required; not owned; Now() is the corrected clock
    IdentityFn identity;               // required: the security master's Get()
    PackFn send_hide;                  // required: Sender::SendHide
    data::LogFn print;                 // required: logutil::Println
  };

  // Empty tables, lastTime = Now(), the default parser under the name "default". The
  // configuration is applied by the first Run.
  explicit AppCtxStatCollector(Options options);

  // The context name of a service path (and its CRC-32 `hash`); empty for none, and always
  // empty while the feature is off.
  std::string GetContextPath(int32_t hash, std::string_view path) EXCLUDES(mutex_);
  // Counts one finished transaction of context `name`; a blank name is ignored.
  void EndTx(std::string_view name, const lang::TxRecord& tx) EXCLUDES(mutex_);
  // Counts one active transaction of context `name`: class 1 into Act3, 2 into Act8, any other
  // into Act0; a blank name is ignored.
  void ActiveTx(std::string_view name, int32_t tx_class) EXCLUDES(mutex_);
  // The report of the counter window that ends at `time` (see the file comment). A fault is
  // logged "KX221-01" and leaves the next window working.
  void Process(int64_t time) EXCLUDES(mutex_);
  // The configuration observer: picks the parser by `app_context_parser` (a fresh one when the
  // name or `app_context_parser_reset` changed) and lets it apply the configuration.
  void Run() EXCLUDES(mutex_);
  // Empties both tables.
  void Clear() EXCLUDES(mutex_);

 private:
  using Table = hmap::StringKeyLinkedMap<std::shared_ptr<Perf>>;

  bool Enabled() const;
  // The Perf of `name` in `table`, made when absent.
  static std::shared_ptr<Perf> Cell(Table& table, std::string_view name);
  void UpdateNoLock(const config::Config& c) REQUIRES(mutex_);
  std::shared_ptr<IAppCtx> NewParser(std::string_view name) const;
  void SendData(pack::PackPtr pack, int64_t time);

  const Options options_;

  mutable SharedMutex mutex_;
  std::shared_ptr<Table> app_ctx_table_ GUARDED_BY(mutex_);
  std::shared_ptr<Table> act_table_ GUARDED_BY(mutex_);
  int64_t last_time_ GUARDED_BY(mutex_);
  std::shared_ptr<IAppCtx> app_ctx_parser_ GUARDED_BY(mutex_);
  std::string app_ctx_parser_name_ GUARDED_BY(mutex_) = "default";
  int32_t app_ctx_parser_reset_ GUARDED_BY(mutex_) = 0;
};

// The agent's seams: `config`, the system clock, `identity` (the security master's), the SendHide
// of `sender` (which outlives the collector) and logutil::Println.
AppCtxStatCollector::Options ProcessAppCtxStatCollectorOptions(
    config::ConfigFn config, AppCtxStatCollector::IdentityFn identity, data::Sender& sender);

}  // namespace tarvek::agent::appctx
