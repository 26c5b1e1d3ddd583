/*
 * Asks the language-side clients for their active counts and pool states with short numeric
 * commands. Both queries go through Query, which picks the transport, counts its clients and sends
 * only when there is at least one. Neither waits for an answer: the stats query gives its caller
 * the queue to read from, the pool query returns nothing.
 */
#include "agent/active/udp/active_queries.h"

#include <memory>

#include "agent/intake/udp_receiver.h"

namespace tarvek::agent::active::udp {
namespace {

// Sends `code` with id 0 and no numbers to the clients of the configured kind; their count.
int32_t Query(const QueryEnv& env, int32_t code) {
  // Read once, so the count and the send use the same transport even if the configuration changes
  // in between.
  const bool unix = env.config()->UnixSocketEnabled;
  const int32_t count = unix ? env.unix_client_count() : env.udp_client_count();
  if (count < 1) return count;
  (unix ? env.send_unix : env.send_udp)(code, 0, {});
  return count;
}

class ProcessQueries final : public counter::ActiveTxQueries {
 public:
  ProcessQueries(config::ConfigFn config, activestats::ActiveStatsQueue& chan,
                 intake::Receiver& receiver)
      : env_(ProcessQueryEnv(std::move(config), chan, receiver)) {}
  // The agent's part starts the stack-request task.
  void QueryActiveStats() override { udp::QueryActiveStats(env_); }
  void QueryDbConnPool() override { udp::QueryDbConnPool(env_); }

 private:
  // Holds a pointer to the queue and closures over the receiver, so both must outlive this object.
  const QueryEnv env_;
};

}  // namespace

QueryEnv ProcessQueryEnv(config::ConfigFn config, activestats::ActiveStatsQueue& chan,
                         intake::Receiver& receiver) {
  return QueryEnv{
      .config = std::move(config),
      .udp_client_count = [&receiver] { return receiver.UdpClientCount(); },
      .unix_client_count = [&receiver] { return receiver.UnixClientCount(); },
      .send_udp =
          [&receiver](int32_t code, int64_t id, std::span<const int64_t> numbers) {
            receiver.SendUdpSession(code, id, numbers);
          },
      .send_unix =
          [&receiver](int32_t code, int64_t id, std::span<const int64_t> numbers) {
            receiver.SendUnixSession(code, id, numbers);
          },
      .chan = &chan,
  };
}

ActiveStatsQuery QueryActiveStats(const QueryEnv& env) {
  const int32_t count = Query(env, 40);
  // A null queue tells the caller that no answer to this query will come: 0 clients give {0,
  // null}, 3 clients give {3, chan}.
  return ActiveStatsQuery{count, count < 1 ? nullptr : env.chan};
}

void QueryDbConnPool(const QueryEnv& env) { Query(env, 41); }

std::shared_ptr<counter::ActiveTxQueries> NewProcessActiveTxQueries(
    config::ConfigFn config, activestats::ActiveStatsQueue& chan, intake::Receiver& receiver) {
  return std::make_shared<ProcessQueries>(std::move(config), chan, receiver);
}

}  // namespace tarvek::agent::active::udp
