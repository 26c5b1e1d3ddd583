// Test fixture of the packet dispatch: datagram builders and a DispatchEnv whose every call is
// recorded, with a missing-start buffer on a ManualClock that the test drives itself.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/intake/dispatch_env.h"
#include "agent/intake/missing_profile_collector.h"
#include "agent/intake/udp_dispatch.h"
#include "common/base/bytes.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/abstract_pack.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::intake::testing {

inline constexpr int32_t kVersion = 10110;

// One packet: header (type, version, body length) and body.
inline Bytes Packet(uint8_t type, ByteView body, int32_t version = kVersion) {
  io::DataOutputX out;
  out.WriteByte(type).WriteInt(version).WriteInt(static_cast<int32_t>(body.size()));
  out.WriteBytes(body);
  return out.ToByteArray();
}

// A header announcing `length` body bytes, without the body.
inline Bytes Header(uint8_t type, int32_t length, int32_t version = kVersion) {
  io::DataOutputX out;
  out.WriteByte(type).WriteInt(version).WriteInt(length);
  return out.ToByteArray();
}

// The body of a transaction packet of `type` for `txid`, every other field at its default; an
// end packet gets `host`, `uri` and `elapsed`.
inline Bytes TxBody(uint8_t type, int64_t txid, const std::string& host = "",
                    const std::string& uri = "", int32_t elapsed = 0) {
  pack::udp::UdpPackPtr p = pack::udp::CreatePack(type, kVersion);
  auto* prefix = dynamic_cast<pack::udp::AbstractPack*>(p.get());
  prefix->Txid = txid;
  prefix->Elapsed = elapsed;
  if (auto* end = dynamic_cast<pack::udp::UdpTxEndPack*>(p.get())) {
    end->Host = host;
    end->Uri = uri;
  }
  io::DataOutputX out;
  p->Write(out);
  return out.ToByteArray();
}

inline Bytes TxPacket(uint8_t type, int64_t txid) { return Packet(type, TxBody(type, txid)); }

// Short texts: a signed 16-bit count and the bytes of each text.
inline Bytes ShortTexts(std::initializer_list<std::string> texts) {
  io::DataOutputX out;
  for (const std::string& t : texts) {
    out.WriteShort(static_cast<int16_t>(t.size()));
    out.WriteBytes(AsBytes(t));
  }
  return out.ToByteArray();
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Datagram FromLoopback(Bytes data) {
  return Datagram{std::move(data), UdpSender("127.0.0.1", 40000)};
}

struct Put {
  uint8_t type;
  int64_t txid;
  bool operator==(const Put&) const = default;
};

// Every call of the env, recorded under one lock (the concurrent test calls from three threads).
class Recorder {
 public:
  std::vector<Put> puts() const {
    MutexLock lock(mu_);
    return puts_;
  }
  std::vector<std::pair<std::string, std::string>> lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& [code, text] : lines()) out.push_back(code);
    return out;
  }
  void RecordPut(pack::udp::UdpPack* p) {
    auto* prefix = dynamic_cast<pack::udp::AbstractPack*>(p);
    MutexLock lock(mu_);
    puts_.push_back(Put{p->GetPackType(), prefix != nullptr ? prefix->Txid : 0});
    if (p->GetPackType() == pack::udp::kTypeTxStart) open_.insert(prefix->Txid);
    if (p->GetPackType() == pack::udp::kTypeTxEnd) open_.erase(prefix->Txid);
  }
  bool IsOpen(int64_t txid) const {
    MutexLock lock(mu_);
    return open_.count(txid) > 0;
  }
  void RecordLine(std::string_view code, std::string_view text) {
    MutexLock lock(mu_);
    lines_.emplace_back(std::string(code), std::string(text));
  }

  // Written by one test thread only.
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> sent;
  std::vector<std::pair<std::shared_ptr<pack::Pack>, bool>> tag_counts;
  std::vector<std::vector<std::string>> modules;
  std::vector<activestats::ActiveStats> stats;
  bool stats_full = false;

 private:
  mutable Mutex mu_;
  std::vector<Put> puts_ GUARDED_BY(mu_);
  std::set<int64_t> open_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
};

// A recording env and buffer over a ManualClock; the configuration is `conf`, replaceable.
class DispatchFixture {
 public:
  explicit DispatchFixture(dateutil::Clock* clock = nullptr)
      : clock_(clock != nullptr ? clock : &manual_),
        conf_(agent::testing::ConfigWith()),
        missing_(std::make_unique<MissingProfileCollector>(MissingEnvOf())),
        dispatcher_(std::make_unique<UdpDispatcher>(EnvOf())) {}

  void SetConfig(const std::function<void(config::Config&)>& change) {
    MutexLock lock(conf_mu_);
    conf_ = agent::testing::ConfigWith(change);
  }
  // Rebuilds the dispatcher with `change` applied to its env.
  void ChangeEnv(const std::function<void(DispatchEnv&)>& change) {
    DispatchEnv env = EnvOf();
    change(env);
    dispatcher_ = std::make_unique<UdpDispatcher>(std::move(env));
  }

  MissingEnv MissingEnvOf() {
    MissingEnv env;
    env.config = [this] { return Conf(); };
    env.clock = clock_;
    env.tx_put = [this](pack::udp::UdpPack* p) { rec.RecordPut(p); };
    env.print = [this](std::string_view c, std::string_view t) { rec.RecordLine(c, t); };
    env.info = env.print;
    return env;
  }

  DispatchEnv EnvOf() {
    DispatchEnv env;
    env.config = [this] { return Conf(); };
    env.clock = clock_;
    env.tx_put = [this](pack::udp::UdpPack* p) { rec.RecordPut(p); };
    env.contains_txid = [this](int64_t txid) { return rec.IsOpen(txid); };
    env.missing = [this]() -> MissingProfileCollector& { return *missing_; };
    env.send = [this](pack::PackPtr p) { rec.sent.push_back(std::move(p)); };
    env.send_tag_count = [this](pack::PackPtr p, bool flush) {
      rec.tag_counts.emplace_back(std::move(p), flush);
    };
    env.send_module_dependency = [this](const std::vector<std::string>& lines) {
      rec.modules.push_back(lines);
    };
    env.offer_active_stats = [this](const activestats::ActiveStats& s) {
      if (rec.stats_full) return false;
      rec.stats.push_back(s);
      return true;
    };
    env.print = [this](std::string_view c, std::string_view t) { rec.RecordLine(c, t); };
    env.info = env.print;
    return env;
  }

  std::shared_ptr<const config::Config> Conf() const {
    MutexLock lock(conf_mu_);
    return conf_;
  }

  UdpDispatcher& dispatcher() { return *dispatcher_; }
  MissingProfileCollector& missing() { return *missing_; }
  dateutil::ManualClock& manual() { return manual_; }

  Recorder rec;

 private:
  dateutil::ManualClock manual_{1'700'000'000'000};
  dateutil::Clock* clock_;
  mutable Mutex conf_mu_;
  std::shared_ptr<const config::Config> conf_ GUARDED_BY(conf_mu_);
  std::unique_ptr<MissingProfileCollector> missing_;
  std::unique_ptr<UdpDispatcher> dispatcher_;
};

}  // namespace tarvek::agent::intake::testing
