/*
 * Turns the per-process files under /proc into snapshots and the difference of two snapshots into
 * rates. MeasureProcessPerformance reads the machine-wide figures once, then visits each process
 * directory, where the Read helpers fill one ProcessInfo between them. The comparing form of
 * GetProcessPerfList does no reading of its own; the form taking a ProbeEnv supplies it with the
 * cached snapshot and a new one, and waits for a second one only when that gives no rows.
 * Cumulative counters become rates there, while memory, state and names are copied from the newer
 * snapshot.
 */
#include "agent/osinfo/process_probe.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "common/base/arith.h"
#include "common/base/strconv.h"

namespace tarvek::agent::osinfo {
namespace {

// Text that does not parse counts as 0, so one odd field does not cost the rest of the record.
int64_t Number(std::string_view word) { return ParseInt(word, 10, 64).Or(0); }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The piece after the first tab of a status line ("" without one).
std::string SecondTabPart(std::string_view line) {
  const std::vector<std::string_view> parts = SplitAt(line, '\t');
  return parts.size() > 1 ? std::string(parts[1]) : std::string();
}

// Maps the user id, kept as text, to the login name, so ReadStatus can look up the id without
// parsing it. When two lines share an id, the later one wins; an unreadable file gives an empty
// map and leaves User empty.
std::map<std::string, std::string> ReadUsers(const ProbeEnv& env) {
  std::map<std::string, std::string> users;
  Result<std::string> text = ReadProbeFile(env.Path("/etc/passwd"));
  if (!text.ok()) return users;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> parts = SplitAt(line, ':');
    if (parts.size() > 2) users[std::string(parts[2])] = std::string(parts[0]);
  }
  return users;
}

// Seconds of /proc/uptime; 0 when it cannot be read.
double ReadUptime(const ProbeEnv& env) {
  Result<std::string> text = ReadProbeFile(env.Path("/proc/uptime"));
  if (!text.ok()) return 0;
  // The file holds two numbers, such as "5000.25 9000.10"; only the first is the uptime. The line
  // end is stripped for a file with a single number.
  std::string_view first = SplitAt(text.value(), ' ').front();
  while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.remove_suffix(1);
  return ParseFloat(first).Or(0);
}

// Reads the status file; false when the process is a kernel thread to leave out.
bool ReadStatus(const std::string& dir, const std::map<std::string, std::string>& users,
                ProcessInfo& info) {
  Result<std::string> text = ReadProbeFile(dir + "/status");
  if (!text.ok()) return true;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    if (StartsWith(line, "Uid:")) {
      // The line reads "Uid:", then four ids split by tabs; the piece after the first tab is the
      // real user id.
      auto user = users.find(SecondTabPart(line));
      if (user != users.end()) info.User = user->second;
    } else if (StartsWith(line, "Name:")) {
      info.Cmd1 = SecondTabPart(line);
    } else if (StartsWith(line, "State:")) {
      info.State = SecondTabPart(line);
    } else if (StartsWith(line, "PPid")) {
      info.PPid = Number(SecondTabPart(line));
    }
  }
  // Process 2 is the parent of the kernel's threads, so both tests are needed to drop it and its
  // children. This relies on info.Pid being set before the call.
  return info.PPid != 2 && info.Pid != 2;
}

