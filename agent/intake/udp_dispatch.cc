/*
 * Cuts each datagram into packets and carries every packet to the handler for its type. Process
 * and ProcessTxEnd both loop over Next, which moves a shared offset forward; Process passes the
 * packet to Dispatch, while ProcessTxEnd handles end packets itself. Transaction packets are
 * decoded, put through tx_put and closed, unless Parked hands them to the missing-start buffer to
 * keep their order. The two cycles share only the constant env_ and the atomic counters in this
 * class, so whatever the env's calls reach must cope with both threads. ProcessDispatchEnv binds
 * those calls to the running agent's objects.
 */
#include "agent/intake/udp_dispatch.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "agent/data/send.h"
#include "agent/intake/reply_parsers.h"
#include "agent/net/frame.h"
#include "agent/trace/trace_road.h"
#include "common/base/check.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/udp/udp_pack_factory.h"

namespace tarvek::agent::intake {

using pack::udp::ClosePack;
using pack::udp::ToPack;
using pack::udp::UdpPackPtr;

namespace {

namespace udp = pack::udp;

// The transaction step packets, parked while their transaction has not started.
bool IsStepType(uint8_t type) {
  // Start and start-end are left out because Dispatch applies them at once and never parks them.
  switch (type) {
    case udp::kTypeTxDbc:
    case udp::kTypeTxSql:
    case udp::kTypeTxHttpc:
    case udp::kTypeTxError:
    case udp::kTypeTxMessage:
    case udp::kTypeTxMethod:
    case udp::kTypeTxSecureMessage:
    case udp::kTypeTxSqlParam:
    case udp::kTypeTxResultSet:
    case udp::kTypeTxWebSocket:
    // The end is listed too, so on the main path it waits behind the parked steps of its
    // transaction.
    case udp::kTypeTxEnd:
      return true;
    default:
      return false;
  }
}

// Runs in the constructor's initialiser, so the check comes before env_ is copied. The calls in
// env.active are left out because they may be unset; the code that uses them tests them first.
const DispatchEnv& Checked(const DispatchEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.tx_put && env.contains_txid && env.missing &&
        env.send && env.send_tag_count && env.send_module_dependency && env.offer_active_stats &&
        env.print && env.info)
      << "packet dispatch without its env";
  return env;
}

}  // namespace

UdpDispatcher::UdpDispatcher(DispatchEnv env) : env_(Checked(env)) {}

// Each counter is loaded on its own, so a snapshot taken while the workers run need not add up: a
// packet may already be in packets while its failure is not yet in failed.
DispatchCounts UdpDispatcher::Counts() const {
  DispatchCounts c;
  c.datagrams = counts_.datagrams.load();
  c.txend_datagrams = counts_.txend_datagrams.load();
  c.disabled = counts_.disabled.load();
  c.packets = counts_.packets.load();
  c.short_header = counts_.short_header.load();
  c.bad_length = counts_.bad_length.load();
  c.failed = counts_.failed.load();
  c.unknown_type = counts_.unknown_type.load();
  c.unhandled = counts_.unhandled.load();
  c.relay_refused = counts_.relay_refused.load();
  c.parked = counts_.parked.load();
  c.park_refused = counts_.park_refused.load();
  c.stats_ignored = counts_.stats_ignored.load();
  c.stats_dropped = counts_.stats_dropped.load();
  return c;
}

