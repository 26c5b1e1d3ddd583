/*
 * Reads host-wide and per-process figures from the text files of the proc directory, afresh on
 * each call, with sysinfo for swap and sysconf for the tick and page sizes. The options can
 * replace the directory, the sysconf values and the swap source. Pids supplies the ids for the
 * per-process methods, which open their files separately, so a process that ends in between shows
 * up as a Failure and not as a zero. Tick counts become seconds through Conf, and page counts
 * become bytes.
 */
#include "agent/util/sys/host_stats.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/strconv.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::sys {
namespace {

using osinfo::ReadProbeFile;
using osinfo::SplitAt;
using osinfo::SplitFields;

// Fields of a stat line by their 1-based number; fields from the third on are counted after the
// last ')' because the name in parentheses may hold blanks and parentheses.
class StatFields {
 public:
  // Without a ')' no words are stored, so Has is false for any number and callers report a
  // malformed line. The words are views into `text`, which must outlive this object.
  explicit StatFields(std::string_view text) {
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return;
    words_ = SplitFields(text.substr(close + 1));
  }
  // Field 3, the first after the name, is words_[0], so field 14 is words_[11]. The test n >= 3
  // comes first because n - 3 would wrap round for smaller numbers.
  bool Has(size_t n) const { return n >= 3 && n - 3 < words_.size(); }
  // A missing or unparsable field reads as 0; callers check Has for the fields they cannot do
  // without.
  double Number(size_t n) const { return Has(n) ? ParseFloat(words_[n - 3]).Or(0) : 0; }

 private:
  std::vector<std::string_view> words_;
};

bool DefaultSwap(uint64_t& total, uint64_t& free) {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return false;
  // sysinfo counts in units of mem_unit bytes: 1000 units of 4096 are 4096000 bytes. A unit of 0
  // is taken as single bytes.
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  total = static_cast<uint64_t>(info.totalswap) * unit;
  free = static_cast<uint64_t>(info.freeswap) * unit;
  return true;
}

// Drops line ends only; blanks that belong to the name stay. The result is a view into `text`.
std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

HostStats::HostStats(Options options) : options_(std::move(options)) {
  // CpuPercent uses the clock without a test of its own. The check reads options_ because
  // `options` has been moved from.
  CHECK(options_.clock != nullptr) << "host service without a clock";
}

// Rounded before the conversion, so that a product that lands just under 1005 gives 1005 and not
// 1004.
int64_t HostProcessTimes::TotalMillis() const { return FloatToInt64(std::round(Total() * 1000)); }

// The configured directory wins, then HOST_PROC, then "/proc"; an empty variable counts as unset.
// The lookup is repeated on each call.
std::string HostStats::ProcDir() const {
  if (!options_.proc_dir.empty()) return options_.proc_dir;
  std::optional<std::string> host_proc = LookupEnv("HOST_PROC");
  return host_proc && !host_proc->empty() ? *host_proc : std::string("/proc");
}

osinfo::SysConf HostStats::Conf() const {
  // Configured values are returned as they are, without the fallback for clock_ticks below.
  if (options_.sysconf) return *options_.sysconf;
  osinfo::SysConf conf;
  conf.clock_ticks = ::sysconf(_SC_CLK_TCK);
  conf.page_size = ::sysconf(_SC_PAGESIZE);
  conf.phys_pages = ::sysconf(_SC_PHYS_PAGES);
  // sysconf gives -1 on failure, and this value is a divisor in the time calculations.
  if (conf.clock_ticks <= 0) conf.clock_ticks = 100;
  return conf;
}

std::string HostStats::PidDir(int32_t pid) const { return ProcDir() + "/" + std::to_string(pid); }

Result<std::vector<HostProcessor>> HostStats::Processors() const {
  Result<std::string> text = ReadProbeFile(ProcDir() + "/cpuinfo");
  if (!text.ok()) return Result<std::vector<HostProcessor>>::Failure(text.error());
  std::vector<HostProcessor> list;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = stringutil::TrimEmpty(line.substr(0, colon));
    const std::string value = stringutil::TrimEmpty(line.substr(colon + 1));
    if (key == "processor") {
      // A "processor" line opens an entry and a later "model name" fills the newest one; a model
      // name before the first entry is ignored.
      list.emplace_back();
    } else if (key == "model name" && !list.empty()) {
      list.back().ModelName = value;
    }
  }
  return list;
}