void ReadStat(const std::string& dir, double uptime, const SysConf& conf, ProcessInfo& info) {
  Result<std::string> text = ReadProbeFile(dir + "/stat");
  if (!text.ok()) return;
  // "pid (name) state ppid ...": the name may hold blanks and ") (", so the fields from the
  // third on are counted after the last ')'.
  const size_t close = text.value().rfind(')');
  if (close == std::string::npos) return;
  std::string_view rest = std::string_view(text.value()).substr(close + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const std::vector<std::string_view> words = SplitAt(rest, ' ');
  auto word = [&](size_t n) -> std::string_view {  // 1-based field number of the stat line
    // Field 3 is words[0], so field 14 is words[11]. A field past the end of a short line gives
    // empty text, which the parsers below turn into 0.
    return n >= 3 && n - 3 < words.size() ? words[n - 3] : std::string_view();
  };
  // Fields 14 and 15 are the ticks spent in user and in system mode.
  info.Cpu = ParseFloat(word(14)).Or(0) + ParseFloat(word(15)).Or(0);
  const Parsed<int64_t> start = ParseInt(word(22), 10, 32);  // saturates when out of range
  const int64_t start_ticks = start.status == ParseStatus::kSyntax ? 0 : start.value;
  const int64_t per_second = conf.clock_ticks > 0 ? conf.clock_ticks : 100;
  // Boot time plus the start offset. With Timestamp 1000000, uptime 5000 and 30000 start ticks at
  // 100 per second: 1000000 - 5000 + 300 = 995300. Timestamp must therefore be set before this
  // call.
  info.CreateTime = info.Timestamp - FloatToInt64(uptime) + start_ticks / per_second;
}

void ReadStatm(const std::string& dir, const SysConf& conf, int64_t total_memory,
               ProcessInfo& info) {
  Result<std::string> text = ReadProbeFile(dir + "/statm");
  if (!text.ok()) return;
  const std::vector<std::string_view> words = SplitFields(text.value());
  if (words.size() <= 2) return;
  // statm counts pages, not bytes: words[1] is the resident set and words[2] its shared part. 2560
  // pages of 4096 bytes give 10485760.
  const Parsed<int64_t> resident = ParseInt(words[1], 10, 64);
  if (resident.ok()) {
    info.MemoryBytes = WrapMul(resident.value, conf.page_size);
    // A failed sysconf call yields -1 pages and so a negative total; the percentage then stays 0.
    if (total_memory > 0) {
      info.MemoryPercent = static_cast<float>(static_cast<double>(info.MemoryBytes) /
                                              static_cast<double>(total_memory) * 100);
    }
  }
  const Parsed<int64_t> shared = ParseInt(words[2], 10, 64);
  if (shared.ok()) info.SharedMemory = WrapMul(shared.value, conf.page_size);
}

void ReadIo(const std::string& dir, ProcessInfo& info) {
  Result<std::string> text = ReadProbeFile(dir + "/io");
  if (!text.ok()) return;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> parts = SplitAt(line, ' ');
    if (parts.size() < 2) continue;
    // Matching from the start of the line keeps "cancelled_write_bytes" out of the write figure
    // below.
    if (StartsWith(line, "read_bytes")) {
      info.ReadBytes = Number(parts[1]);
    } else if (StartsWith(line, "write_bytes")) {
      info.WriteBytes = Number(parts[1]);
    }
  }
}

}  // namespace

Result<int64_t> GetTotalCpuTime(const ProbeEnv& env) {
  Result<std::string> text = ReadProbeFile(env.Path("/proc/stat"));
  if (!text.ok()) return Result<int64_t>::Failure(text.error());
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> words = SplitFields(line);
    // The exact match passes over the per-processor lines "cpu0", "cpu1" and so on, and takes the
    // machine-wide one.
    if (words.empty() || words[0] != "cpu") continue;
    int64_t total = 0;
    // The ninth and tenth counters, guest time, are already contained in the user and nice
    // counters; adding them would count that time twice.
    for (size_t i = 1; i <= 8 && i < words.size(); ++i) {
      total = WrapAdd(total, Number(words[i]));
    }
    return total;
  }
  return Result<int64_t>::Failure("cannot parse /proc/stat for total cpu time ");
}

