/*
 * Turns the tick counters of /proc/stat into percentages by comparing each sample with the one
 * before. ParseCPUStat reads and sums the counters, pairs them with the rows in the probe's cache,
 * has Compute work out the shares and then replaces the cached rows, so each successful call
 * changes what the next one measures. GetCPUUtil repeats that until a comparison exists and
 * converts the rows to pack form.
 */
#include "agent/osinfo/cpu_probe.h"

#include <algorithm>
#include <string_view>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/strconv.h"

namespace tarvek::agent::osinfo {
namespace {

int64_t Counter(std::string_view word) { return ParseInt(word, 10, 64).Or(0); }

// A counter going from 100 to 150 while the row's total goes from 1000 to 1200 gives 50 * 100 /
// 200 = 25 percent. The caller rules out a diff of 0.
float Share(int64_t current, int64_t previous, float diff) {
  return static_cast<float>(WrapSub(current, previous)) * 100.0f / diff;
}

LinuxCPUStat Compute(const CpuStatRaw& cur, const CpuStatRaw& prev, const float loads[3]) {
  LinuxCPUStat row;
  // Set ahead of the early return, so a row without ticks still carries its name and the load
  // averages.
  row.Device = cur.Device;
  row.Load1 = loads[0];
  row.Load5 = loads[1];
  row.Load15 = loads[2];
  const float diff = static_cast<float>(WrapSub(cur.TotalCpuTime, prev.TotalCpuTime));
  // A row whose ticks did not advance (an idle-stopped or offline processor) has no defined
  // share: it reports zeros.
  if (diff == 0) return row;
  row.User = Share(cur.User, prev.User, diff);
  row.Nice = Share(cur.Nice, prev.Nice, diff);
  row.System = Share(cur.System, prev.System, diff);
  row.Idle = Share(cur.Idle, prev.Idle, diff);
  row.Iowait = Share(cur.Iowait, prev.Iowait, diff);
  row.Irq = Share(cur.Irq, prev.Irq, diff);
  row.Softirq = Share(cur.Softirq, prev.Softirq, diff);
  row.Steal = Share(cur.Steal, prev.Steal, diff);
  return row;
}

pack::CpuLinux ToCpuLinux(const LinuxCPUStat& row) {
  pack::CpuLinux cpu;
  cpu.User = row.User;
  cpu.System = row.System;
  cpu.Idle = row.Idle;
  cpu.Nice = row.Nice;
  cpu.Irq = row.Irq;
  cpu.Softirq = row.Softirq;
  cpu.Steal = row.Steal;
  cpu.Iowait = row.Iowait;
  cpu.Load1 = row.Load1;
  cpu.Load5 = row.Load5;
  cpu.Load15 = row.Load15;
  return cpu;
}

}  // namespace

Result<std::vector<LinuxCPUStat>> ParseCPUStat(const ProbeEnv& env) {
  using Rows = Result<std::vector<LinuxCPUStat>>;
  float loads[3] = {0, 0, 0};
  double raw_loads[3] = {0, 0, 0};
  // Unless all three averages are read, all stay 0.
  if (env.LoadAvg(raw_loads, 3) == 3) {
    for (int i = 0; i < 3; ++i) loads[i] = static_cast<float>(raw_loads[i]);
  }

  Result<std::string> text = ReadProbeFile(env.Path("/proc/stat"));
  if (!text.ok()) return Rows::Failure(text.error());

  std::vector<CpuStatRaw> raw;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    if (line.size() < 3 || line.substr(0, 3) != "cpu") continue;
    const std::vector<std::string_view> words = SplitFields(line);
    if (words.size() < 9) return Rows::Failure("malformed /proc/stats");
    CpuStatRaw row;
    row.Device = std::string(words[0]);
    // The order is that of the file's columns; word 0 is the name, so counter i comes from word i
    // + 1.
    int64_t* const counters[] = {&row.User,   &row.Nice, &row.System,  &row.Idle,
                                 &row.Iowait, &row.Irq,  &row.Softirq, &row.Steal};
    for (size_t i = 0; i < 8; ++i) {
      *counters[i] = Counter(words[i + 1]);
      row.TotalCpuTime = WrapAdd(row.TotalCpuTime, *counters[i]);
    }
    raw.push_back(std::move(row));
  }
  // With 2 usable processors and 9 cpu lines the table gets 9 rows; with 4 processors and 3 lines
  // it gets 5, the last two empty.
  const size_t rows = std::max(raw.size(), static_cast<size_t>(env.CpuCount()) + 1);
  raw.resize(rows);

  std::vector<LinuxCPUStat> result(rows);
  RateCounterCache& cache = env.Cache();
  if (auto previous = cache.Load<std::vector<CpuStatRaw>>(kCpuStatCacheKey)) {
    // Rows pair by position. A row the previous sample lacks (the table grew) has nothing to
    // compare with and stays zero.
    const size_t paired = std::min(rows, previous->size());
    for (size_t j = 0; j < paired; ++j) result[j] = Compute(raw[j], (*previous)[j], loads);
  }
  // Must follow the loop above, as it replaces the previous sample and gives raw away.
  cache.Save(kCpuStatCacheKey, std::move(raw));
  return result;
}

CpuUtil GetCPUUtil(const ProbeEnv& env) {
  Result<std::vector<LinuxCPUStat>> rows;
  for (int attempt = 1;; ++attempt) {
    rows = ParseCPUStat(env);
    // An unnamed first row means that there was no earlier sample or no cpu line. In the first
    // case the sample just saved serves the next attempt.
    if (rows.ok() && !rows.value().empty() && !rows.value().front().Device.empty()) break;
    if (attempt >= kCpuUtilTries) {
      throw Fault(rows.ok() ? "no previous cpu sample" : rows.error());
    }
    env.Sleep(1000);
  }
  CpuUtil util;
  for (const LinuxCPUStat& row : rows.value()) {
    if (row.Device == "cpu") {
      util.total = std::make_shared<const pack::CpuLinux>(ToCpuLinux(row));
    } else {
      util.cpus.push_back(ToCpuLinux(row));
    }
  }
  return util;
}

}  // namespace tarvek::agent::osinfo