Result<std::vector<HostCpuTimes>> HostStats::CpuTimes() const {
  Result<std::string> text = ReadProbeFile(ProcDir() + "/stat");
  if (!text.ok()) return Result<std::vector<HostCpuTimes>>::Failure(text.error());
  const double ticks = static_cast<double>(Conf().clock_ticks);
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> words = SplitFields(line);
    // Only the total line is wanted; "cpu0" and the like fail this exact comparison.
    if (words.empty() || words[0] != "cpu") continue;
    if (words.size() < 5) break;
    // words[0] is the label, so column numbers start at 1. With 100 ticks a second, "cpu 200 0 100
    // 700" gives User 2, System 1 and Idle 7 seconds; columns the line lacks read as 0.
    auto seconds = [&](size_t i) {
      return i < words.size() ? ParseFloat(words[i]).Or(0) / ticks : 0.0;
    };
    HostCpuTimes times;
    times.User = seconds(1);
    times.Nice = seconds(2);
    times.System = seconds(3);
    times.Idle = seconds(4);
    times.Iowait = seconds(5);
    times.Irq = seconds(6);
    times.Softirq = seconds(7);
    times.Steal = seconds(8);
    times.Guest = seconds(9);
    times.GuestNice = seconds(10);
    return std::vector<HostCpuTimes>{times};
  }
  return Result<std::vector<HostCpuTimes>>::Failure("stat does not contain cpu info");
}

Result<HostVirtualMemory> HostStats::VirtualMemory() const {
  Result<std::string> text = ReadProbeFile(ProcDir() + "/meminfo");
  if (!text.ok()) return Result<HostVirtualMemory>::Failure(text.error());
  uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> words = SplitFields(line);
    if (words.size() < 2) continue;
    // meminfo counts in units of 1024 bytes.
    const uint64_t bytes = ParseUint(words[1], 10, 64).Or(0) * 1024;
    if (words[0] == "MemTotal:") {
      total = bytes;
    } else if (words[0] == "MemFree:") {
      free = bytes;
    } else if (words[0] == "Buffers:") {
      buffers = bytes;
    } else if (words[0] == "Cached:") {
      cached = bytes;
    } else if (words[0] == "SReclaimable:") {
      reclaimable = bytes;
    }
  }
  HostVirtualMemory memory;
  memory.Total = total;
  memory.Free = free;
  // Cache that can be given back counts as unused: of a total of 1000, with 200 free, 50 buffers,
  // 250 cached and 100 reclaimable, 400 are used, or 40 percent. The comparison below keeps the
  // unsigned difference from wrapping.
  const uint64_t unused = free + buffers + cached + reclaimable;
  memory.Used = unused < total ? total - unused : 0;
  if (total != 0) {
    memory.UsedPercent = static_cast<double>(memory.Used) / static_cast<double>(total) * 100;
  }
  return memory;
}

Result<HostSwapMemory> HostStats::SwapMemory() const {
  uint64_t total = 0, free = 0;
  const bool read = options_.swap ? options_.swap(total, free) : DefaultSwap(total, free);
  if (!read) return Result<HostSwapMemory>::Failure("cannot read the swap figures");
  HostSwapMemory swap;
  swap.Total = total;
  swap.Free = free;
  swap.Used = free < total ? total - free : 0;
  // Without swap the division is skipped, and a total of 0 is still a success.
  if (total != 0) {
    swap.UsedPercent = static_cast<double>(swap.Used) / static_cast<double>(total) * 100;
  }
  return swap;
}

Result<std::vector<int32_t>> HostStats::Pids() const {
  std::vector<int32_t> pids;
  std::error_code ec;
  std::filesystem::directory_iterator it(ProcDir(), ec);
  if (ec) return Result<std::vector<int32_t>>::Failure("open " + ProcDir() + ": " + ec.message());
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The error_code form does not throw when a process vanishes during the walk; its entry is
    // skipped.
    if (!it->is_directory(type_ec)) continue;
    // Names such as "self" do not parse as numbers and drop out. The 32-bit limit makes the cast
    // below lossless.
    const Parsed<int64_t> pid = ParseInt(it->path().filename().string(), 10, 32);
    if (pid.ok()) pids.push_back(static_cast<int32_t>(pid.value));
  }
  // Directory order is unspecified; sorting gives callers ascending ids.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Absence is a Failure and not a false value, so callers test ok(). Ids of 0 or less are refused
// before a path is looked up.
Result<bool> HostStats::FindProcess(int32_t pid) const {
  std::error_code ec;
  if (pid <= 0 || !std::filesystem::is_directory(PidDir(pid), ec)) {
    return Result<bool>::Failure("process not found");
  }
  return true;
}

