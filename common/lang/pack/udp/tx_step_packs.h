// The other transaction step packets: UdpTxHttpcPack (7, outgoing HTTP call), UdpTxErrorPack
// (10), UdpTxMessagePack (11), UdpTxMethodPack (12), UdpTxSecureMessagePack (13, request
// parameters) and UdpTxWebSocketPack (16, socket). Each body is the prefix, then texts and number
// texts (body_codec.h) by version; EES = ErrorType ErrorMessage Stack:
//
// Httpc (7):     Url, then above 60000 StepId | 50001-60000 StepId EES | 40001-50000 nothing |
//                30001-40000 StepId EES | 20001-30000 StepId | up to 20000: nothing below
//                10102, StepId 10102-10104, StepId EES from 10105 on.
// Error (10):    ErrorType ErrorMessage, then Stack for 20001-40000 only.
// Message (11), SecureMessage (13): Hash Value Desc. The writer of 11 cuts Hash to 2048 bytes
//                and Desc to 32768.
// Method (12):   Method Stack.
// WebSocket (16): IpAddr, Port, Elapsed (its own, beside the prefix's), Error.
//
// Process of the HTTP call parses Url into HttpcURL (also when empty); the others do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/lang/pack/udp/abstract_pack.h"
#include "common/util/urlutil/url.h"

namespace tarvek::pack::udp {

struct UdpTxHttpcFields {
  std::string Url;
  int64_t StepId = 0;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
  std::optional<urlutil::URL> HttpcURL;  // derived by Process

  static constexpr auto kTexts =
      std::make_tuple(&UdpTxHttpcFields::Url, &UdpTxHttpcFields::ErrorType,
                      &UdpTxHttpcFields::ErrorMessage, &UdpTxHttpcFields::Stack);
};

struct UdpTxErrorFields {
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;

  static constexpr auto kTexts = std::make_tuple(
      &UdpTxErrorFields::ErrorType, &UdpTxErrorFields::ErrorMessage, &UdpTxErrorFields::Stack);
};

struct UdpTxMessageFields {
  std::string Hash;  // the message title
  std::string Value;
  std::string Desc;
};

struct UdpTxMethodFields {
  std::string Method;
  std::string Stack;

  static constexpr auto kTexts =
      std::make_tuple(&UdpTxMethodFields::Method, &UdpTxMethodFields::Stack);
};

struct UdpTxWebSocketFields {
  std::string IpAddr;
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
};

class UdpTxHttpcPack final : public UdpPackBase<kTypeTxHttpc, UdpTxHttpcFields, false> {
 public:
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpTxErrorPack final : public UdpPackBase<kTypeTxError, UdpTxErrorFields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

// Names mapped to lists of texts, as the header and parameter messages take them.
using TextListMap = std::map<std::string, std::vector<std::string>>;

class UdpTxMessagePack final : public UdpPackBase<kTypeTxMessage, UdpTxMessageFields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  // Desc becomes ParseHeader(headers, 20, 255, 256).
  void SetHeader(const TextListMap* headers);
};

class UdpTxSecureMessagePack final
    : public UdpPackBase<kTypeTxSecureMessage, UdpTxMessageFields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  // Desc becomes ParseParameter(params, 20, 255, 256).
  void SetParameter(const TextListMap* params);
};

class UdpTxMethodPack final : public UdpPackBase<kTypeTxMethod, UdpTxMethodFields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

class UdpTxWebSocketPack final : public UdpPackBase<kTypeTxWebSocket, UdpTxWebSocketFields, false> {
 public:
  // The socket's own elapsed time; the prefix's is AbstractPack::Elapsed.
  using UdpTxWebSocketFields::Elapsed;

  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

// The map as lines, in map order: per entry the name cut to name_limit bytes and "="; when the
// list is not empty its first text cut to value_limit bytes and a line feed (further texts are
// left out; an empty list writes no line feed). At most count_limit entries are written. An
// absent or empty map, or a negative count_limit, gives the empty text.
std::string ParseHeader(const TextListMap* map, int count_limit, int name_limit, int value_limit);
std::string ParseParameter(const TextListMap* map, int count_limit, int name_limit,
                           int value_limit);

inline std::unique_ptr<UdpTxHttpcPack> NewUdpTxHttpcPack() {
  return std::make_unique<UdpTxHttpcPack>();
}
inline std::unique_ptr<UdpTxErrorPack> NewUdpTxErrorPack() {
  return std::make_unique<UdpTxErrorPack>();
}
inline std::unique_ptr<UdpTxMessagePack> NewUdpTxMessagePack() {
  return std::make_unique<UdpTxMessagePack>();
}
inline std::unique_ptr<UdpTxSecureMessagePack> NewUdpTxSecureMessagePack() {
  return std::make_unique<UdpTxSecureMessagePack>();
}
inline std::unique_ptr<UdpTxMethodPack> NewUdpTxMethodPack() {
  return std::make_unique<UdpTxMethodPack>();
}
inline std::unique_ptr<UdpTxWebSocketPack> NewUdpTxWebSocketPack() {
  return std::make_unique<UdpTxWebSocketPack>();
}

}  // namespace tarvek::pack::udp
