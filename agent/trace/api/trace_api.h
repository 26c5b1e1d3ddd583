// TraceApi: the transaction model driven directly by a bridge that rebuilds transactions from
// another source (the telemetry intake), without datagrams. Its entry points start and end a
// transaction and make its HTTP-call, DB-connection, SQL, message and error steps, with the same
// effects on the meters, statistics, error statistics, text dictionary, application-context
// statistics and profile queue as the datagram handlers (tx_start_end.h, step_handlers.h).
//
// Contract for the caller, for one transaction:
//  1. take a cleared context from the context pool, set Txid and fill the request fields (start
//     time and figures, service URL, client address, method, user id, user agent, multi-service
//     fields, extra fields) before PutContext: from then on others read it under the trace lock;
//  2. PutContext, then StartTx;
//  3. the steps: the GetProfile...Step functions return a step without filing it; the caller
//     files them with AppendSteps, under the trace lock like every other filing, since a split
//     collector reads the context's counters when it cuts a child. StartHttpc/EndHttpc,
//     StartDBC/EndDBCStep and StartSql/EndSqlStep open a step when a call begins and close it
//     when it ends; ProfileHttpc does both and files the step;
//  4. ProfileError for an error of the transaction; the end fields (end time, elapsed time, end
//     figures, status) set inside WithTraceLock; then EndTx.
//
// Locking: every public entry point takes the trace lock (TxPut's, TxRouter::lock()) once for its
// whole call; composite entry points run the unlocked internals, never another public entry point,
// as the lock is not recursive. Under it the locks are taken in the datagram path's order:
// open-transaction table, collector, meters, statistics and dictionary, profile queue, context
// pool. Nothing here may be called from inside WithTraceLock.
//
// A context counts only while it is the one open under its Txid (PutContext comes first): one
// closed meanwhile by the lost-transaction sweep, dropped from a full table or replaced there is
// with the profile sender or no longer tracked, and is treated as absent. So EndTx of a swept
// transaction neither counts nor queues it a second time, and no entry point writes a context the
// profile sender may be reading.
//
// Absent input does nothing: an absent context or step, an absent error where one is required.
// Where a context is optional, the call without one feeds only the statistics that need none
// (the HTTP-call and SQL statistics and the error statistics, under service 0).
//
// Connection texts of StartDBC and StartSql are masked (pack::udp::MaskConnectionString) before
// they are hashed and offered, as the datagram packets' are.
//
// Faults: each entry point catches what is raised inside it, logs it through env.print with its
// code as " Recover <what>/n" (ErrorToThr: " Recover <what>,"; a C++ exception carries no stack,
// so the stack part stays empty) and returns normally; a start that failed returns no step.
//
//   KX-API11010 StartTx, PutContext,     KX-API11110 StartDBC       KX-API11310 StartHttpc
//               AppendSteps              KX-API11121 EndDBCStep     KX-API11320 EndHttpc
//   KX-API11020 EndTx                    KX-API11130 StartSql       KX-API11330 EndHttpcStep
//   KX-API11050 ProfileErrorStep,        KX-API11141 EndSqlStep
//               UpdateErrorThr, CheckTxStatus
//   KX-API11060 ProfileError, GetProfileMsgStep
//   KX-API11070 ErrorToThr
// ProfileHttpc and the GetProfile...Step functions of HTTP calls, DB connections and SQL report
// under the codes of the start and end they are made of.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/stat/stat_error.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_env.h"
#include "agent/trace/tx_put.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/sql_step_x.h"

namespace tarvek::agent::trace::api {

// The class of an error whose caller gave no type name.
inline constexpr std::string_view kDefaultErrorClass = "error";
// The title of the message step of ProfileError.
inline constexpr std::string_view kErrorMsgTitle = "ERROR";

// An error as the caller hands it over. A custom error carries its own class name and stack
// text (lines separated by '\n'); any other error carries the name of its type as ClassName
// (the error statistics group by it; empty gives kDefaultErrorClass) and no stack.
struct Error {
  std::string ClassName;
  std::string Message;
  std::string Stack;  // read for custom errors only
  bool Custom = false;
};
using OptError = std::optional<Error>;

using HttpcStepPtr = std::shared_ptr<step::HttpcStepX>;
using DBCStepPtr = std::shared_ptr<step::DBCStep>;
using SqlStepPtr = std::shared_ptr<step::SqlStepX>;
using MessageStepPtr = std::shared_ptr<step::MessageStep>;

class TraceApi {
 public:
  // `env` and `router` must outlive the api; the router's lock is the trace lock.
  TraceApi(const TraceEnv& env, TxRouter& router);
  TraceApi(const TraceApi&) = delete;
  TraceApi& operator=(const TraceApi&) = delete;

  // Runs `f` under the trace lock and returns its result: the way to write a context's fields
  // once it is open.
  template <typename F>
  decltype(auto) WithTraceLock(F&& f) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return std::forward<F>(f)();
  }

