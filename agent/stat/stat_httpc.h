// StatHttpc: the outgoing HTTP calls of the current statistics period, one HttpcRec per HTTPC key
// (URL hash, host hash, port).
//
// HTTPC hashes, in 64-bit arithmetic that wraps over the sign-extended fields, to
// host x 961 + port x 31 + url + 29791; two keys are equal when they are the same object or all
// three fields are equal (a key of another kind is unequal).
//
// A StatTable (stat_table.h): at most stat_httpc_max_count records, the configuration observer
// "StatHttpc"; Send(time) hands one StatHttpcPack to the send seam, and a fault there is logged
// "KX522" and the period's records are lost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_seams.h"
#include "agent/stat/stat_table.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/service/httpc_rec.h"
#include "common/util/hmap/linked_key.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::agent::stat {

class HTTPC final : public hmap::LinkedKey {
 public:
  HTTPC(int32_t url, int32_t host, int32_t port) : url(url), host(host), port(port) {}

  bool Equals(const hmap::LinkedKey& other) const override;
  uint64_t Hash() const override;
  // "[<url>, <host>, <port>]"
  std::string ToString() const override;

  const int32_t url;
  const int32_t host;
  const int32_t port;
};

struct StatHttpcTraits {
  static constexpr std::string_view kName = "StatHttpc";
  using Key = HTTPC;
  using Rec = service::HttpcRec;
  using Map = hmap::LinkedMap<std::shared_ptr<Rec>>;
  static constexpr int32_t kBuckets = 101;
  static constexpr float kLoadFactor = 0.75f;
  static constexpr std::string_view kSendFaultCode = "KX522";
  static constexpr std::string_view kSendFaultText = "StatHttpc.Send Error";

  static hmap::LinkedKeyPtr MapKey(const Key& key) { return std::make_shared<const HTTPC>(key); }
  // (Url, Host, Port, TimeMin 2147483647)
  static std::shared_ptr<Rec> NewRec(const Key& key);
  static int32_t Limit(const config::Config& config) { return config.StatHttpcMaxCount; }
  static std::unique_ptr<pack::StatHttpcPack> NewPack(const StatSeams&) {
    return pack::NewStatHttpcPack();
  }
};

class StatHttpc final : public StatTable<StatHttpcTraits> {
 public:
  using StatTable::StatTable;

  // One call (AddElapsed). Nothing for url 0 or a refused key. A fault is logged "KX521".
  void AddHttpcTime(int32_t service, int32_t url, int32_t host, int32_t port, int32_t elapsed,
                    bool error);
};

}  // namespace tarvek::agent::stat
