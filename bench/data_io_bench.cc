// Writes and reads a typical mixed record with DataOutputX/DataInputX, against a baseline that
// copies the same number of bytes, field by field, into a buffer and back with memcpy. The
// counter x_vs_memcpy on the DataIO benchmarks is their time per record divided by the
// baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace {

using tarvek::Bytes;
using tarvek::io::DataInputX;
using tarvek::io::DataOutputX;

// Each DataIO benchmark hands its body to Measure, which takes the memcpy time per record first,
// then times the loop and reports the ratio. WriteRecord, ReadRecord and the size list in Baseline
// describe one field sequence three times, so a changed field has to be changed in all of them.
// The sample record and the baseline time are function-local statics, built on first use and
// shared by the benchmarks.
struct Record {
  int64_t decimals[4] = {0, 100, 70000, 1LL << 35};
  std::string url = "/api/v1/orders/checkout";
  std::string method = "POST";
  Bytes blob = Bytes(100, 0x42);
  int32_t status = 200;
  int64_t time = 1700000000123LL;
  float ratio = 0.75f;
  bool error = false;
};

// Baseline's constructor calls this before Measure starts its clock, so building the strings and
// the blob stays out of the timed loops.
const Record& Sample() {
  static const Record r;
  return r;
}

void WriteRecord(DataOutputX& out, const Record& r) {
  for (int64_t d : r.decimals) out.WriteDecimal(d);
  out.WriteText(r.url).WriteText(r.method).WriteBlob(r.blob);
  out.WriteInt(r.status).WriteLong(r.time).WriteFloat(r.ratio).WriteBool(r.error);
}

// Reads must follow WriteRecord's order exactly: four decimals, url, method, blob, then the
// fixed-size fields. DoNotOptimize keeps the compiler from dropping results nobody uses.
void ReadRecord(DataInputX& in) {
  for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(in.ReadDecimal());
  benchmark::DoNotOptimize(in.ReadText());
  benchmark::DoNotOptimize(in.ReadText());
  benchmark::DoNotOptimize(in.ReadBlob());
  benchmark::DoNotOptimize(in.ReadInt());
  benchmark::DoNotOptimize(in.ReadLong());
  benchmark::DoNotOptimize(in.ReadFloat());
  benchmark::DoNotOptimize(in.ReadBool());
}

size_t EncodedSize() {
  DataOutputX out;
  WriteRecord(out, Sample());
  return out.ToByteArray().size();
}

// The same field layout moved with memcpy: each field is copied into the buffer and back out.
struct Baseline {
  uint8_t buf[512];
  uint8_t back[512];
  size_t field_sizes[12];
  size_t n_fields = 0;
  size_t total = 0;

  Baseline() {
    const Record& r = Sample();
    // Bytes per field in WriteRecord's order, with one length byte ahead of each text and the
    // blob: 14 for the decimals, 24 + 5 + 101, then 17, so total is 161. The list must stay within
    // 12 entries and the sum within 512 bytes.
    const size_t sizes[] = {1, 3, 4, 6, 1 + r.url.size(), 1 + r.method.size(), 1 + r.blob.size(),
                            4, 8, 4, 1};
    for (size_t s : sizes) {
      field_sizes[n_fields++] = s;
      total += s;
    }
  }

  // src must hold at least total bytes.
  void Run(const uint8_t* src) {
    size_t at = 0;
    for (size_t i = 0; i < n_fields; ++i) {
      std::memcpy(buf + at, src + at, field_sizes[i]);
      at += field_sizes[i];
    }
    // Makes the compiler treat buf as written out, so the two copy passes cannot be merged into
    // one.
    benchmark::ClobberMemory();
    at = 0;
    for (size_t i = 0; i < n_fields; ++i) {
      std::memcpy(back + at, buf + at, field_sizes[i]);
      at += field_sizes[i];
    }
    benchmark::DoNotOptimize(back);
  }
};

// Nanoseconds per baseline record, measured once per process.
double BaselineNs() {
  static const double ns = [] {
    Baseline b;
    uint8_t src[512] = {};
    constexpr int kRounds = 2000000;
    for (int i = 0; i < kRounds / 10; ++i) b.Run(src);  // warm up
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) b.Run(src);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
  }();
  return ns;
}

template <typename F>
void Measure(benchmark::State& state, F body) {
  // Taken before t0, because the first call runs 2,200,000 baseline rounds.
  const double baseline = BaselineNs();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  // The divisor covers copying in and back, even for the benchmarks that only write or only read.
  state.counters["x_vs_memcpy"] = ns / baseline;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * EncodedSize()));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  Baseline b;
  uint8_t src[512] = {};
  for (auto _ : state) b.Run(src);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.total));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_DataIOWriteRecord(benchmark::State& state) {
  Measure(state, [] {
    DataOutputX out;
    WriteRecord(out, Sample());
    benchmark::DoNotOptimize(out.ToByteArray().data());
  });
}
BENCHMARK(BM_DataIOWriteRecord);

void BM_DataIOReadRecord(benchmark::State& state) {
  DataOutputX out;
  WriteRecord(out, Sample());
  const Bytes wire = out.ToByteArray();
  Measure(state, [&] {
    // A new reader per iteration starts again at the first byte of wire, which was encoded once
    // outside the timing.
    DataInputX in(wire);
    ReadRecord(in);
  });
}
BENCHMARK(BM_DataIOReadRecord);

void BM_DataIOWriteReadRecord(benchmark::State& state) {
  Measure(state, [] {
    DataOutputX out;
    WriteRecord(out, Sample());
    DataInputX in(out.ToByteArray());
    ReadRecord(in);
  });
}
BENCHMARK(BM_DataIOWriteReadRecord);

}  // namespace

BENCHMARK_MAIN();