UdpDispatcher::Split UdpDispatcher::Next(ByteView data, size_t& offset, UdpData& packet,
                                         bool overflow) {
  // Needs offset no greater than data.size(), or the subtraction wraps. Both callers loop on
  // offset < data.size(), and the length check below keeps offset within the datagram.
  const size_t left = data.size() - offset;
  // The test covers the transaction id as well as the header, so a last packet with an empty body
  // has 9 bytes left, fewer than 17, and ends the datagram.
  if (left < kPacketHeadBytes) {
    counts_.short_header.fetch_add(1);
    if (overflow) {
      env_.print("KX612-04", Sprintf("header size error ofsset=%d", offset));
    } else {
      env_.print("KX612-05",
                 Sprintf("header size error ofsset=%d packsize=%d", offset, data.size()));
    }
    return Split::kEnd;
  }
  // Counted before the length check, so packets includes those that end up in bad_length.
  counts_.packets.fetch_add(1);
  const ByteView head = data.subspan(offset, kPacketHeadBytes);
  packet.type = head[0];
  packet.ver = io::ToInt(head, 1);
  const int32_t length = io::ToInt(head, 5);
  // These 8 bytes are read whatever the type or body length; with a body shorter than 8 they run
  // into the next packet.
  packet.txid = io::ToLong(head, 9);
  // Moves past the 9 header bytes only, so the transaction id stays in the body for the decoder. A
  // packet at 0 with length 20 has its body at bytes 9 to 28, and the next packet starts at 29.
  offset += contract::kPacketHeaderSize;
  // A negative length must be caught before the cast, which would turn it into a huge size. The
  // subtraction cannot wrap, as the 17-byte check left at least 8 bytes after the header.
  if (length < 0 || static_cast<size_t>(length) > data.size() - offset) {
    counts_.bad_length.fetch_add(1);
    env_.print(overflow ? "KX612-05" : "KX619",
               Sprintf("Packet Process Error body length %d at offset %d beyond the datagram of "
                       "%d bytes; rest of the datagram dropped\ntype=%d",
                       length, offset - contract::kPacketHeaderSize, data.size(), packet.type));
    return Split::kEnd;
  }
  packet.body = data.subspan(offset, static_cast<size_t>(length));
  offset += static_cast<size_t>(length);
  return Split::kPacket;
}

void UdpDispatcher::Process(const Datagram& datagram) {
  counts_.datagrams.fetch_add(1);
  try {
    // Held for the whole cycle, so all packets of one datagram are handled under the same
    // settings.
    const std::shared_ptr<const config::Config> conf = env_.config();
    if (!conf->TransactionEnabled) {
      counts_.disabled.fetch_add(1);
      return;
    }
    const ByteView data(datagram.data);
    size_t offset = 0;
    UdpData packet;
    while (offset < data.size() && Next(data, offset, packet, false) == Split::kPacket) {
      // Next has already moved offset past this packet, so a fault here loses this packet only and
      // the loop goes on.
      try {
        Dispatch(*conf, datagram.sender, packet);
      } catch (const std::exception& fault) {
        counts_.failed.fetch_add(1);
        env_.print("KX619", Sprintf("Packet Process Error %s\ntype=%d", fault.what(), packet.type));
      }
    }
  } catch (const std::exception& fault) {
    // Catches what the inner try does not cover, such as a fault from the config call or from
    // Next.
    env_.print("KX612", Sprintf("UdpManager process Error %s\r\n", fault.what()));
  }
}

void UdpDispatcher::ProcessTxEnd(const Datagram& datagram) {
  counts_.txend_datagrams.fetch_add(1);
  try {
    const ByteView data(datagram.data);
    size_t offset = 0;
    UdpData packet;
    const std::shared_ptr<const config::Config> conf = env_.config();
    while (offset < data.size() && Next(data, offset, packet, true) == Split::kPacket) {
      // Skipped packets have still gone through Next, so they count in packets, and a bad length
      // in one of them ends the datagram here too.
      if (packet.type != udp::kTypeTxEnd) continue;
      try {
        // Not parked when its transaction is unknown, but never ahead of the parked packets of
        // its transaction.
        UdpPackPtr p = ToPack(packet.type, packet.ver, packet.body);
        // When Parked returns true, the end was either buffered or refused, and it must not be
        // applied here.
        if (conf->ProfileMissingTxidEnabled && Parked(*conf, packet, p, false)) continue;
        env_.tx_put(p.get());
        ClosePack(std::move(p));
      } catch (const std::exception& fault) {
        counts_.failed.fetch_add(1);
        env_.print("KX612-05",
                   Sprintf("Packet Process Error %s\ntype=%d", fault.what(), packet.type));
      }
    }
  } catch (const std::exception& fault) {
    env_.print("KX612-05", Sprintf("UdpManager processTxEnd Error %s\r\n", fault.what()));
  }
}

