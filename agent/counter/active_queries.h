// ActiveTxQueries: the calls by which the counter tasks reach the language sides about their
// active transactions. The counter tasks only ask; the component that keeps the language-side
// clients answers.
//
//   QueryActiveStats    sends the active-state query (text command 40) to every known client
//   QueryDbConnPool     sends the database-pool query (text command 41) to every known client
//
// The agent's implementation (active::udp::NewProcessActiveTxQueries) is made by the counter part
// and handed to the tasks that ask. Calls may come from any task; an implementation is safe to
// call concurrently.
#pragma once

namespace tarvek::agent::counter {

class ActiveTxQueries {
 public:
  virtual ~ActiveTxQueries() = default;
  virtual void QueryActiveStats() = 0;
  virtual void QueryDbConnPool() = 0;
};

}  // namespace tarvek::agent::counter
