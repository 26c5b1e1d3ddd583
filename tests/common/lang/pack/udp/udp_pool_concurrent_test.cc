// Several intake tasks reading packets through the shared pools at once: every object read is
// whole and belongs to its reader alone until ClosePack.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/lang/pack/udp/udp_pack_factory.h"
#include "tests/common/lang/pack/udp/udp_test_fill.h"

namespace tarvek::pack::udp {
namespace {

using udptest::Fill;
using udptest::WriteBody;

TEST(UdpPoolConcurrentTest, ChurnFromSeveralThreads) {
  constexpr int32_t kVersion = 10110;
  const std::vector<uint8_t> types = {1,  2,  4,  7,  10, 11, 12,  13,  14, 15,
                                      16, 30, 39, 40, 41, 42, 230, 254, 255};
  // Per type: a body, and what a packet read from it writes back.
  std::map<uint8_t, std::pair<Bytes, Bytes>> cases;
  for (uint8_t type : types) {
    UdpPackPtr p = CreatePack(type, kVersion);
    Fill(*p);
    Bytes body = WriteBody(*p);
    UdpPackPtr q = ToPack(type, kVersion, body);
    cases[type] = {body, WriteBody(*q)};
    ClosePack(std::move(p));
    ClosePack(std::move(q));
  }

  constexpr int kThreads = 4;
  constexpr int kRounds = 1500;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<UdpPackPtr> held;  // several packets open at once, closed out of order
      for (int i = 0; i < kRounds; ++i) {
        const uint8_t type = types[(i * 7 + t) % types.size()];
        const auto& [body, expected] = cases.at(type);
        UdpPackPtr p = ToPack(type, kVersion, body);
        if (p->GetPackType() != type || WriteBody(*p) != expected) ++mismatches;
        held.push_back(std::move(p));
        if (held.size() == 3 || i % 5 == 0) {
          for (UdpPackPtr& h : held) {
            if (h->GetVersion() != kVersion) ++mismatches;
            ClosePack(std::move(h));
          }
          held.clear();
        }
      }
      for (UdpPackPtr& h : held) ClosePack(std::move(h));
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tarvek::pack::udp
