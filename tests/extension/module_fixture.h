// Shared by the settings and life-cycle tests: runs the extension module in-process through the
// host runner with its packets sent to a loopback sink, and splits the datagrams that arrive into
// packets decoded by the agent's own readers.
#ifndef TARVEK_TESTS_EXTENSION_MODULE_FIXTURE_H_
#define TARVEK_TESTS_EXTENSION_MODULE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "php_tarvek.h"
#include "runner.h"
#include "tarvek_module.h"
#include "udp_sink.h"

namespace tarvek::testing {

inline constexpr int32_t kPacketVersion = 10110;

// One packet of a datagram: its header fields, its body and the transaction id that opens it.
struct Packet {
  uint8_t type = 0;
  int32_t version = 0;
  Bytes body;
  int64_t txid = 0;
};

inline int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// Splits a datagram as the agent's receiver does; a framing error fails the test.
inline std::vector<Packet> SplitDatagram(const std::vector<uint8_t>& datagram) {
  std::vector<Packet> packets;
  size_t at = 0;
  while (at < datagram.size()) {
    EXPECT_GE(datagram.size() - at, 17u) << "short packet header at " << at;
    if (datagram.size() - at < 17) break;
    Packet p;
    p.type = datagram[at];
    p.version = ReadInt32(&datagram[at + 1]);
    const int32_t length = ReadInt32(&datagram[at + 5]);
    EXPECT_GE(length, 8);
    EXPECT_LE(static_cast<size_t>(length), datagram.size() - at - 9);
    if (length < 8 || static_cast<size_t>(length) > datagram.size() - at - 9) break;
    p.body.assign(datagram.begin() + at + 9, datagram.begin() + at + 9 + length);
    p.txid = (int64_t{ReadInt32(&p.body[0])} << 32) | static_cast<uint32_t>(ReadInt32(&p.body[4]));
    packets.push_back(std::move(p));
    at += 9 + static_cast<size_t>(length);
  }
  return packets;
}

inline std::vector<Packet> SplitAll(const std::vector<UdpSink::Datagram>& datagrams) {
  std::vector<Packet> all;
  for (const auto& d : datagrams) {
    for (auto& p : SplitDatagram(d)) all.push_back(std::move(p));
  }
  return all;
}

inline std::vector<uint8_t> Types(const std::vector<Packet>& packets) {
  std::vector<uint8_t> types;
  for (const auto& p : packets) types.push_back(p.type);
  return types;
}

// The packet read back by the agent's reader of its type, as the concrete kind T.
template <typename T>
std::unique_ptr<T> Decode(const Packet& packet) {
  EXPECT_EQ(packet.version, kPacketVersion);
  pack::udp::UdpPackPtr read = pack::udp::ToPack(packet.type, packet.version, packet.body);
  T* typed = dynamic_cast<T*>(read.get());
  EXPECT_NE(typed, nullptr) << "type " << int{packet.type};
  if (typed == nullptr) return nullptr;
  read.release();
  return std::unique_ptr<T>(typed);
}

// A module of test functions, registered beside the extension by a test that needs them.
inline zend_module_entry TestModuleEntry(const char* name, const zend_function_entry* functions) {
  zend_module_entry entry{};
  entry.size = sizeof(zend_module_entry);
  entry.zend_api = ZEND_MODULE_API_NO;
  entry.zend_debug = ZEND_DEBUG;
  entry.zts = USING_ZTS;
  entry.name = name;
  entry.functions = functions;
  entry.version = "test";
  entry.build_id = ZEND_MODULE_BUILD_ID;
  return entry;
}

// A started module whose datagrams go to `sink`; every test owns one. `ini` is the configuration
// besides the agent's port (which points at the sink unless `ini` names it) and the shared-record
// client (off unless `ini` names it).
class ModuleFixture : public ::testing::Test {
 protected:
  void Start(const std::map<std::string, std::string>& ini = {}, bool to_sink = true) {
    host_ = std::make_unique<host::Host>(
        &tarvek_module_entry,
        host::TimeSeam{&tarvek_sys_gettimeofday, &tarvek_sys_clock_gettime, &tarvek_sys_getrusage});
    if (to_sink && ini.find("tarvek.net_udp_port") == ini.end()) {
      host_->SetIni("tarvek.net_udp_port", std::to_string(sink_.Port()));
    }
    // The host's shared record (default key) may belong to someone else: only tests that bring
    // their own record under a private key turn the client on.
    if (ini.find("tarvek.shm_enabled") == ini.end()) host_->SetIni("tarvek.shm_enabled", "0");
    for (const auto& [key, value] : ini) host_->SetIni(key, value);
    host_->Startup();
  }

  void TearDown() override {
    if (host_ != nullptr) host_->Shutdown();
    host_.reset();
  }

  host::RequestResult Run(const std::string& script_json) {
    host::RequestResult result = host_->Run(host::ParseScript(script_json, "test"));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.leaked_blocks, 0u) << "request memory left at request end";
    return result;
  }

  // Every packet that reached the sink so far.
  std::vector<Packet> Received() { return SplitAll(sink_.Drain()); }

  UdpSink sink_;
  std::unique_ptr<host::Host> host_;
};

}  // namespace tarvek::testing

#endif  // TARVEK_TESTS_EXTENSION_MODULE_FIXTURE_H_
