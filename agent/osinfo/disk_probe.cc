/*
 * Lists mounted disks with their space, inode use and I/O rates. ScanMounts picks the mounts and
 * measures their space; ParseDiskIO then groups them by device number, matches the groups with
 * /proc/diskstats and derives rates from the counters that the previous pass left in the probe's
 * cache. A pass that reads the statistics replaces those counters, so rates cover the time between
 * two passes. GetDisk adds a second pass when the first fails or brings nothing.
 */
#include "agent/osinfo/disk_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "common/base/arith.h"
#include "common/base/strconv.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::osinfo {

const char* const kDiskFileSystems[22] = {
    "btrfs", "ext2", "ext3",  "ext4", "reiser", "xfs", "ffs",  "ufs",  "jfs",  "jfs2", "vxfs",
    "hfs",   "ntfs", "fat32", "zfs",  "refs",   "nfs", "nfs2", "nfs3", "nfs4", "cifs", "ocfs2"};

namespace {

bool TakenFileSystem(std::string_view type) {
  return std::any_of(std::begin(kDiskFileSystems), std::end(kDiskFileSystems),
                     [&](const char* name) { return type == name; });
}

int64_t Number(std::string_view word) { return ParseInt(word, 10, 64).Or(0); }

// The words of one mountinfo line that the scan uses.
struct MountLine {
  std::string_view id, parent, major_minor, mount_point, options, type, source;
};

// Fields 1-6 are fixed; optional fields follow up to the "-" separator, then the type and the
// source. A line without the separator falls back to the fixed positions of a line with at most
// one optional field.
bool ParseMountLine(std::string_view line, MountLine& out) {
  const std::vector<std::string_view> words = SplitFields(line);
  if (words.size() < 6) return false;
  size_t type_at = 0;
  // In "25 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw" the separator is word 7, so the type is word
  // 8 and the source word 9. The search starts at 6, where the fixed fields end.
  for (size_t i = 6; i < words.size(); ++i) {
    if (words[i] == "-") {
      type_at = i + 1;
      break;
    }
  }
  if (type_at == 0) type_at = words.size() == 10 ? 7 : 8;
  if (type_at + 1 >= words.size()) return false;
  out = {words[0], words[1], words[2], words[4], words[5], words[type_at], words[type_at + 1]};
  return true;
}

void FillSpace(const FsStat& fs, DiskPerf& disk) {
  disk.FreeSpace = fs.bsize * fs.bavail;
  disk.UsedSpace = fs.bsize * (fs.blocks - fs.bfree);
  disk.TotalSpace = fs.bsize * fs.blocks;
  disk.Blksize = static_cast<int32_t>(fs.bsize);
  // Percentages of block counts; a filesystem with no blocks or inodes reports 0.
  const float usable = static_cast<float>(fs.bavail + fs.blocks - fs.bfree);
  // With 1000 blocks, 300 of them free and 250 available, usable is 950: 250 * 100 / 950 gives
  // 26.3 percent free and 73.7 used. The 50 free but unavailable blocks count on neither side.
  if (usable != 0) {
    disk.FreePercent = static_cast<float>(fs.bavail) * 100 / usable;
    disk.UsedPercent = 100 - static_cast<float>(fs.bavail) * 100 / usable;
  }
  disk.InodeTotal = static_cast<int64_t>(fs.files);
  disk.InodeUsed = static_cast<int64_t>(fs.files - fs.ffree);
  if (fs.files != 0) {
    disk.InodeUsedPercent =
        static_cast<float>(fs.files - fs.ffree) * 100 / static_cast<float>(fs.files);
  }
}

// Subtracts as integers first, because a double cannot hold every integer above 2^53 and a small
// difference between large counters could be lost.
double Delta(int64_t current, int64_t previous) {
  return static_cast<double>(WrapSub(current, previous));
}

void FillRates(const DiskIORaw& cur, const DiskIORaw& prev, DiskPerf& disk) {
  const double span_ns = Delta(cur.Timestamp, prev.Timestamp);
  // Two passes in the same nanosecond (or a clock stepped back) give no rates.
  if (span_ns > 0) {
    disk.ReadIops = Delta(cur.ReadIoCount, prev.ReadIoCount) / span_ns * 1e9;
    disk.WriteIops = Delta(cur.WriteIoCount, prev.WriteIoCount) / span_ns * 1e9;
    disk.ReadBps = Delta(cur.ReadIoByteCount, prev.ReadIoByteCount) / span_ns * 1e9;
    disk.WriteBps = Delta(cur.WriteIoByteCount, prev.WriteIoByteCount) / span_ns * 1e9;
    // Milliseconds over nanoseconds need the factor 1e6: 500 ms busy in a span of 1e9 ns gives 50
    // percent.
    disk.IOPercent = static_cast<float>(Delta(cur.IoMillis, prev.IoMillis) / span_ns * 1e6 * 100);
  }
  const double jiffies = Delta(cur.Guestjiff, prev.Guestjiff);
  if (jiffies > 0) {
    // Guestjiff counts hundredths of a second and AvgQSize milliseconds weighted by the requests
    // in flight, so 2000 over 100 jiffies gives 2000 / 100 * 100 / 1000 = 2.
    disk.QueueLength =
        static_cast<float>(Delta(cur.AvgQSize, prev.AvgQSize) / jiffies * 100 / 1000);
  }
}

}  // namespace

