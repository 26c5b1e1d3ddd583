#include "agent/osinfo/disk_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::osinfo {
namespace {

using probe_test::OsinfoFixture;
using probe_test::StepClock;
using probe_test::TempTree;

// A probe over the disk fixtures: t0, then t1 one second later. statfs figures by mount point.
struct DiskFixture {
  DiskFixture() {
    env.root = OsinfoFixture("disk/t0");
    env.clock = &clock;
    env.cache = &cache;
    env.statfs = [this](const std::string& path, FsStat& out) {
      auto found = fs.find(path);
      if (found == fs.end()) return false;
      out = found->second;
      return true;
    };
    clock.on_sleep = [this] { env.root = OsinfoFixture("disk/t1"); };
    fs["/"] = FsStat{4096, 1000, 400, 300, 100, 25};
    fs["/mnt/my data"] = FsStat{512, 200, 200, 200, 0, 0};
  }
  void NextSample() {
    clock.Advance(1000);
    env.root = OsinfoFixture("disk/t1");
  }

  RateCounterCache cache;
  StepClock clock;
  ProbeEnv env;
  std::map<std::string, FsStat> fs;
};

std::vector<std::string> MountPoints(const std::vector<DiskPerf>& disks) {
  std::vector<std::string> points;
  for (const DiskPerf& disk : disks) points.push_back(disk.MountPoint);
  return points;
}

TEST(DiskProbe, FirstPassKeepsOnlyMountsWithoutDiskstatsLines) {
  DiskFixture f;
  Result<std::vector<DiskPerf>> first = GetDiskOnce(f.env);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(MountPoints(first.value()), std::vector<std::string>{"/mnt/nfs"});
  const DiskPerf& nfs = first.value()[0];
  EXPECT_EQ(nfs.DeviceID, "server:/export");
  EXPECT_EQ(nfs.FileSystem, "nfs4");
  EXPECT_EQ(nfs.MajorMinor, "0:52");
  EXPECT_EQ(nfs.MountOption, "rw,relatime");
  EXPECT_EQ(nfs.ReadBps, 0);
  EXPECT_EQ(nfs.TotalSpace, 0u);  // statfs failed: zeros, no error
  EXPECT_EQ(nfs.UsedPercent, 0);

  // Only devices that had a mount are kept for the next pass.
  auto saved = f.cache.Load<std::map<std::string, DiskIORaw>>(kDiskStatsCacheKey);
  ASSERT_NE(saved, nullptr);
  std::vector<std::string> devices;
  for (const auto& [name, raw] : *saved) devices.push_back(name);
  EXPECT_EQ(devices, (std::vector<std::string>{"nvme0n1p1", "sda1", "sda2"}));
}

// The scan alone: every mount in mountinfo order with its space figures, block devices included,
// on the first call; no rates and no sample kept.
TEST(DiskProbe, ScanMountsTakesEveryMountWithoutASample) {
  DiskFixture f;
  Result<std::vector<DiskPerf>> mounts = ScanMounts(f.env);
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  EXPECT_EQ(MountPoints(mounts.value()),
            (std::vector<std::string>{"/", "/mnt/my data", "/srv/bind", "/mnt/nfs", "/data"}));
  EXPECT_FLOAT_EQ(mounts.value()[0].UsedPercent, 100 - 300.0f * 100 / 900);
  EXPECT_EQ(mounts.value()[0].ReadIops, 0);
  EXPECT_EQ((f.cache.Load<std::map<std::string, DiskIORaw>>(kDiskStatsCacheKey)), nullptr);
  EXPECT_EQ(f.clock.Sleeps(), 0);
}

TEST(DiskProbe, SecondPassGivesRatesAndSpaceFigures) {
  DiskFixture f;
  ASSERT_TRUE(GetDiskOnce(f.env).ok());
  f.NextSample();
  Result<std::vector<DiskPerf>> second = GetDiskOnce(f.env);
  ASSERT_TRUE(second.ok()) << second.error();
  // Diskstats order, then the mounts without a line. The root mounted over the root at "/" is
  // listed once; the bind mount of sda1 shares its rates; tmpfs and proc are not taken.
  EXPECT_EQ(MountPoints(second.value()),
            (std::vector<std::string>{"/", "/srv/bind", "/mnt/my data", "/data", "/mnt/nfs"}));

  const DiskPerf& root = second.value()[0];
  EXPECT_EQ(root.DeviceID, "/dev/sda1");
  EXPECT_EQ(root.FileSystem, "ext4");
  EXPECT_EQ(root.MountOption, "rw,relatime");
  EXPECT_EQ(root.TotalSpace, 4096u * 1000);
  EXPECT_EQ(root.FreeSpace, 4096u * 300);
  EXPECT_EQ(root.UsedSpace, 4096u * 600);
  EXPECT_EQ(root.Blksize, 4096);
  EXPECT_FLOAT_EQ(root.FreePercent, 300.0f * 100 / 900);
  EXPECT_FLOAT_EQ(root.UsedPercent, 100 - 300.0f * 100 / 900);
  EXPECT_EQ(root.InodeTotal, 100);
  EXPECT_EQ(root.InodeUsed, 75);
  EXPECT_FLOAT_EQ(root.InodeUsedPercent, 75);
  // One second: 10 reads of 10 sectors, 20 writes of 100 sectors, 250 ms busy, 500 weighted ms
  // over 100 hundredths of uptime. sda's hardware sector is 4096 bytes, but the kernel counts
  // 512-byte units.
  EXPECT_DOUBLE_EQ(root.ReadIops, 10);
  EXPECT_DOUBLE_EQ(root.WriteIops, 20);
  EXPECT_DOUBLE_EQ(root.ReadBps, 10 * 512);
  EXPECT_DOUBLE_EQ(root.WriteBps, 100 * 512);
  EXPECT_FLOAT_EQ(root.IOPercent, 25);
  EXPECT_FLOAT_EQ(root.QueueLength, 0.5f);

  const DiskPerf& bind = second.value()[1];
  EXPECT_EQ(bind.MajorMinor, "8:1");
  EXPECT_DOUBLE_EQ(bind.ReadBps, root.ReadBps);
  EXPECT_FLOAT_EQ(bind.IOPercent, root.IOPercent);

  // Two optional fields before the separator; an octal-escaped blank; a by-uuid link reported by
  // its stored target; a filesystem with no free blocks left for anyone.
  const DiskPerf& data = second.value()[2];
  EXPECT_EQ(data.FileSystem, "xfs");
  EXPECT_EQ(data.DeviceID, "../../sda2");
  EXPECT_EQ(data.MountOption, "rw,noatime");
  EXPECT_EQ(data.ReadBps, 0);
  EXPECT_EQ(data.UsedSpace, 0u);
  EXPECT_FLOAT_EQ(data.FreePercent, 100);
  EXPECT_FLOAT_EQ(data.UsedPercent, 0);
  EXPECT_EQ(data.InodeUsedPercent, 0);  // no inodes: 0 instead of 0/0

  // A diskstats line of exactly 14 words still carries every counter the rates use.
  EXPECT_DOUBLE_EQ(second.value()[3].ReadBps, 16 * 512);
}

TEST(DiskProbe, GetDiskRetriesOnceAfterAnEmptyFirstPass) {
  TempTree tree;
  tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  tree.Write("proc/diskstats", "   8       1 sda1 1 0 2 0 3 0 4 0 0 5 6\n");
  tree.Write("proc/uptime", "10.00 5.00\n");
  RateCounterCache cache;
  StepClock clock;
  ProbeEnv env;
  env.root = tree.path();
  env.clock = &clock;
  env.cache = &cache;
  env.statfs = [](const std::string&, FsStat&) { return false; };
  Result<std::vector<DiskPerf>> disks = GetDisk(env);
  ASSERT_TRUE(disks.ok());
  EXPECT_EQ(clock.Sleeps(), 1);
  ASSERT_EQ(MountPoints(disks.value()), std::vector<std::string>{"/"});
  // Same counters one second later: rates 0; same uptime: no queue length instead of 0/0.
  EXPECT_EQ(disks.value()[0].ReadIops, 0);
  EXPECT_EQ(disks.value()[0].QueueLength, 0);

  env.root = tree.path() + "/nowhere";
  disks = GetDisk(env);
  EXPECT_FALSE(disks.ok());
  EXPECT_EQ(clock.Sleeps(), 2);
}

TEST(DiskProbe, AtMostThirtyMountsAreTaken) {
  TempTree tree;
  std::string mountinfo;
  for (int i = 1; i <= 35; ++i) {
    mountinfo += std::to_string(100 + i) + " 1 0:" + std::to_string(60 + i) + " / /m" +
                 std::to_string(i) + " rw shared:" + std::to_string(i) + " - nfs host:/e" +
                 std::to_string(i) + " rw\n";
  }
  tree.Write("proc/self/mountinfo", mountinfo);
  tree.Write("proc/diskstats", "");
  tree.Write("proc/uptime", "1.00 1.00\n");
  RateCounterCache cache;
  StepClock clock;
  ProbeEnv env;
  env.root = tree.path();
  env.clock = &clock;
  env.cache = &cache;
  env.statfs = [](const std::string&, FsStat&) { return false; };
  Result<std::vector<DiskPerf>> disks = GetDiskOnce(env);
  ASSERT_TRUE(disks.ok());
  ASSERT_EQ(disks.value().size(), 30u);
  EXPECT_EQ(disks.value().back().MountPoint, "/m30");
}

TEST(DiskProbe, SectorSizeUptimeAndDeviceLinks) {
  DiskFixture f;
  struct Case {
    const char* device;
    int64_t size;
  };
  for (const Case& c : {Case{"sda1", 4096}, Case{"sda", 4096}, Case{"nvme0n1p1", 512},
                        Case{"sdb1", 512}, Case{"vda", 512}}) {
    EXPECT_EQ(DiskSectorSizeBytes(c.device, f.env), c.size) << c.device;
  }

  Result<int64_t> jiff = GetCpuGuestJiff(f.env);
  ASSERT_TRUE(jiff.ok());
  EXPECT_EQ(jiff.value(), 100050);
  TempTree tree;
  tree.Write("proc/uptime", "");
  f.env.root = tree.path();
  jiff = GetCpuGuestJiff(f.env);
  ASSERT_TRUE(jiff.ok());
  EXPECT_EQ(jiff.value(), 0);
  f.env.root = tree.path() + "/nowhere";
  EXPECT_FALSE(GetCpuGuestJiff(f.env).ok());

  f.env.root = OsinfoFixture("disk/t0");
  EXPECT_EQ(ParseDeviceIdByUUID("/dev/disk/by-uuid/1234-abcd", f.env), "../../sda2");
  EXPECT_EQ(ParseDeviceIdByUUID("/dev/disk/by-uuid", f.env), "/dev/disk/by-uuid");
  EXPECT_EQ(ParseDeviceIdByUUID("/dev/nothing", f.env), "/dev/nothing");
}

TEST(DiskProbe, UnreadableTablesAreErrors) {
  TempTree tree;
  RateCounterCache cache;
  StepClock clock;
  ProbeEnv env;
  env.root = tree.path();
  env.clock = &clock;
  env.cache = &cache;
  EXPECT_FALSE(GetDiskOnce(env).ok());
  tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  Result<std::vector<DiskPerf>> disks = GetDiskOnce(env);
  EXPECT_FALSE(disks.ok());
  EXPECT_NE(disks.error().find("diskstats"), std::string::npos) << disks.error();
}

}  // namespace
}  // namespace tarvek::agent::osinfo
