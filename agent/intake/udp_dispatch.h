// UdpDispatcher: splits a datagram of the language side into packets and routes each by type.
//
// A datagram is packets back to back, no header, count or padding. A packet is
//
//   offset 0  type         1 byte, unsigned
//   offset 1  version      4 bytes, signed big-endian (handed to the packet decoder)
//   offset 5  body length  4 bytes, signed big-endian
//   offset 9  body         body-length bytes; a transaction packet's body starts with its
//                          transaction id (8 bytes, signed big-endian)
//
// and the splitter reads bytes 9 to 16 of every packet as its transaction id, so a packet needs
// 17 bytes from its first byte to the end of the datagram even when its body is shorter.
//
// Process (a main-worker cycle), by type:
//   1            decode, TxPut, back to the pool; then, with profile_missing_txid_enabled and
//                parked packets of the transaction, queue its replay (AddTxid)
//   254          decode, TxPut, back to the pool
//   2 4 7 10-16 255  decode; TxPut when profile_missing_txid_enabled is off, or when the
//                transaction is open and the missing-start buffer holds none of its packets;
//                else park it there (behind the packets it holds of the transaction)
//   30, 40-42    the reply parsers (reply_parsers.h); 39 SendActiveStack1
//   244          one collector pack: a TagCountPack to SendTagCount (flush false), any other to
//                Send
//   other types  skipped (230 among them)
// With transaction_enabled off the datagram is dropped whole. ProcessTxEnd (an overflow-worker
// cycle) applies the end packets (255) only and skips every other packet; with
// profile_missing_txid_enabled an end of a transaction whose packets the buffer holds joins them
// instead, so that it never overtakes their replay.
//
// Bad input never ends a cycle with a fault:
//   - fewer than 17 bytes left: "KX612-05" (overflow: "KX612-04"), the rest dropped;
//   - a negative body length, or one beyond the datagram: the rest of the datagram is dropped
//     ("KX619"; overflow "KX612-05"), since what follows the header cannot be trusted to be a
//     packet (a relay's body read as packets of their own);
//   - a body its decoder cannot read, or a handler's fault: that packet is dropped ("KX619";
//     overflow "KX612-05") and splitting goes on after it;
//   - relays (30, 244) from a sender other than loopback or the unix socket, and not listed in
//     net_udp_relay_allowed_hosts, are refused ("KX616" with the sender).
// Every case is counted (Counts). Log lines go to the rate-limited print family, except the
// "DEBUG-" lines of the missing-start traffic (debug_profile_missing_txid_enabled), which go to
// the info family.
//
// Bodies are views into the datagram; packet objects copy what they keep, so the datagram may go
// once the cycle ends. Process and ProcessTxEnd may run at the same time on two threads (one of
// each); each alone is not meant to run twice at once (the workers' locks keep that).
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/dotnet/module_dependency.h"
#include "agent/intake/datagram.h"
#include "agent/intake/dispatch_env.h"
#include "agent/intake/missing_profile_collector.h"
#include "common/base/bytes.h"
#include "contract/packet_type.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::intake {

// The least bytes from a packet's first byte to the end of its datagram: the header and the
// transaction id that starts every body.
inline constexpr size_t kPacketHeadBytes = contract::kPacketHeaderSize + 8;

struct DispatchCounts {
  int64_t datagrams = 0;        // main cycles
  int64_t txend_datagrams = 0;  // overflow cycles
  int64_t disabled = 0;         // datagrams dropped with transaction_enabled off
  int64_t packets = 0;          // packet headers read (both cycles)
  int64_t short_header = 0;     // datagram ends with fewer than 17 bytes
  int64_t bad_length = 0;       // negative or over-long body length: datagram ended
  int64_t failed = 0;           // decode or handling fault: packet dropped
  int64_t unknown_type = 0;     // skipped types (main cycle)
  int64_t unhandled = 0;        // active-transaction call missing
  int64_t relay_refused = 0;    // 30 or 244 from a sender not allowed
  int64_t parked = 0;           // handed to the missing-start buffer
  int64_t park_refused = 0;     // refused by the buffer's limits
  int64_t stats_ignored = 0;    // type-41 answers without five counts
  int64_t stats_dropped = 0;    // type-41 answers that found the channel full
};

class UdpDispatcher {
 public:
  // Every required member of `env` set (CHECK).
  explicit UdpDispatcher(DispatchEnv env);
  UdpDispatcher(const UdpDispatcher&) = delete;
  UdpDispatcher& operator=(const UdpDispatcher&) = delete;

  // One main-worker cycle over one datagram.
  void Process(const Datagram& datagram);
  // One overflow-worker cycle: end packets only.
  void ProcessTxEnd(const Datagram& datagram);

  DispatchCounts Counts() const;

 private:
  // One packet while it is dispatched; the body is a view into the datagram.
  struct UdpData {
    uint8_t type = 0;
    int32_t ver = 0;
    int64_t txid = 0;
    ByteView body;
  };
  enum class Split { kPacket, kEnd };

  // Reads the packet at `offset` and moves past it; kEnd when the datagram has no further
  // packet (the cause logged and counted).
  Split Next(ByteView data, size_t& offset, UdpData& packet, bool overflow);
  void Dispatch(const config::Config& conf, const DatagramSender& sender, const UdpData& packet);
  void DispatchStep(const config::Config& conf, const UdpData& packet);
  // Hands `p` to the missing-start buffer (MissingProfileCollector::Route); false when it stays
  // with the caller to apply now.
  bool Parked(const config::Config& conf, const UdpData& packet, pack::udp::UdpPackPtr& p,
              bool park_when_absent);
  void DispatchStart(const config::Config& conf, const UdpData& packet);
  void DispatchRelay(const UdpData& packet);
  bool RelayRefused(const config::Config& conf, const DatagramSender& sender,
                    const UdpData& packet);
  void Apply(const UdpData& packet);
  void LogMissing(const config::Config& conf, const char* code, const std::string& text) const;

  const DispatchEnv env_;

  struct AtomicCounts {
    std::atomic<int64_t> datagrams{0}, txend_datagrams{0}, disabled{0}, packets{0}, short_header{0},
        bad_length{0}, failed{0}, unknown_type{0}, unhandled{0}, relay_refused{0}, parked{0},
        park_refused{0}, stats_ignored{0}, stats_dropped{0};
  } counts_;
};

// The process env over `missing` (not owned; its replay task started at its first use) and the
// active-transaction calls `active` (made by the package that implements them, which depends on
// this one): `config`, the system clock, the router and open-transaction table of `road`, the
// Send and SendTagCount of `sender`, the .NET module channel `modules` and the active-stats
// channel `active_stats` (all three not owned) and the process log.
DispatchEnv ProcessDispatchEnv(MissingProfileCollector& missing, ActiveTxCalls active,
                               trace::TraceRoad& road, config::ConfigFn config,
                               dotnet::ModuleDependencyChannel& modules,
                               activestats::ActiveStatsQueue& active_stats, data::Sender& sender);

}  // namespace tarvek::agent::intake