Result<std::vector<DiskPerf>> GetDisk(const ProbeEnv& env) {
  Result<std::vector<DiskPerf>> disks = GetDiskOnce(env);
  // An empty list can mean that no device had an earlier sample yet. The pass has then stored one,
  // so another pass a second later can compute rates; its result is returned as it is, error or
  // empty list included.
  if (disks.ok() && !disks.value().empty()) return disks;
  env.Sleep(1000);
  return GetDiskOnce(env);
}

Result<std::vector<DiskPerf>> GetDiskOnce(const ProbeEnv& env) {
  Result<std::vector<DiskPerf>> mounts = ScanMounts(env);
  if (!mounts.ok()) return mounts;
  return ParseDiskIO(std::move(mounts).value(), env);
}

Result<std::vector<DiskPerf>> ScanMounts(const ProbeEnv& env) {
  Result<std::string> text = ReadProbeFile(env.Path("/proc/self/mountinfo"));
  if (!text.ok()) return Result<std::vector<DiskPerf>>::Failure(text.error());

  std::map<std::string, std::string, std::less<>> mount_points;  // mount id -> mount point
  std::vector<DiskPerf> mounts;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    if (mounts.size() >= static_cast<size_t>(kMaxDisks)) break;
    MountLine words;
    if (!ParseMountLine(line, words) || !TakenFileSystem(words.type)) continue;
    // Recorded before the check below, so that a mount stacked on a skipped one still finds its
    // parent here.
    mount_points[std::string(words.id)] = std::string(words.mount_point);
    auto parent = mount_points.find(words.parent);
    // A mount placed over its parent at the same mount point is left out. A mount that names
    // itself as parent would match its own entry and so is exempt.
    if (parent != mount_points.end() && words.id != words.parent &&
        parent->second == words.mount_point) {
      continue;
    }
    DiskPerf disk;
    disk.DeviceID = ParseDeviceIdByUUID(std::string(words.source), env);
    disk.MountPoint = stringutil::EscapeSpace(words.mount_point);
    disk.FileSystem = std::string(words.type);
    disk.MajorMinor = std::string(words.major_minor);
    disk.MountOption = std::string(words.options);
    FsStat fs;
    // A mount that cannot be measured stays in the list, with the figures of a default FsStat.
    if (!env.StatFs(disk.MountPoint, fs)) fs = FsStat{};
    FillSpace(fs, disk);
    mounts.push_back(std::move(disk));
  }
  return mounts;
}

