// Runner: one loadgen run. It starts transactions at the requested pace, keeps those held open
// in a list ordered by their end time, sends every packet through a DatagramBatcher, adds the
// malformed datagrams, and counts what the sockets accepted.
//
// Order of one transaction's datagrams: its early steps when it has any, then the start (flushed
// alone), then at its end time the remaining steps with the end packet (one
// datagram, or more past 48 KiB). A transaction uses one source socket; sockets are taken in turn.
// After every well-formed datagram a malformed one follows with probability --malformed-share.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "tools/loadgen/batcher.h"
#include "tools/loadgen/options.h"
#include "tools/loadgen/rng.h"
#include "tools/loadgen/target.h"
#include "tools/loadgen/workload.h"

namespace tarvek::loadgen {

// What the sockets accepted; a datagram whose send failed counts only in send_errors.
struct Summary {
  int64_t transactions = 0;        // transactions started
  int64_t early_transactions = 0;  // of which the first steps preceded the start
  int64_t errors_sent = 0;         // error packets (type 10)
  std::map<int, int64_t> packets;  // packets by type, in well-formed datagrams
  int64_t datagrams = 0;           // well-formed datagrams
  int64_t malformed_datagrams = 0;
  int64_t bytes = 0;  // of every datagram sent, malformed ones included
  int64_t send_errors = 0;
  double elapsed_seconds = 0;
  double rate = 0;  // transactions per second over the whole run

  // One JSON object on one line.
  std::string ToJson() const;
};

class Runner {
 public:
  Runner(const Options& options, const Target& target);

  Summary Run();

 private:
  using Clock = std::chrono::steady_clock;

  struct Held {
    Clock::time_point due;
    uint64_t index;
    int64_t start_ms;
  };

  int32_t Pid(uint64_t index) const;
  int Source(uint64_t index) const;
  void Open(uint64_t index, Clock::time_point now);
  void Close(const TransactionPackets& tx, uint64_t index);
  void SendDatagram(ByteView datagram);

  const Options& options_;
  const Target& target_;
  WorkloadShape shape_;
  Rng malformed_rng_;
  DatagramBatcher batcher_;
  int source_ = 0;  // the socket of the transaction being sent
  std::deque<Held> held_;
  Summary summary_;
};

}  // namespace tarvek::loadgen