// tx_put only borrows the pack. ClosePack must come last, since it gives the pack back to the
// pool.
void UdpDispatcher::Apply(const UdpData& packet) {
  UdpPackPtr p = ToPack(packet.type, packet.ver, packet.body);
  env_.tx_put(p.get());
  ClosePack(std::move(p));
}

// Step types are taken out first, so the switch sees only the others. Faults from decoding or
// parsing pass through to Process, which logs and counts them.
void UdpDispatcher::Dispatch(const config::Config& conf, const DatagramSender& sender,
                             const UdpData& packet) {
  const uint8_t type = packet.type;
  if (IsStepType(type)) return DispatchStep(conf, packet);
  switch (type) {
    case udp::kTypeTxStart:
      return DispatchStart(conf, packet);
    case udp::kTypeTxStartEnd:
      return Apply(packet);
    case udp::kTypeTxParam:
      // Asked before parsing, so a refused answer is never read; the same holds for relays below.
      if (RelayRefused(conf, sender, packet)) return;
      return ParseParam(env_, conf, packet.body);
    case udp::kTypeActiveStack1: {
      // The decode is skipped when nobody would take the pack.
      if (!env_.active.send_active_stack1) {
        counts_.unhandled.fetch_add(1);
        return;
      }
      UdpPackPtr p = ToPack(type, packet.ver, packet.body);
      env_.active.send_active_stack1(*p);
      ClosePack(std::move(p));
      return;
    }
    case udp::kTypeActiveStack:
      if (ParseActiveStack(env_, packet.body) == ReplyOutcome::kUnhandled) {
        counts_.unhandled.fetch_add(1);
      }
      return;
    case udp::kTypeActiveStats:
      switch (ParseActiveStats(env_, packet.body)) {
        case ReplyOutcome::kIgnored:
          counts_.stats_ignored.fetch_add(1);
          break;
        case ReplyOutcome::kDropped:
          counts_.stats_dropped.fetch_add(1);
          break;
        // Only kHandled arrives here, as ParseActiveStats never returns kUnhandled.
        default:
          break;
      }
      return;
    case udp::kTypeDbConPool:
      if (ParseDBConnPool(env_, packet.body) == ReplyOutcome::kUnhandled) {
        counts_.unhandled.fetch_add(1);
      }
      return;
    case udp::kTypeRelay:
      if (RelayRefused(conf, sender, packet)) return;
      return DispatchRelay(packet);
    default:
      counts_.unknown_type.fetch_add(1);
      return;
  }
}

void UdpDispatcher::DispatchStart(const config::Config& conf, const UdpData& packet) {
  // The start has to be applied before AddTxid queues the replay, or the parked steps could reach
  // tx_put ahead of their start.
  Apply(packet);
  if (!conf.ProfileMissingTxidEnabled) return;
  // Reached only with the setting on; ProcessDispatchEnv starts the replay task inside this call.
  MissingProfileCollector& missing = env_.missing();
  if (!missing.ContainsTxid(packet.txid)) return;
  LogMissing(conf, "KX670", Sprintf("Request Missing Txid=%d", packet.txid));
  missing.AddTxid(packet.txid);
}

void UdpDispatcher::DispatchStep(const config::Config& conf, const UdpData& packet) {
  // Decoded before the parking decision, so an unreadable body fails here instead of taking room
  // in the buffer.
  UdpPackPtr p = ToPack(packet.type, packet.ver, packet.body);
  if (conf.ProfileMissingTxidEnabled) {
    // Parked when the transaction has not started, and behind its parked packets until their
    // replay is done.
    const bool open = env_.contains_txid(packet.txid);
    // For example, a step of transaction 42 that comes before its start finds open false and is
    // parked. After the start, open is true, but a new step still parks while the buffer holds
    // earlier ones; once the replay is done, steps are applied directly.
    if (Parked(conf, packet, p, !open)) return;
  }
  env_.tx_put(p.get());
  ClosePack(std::move(p));
}

