// Active-request packets: UdpActiveStackPack1 (39, a stack sample of a running request, after the
// prefix) and the replies to the agent's text commands, UdpActiveStackPack (40),
// UdpActiveStatsPack (41) and UdpDBConPoolPack (42), whose bodies are one text, Data, at every
// version (no prefix). Process splits Data:
//   40  "<any>, <txid>, <stack>[, ...]": TxId when the second part is a number (else kept),
//       Stack the third part; fewer than three parts is a fault.
//   41  five counts separated by ',': each read by the low-16-bit rule; any other count of parts
//       leaves ActiveStats empty.
//   42  pools separated by ',', each "pid|url|active|idle": the numbers read by the clamped rule,
//       the URL with its password hidden (connection_mask.h); parts with another field count are
//       skipped, the last good part wins.
// Splitting keeps empty parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/udp/abstract_pack.h"

namespace tarvek::pack::udp {

struct UdpActiveStack1Fields {
  std::string Stack;
};

struct UdpActiveStackFields {
  std::string Data;
  int64_t TxId = 0;
  std::string Stack;
};

struct UdpActiveStatsFields {
  std::string Data;
  std::vector<int16_t> ActiveStats;
};

struct UdpDBConPoolFields {
  std::string Data;
  int32_t Pid = 0;  // the pool's process id, beside the prefix's
  std::string Url;
  int32_t ActCnt = 0;
  int32_t InactCnt = 0;
};

class UdpActiveStackPack1 final
    : public UdpPackBase<kTypeActiveStack1, UdpActiveStack1Fields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpActiveStackPack final : public UdpPackBase<kTypeActiveStack, UdpActiveStackFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpActiveStatsPack final : public UdpPackBase<kTypeActiveStats, UdpActiveStatsFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  // Writes ActiveStats joined by ',' as the Data text (Data itself is not consulted).
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpDBConPoolPack final : public UdpPackBase<kTypeDbConPool, UdpDBConPoolFields, false> {
 public:
  // The pool's process id; the prefix's is AbstractPack::Pid.
  using UdpDBConPoolFields::Pid;

  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

inline std::unique_ptr<UdpActiveStackPack1> NewUdpActiveStackPack1() {
  return std::make_unique<UdpActiveStackPack1>();
}
inline std::unique_ptr<UdpActiveStackPack> NewUdpActiveStackPack() {
  return std::make_unique<UdpActiveStackPack>();
}
inline std::unique_ptr<UdpActiveStatsPack> NewUdpActiveStatsPack() {
  return std::make_unique<UdpActiveStatsPack>();
}
inline std::unique_ptr<UdpDBConPoolPack> NewUdpDBConPoolPack() {
  return std::make_unique<UdpDBConPoolPack>();
}

}  // namespace tarvek::pack::udp
