// The topology parse of a busy host, against splitting the same text into lines in the same run.
//
// The input is a 50,000-line "netstat -an -t" output made here: 40 listeners (wildcard, one
// address, loopback, tcp6), connections accepted on the listened ports from 20,000 client
// addresses, outbound connections to a pool of 1,000 endpoints, loopback and IPv6 connections.
// BM_SplitLines cuts the text at its line feeds (the baseline); BM_ParseNetstat files it into a
// node over two local addresses. x_vs_split is the time of a parse divided by the time of a
// split on the wall clock, x_vs_split_cpu the same on the thread's CPU time; node_bytes the size of
// the serialised node (attributes empty), listen and outer its link counts.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/topology/netstat.h"
#include "common/base/no_destructor.h"
#include "common/util/hmap/string_set.h"

namespace {

using namespace tarvek;
namespace topology = tarvek::agent::topology;

constexpr int kLines = 50'000;
constexpr int kListeners = 40;

std::string Endpoint(int a, int b, int c, int d, int port) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d) + ":" + std::to_string(port);
}

std::string SocketLine(std::string_view proto, const std::string& local, const std::string& foreign,
                       std::string_view state) {
  std::string line(proto);
  line += "        0      0 ";
  line += local;
  line.append(local.size() < 24 ? 24 - local.size() : 1, ' ');
  line += foreign;
  line.append(foreign.size() < 24 ? 24 - foreign.size() : 1, ' ');
  line += state;
  line += '\n';
  return line;
}

std::string MakeNetstatText() {
  std::string text(
      "Active Internet connections (servers and established)\n"
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n");
  for (int i = 0; i < kListeners; ++i) {
    const int port = 8000 + i;
    switch (i % 4) {
      case 0:
        text += SocketLine("tcp", "0.0.0.0:" + std::to_string(port), "0.0.0.0:*", "LISTEN");
        break;
      case 1:
        text += SocketLine("tcp", Endpoint(10, 0, 0, 5, port), "0.0.0.0:*", "LISTEN");
        break;
      case 2:
        text += SocketLine("tcp", Endpoint(127, 0, 0, 1, port), "0.0.0.0:*", "LISTEN");
        break;
      default:
        text += SocketLine("tcp6", ":::" + std::to_string(port), ":::*", "LISTEN");
    }
  }
  for (int i = 2 + kListeners; i < kLines; ++i) {
    const int kind = i % 20;
    if (kind < 11) {  // accepted from a client, on a port not bound to loopback only
      const int client = i % 20'000;
      const int listener = i % kListeners - (i % kListeners % 4 == 2 ? 1 : 0);
      text +=
          SocketLine("tcp", Endpoint(10, 0, 0, 5, 8000 + listener),
                     Endpoint(10, 2, client / 250, client % 250, 30000 + i % 30000), "ESTABLISHED");
    } else if (kind < 18) {  // outbound
      const int remote = i % 1000;
      text += SocketLine("tcp", Endpoint(192, 168, 1, 2, 32768 + i % 28000),
                         Endpoint(10, 1, remote / 100, remote % 100, 3306 + remote % 7),
                         kind == 17 ? "TIME_WAIT" : "ESTABLISHED");
    } else if (kind == 18) {  // loopback
      text += SocketLine("tcp", Endpoint(127, 0, 0, 1, 40000 + i % 20000), "127.0.0.1:6379",
                         "ESTABLISHED");
    } else {  // IPv6
      text += SocketLine("tcp6", "2001:db8::5:" + std::to_string(40000 + i % 20000),
                         "2001:db8::9:443", "ESTABLISHED");
    }
  }
  return text;
}

const std::string& NetstatText() {
  static const NoDestructor<std::string> text(MakeNetstatText());
  return *text;
}

std::shared_ptr<hmap::StringSet> LocalAddresses() {
  auto ips = hmap::NewStringSet();
  ips->Put("10.0.0.5");
  ips->Put("192.168.1.2");
  return ips;
}

// Cuts the text into lines; the number of lines.
size_t SplitLines(std::string_view text) {
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    benchmark::DoNotOptimize(line);
    ++count;
    start = end + 1;
  }
  return count;
}

// The calling thread's CPU time in ns.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Wall and CPU ns of one split, from BM_SplitLines (run first).
struct SplitCost {
  double ns = 0;
  double cpu_ns = 0;
};
SplitCost& Split() {
  static SplitCost cost;
  return cost;
}

void BM_SplitLines(benchmark::State& state) {
  const std::string& text = NetstatText();
  size_t lines = 0;
  const double c0 = ThreadCpuNs();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) lines = SplitLines(text);
  const auto t1 = std::chrono::steady_clock::now();
  const double n = static_cast<double>(state.iterations());
  Split().ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  Split().cpu_ns = (ThreadCpuNs() - c0) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond);

void BM_ParseNetstat(benchmark::State& state) {
  const std::string& text = NetstatText();
  const auto ips = LocalAddresses();
  std::shared_ptr<topology::NODE> node;
  const double c0 = ThreadCpuNs();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    node = topology::ParseNetstat(text, *ips);
    benchmark::DoNotOptimize(node.get());
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double n = static_cast<double>(state.iterations());
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  const double cpu_ns = (ThreadCpuNs() - c0) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["node_bytes"] = static_cast<double>(node->ToBytes().size());
  state.counters["listen"] = static_cast<double>(node->listen->Size());
  state.counters["outer"] = static_cast<double>(node->outer->Size());
  if (Split().ns > 0) state.counters["x_vs_split"] = ns / Split().ns;
  if (Split().cpu_ns > 0) state.counters["x_vs_split_cpu"] = cpu_ns / Split().cpu_ns;
}
BENCHMARK(BM_ParseNetstat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