  // Stores the context in the open-transaction table under its Txid.
  void PutContext(const TraceContextPtr& ctx) EXCLUDES(mu_);
  // Files the steps the GetProfile...Step functions returned, in order, in the context's
  // collector; absent steps (of a start that failed) are skipped.
  void AppendSteps(const TraceContextPtr& ctx, const StepList& steps) EXCLUDES(mu_);

  // Names the service and fills the request's derived fields; counts the arrival and the user.
  // An ignored method (ignore_http_method) or a service on the ignore list marks the
  // transaction static.
  void StartTx(const TraceContextPtr& ctx) EXCLUDES(mu_);
  // Takes the context out of the table and, unless it is static, feeds the transaction meter and
  // the application-context statistics and hands the context to the profile queue.
  void EndTx(const TraceContextPtr& ctx) EXCLUDES(mu_);
  // A status of 4xx or 5xx not in status_ignore files the error "status error" / "Status <n>".
  void CheckTxStatus(const TraceContextPtr& ctx) EXCLUDES(mu_);

  // HTTP calls. `start_time` is epoch ms; the step's StartTime is its offset from the context's.
  // The status and text arguments are accepted and not used.
  HttpcStepPtr StartHttpc(const TraceContextPtr& ctx, int64_t start_time, std::string_view url)
      EXCLUDES(mu_);
  void EndHttpcStep(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                    int32_t status, std::string_view text, int64_t cpu, int64_t mem,
                    int64_t step_id, const OptError& error) EXCLUDES(mu_);
  // EndHttpcStep, then, with a context, files the step (heavy when it carries an error). Needs
  // the step; without a context only the statistics are fed.
  void EndHttpc(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                int32_t status, std::string_view text, int64_t cpu, int64_t mem, int64_t step_id,
                const OptError& error) EXCLUDES(mu_);
  void ProfileHttpc(const TraceContextPtr& ctx, int64_t start_time, std::string_view url,
                    int32_t elapsed, int32_t status, std::string_view text, int64_t cpu,
                    int64_t mem, int64_t step_id, const OptError& error) EXCLUDES(mu_);
  HttpcStepPtr GetProfileHttpcStep(const TraceContextPtr& ctx, int64_t start_time,
                                   std::string_view url, int32_t elapsed, int32_t status,
                                   std::string_view text, int64_t cpu, int64_t mem, int64_t step_id,
                                   const OptError& error) EXCLUDES(mu_);

  // DB connections; they feed no meter or statistics. CPU and memory are not used.
  DBCStepPtr StartDBC(const TraceContextPtr& ctx, int64_t start_time, std::string_view connection)
      EXCLUDES(mu_);
  void EndDBCStep(const TraceContextPtr& ctx, const DBCStepPtr& step, int32_t elapsed, int64_t cpu,
                  int64_t mem, const OptError& error) EXCLUDES(mu_);
  DBCStepPtr GetProfileDBCStep(const TraceContextPtr& ctx, int64_t start_time,
                               std::string_view connection, int32_t elapsed, int64_t cpu,
                               int64_t mem, const OptError& error) EXCLUDES(mu_);

  // SQL, built like a bound-parameter statement: `param` is the bound-parameter text.
  SqlStepPtr StartSql(const TraceContextPtr& ctx, int64_t start_time, std::string_view connection,
                      std::string_view sql, std::string_view param) EXCLUDES(mu_);
  void EndSqlStep(const TraceContextPtr& ctx, const SqlStepPtr& step, int32_t elapsed, int64_t cpu,
                  int64_t mem, const OptError& error) EXCLUDES(mu_);
  SqlStepPtr GetProfileSqlStep(const TraceContextPtr& ctx, int64_t start_time,
                               std::string_view connection, std::string_view sql,
                               std::string_view param, int32_t elapsed, int64_t cpu, int64_t mem,
                               const OptError& error) EXCLUDES(mu_);

  // A message step: Hash the CRC-32 of the title (offered, kind 11), Time the elapsed time, the
  // whole description.
  MessageStepPtr GetProfileMsgStep(const TraceContextPtr& ctx, int64_t start_time,
                                   std::string_view title, std::string_view desc, int32_t elapsed,
                                   int32_t value) EXCLUDES(mu_);

  // Files the error of the transaction: an "ERROR" message step of now (filed heavy) and the
  // error in the context; without a context, in the error statistics under service 0.
  void ProfileError(const TraceContextPtr& ctx, const OptError& error) EXCLUDES(mu_);
  // Files the record in the context (Thr, Error, ErrorLevel) unless it is ignored.
  void ProfileErrorStep(const stat::ErrorThrowable& record, const TraceContextPtr& ctx)
      EXCLUDES(mu_);
  // ProfileErrorStep with a context; without one, the error statistics under service 0.
  void UpdateErrorThr(const TraceContextPtr& ctx, const stat::ErrorThrowable& record) EXCLUDES(mu_);
  // The error as a record: class name and message, and for a custom error the hashes of its
  // stack lines (offered, kind 7).
  std::optional<stat::ErrorThrowable> ErrorToThr(const OptError& error) EXCLUDES(mu_);

