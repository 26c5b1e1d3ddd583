/*
 * Generates wire-ready PHP-style transactions and deliberately broken datagrams from random
 * streams. BuildTransaction seeds one stream from the run seed and index, fixes the facts its
 * packets share in a Request, then builds start, steps and end in that order; each pack gets its
 * common fields from SetPrefix and its bytes from EncodePacket. All draws of a transaction come
 * from that single stream, so adding, removing or moving one changes the values drawn after it.
 * BuildMalformed instead draws from the generator its caller passes in.
 */
#include "tools/loadgen/workload.h"

#include <string>

#include "common/base/format.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"

namespace tarvek::loadgen {
namespace {

namespace udp = pack::udp;

// The PHP side numbers a request's steps from 10; -1 is "no parent".
constexpr int32_t kFirstStepIndex = 10;
constexpr int32_t kNoParent = -1;

constexpr const char* kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Mobile/15E148",
    "curl/8.5.0",
};
// Indexed by service number modulo 3, so a service keeps its host: service 4 is on
// api.example.test. The modulus in BuildTransaction must follow the length of this array.
constexpr const char* kHosts[] = {"shop.example.test", "api.example.test", "admin.example.test"};
constexpr const char* kErrorTypes[] = {"PDOException", "RuntimeException", "ErrorException",
                                       "InvalidArgumentException"};
constexpr const char* kMethods[] = {"handle", "find", "save", "render", "authorize"};

// The facts of one transaction that its packets share.
struct Request {
  int64_t txid;
  int32_t pid;
  // In the range 0 to services - 1; it also selects the table names, database, backend and host.
  int service;
  std::string host;
  std::string uri;
  int64_t start_ms;
  int32_t elapsed;
};

// Fills the fields common to start, step and end packs. The process id doubles as the thread id,
// and every pack is parentless, so steps form a flat list told apart by index.
void SetPrefix(udp::AbstractPack& p, const Request& r, int64_t time, int32_t elapsed, int64_t cpu,
               int64_t mem, int32_t index) {
  p.Txid = r.txid;
  p.Time = time;
  p.Elapsed = elapsed;
  p.Cpu = cpu;
  p.Mem = mem;
  p.Pid = r.pid;
  p.ThreadId = r.pid;
  p.Index = index;
  p.Parent = kNoParent;
}

// One of the service's statement shapes with fresh literals, so the agent's normaliser folds
// them into a few texts per service.
std::string SqlText(Rng& rng, int service) {
  // The service number is part of the table name and the IN list has a fixed length, so only
  // literals vary within a shape: 10 services give at most 40 texts once literals are folded.
  switch (rng.Below(4)) {
    case 0:
      return Sprintf("SELECT id, name, price FROM svc%d_items WHERE id = %d AND status = '%s'",
                     service, rng.Between(1, 99999), rng.Below(2) == 0 ? "open" : "closed");
    case 1:
      return Sprintf("UPDATE svc%d_users SET last_seen = %d, visits = visits + 1 WHERE id = %d",
                     service, 1700000000 + rng.Between(0, 99999999), rng.Between(1, 99999));
    case 2:
      return Sprintf(
          "INSERT INTO svc%d_audit (user_id, action, amount) VALUES (%d, 'order-%d', %d.%02d)",
          service, rng.Between(1, 99999), rng.Between(1, 9999), rng.Between(0, 999),
          rng.Between(0, 99));
    default:
      return Sprintf(
          "SELECT COUNT(*) FROM svc%d_orders WHERE user_id IN (%d, %d, %d) AND total > %d", service,
          rng.Between(1, 99999), rng.Between(1, 99999), rng.Between(1, 99999), rng.Between(0, 500));
  }
}

// The step at `index` of the request, starting `offset` ms after the request.
Bytes BuildStep(Rng& rng, const WorkloadShape& shape, const Request& r, int32_t index,
                int64_t offset, int32_t elapsed, uint8_t& type) {
  const int64_t time = r.start_ms + offset;
  // CPU time stays within the step's own duration; a step of 0 ms gets 0.
  const int64_t cpu = rng.Between(0, elapsed);
  const int64_t mem = rng.Between(1, 512) * 1024;
  // Errors are drawn first and the other kinds split what remains 5:3:2. With an error share of
  // 0.05, that is about 5% errors, 47.5% SQL, 28.5% methods and 19% HTTP calls.
  if (rng.Chance(shape.error_share)) {
    type = udp::kTypeTxError;
    udp::UdpTxErrorPack p;
    // An error is reported with no duration, yet the caller still advances by the drawn one, which
    // leaves a gap before the next step.
    SetPrefix(p, r, time, 0, cpu, mem, index);
    p.ErrorType = rng.Pick(kErrorTypes);
    p.ErrorMessage =
        Sprintf("request %d failed for user %d", rng.Between(1, 99999), rng.Between(1, 99999));
    return EncodePacket(p);
  }
  const uint64_t kind = rng.Below(10);
  if (kind < 5) {
    type = udp::kTypeTxSql;
    udp::UdpTxSqlPack p;
    SetPrefix(p, r, time, elapsed, cpu, mem, index);
    // Services share three database hosts but have their own schema: service 7 uses db1 and svc7.
    p.Dbc =
        Sprintf("mysql:host=db%d.example.test;port=3306;dbname=svc%d", r.service % 3, r.service);
    p.Sql = SqlText(rng, r.service);
    return EncodePacket(p);
  }
  if (kind < 8) {
    type = udp::kTypeTxMethod;
    udp::UdpTxMethodPack p;
    SetPrefix(p, r, time, elapsed, cpu, mem, index);
    p.Method = Sprintf("App\\Svc%d\\Controller::%s", r.service, rng.Pick(kMethods));
    return EncodePacket(p);
  }
  type = udp::kTypeTxHttpc;
  udp::UdpTxHttpcPack p;
  SetPrefix(p, r, time, elapsed, cpu, mem, index);
  p.Url = Sprintf("http://backend%d.example.test:8080/v1/svc/%d/items/%d?lang=en", r.service % 5,
                  r.service, rng.Between(1, 99999));
  return EncodePacket(p);
}

}  // namespace

