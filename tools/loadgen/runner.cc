/*
 * Drives the traffic from one loop and counts what the target accepted. Run picks the moment for
 * each transaction; Open sends its early steps and start, then either calls Close at once or
 * queues it in held_ for Run to close when due. Packets pass through the batcher, which calls back
 * into SendDatagram. That callback sends from source_, so Open and Close set it before appending
 * and end with a flush, leaving nothing pending for another transaction's socket.
 */
#include "tools/loadgen/runner.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/util/dateutil/clock.h"

namespace tarvek::loadgen {
namespace {

// Source of the malformed datagrams, apart from the transactions' streams.
constexpr uint64_t kMalformedStream = ~uint64_t{0};
// The process ids that the sources stand for.
constexpr int32_t kFirstPid = 20000;

// Big-endian: bytes 00 00 01 02 give 258. Widening to uint32_t first keeps the shift by 24 out of
// signed arithmetic. The caller must ensure that four bytes exist at `at`.
int32_t ReadInt(ByteView b, size_t at) {
  return static_cast<int32_t>(uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                              uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]});
}

}  // namespace

std::string Summary::ToJson() const {
  nlohmann::ordered_json by_type = nlohmann::ordered_json::object();
  for (const auto& [type, n] : packets) by_type[std::to_string(type)] = n;
  const nlohmann::ordered_json j = {
      {"transactions", transactions},
      {"packets", by_type},
      {"datagrams", datagrams},
      {"malformed_datagrams", malformed_datagrams},
      {"bytes", bytes},
      {"early_transactions", early_transactions},
      {"errors_sent", errors_sent},
      {"elapsed_seconds", std::round(elapsed_seconds * 1000) / 1000},
      {"rate", std::round(rate * 10) / 10},
      {"send_errors", send_errors},
  };
  return j.dump();
}

Runner::Runner(const Options& options, const Target& target)
    : options_(options),
      target_(target),
      shape_{.services = options.services,
             .steps = options.steps,
             .error_share = options.error_share,
             .early_share = options.early_share,
             .hold_ms = options.hold_ms},
      malformed_rng_(StreamSeed(options.seed, kMalformedStream)),
      batcher_([this](ByteView datagram) { SendDatagram(datagram); }) {}

// Depends on the index alone, so Close reaches the same socket as Open. With 3 sources, index 4
// uses source 1 and pid 20001.
int Runner::Source(uint64_t index) const {
  return static_cast<int>(index % static_cast<uint64_t>(target_.sources()));
}

int32_t Runner::Pid(uint64_t index) const { return kFirstPid + Source(index); }

void Runner::SendDatagram(ByteView datagram) {
  if (!target_.Send(source_, datagram)) {
    ++summary_.send_errors;
  } else {
    ++summary_.datagrams;
    summary_.bytes += static_cast<int64_t>(datagram.size());
    // The batcher's datagrams are whole packets back to back.
    for (size_t at = 0; at + kPacketHeaderBytes <= datagram.size();) {
      const uint8_t type = datagram[at];
      ++summary_.packets[type];
      if (type == pack::udp::kTypeTxError) ++summary_.errors_sent;
      // The length follows one type byte and four version bytes and leaves out the header, so both
      // are added to reach the next packet.
      at += kPacketHeaderBytes + static_cast<size_t>(ReadInt(datagram, at + 5));
    }
  }
  // The draw happens even after a failed send, so send errors do not shift the malformed sequence.
  // The bad datagram bypasses the batcher and travels alone.
  if (options_.malformed_share > 0 && malformed_rng_.Chance(options_.malformed_share)) {
    const Bytes bad = BuildMalformed(malformed_rng_);
    if (target_.Send(source_, bad)) {
      ++summary_.malformed_datagrams;
      summary_.bytes += static_cast<int64_t>(bad.size());
    } else {
      ++summary_.send_errors;
    }
  }
}

void Runner::Open(uint64_t index, Clock::time_point now) {
  const int64_t start_ms = dateutil::WallClockMillis();
  TransactionPackets tx = BuildTransaction(shape_, options_.seed, index, Pid(index), start_ms);
  source_ = Source(index);
  ++summary_.transactions;
  if (tx.early_steps > 0) {
    ++summary_.early_transactions;
    for (int i = 0; i < tx.early_steps; ++i) {
      batcher_.Append(tx.steps[static_cast<size_t>(i)], false);
    }
    // Without this flush the early steps would share a datagram with the start instead of arriving
    // ahead of it.
    batcher_.Flush();
  }
  batcher_.Append(tx.start, true);
  if (options_.hold_ms == 0) {
    Close(tx, index);
  } else {
    // The hold is the same for all entries, so appending keeps held_ in due order as long as `now`
    // does not go back, and Run need only look at the front. Keeping start_ms lets the later
    // rebuild use the same start time.
    held_.push_back({now + std::chrono::milliseconds(options_.hold_ms), index, start_ms});
  }
}

void Runner::Close(const TransactionPackets& tx, uint64_t index) {
  // Other transactions may have been opened during the hold and changed source_.
  source_ = Source(index);
  // Resumes after the steps Open already sent: with 4 steps and 2 early ones, steps 2 and 3 go out
  // here.
  for (size_t i = static_cast<size_t>(tx.early_steps); i < tx.steps.size(); ++i) {
    batcher_.Append(tx.steps[i], false);
  }
  batcher_.Append(tx.end, true);
}

Summary Runner::Run() {
  const Clock::time_point t0 = Clock::now();
  // No transaction starts at or after this time.
  const Clock::time_point stop_starting =
      options_.duration ? t0 + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*options_.duration))
                        : Clock::time_point::max();
  uint64_t started = 0;
  auto may_start = [&](Clock::time_point now) {
    return (!options_.count || started < static_cast<uint64_t>(*options_.count)) &&
           now < stop_starting;
  };
  // When transaction `i` is due under --rate.
  auto due_at = [&](uint64_t i) {
    // Counted from t0, not from the previous start, so delays do not add up: at rate 1000,
    // transaction 250 is due 250 ms in. Call it only when a rate is set.
    return t0 + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(i) / *options_.rate));
  };

  while (true) {
    Clock::time_point now = Clock::now();
    if (!options_.rate) {
      // One start per turn, so that held transactions falling due are still closed between starts.
      // With a rate, the loop below catches up on all overdue starts.
      if (may_start(now)) Open(started++, now);
    } else {
      while (may_start(now) && due_at(started) <= now) Open(started++, now);
    }
    while (!held_.empty() && held_.front().due <= now) {
      const Held h = held_.front();
      held_.pop_front();
      Close(BuildTransaction(shape_, options_.seed, h.index, Pid(h.index), h.start_ms), h.index);
    }

    const bool starting = may_start(now);
    if (!starting && held_.empty()) break;
    if (starting && !options_.rate) continue;
    // Does not stay at max: past the two checks above, either a rated start is still to come or
    // held_ has an entry.
    Clock::time_point next = Clock::time_point::max();
    if (starting) next = due_at(started);
    if (!held_.empty() && held_.front().due < next) next = held_.front().due;
    // At rate 0.1 with a duration of 1 s, the next start is due at 10 s; waking at 1 s lets the
    // run end then.
    if (starting && stop_starting < next) next = stop_starting;
    std::this_thread::sleep_until(next);
  }

  summary_.elapsed_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  summary_.rate = summary_.elapsed_seconds > 0
                      ? static_cast<double>(summary_.transactions) / summary_.elapsed_seconds
                      : 0;
  return summary_;
}

}  // namespace tarvek::loadgen
