// ActiveTxQueries: the calls by which the counter tasks reach the language sides about their
// active transactions. The counter tasks only ask; the component that keeps the language-side
// clients answers.
//
//   QueryActiveStats    sends the active-state query (text command 40) to every known client
//   QueryDbConnPool     sends the database-pool query (text command 41) to every known client
//
// Until an implementation is installed the process-wide calls do nothing: no query is sent.
// Calls may come from any task; an implementation is safe to call concurrently.
#pragma once

#include <memory>

namespace tarvek::agent::counter {

class ActiveTxQueries {
 public:
  virtual ~ActiveTxQueries() = default;
  virtual void QueryActiveStats() = 0;
  virtual void QueryDbConnPool() = 0;
};

// Installs the process-wide implementation (null restores the one that does nothing) and returns
// the one it replaces. Calls already running finish with the implementation they started with.
std::shared_ptr<ActiveTxQueries> InstallActiveTxQueries(std::shared_ptr<ActiveTxQueries> queries);

// The process-wide calls: each forwards to the implementation installed at the time of the call.
// Never destroyed.
ActiveTxQueries& ProcessActiveTxQueries();

}  // namespace tarvek::agent::counter
