// The packets that open and close a transaction: UdpTxStartPack (1), UdpTxStartEndPack (254, a
// short request in one packet) and UdpTxEndPack (255). Each body is the prefix, then texts and
// number texts (body_codec.h) by version; "a-b" is a band, "n+" from n on:
//
// Start (1): Host Uri Ipaddr UAgent Ref WClientId, then
//   above 60000 IsStaticContents HttpMethod | 50001-60000 HttpMethod | 40001-50000 nothing |
//   30001-40000 IsStaticContents | 20001-30000 IsStaticContents, HttpMethod 20104+ |
//   up to 20000 HttpMethod 10103+.
// StartEnd (254): Host Uri Ipaddr UAgent Ref WClientId, then
//   above 50000 HttpMethod + Caller7, Status 50100+, McallerStepId XTraceId 50101+ |
//   40001-50000 nothing | 30001-40000 IsStaticContents Mtid Mdepth Mcaller |
//   20001-30000 IsStaticContents + Caller7 |
//   up to 20000 HttpMethod + Caller7, Status 10107+, McallerStepId XTraceId 10108+, Usage7 10110+.
// End (255):
//   above 60000 Host Uri + Caller6 (no McallerPoidKey), Status |
//   50001-60000 Host Uri + Caller7, Status 50100+, McallerStepId XTraceId 50101+ |
//   40001-50000 nothing | 30001-40000 Host Uri Mtid Mdepth McallerTxid, McallerPcode McallerSpec
//   McallerUrl McallerPoidKey 30102+, Status McallerStepId XTraceId 30103+ |
//   20001-30000 Host Uri + Caller7, Status 20104+ |
//   up to 20000 from 10102 on: Host Uri + Caller7, Status 10107+, McallerStepId XTraceId 10108+,
//   Usage7 10110+.
// Caller7 = Mtid Mdepth McallerTxid McallerPcode McallerSpec McallerUrl McallerPoidKey;
// Usage7 = PeakMem ElapsedUserCPUTime ElapsedSystemCPUTime EFuncCount ProfEFuncCount IFuncCount
// ProfIFuncCount.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/lang/pack/udp/abstract_pack.h"
#include "common/util/urlutil/url.h"

namespace tarvek::pack::udp {

// Fields of the request as the start packets carry them.
struct UdpTxRequestFields {
  std::string Host;
  std::string Uri;
  std::string Ipaddr;
  std::string UAgent;
  std::string Ref;
  std::string WClientId;
  std::string HttpMethod;
  std::string IsStaticContents;
  // Derived by Process.
  std::optional<urlutil::URL> ServiceURL;
  std::optional<urlutil::URL> RefererURL;
  bool IsStatic = false;

  static constexpr auto kTexts = std::make_tuple(
      &UdpTxRequestFields::Host, &UdpTxRequestFields::Uri, &UdpTxRequestFields::Ipaddr,
      &UdpTxRequestFields::UAgent, &UdpTxRequestFields::Ref, &UdpTxRequestFields::WClientId,
      &UdpTxRequestFields::HttpMethod, &UdpTxRequestFields::IsStaticContents);
};

// The multi-service trace values of the caller, the response status and the request's usage.
struct UdpTxCallerFields {
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;  // versions 30001-40000 of the start-and-end packet only
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;
  std::string McallerPoidKey;
  int32_t Status = 0;
  int64_t McallerStepId = 0;
  std::string XTraceId;
  int64_t PeakMem = 0;
  int32_t ElapsedUserCPUTime = 0;
  int32_t ElapsedSystemCPUTime = 0;
  int32_t EFuncCount = 0;
  int32_t ProfEFuncCount = 0;
  int32_t IFuncCount = 0;
  int32_t ProfIFuncCount = 0;
  // Derived by Process from McallerUrl.
  int32_t McallerUrlHash = 0;

  static constexpr auto kTexts =
      std::make_tuple(&UdpTxCallerFields::McallerSpec, &UdpTxCallerFields::McallerUrl,
                      &UdpTxCallerFields::McallerPoidKey, &UdpTxCallerFields::XTraceId);
};

struct UdpTxEndFields : UdpTxCallerFields {
  std::string Host;
  std::string Uri;
  std::optional<urlutil::URL> ServiceURL;  // derived by Process

  static constexpr auto kTexts = std::tuple_cat(
      UdpTxCallerFields::kTexts, std::make_tuple(&UdpTxEndFields::Host, &UdpTxEndFields::Uri));
};

struct UdpTxStartEndFields : UdpTxRequestFields, UdpTxCallerFields {
  static constexpr auto kTexts =
      std::tuple_cat(UdpTxRequestFields::kTexts, UdpTxCallerFields::kTexts);
};

class UdpTxStartPack final : public UdpPackBase<kTypeTxStart, UdpTxRequestFields, true> {
 public:
  // ServiceURL from Host and Uri, RefererURL from Ref, IsStatic from IsStaticContents.
  void Process() override;
  void Read(io::DataInputX& in) override;
  // Cuts Host, Uri, UAgent, Ref and WClientId to 2048 bytes, Ipaddr and HttpMethod to 256.
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  // IsStatic and its text "1" or "0".
  void SetStaticContents(bool is_static);
};

class UdpTxStartEndPack final : public UdpPackBase<kTypeTxStartEnd, UdpTxStartEndFields, true> {
 public:
  // As the start packet's, and McallerUrlHash from McallerUrl for the versions that carry it.
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  void SetStaticContents(bool is_static);
};

class UdpTxEndPack final : public UdpPackBase<kTypeTxEnd, UdpTxEndFields, true> {
 public:
  // ServiceURL when Host and Uri are both set; McallerUrlHash for the versions that carry it.
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
  // McallerUrlHash and its decimal text in McallerUrl.
  void SetMcallerUrlHash(int32_t hash);
};

inline std::unique_ptr<UdpTxStartPack> NewUdpTxStartPack() {
  return std::make_unique<UdpTxStartPack>();
}
inline std::unique_ptr<UdpTxStartEndPack> NewUdpTxStartEndPack() {
  return std::make_unique<UdpTxStartEndPack>();
}
inline std::unique_ptr<UdpTxEndPack> NewUdpTxEndPack() { return std::make_unique<UdpTxEndPack>(); }

}  // namespace tarvek::pack::udp
