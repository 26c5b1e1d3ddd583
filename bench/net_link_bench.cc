// Packs per second through the send queue and the collector link at levels 0 and 128, against
// raw TCP loopback throughput of the same frame bytes in the same run (reported as a ratio), and
// the senders' CPU time per pack. Packs of one entry (BM_LinkOneValuePacks) show the link's own
// work per frame, apart from what writing and freeing a pack of many entries costs.
// The collector here is a loopback sink that answers the key request and counts and discards the
// rest; a batch counts as sent once all its bytes have reached the sink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/net/frame.h"
#include "agent/net/link_conn.h"
#include "agent/net/tcp_link.h"
#include "bench/loopback_sink.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::net {
namespace {

using bench::LoopbackSink;
using bench::SinkLink;

// Waits without spinning, so that the waiting thread does not take CPU time from the senders.
void Nap() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

void WaitForBytes(const LoopbackSink& sink, int64_t bytes) {
  while (sink.bytes() < bytes) Nap();
}

double& RawRate(int32_t level) {
  static double rates[2] = {0, 0};
  return rates[level == 0 ? 0 : 1];
}

pack::PackPtr SamplePack() {
  auto p = pack::NewParamPack();
  for (int i = 0; i < 20; ++i) p->PutString("key" + std::to_string(i), "value of moderate size");
  return p;
}

// A pack of about the same stream size with one entry: a small part of SamplePack's cost to write
// and to free, so that the link's own work per frame stands out.
pack::PackPtr OneValuePack() {
  auto p = pack::NewParamPack();
  p->PutString("key", std::string(560, 'v'));
  return p;
}

// The same frame bytes written straight to a loopback socket: the baseline of the ratio.
void BM_RawTcp(benchmark::State& state) {
  const int32_t level = static_cast<int32_t>(state.range(0));
  auto p = SamplePack();
  secure::SessionKeys keys;
  keys.Cypher =
      crypto::NewCypherLevel(Bytes(16, 1), 5, 128, [](std::string_view, std::string_view) {});
  Bytes frame = MakeFrame(2, 1, 2, 3, EncodePayload(SecurityFlag::kCipher, *p, level, keys));
  LoopbackSink sink(keys.Cypher, 0);
  auto conn = LinkConn::Dial("127.0.0.1", sink.port(), 1000).value();
  Bytes hello = MakeFrame(253, 1, 2, 0, {});
  if (const Result<void> sent = conn->WriteAll(hello); !sent.ok()) {
    state.SkipWithError(sent.error().c_str());
    return;
  }
  const int kBatch = 1000;
  Bytes batch;
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  const int64_t base = sink.bytes();
  int64_t packs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A failed write would leave the wait below waiting for ever.
    if (const Result<void> sent = conn->WriteAll(batch); !sent.ok()) {
      state.SkipWithError(sent.error().c_str());
      break;
    }
    packs += kBatch;
    WaitForBytes(sink, base + packs * static_cast<int64_t>(frame.size()));
  }
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  RawRate(level) = static_cast<double>(packs) / dt.count();
  state.SetItemsProcessed(packs);
  state.SetBytesProcessed(packs * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RawTcp)->Arg(0)->Arg(128)->UseRealTime();

// The on-CPU time of the sender tasks (the threads named net-sender), read from their schedstat
// files, which stay open so that a reading costs two system calls per task.
class SenderCpu {
 public:
  SenderCpu() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "net-sender") continue;
      const int fd = ::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~SenderCpu() {
    for (int fd : fds_) ::close(fd);
  }
  SenderCpu(const SenderCpu&) = delete;
  SenderCpu& operator=(const SenderCpu&) = delete;

  bool empty() const { return fds_.empty(); }
  // Nanoseconds on CPU so far, summed over the senders.
  int64_t Ns() const {
    int64_t ns = 0;
    for (int fd : fds_) {
      char text[128];
      const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
      if (n <= 0) continue;
      text[n] = 0;
      ns += std::strtoll(text, nullptr, 10);
    }
    return ns;
  }

 private:
  std::vector<int> fds_;
};

// Batches of packs made by `make` through the link, until all their bytes have reached the sink;
// `vs_raw` when the packs are SamplePack's, whose frame BM_RawTcp writes.
void LinkPacks(benchmark::State& state, pack::PackPtr (*make)()) {
  const int32_t level = static_cast<int32_t>(state.range(0));
  SinkLink stack(level, [](LinkSettings& s) { s.net_send_queue1_size = 100000; });
  TcpLink& link = stack.link();
  const LoopbackSink& sink = stack.sink();

  pack::PackPtr p = make();
  const int kBatch = 1000;
  Bytes frame =
      MakeFrame(2, 1, 2, 3, EncodePayload(SecurityFlag::kCipher, *p, level, *stack.keys().Get()));
  const int64_t base = sink.bytes();
  int64_t packs = 0;
  std::chrono::duration<double> dt{0};
  int64_t sender_ns = 0;
  int64_t timed_packs = 0;              // the packs of the batches whose sender time was read
  std::optional<SenderCpu> sender_cpu;  // once the senders have started and taken their names
  std::vector<pack::PackPtr> batch;
  for (auto _ : state) {
    // Each send hands its pack over: the batch's packs are made outside the measured time.
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(make());
    if (!sender_cpu || sender_cpu->empty()) sender_cpu.emplace();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t cpu0 = sender_cpu->Ns();
    for (int i = 0; i < kBatch; ++i) {
      // The full queue drops a refused pack: the retry sends one made anew.
      while (!link.Send(SecurityFlag::kCipher, std::move(batch[i]), i == kBatch - 1)) {
        Nap();
        batch[i] = make();
      }
    }
    packs += kBatch;
    // Every frame of the batch has reached the collector (time-sync frames come on top).
    WaitForBytes(sink, base + packs * static_cast<int64_t>(frame.size()));
    dt += std::chrono::steady_clock::now() - t0;
    if (!sender_cpu->empty()) {
      sender_ns += sender_cpu->Ns() - cpu0;
      timed_packs += kBatch;
    }
  }
  state.SetItemsProcessed(packs);
  state.SetBytesProcessed(packs * static_cast<int64_t>(frame.size()));
  // What the senders spend per pack in CPU time while the batches go out (the last turn of a
  // batch frees its packs after that), which the other loads of the machine sway far less than
  // the elapsed time.
  if (timed_packs > 0) {
    state.counters["sender_ns"] = static_cast<double>(sender_ns) / static_cast<double>(timed_packs);
  }
  // Link throughput over raw loopback throughput of the same frame bytes (BM_RawTcp, run first).
  if (make == SamplePack && RawRate(level) > 0) {
    state.counters["vs_raw"] = static_cast<double>(packs) / dt.count() / RawRate(level);
  }
}

void BM_LinkPacks(benchmark::State& state) { LinkPacks(state, SamplePack); }
BENCHMARK(BM_LinkPacks)->Arg(0)->Arg(128)->UseRealTime();

void BM_LinkOneValuePacks(benchmark::State& state) { LinkPacks(state, OneValuePack); }
BENCHMARK(BM_LinkOneValuePacks)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace tarvek::agent::net

BENCHMARK_MAIN();