Result<std::vector<DiskPerf>> ParseDiskIO(std::vector<DiskPerf> mounts, const ProbeEnv& env) {
  // Mounts by device number, devices in order of their first mount.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<DiskPerf>> by_device;
  for (DiskPerf& disk : mounts) {
    // Several mounts can share one device, as bind mounts do, and each of them gets that device's
    // rates.
    auto [at, added] = by_device.try_emplace(disk.MajorMinor);
    if (added) keys.push_back(disk.MajorMinor);
    at->second.push_back(std::move(disk));
  }

  Result<std::string> text = ReadProbeFile(env.Path("/proc/diskstats"));
  if (!text.ok()) return Result<std::vector<DiskPerf>>::Failure(text.error());
  RateCounterCache& cache = env.Cache();
  const auto previous = cache.Load<std::map<std::string, DiskIORaw>>(kDiskStatsCacheKey);
  const Result<int64_t> jiff = GetCpuGuestJiff(env);
  const int64_t uptime = jiff.ok() ? jiff.value() : 0;
  // One time serves the whole pass, so every device's span runs between the same two moments.
  const int64_t now = env.NowNanos();

  std::vector<DiskPerf> result;
  std::map<std::string, DiskIORaw> samples;
  for (std::string_view line : SplitAt(text.value(), '\n')) {
    const std::vector<std::string_view> words = SplitFields(line);
    if (words.size() < 3) continue;
    std::string key = std::string(words[0]) + ":" + std::string(words[1]);
    auto group = by_device.find(key);
    if (group == by_device.end()) continue;
    // A line too short for the counters leaves its mounts to the zero-rate tail.
    if (words.size() < 14) continue;
    DiskIORaw raw;
    raw.DeviceID = std::string(words[2]);
    raw.ReadIoCount = Number(words[3]);
    raw.ReadIoByteCount = WrapMul(Number(words[5]), kKernelSectorBytes);
    raw.WriteIoCount = Number(words[7]);
    raw.WriteIoByteCount = WrapMul(Number(words[9]), kKernelSectorBytes);
    raw.IoMillis = Number(words[12]);
    raw.AvgQSize = Number(words[13]);
    raw.Timestamp = now;
    raw.Guestjiff = uptime;
    if (previous) {
      auto before = previous->find(raw.DeviceID);
      if (before != previous->end()) {
        for (DiskPerf& disk : group->second) {
          FillRates(raw, before->second, disk);
          result.push_back(std::move(disk));
        }
      }
    }
    samples[raw.DeviceID] = std::move(raw);
    // The group is done even when it had no earlier sample: its mounts are then absent from this
    // pass, and the counters just stored serve the next. The tail below therefore sees just the
    // devices without a usable line, such as network mounts.
    by_device.erase(group);
  }
  // Replaces the whole map, so a device missing from this pass has to start over with a first
  // sample.
  cache.Save(kDiskStatsCacheKey, std::move(samples));

  for (const std::string& key : keys) {
    auto group = by_device.find(key);
    if (group == by_device.end()) continue;
    for (DiskPerf& disk : group->second) result.push_back(std::move(disk));
  }
  return result;
}

int64_t DiskSectorSizeBytes(const std::string& device, const ProbeEnv& env) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(env.Path("/sys/block"), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the choice among several matching names
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A partition matches the disk whose name it begins with: "sda1" finds "sda".
    if (device.compare(0, name.size(), name) != 0) continue;
    Result<std::string> text =
        ReadProbeFile(env.Path("/sys/block/" + name + "/queue/hw_sector_size"));
    if (!text.ok()) return kKernelSectorBytes;
    Parsed<int64_t> size = ParseInt(stringutil::TrimEmpty(text.value()), 10, 64);
    return size.ok() ? size.value : kKernelSectorBytes;
  }
  return kKernelSectorBytes;
}

Result<int64_t> GetCpuGuestJiff(const ProbeEnv& env) {
  Result<std::string> text = ReadProbeFile(env.Path("/proc/uptime"));
  if (!text.ok()) return Result<int64_t>::Failure(text.error());
  const std::string_view first_line = SplitAt(text.value(), '\n').front();
  const std::vector<std::string_view> words = SplitFields(first_line);
  if (words.empty()) return int64_t{0};
  const std::vector<std::string_view> parts = SplitAt(words[0], '.');
  // "350.25" gives 350 * 100 + 25 = 35025 hundredths of a second.
  int64_t jiff = WrapMul(Number(parts[0]), int64_t{100});
  if (parts.size() > 1) jiff = WrapAdd(jiff, Number(parts[1]));
  return jiff;
}

// Follows a link by one step and returns its target as stored, which may be a relative path. A
// source that is not a link, or cannot be looked up, comes back unchanged.
std::string ParseDeviceIdByUUID(const std::string& path, const ProbeEnv& env) {
  const std::string at = env.Path(path);
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
  if (length < 0) return path;
  // readlink writes no terminator, so the length it returns sets the size.
  target.resize(static_cast<size_t>(length));
  return target;
}

}  // namespace tarvek::agent::osinfo