Result<std::string> HostStats::Name(int32_t pid) const {
  const std::string dir = PidDir(pid);
  Result<std::string> comm = ReadProbeFile(dir + "/comm");
  std::string name = comm.ok() ? std::string(TrimLineEnd(comm.value())) : std::string();
  // The kernel cuts comm to 15 bytes, so a shorter name is complete. A longer, empty or unreadable
  // one goes on to the status file.
  if (!name.empty() && name.size() < 15) return name;
  Result<std::string> status = ReadProbeFile(dir + "/status");
  if (!status.ok()) return Result<std::string>::Failure(status.error());
  name.clear();
  for (std::string_view line : SplitAt(status.value(), '\n')) {
    if (line.substr(0, 5) == "Name:") {
      name = stringutil::TrimEmpty(line.substr(5));
      break;
    }
  }
  // A name of 15 bytes may be cut, so the first argument is used to complete it: "averylongservic"
  // with "/opt/averylongservicename" gives "averylongservicename". If the base name does not start
  // with the short name, the whole first argument is returned. An empty command line leaves the
  // short name.
  if (name.size() > 14) {
    Result<std::string> cmdline = ReadProbeFile(dir + "/cmdline");
    if (cmdline.ok() && !cmdline.value().empty()) {
      const std::string_view first = SplitAt(cmdline.value(), '\0').front();
      if (!first.empty()) {
        const std::string base = std::filesystem::path(std::string(first)).filename().string();
        name = base.compare(0, name.size(), name) == 0 ? base : std::string(first);
      }
    }
  }
  return name;
}

Result<uint64_t> HostStats::ResidentMemory(int32_t pid) const {
  Result<std::string> text = ReadProbeFile(PidDir(pid) + "/statm");
  if (!text.ok()) return Result<uint64_t>::Failure(text.error());
  const std::vector<std::string_view> words = SplitFields(text.value());
  if (words.size() < 2) return Result<uint64_t>::Failure("malformed statm");
  // The second word of statm is the resident size in pages: 2500 pages of 4096 bytes are 10240000
  // bytes.
  const Parsed<uint64_t> pages = ParseUint(words[1], 10, 64);
  if (!pages.ok()) return Result<uint64_t>::Failure("malformed statm");
  return pages.value * static_cast<uint64_t>(Conf().page_size);
}

Result<HostProcessTimes> HostStats::Times(int32_t pid) const {
  Result<std::string> text = ReadProbeFile(PidDir(pid) + "/stat");
  if (!text.ok()) return Result<HostProcessTimes>::Failure(text.error());
  const StatFields fields(text.value());
  // User and system time are required; the block-I/O delay in field 42 may be missing and then
  // counts as 0.
  if (!fields.Has(15)) return Result<HostProcessTimes>::Failure("malformed stat");
  const double ticks = static_cast<double>(Conf().clock_ticks);
  HostProcessTimes times;
  times.User = fields.Number(14) / ticks;
  times.System = fields.Number(15) / ticks;
  times.Iowait = fields.Number(42) / ticks;
  return times;
}

// Gives the average since the process started, with one processor as 100, so a process busy on
// several can exceed 100.
Result<double> HostStats::CpuPercent(int32_t pid) const {
  Result<std::string> text = ReadProbeFile(PidDir(pid) + "/stat");
  if (!text.ok()) return Result<double>::Failure(text.error());
  const StatFields fields(text.value());
  if (!fields.Has(22)) return Result<double>::Failure("malformed stat");
  Result<std::string> host_stat = ReadProbeFile(ProcDir() + "/stat");
  if (!host_stat.ok()) return Result<double>::Failure(host_stat.error());
  double boot_time = 0;
  for (std::string_view line : SplitAt(host_stat.value(), '\n')) {
    const std::vector<std::string_view> words = SplitFields(line);
    if (words.size() >= 2 && words[0] == "btime") boot_time = ParseFloat(words[1]).Or(0);
  }
  const double ticks = static_cast<double>(Conf().clock_ticks);
  // Field 22 is the start in ticks after boot, and btime is the boot in epoch seconds: btime 1000
  // and 5000 ticks at 100 a second give 1050.
  const double started = boot_time + fields.Number(22) / ticks;
  const double running = static_cast<double>(options_.clock->SystemNow()) / 1000 - started;
  double percent = 0;
  // A start at or after the current clock reading leaves 0 and avoids a division by zero. With 100
  // seconds running and 2500 busy ticks at 100 a second, busy is 25 and the result 25 percent.
  if (running > 0) {
    const double busy = (fields.Number(14) + fields.Number(15) + fields.Number(42)) / ticks;
    percent = busy * 100 / running;
  }
  return percent;
}

}  // namespace tarvek::agent::sys