ProcessSnapshot MeasureProcessPerformance(const ProbeEnv& env) {
  const SysConf conf = env.SysConfValues();
  const int64_t total_memory = WrapMul(conf.phys_pages, conf.page_size);
  const double uptime = ReadUptime(env);
  const std::map<std::string, std::string> users = ReadUsers(env);
  ProcessSnapshot snapshot;
  // Read once so that the processes of a snapshot share one total, which GetProcessPerfList uses
  // as the common divisor.
  const Result<int64_t> total_cpu = GetTotalCpuTime(env);
  if (!total_cpu.ok()) return snapshot;

  const std::string proc = env.Path("/proc");
  std::vector<std::pair<std::string, int64_t>> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because a process may end during the scan: a failed type check skips
    // that entry, whereas an error in `ec` ends the loop.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    // Only directories with numeric names are processes; others, such as "sys", fail to parse.
    const Parsed<int64_t> pid = ParseInt(name, 10, 64);
    if (pid.ok()) pids.emplace_back(std::move(name), pid.value);
  }
  std::sort(pids.begin(), pids.end());

  for (const auto& [name, pid] : pids) {
    ProcessInfo info;
    info.Pid = pid;
    info.Timestamp = env.NowSeconds();
    info.TotalCpuTime = total_cpu.value();
    const std::string dir = proc + "/" + name;
    if (!ReadStatus(dir, users, info)) continue;
    ReadStat(dir, uptime, conf, info);
    Result<std::string> cmdline = ReadProbeFile(dir + "/cmdline");
    if (cmdline.ok() && !cmdline.value().empty()) {
      // The kernel ends each argument with a NUL, so "ls\0-l\0" becomes "ls -l " with a trailing
      // blank.
      std::replace(cmdline.value().begin(), cmdline.value().end(), '\0', ' ');
      info.Cmd2 = std::move(cmdline.value());
    }
    ReadStatm(dir, conf, total_memory, info);
    ReadIo(dir, info);
    snapshot.emplace(name, std::move(info));
  }
  return snapshot;
}

std::vector<ProcessPerfInfo> GetProcessPerfList(const ProcessSnapshot* previous,
                                                const ProcessSnapshot& current) {
  std::vector<ProcessPerfInfo> list;
  if (previous == nullptr) return list;
  for (const auto& [pid, cur] : current) {
    auto found = previous->find(pid);
    if (found == previous->end()) continue;
    const ProcessInfo& prev = found->second;
    // Process ids are reused; a different name or command line means another program, whose
    // counters must not be subtracted from the old ones.
    if (prev.Cmd1 != cur.Cmd1 || prev.Cmd2 != cur.Cmd2) continue;
    ProcessPerfInfo perf;
    perf.PPid = static_cast<int32_t>(cur.PPid);
    perf.Pid = static_cast<int32_t>(cur.Pid);
    const double ticks = static_cast<double>(WrapSub(cur.TotalCpuTime, prev.TotalCpuTime));
    // Both figures are in ticks, so the clock rate cancels out: 50 process ticks out of 400
    // machine ticks give 12.5 percent.
    if (ticks != 0) perf.Cpu = static_cast<float>((cur.Cpu - prev.Cpu) / ticks) * 100;
    // Timestamps are whole seconds, so two snapshots within the same second give 0 and the byte
    // rates keep their zero defaults.
    const float seconds = static_cast<float>(WrapSub(cur.Timestamp, prev.Timestamp));
    if (seconds != 0) {
      perf.ReadBps = static_cast<float>(WrapSub(cur.ReadBytes, prev.ReadBytes)) / seconds;
      perf.WriteBps = static_cast<float>(WrapSub(cur.WriteBytes, prev.WriteBytes)) / seconds;
    }
    perf.MemoryBytes = cur.MemoryBytes;
    perf.MemoryPercent = cur.MemoryPercent;
    perf.Cmd1 = cur.Cmd1;
    perf.Cmd2 = cur.Cmd2;
    perf.User = cur.User;
    perf.State = cur.State;
    perf.CreateTime = cur.CreateTime;
    perf.MemoryShared = cur.SharedMemory;
    list.push_back(std::move(perf));
  }
  return list;
}

std::vector<ProcessPerfInfo> GetProcessPerfList(const ProbeEnv& env) {
  RateCounterCache& cache = env.Cache();
  const auto previous = cache.Load<ProcessSnapshot>(kProcessCacheKey);
  // The pointer must be to const: Load casts to exactly std::shared_ptr<const ProcessSnapshot> and
  // would return null for another type.
  auto current = std::make_shared<const ProcessSnapshot>(MeasureProcessPerformance(env));
  cache.SaveCache(kProcessCacheKey, current);
  // On a first call `previous` is null, which gives an empty list and leads to the wait below.
  std::vector<ProcessPerfInfo> list = GetProcessPerfList(previous.get(), *current);
  if (!list.empty()) return list;
  env.Sleep(1000);
  const ProcessSnapshot later = MeasureProcessPerformance(env);
  return GetProcessPerfList(current.get(), later);
}

}  // namespace tarvek::agent::osinfo