bool UdpDispatcher::Parked(const config::Config& conf, const UdpData& packet, UdpPackPtr& p,
                           bool park_when_absent) {
  const auto routed = env_.missing().Route(packet.txid, p, static_cast<int64_t>(packet.body.size()),
                                           park_when_absent);
  // p is still the caller's in this case only; after a true result the caller must not use it.
  if (routed == MissingProfileCollector::Routed::kApplyNow) return false;
  LogMissing(conf, "KX671",
             Sprintf("Add missing profile Txid=%d, type=%d", packet.txid, packet.type));
  if (routed == MissingProfileCollector::Routed::kParked) {
    counts_.parked.fetch_add(1);
  } else {
    // A refused packet is dropped, yet the result is still true: applying it now would put it
    // ahead of the packets it should follow.
    counts_.park_refused.fetch_add(1);
  }
  return true;
}

void UdpDispatcher::DispatchRelay(const UdpData& packet) {
  pack::PackPtr p = net::DecodeReceivedPack(packet.body).pack;
  if (p == nullptr) return;
  // The type is read before p is moved into either call.
  if (p->GetPackType() == pack::TagCountPack::kType) {
    env_.send_tag_count(std::move(p), false);
  } else {
    env_.send(std::move(p));
  }
}

// A true result has already been counted and logged, so the caller simply returns. The check
// serves both parameter answers and relays; the logged type tells them apart.
bool UdpDispatcher::RelayRefused(const config::Config& conf, const DatagramSender& sender,
                                 const UdpData& packet) {
  if (RelayAllowed(sender, conf.NetUdpRelayAllowedHosts)) return false;
  counts_.relay_refused.fetch_add(1);
  env_.print("KX616", Sprintf("Relay refused type=%d from %s: not loopback, not the unix socket "
                              "and not in net_udp_relay_allowed_hosts",
                              packet.type, sender.text));
  return true;
}

void UdpDispatcher::LogMissing(const config::Config& conf, const char* code,
                               const std::string& text) const {
  // This setting rules both outputs: with it off, the debug setting alone writes nothing.
  if (!conf.ProfileMissingTxidLogEnabled) return;
  if (conf.DebugProfileMissingTxidEnabled) {
    env_.info(std::string("DEBUG-") + code, text);
  } else {
    env_.print(code, text);
  }
}

// The calls hold pointers and references, not copies, so missing, road, modules, active_stats and
// sender must outlive the env and any dispatcher built from it.
DispatchEnv ProcessDispatchEnv(MissingProfileCollector& missing, ActiveTxCalls active,
                               trace::TraceRoad& road, config::ConfigFn config,
                               dotnet::ModuleDependencyChannel& modules,
                               activestats::ActiveStatsQueue& active_stats, data::Sender& sender) {
  DispatchEnv env;
  env.config = std::move(config);
  env.clock = &dateutil::SystemClock();
  // The router's address is taken once, here, as is that of the open-transaction table below.
  env.tx_put = [router = &road.router()](pack::udp::UdpPack* p) { router->Put(p); };
  env.contains_txid = [contexts = &road.contexts()](int64_t txid) {
    return contexts->ContainsTxid(txid);
  };
  // The buffer's replay task starts at its first use.
  env.missing = [&missing]() -> MissingProfileCollector& {
    // Runs on every use, not just the first, and from either worker thread, so Start has to accept
    // repeated calls.
    missing.Start();
    return missing;
  };
  env.send = [&sender](pack::PackPtr p) { sender.Send(std::move(p)); };
  env.send_tag_count = [&sender](pack::PackPtr p, bool flush) {
    sender.SendTagCount(std::move(p), flush);
  };
  env.send_module_dependency = [&modules](const std::vector<std::string>& lines) {
    modules.Send(lines);
  };
  // The result goes back to ParseActiveStats, which reads false as a full channel.
  env.offer_active_stats = [&active_stats](const activestats::ActiveStats& stats) {
    return activestats::OfferActiveStats(active_stats, stats);
  };
  env.print = data::ProcessPrintln();
  env.info = data::ProcessInfoln();
  env.active = std::move(active);
  return env;
}

}  // namespace tarvek::agent::intake
