// The disk probe: mounted filesystems of the agent's mount namespace with space and inode figures,
// and the I/O rates of the block device under each mount from two samples of /proc/diskstats.
//
// Mount scan (/proc/self/mountinfo): the filesystem type and source are the two words after the
// "-" separator, whatever number of optional fields precedes it; only the types of
// kDiskFileSystems are taken, at most kMaxDisks mounts per pass. A filesystem mounted over its
// parent at the same path is reported once, as the first one in the file.
//
// Rates: the mounts are grouped by device number; each diskstats line of a grouped device gives
// a DiskIORaw, and when the cache ("/proc/diskstats") holds the device's previous sample, every
// mount of the device gets the rates of the span between the two. On a device's first sample its
// mounts are left out of the pass. Mounts of devices absent from diskstats (network filesystems,
// major number 0) follow with zero rates. The kernel counts sectors in 512-byte units whatever
// the hardware sector size, so byte counts are sectors x 512.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/osinfo/probe_env.h"

namespace tarvek::agent::osinfo {

struct DiskPerf {
  std::string DeviceID;  // mount source, or the stored target text of a symbolic link
  std::string MajorMinor;
  std::string MountPoint;  // octal escapes decoded
  std::string FileSystem;
  uint64_t FreeSpace = 0;
  uint64_t UsedSpace = 0;
  float FreePercent = 0;
  float UsedPercent = 0;
  uint64_t TotalSpace = 0;
  int32_t Blksize = 0;
  double ReadIops = 0;
  double WriteIops = 0;
  double ReadBps = 0;
  double WriteBps = 0;
  float IOPercent = 0;
  float QueueLength = 0;
  int64_t InodeTotal = 0;
  int64_t InodeUsed = 0;
  float InodeUsedPercent = 0;
  std::string MountOption;
};

// One device sample kept for the next pass.
struct DiskIORaw {
  std::string DeviceID;  // device name of the diskstats line
  std::string MajorMinor;
  int64_t ReadIoCount = 0;
  int64_t ReadIoByteCount = 0;
  int64_t WriteIoCount = 0;
  int64_t WriteIoByteCount = 0;
  int64_t Timestamp = 0;  // epoch nanoseconds of the pass
  int64_t IoMillis = 0;   // ms spent doing I/O
  int64_t AvgQSize = 0;   // weighted ms spent doing I/O
  int64_t Guestjiff = 0;  // host uptime in hundredths of a second at the pass
};

inline constexpr int kMaxDisks = 30;
inline constexpr char kDiskStatsCacheKey[] = "/proc/diskstats";
inline constexpr int64_t kKernelSectorBytes = 512;
extern const char* const kDiskFileSystems[22];

// One pass; an empty result or an error is tried once more after one second, and that second
// result is returned as it is.
Result<std::vector<DiskPerf>> GetDisk(const ProbeEnv& env);
// One pass: the mount scan, then ParseDiskIO. Fails when the mount table cannot be read.
Result<std::vector<DiskPerf>> GetDiskOnce(const ProbeEnv& env);
// The mount scan alone: every mount taken, with its space and inode figures and zero rates. It
// reads no diskstats sample, so no mount is left out and nothing waits. Fails when the mount
// table cannot be read.
Result<std::vector<DiskPerf>> ScanMounts(const ProbeEnv& env);
// Adds the rates to the mounts found and saves the device samples; fails when /proc/diskstats
// cannot be read.
Result<std::vector<DiskPerf>> ParseDiskIO(std::vector<DiskPerf> mounts, const ProbeEnv& env);
// The hardware sector size of the first /sys/block entry (in name order) whose name begins the
// device name; 512 when none matches or the size cannot be read.
int64_t DiskSectorSizeBytes(const std::string& device, const ProbeEnv& env);
// Host uptime in hundredths of a second from /proc/uptime (0 for an empty file).
Result<int64_t> GetCpuGuestJiff(const ProbeEnv& env);
// The stored target text of `path` when it is a symbolic link (not resolved further); otherwise,
// errors included, `path` itself.
std::string ParseDeviceIdByUUID(const std::string& path, const ProbeEnv& env);

}  // namespace tarvek::agent::osinfo
