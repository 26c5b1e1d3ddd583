// AbstractPack: the prefix record at the start of the transaction packets and of the active-stack
// sample (type 39), and UdpPackBase, the common base of every packet kind. Distinct from the
// collector pack header of common/lang/pack/abstract_pack.h.
//
// Prefix on the wire (big-endian two's complement), by packet version:
//   all          Txid (8), Time (8), Elapsed (4), Cpu (8), Mem (8), then
//   above 60000  Pid (4)
//   20001-60000  Pid (4), ThreadId (8)
//   up to 20000  Pid (4) from 10101 on, ThreadId (8) from 10104 on, Index (4) and Parent (4)
//                from 10109 on
// so a version-10110 prefix is 56 bytes and a version-50100 prefix 48. Ver comes from the packet
// header and Flush from the kind; neither is in the body. A field that a version does not carry
// keeps its cleared value (0; -1 for Index and Parent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/udp_pack.h"

namespace tarvek::pack::udp {

// The version of a new or cleared object; CreatePack always replaces it.
inline constexpr int32_t kDefaultVersion = 50100;

// Version bands, written as the layouts state them: up to n, above n, from n on, lo to hi.
constexpr bool UpTo(int32_t v, int32_t n) { return v <= n; }
constexpr bool Above(int32_t v, int32_t n) { return v > n; }
constexpr bool From(int32_t v, int32_t n) { return v >= n; }
constexpr bool InBand(int32_t v, int32_t lo, int32_t hi) { return lo <= v && v <= hi; }

struct AbstractPack {
  int32_t Ver = kDefaultVersion;
  int64_t Txid = 0;
  int64_t Time = 0;  // epoch ms
  int32_t Elapsed = 0;
  int64_t Cpu = 0;
  int64_t Mem = 0;
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  int32_t Index = -1;
  int32_t Parent = -1;
  bool Flush = false;

  // The prefix of the version in Ver; reading one of a version up to 20000 first sets Index and
  // Parent to -1.
  void ReadPrefix(io::DataInputX& in);
  void WritePrefix(io::DataOutputX& out) const;
  // "ver=<v> Txid=<id>,Time=<timestamp>,Elapsed=..,Cpu=..,Mem=..,Pid=..,Tid=.."
  std::string PrefixToString() const;
  // Ver 50100, numbers 0, Index and Parent -1, Flush as given.
  void ResetPrefix(bool flush);
};

// Texts up to this many bytes of room keep their room when their packet is cleared, so that a
// pooled packet reads its next texts without allocating; longer ones are dropped with it.
inline constexpr size_t kKeptTextRoom = 512;

// Puts a value-initialised body in the place of `body`, dropping its fields with their storage,
// except that the texts a body kind lists in `kTexts` (a tuple of pointers to its std::string
// members) keep their room up to kKeptTextRoom, emptied. A text missing from the list is only
// dropped; every field reads as value-initialised either way.
template <typename Body>
void ResetBody(Body& body) {
  Body fresh{};
  if constexpr (requires { Body::kTexts; }) {
    std::apply(
        [&](auto... member) {
          const auto keep = [](std::string& old, std::string& next) {
            if (old.capacity() > kKeptTextRoom) return;
            old.clear();
            next.swap(old);
          };
          (keep(body.*member, fresh.*member), ...);
        },
        Body::kTexts);
  }
  Body dropped = std::exchange(body, std::move(fresh));
}

// The base of a packet kind: the prefix fields, the body fields of `Body` and the operations that
// are the same for every kind. Flush starts as kFlushNew and returns to kFlushCleared on Clear.
template <uint8_t kType, typename Body, bool kFlushNew, bool kFlushCleared = kFlushNew>
class UdpPackBase : public UdpPack, public AbstractPack, public Body {
 public:
  static constexpr uint8_t kPackType = kType;

  UdpPackBase() { Flush = kFlushNew; }

  void Clear() override {
    ResetPrefix(kFlushCleared);
    ResetBody(static_cast<Body&>(*this));
  }
  uint8_t GetPackType() const override { return kType; }
  int32_t GetVersion() const override { return Ver; }
  bool IsFlush() const override { return Flush; }
  void Process() override {}
  void SetFlush(bool flush) override { Flush = flush; }
  void SetVersion(int32_t version) override { Ver = version; }
};

}  // namespace tarvek::pack::udp