Bytes EncodePacket(udp::UdpPack& pack) {
  // Set before Write so that the body is written at the same version the header announces.
  pack.SetVersion(kPacketVersion);
  // The body goes into its own buffer first because the header in front of it needs its length.
  io::DataOutputX body;
  pack.Write(body);
  const Bytes& b = body.ToByteArray();
  io::DataOutputX out;
  out.WriteByte(pack.GetPackType());
  out.WriteInt(kPacketVersion);
  // Counts the body alone: a 100-byte body makes a 109-byte packet with its type, version and
  // length fields.
  out.WriteInt(static_cast<int32_t>(b.size()));
  out.WriteBytes(b);
  return out.ToByteArray();
}

TransactionPackets BuildTransaction(const WorkloadShape& shape, uint64_t seed, uint64_t index,
                                    int32_t pid, int64_t start_ms) {
  Rng rng(StreamSeed(seed, index));
  TransactionPackets tx;
  // A scrambled index: distinct for distinct indexes but for one chance in 2^63, positive, and
  // never 0, which the malformed datagrams carry.
  tx.txid = static_cast<int64_t>(Scramble(StreamSeed(seed, 0) ^ index) >> 1);
  if (tx.txid == 0) tx.txid = 1;

  Request r;
  r.txid = tx.txid;
  r.pid = pid;
  r.service = static_cast<int>(rng.Below(static_cast<uint64_t>(shape.services)));
  r.host = kHosts[r.service % 3];
  r.uri = Sprintf("/svc/%d/%d", r.service, rng.Between(1, 99999));
  r.start_ms = start_ms;
  // With a non-negative hold this is at least 5 ms, which keeps the ranges drawn from it below
  // valid. A hold of 2000 gives 2005 to 2800 ms. The sum must fit in 32 bits, or about 24 days.
  r.elapsed = static_cast<int32_t>(shape.hold_ms + rng.Between(5, 800));

  const bool post = rng.Below(10) < 3;
  const int64_t start_cpu = rng.Between(0, 100000);
  const int64_t start_mem = rng.Between(2, 8) * 1024 * 1024;

  udp::UdpTxStartPack start;
  SetPrefix(start, r, start_ms, 0, start_cpu, start_mem, kFirstStepIndex);
  start.Host = r.host;
  start.Uri = r.uri;
  start.Ipaddr = Sprintf("10.%d.%d.%d", rng.Below(256), rng.Below(256), rng.Between(1, 254));
  start.UAgent = rng.Pick(kUserAgents);
  // The coin is tossed whether or not a referrer is set, so later draws do not depend on the
  // outcome.
  if (rng.Below(2) == 0) start.Ref = Sprintf("https://%s/svc/%d/", r.host, r.service);
  start.WClientId = Sprintf("u%d", rng.Between(1, 5000));
  start.HttpMethod = post ? "POST" : "GET";
  tx.start = EncodePacket(start);

  // Steps share the request's time in order; each gets a slice of what is left.
  tx.steps.reserve(static_cast<size_t>(shape.steps));
  // Start of the next step, in ms after the request; it never passes the request's elapsed time.
  int64_t offset = 0;
  for (int i = 0; i < shape.steps; ++i) {
    const int64_t left = r.elapsed - offset;
    // The cap is an even share of the time left. With 400 ms and 5 steps the first takes at most
    // 80; if it takes 30, the second takes at most 370 / 4 = 92. The divisor is 1 for the last
    // step, which may use all the rest. When less than 1 ms per step is left, the cap rounds down
    // to 0.
    const int32_t step_elapsed = static_cast<int32_t>(rng.Between(0, left / (shape.steps - i)));
    uint8_t type = 0;
    tx.steps.push_back(BuildStep(rng, shape, r, kFirstStepIndex + i, offset, step_elapsed, type));
    // Kept parallel to the steps, so entry i gives the type of step i without parsing its bytes.
    tx.step_types.push_back(type);
    if (type == udp::kTypeTxError) ++tx.errors;
    offset += step_elapsed;
  }
  // Half the steps, rounded up, go early: 3 of 5, or 1 of 1. They are still built with times at or
  // after the start; only the sending order is affected.
  if (shape.steps > 0 && rng.Chance(shape.early_share)) tx.early_steps = (shape.steps + 1) / 2;

  udp::UdpTxEndPack end;
  // CPU grows by at least 1 and memory by 0 to 4 MiB over the start's values, so neither goes
  // backwards. The index follows the last step: five steps take 10 to 14 and the end takes 15.
  SetPrefix(end, r, start_ms + r.elapsed, r.elapsed, start_cpu + rng.Between(1, r.elapsed),
            start_mem + rng.Between(0, 4) * 1024 * 1024, kFirstStepIndex + shape.steps);
  end.Host = r.host;
  end.Uri = r.uri;
  // A single error step is enough to turn the whole request into a 500.
  end.Status = tx.errors > 0 ? 500 : 200;
  // Built on the memory value SetPrefix has just stored, so the peak is never below it.
  end.PeakMem = end.Mem + rng.Between(0, 1024) * 1024;
  end.ElapsedUserCPUTime = static_cast<int32_t>(rng.Between(0, r.elapsed));
  end.ElapsedSystemCPUTime = static_cast<int32_t>(rng.Between(0, r.elapsed / 4));
  end.EFuncCount = static_cast<int32_t>(rng.Between(10, 5000));
  end.IFuncCount = static_cast<int32_t>(rng.Between(10, 5000));
  tx.end = EncodePacket(end);
  return tx;
}