  // A transaction that one task builds whole, from its start to its end, before anyone else may
  // see it (a bridge that has the finished transaction in hand). Its context never enters the
  // open-transaction table: no other task can reach it, so the calls below take no trace lock and
  // look nothing up in the table, and the lost-transaction sweep never meets it. Each call has the
  // effects of the entry point of the same name on an open context (meters, statistics,
  // dictionary, steps, faults recovered under the same codes); EndTx hands the transaction to the
  // road in one step under the trace lock. Use a PrivateTx on one task, and drop it after EndTx.
  class PrivateTx {
   public:
    // `ctx`: taken from the pool and filled as for PutContext (step 1 of the contract).
    PrivateTx(TraceApi& api, TraceContextPtr ctx) : api_(api), ctx_(std::move(ctx)) {}
    const TraceContextPtr& ctx() const { return ctx_; }

    void StartTx() NO_THREAD_SAFETY_ANALYSIS;
    void AppendSteps(const StepList& steps) NO_THREAD_SAFETY_ANALYSIS;
    HttpcStepPtr GetProfileHttpcStep(int64_t start_time, std::string_view url, int32_t elapsed,
                                     int64_t step_id,
                                     const OptError& error) NO_THREAD_SAFETY_ANALYSIS;
    void ProfileHttpc(int64_t start_time, std::string_view url, int32_t elapsed, int64_t step_id,
                      const OptError& error) NO_THREAD_SAFETY_ANALYSIS;
    DBCStepPtr GetProfileDBCStep(int64_t start_time, std::string_view connection, int32_t elapsed,
                                 const OptError& error) NO_THREAD_SAFETY_ANALYSIS;
    SqlStepPtr GetProfileSqlStep(int64_t start_time, std::string_view connection,
                                 std::string_view sql, std::string_view param, int32_t elapsed,
                                 const OptError& error) NO_THREAD_SAFETY_ANALYSIS;
    MessageStepPtr GetProfileMsgStep(int64_t start_time, std::string_view title,
                                     std::string_view desc, int32_t elapsed,
                                     int32_t value) NO_THREAD_SAFETY_ANALYSIS;
    void ProfileError(const OptError& error) NO_THREAD_SAFETY_ANALYSIS;
    // Under the trace lock: unless it is static, the transaction meter, the application-context
    // statistics and the profile queue, as EndTx of an open context.
    void EndTx();

   private:
    TraceApi& api_;
    TraceContextPtr ctx_;
  };

 private:
  // The context while it is still the one open under its Txid, else none: a transaction closed
  // meanwhile (by the lost-transaction sweep, or dropped from a full table) may already be with
  // the profile sender, so it is treated as absent and never written again.
  TraceContextPtr OpenContext(const TraceContextPtr& ctx) REQUIRES(mu_);
  // Logs the fault being handled as the recover line of `code`; call it only inside a catch.
  void Recover(std::string_view code, std::string_view stack_separator);

  void StartTxLocked(const TraceContextPtr& ctx) REQUIRES(mu_);
  void EndTxLocked(const TraceContextPtr& ctx) REQUIRES(mu_);
  // The end of a transaction already out of the table (or never in it).
  void FinishTxLocked(const TraceContextPtr& ctx) REQUIRES(mu_);
  void CheckTxStatusLocked(const TraceContextPtr& ctx) REQUIRES(mu_);
  HttpcStepPtr StartHttpcLocked(const TraceContextPtr& ctx, int64_t start_time,
                                std::string_view url) REQUIRES(mu_);
  void EndHttpcStepLocked(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                          int64_t cpu, int64_t mem, int64_t step_id, const OptError& error)
      REQUIRES(mu_);
  void EndHttpcLocked(const TraceContextPtr& ctx, const HttpcStepPtr& step, int32_t elapsed,
                      int64_t cpu, int64_t mem, int64_t step_id, const OptError& error)
      REQUIRES(mu_);
  DBCStepPtr StartDBCLocked(const TraceContextPtr& ctx, int64_t start_time,
                            std::string_view connection) REQUIRES(mu_);
  void EndDBCStepLocked(const TraceContextPtr& ctx, const DBCStepPtr& step, int32_t elapsed,
                        const OptError& error) REQUIRES(mu_);
  SqlStepPtr StartSqlLocked(const TraceContextPtr& ctx, int64_t start_time,
                            std::string_view connection, std::string_view sql,
                            std::string_view param) REQUIRES(mu_);
  void EndSqlStepLocked(const TraceContextPtr& ctx, const SqlStepPtr& step, int32_t elapsed,
                        int64_t cpu, int64_t mem, const OptError& error) REQUIRES(mu_);
  void ProfileErrorLocked(const TraceContextPtr& ctx, const OptError& error) REQUIRES(mu_);
  void ProfileErrorStepLocked(const stat::ErrorThrowable& record, const TraceContextPtr& ctx)
      REQUIRES(mu_);
  void UpdateErrorThrLocked(const TraceContextPtr& ctx, const stat::ErrorThrowable& record)
      REQUIRES(mu_);
  std::optional<stat::ErrorThrowable> ErrorToThrLocked(const OptError& error) REQUIRES(mu_);

  const TraceEnv& env_;
  Mutex& mu_;  // the trace lock
};

}  // namespace tarvek::agent::trace::api