Bytes BuildMalformed(Rng& rng) {
  io::DataOutputX out;
  switch (rng.Below(4)) {
    case 0: {  // a header cut short: fewer than the 17 bytes of header and transaction id
      out.WriteByte(udp::kTypeTxSql).WriteInt(kPacketVersion).WriteInt(64).WriteLong(0);
      Bytes b = out.ToByteArray();
      // At least one of the 17 bytes is lost. A cut to 16 leaves the 9-byte header whole and the
      // transaction id one byte short; a cut to 8 breaks the length field itself.
      b.resize(static_cast<size_t>(rng.Between(1, 16)));
      return b;
    }
    case 1: {  // a body length that runs past the end of the datagram
      const int32_t body = static_cast<int32_t>(rng.Between(8, 64));
      out.WriteByte(udp::kTypeTxSql).WriteInt(kPacketVersion);
      // The claimed length exceeds the bytes present by at least 1: a 20-byte body is announced as
      // 21 or more.
      out.WriteInt(body + static_cast<int32_t>(rng.Between(1, 100000)));
      out.WriteBytes(Bytes(static_cast<size_t>(body), 0));
      return out.ToByteArray();
    }
    case 2: {  // a negative body length
      out.WriteByte(udp::kTypeTxSql).WriteInt(kPacketVersion);
      // Drawing a positive value and negating it cannot overflow, as the lowest result is
      // -INT32_MAX.
      out.WriteInt(-static_cast<int32_t>(rng.Between(1, INT32_MAX)));
      out.WriteBytes(Bytes(static_cast<size_t>(rng.Between(8, 64)), 0));
      return out.ToByteArray();
    }
    default: {  // random bytes
      // The minimum of 17 bytes leaves room for a full header and transaction id, so this kind
      // does not overlap with the cut-short one.
      Bytes b(static_cast<size_t>(rng.Between(17, 512)));
      for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng.Next());
      return b;
    }
  }
}

}  // namespace tarvek::loadgen
