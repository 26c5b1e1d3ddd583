#include "agent/nvidia/nvidia_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/util/sys/look_path.h"
#include "common/base/fault.h"
#include "common/base/mutex.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/config/config_test_env.h"
#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::nvidia {
namespace {

using config::config_test::ReadText;
using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;

std::string FixturePath(const std::string& name) {
  return (probe_test::SourceDir("nvidia") / "testdata" / name).string();
}

// A fake report tool "nvidia-smi" in a temporary directory placed first on PATH. Every start
// appends its arguments to "args.log" beside it; `body` is the rest of the sh script, with
// $REPORT naming the two-GPU report fixture.
class FakeTool {
 public:
  explicit FakeTool(const std::string& body) {
    path_ = dir_.File("nvidia-smi");
    WriteText(path_, "#!/bin/sh\nREPORT='" + FixturePath("two_gpus.xml") + "'\necho \"$@\" >> '" +
                         dir_.File("args.log") + "'\n" + body + "\n");
    ::chmod(path_.c_str(), 0755);
    env_.Set("PATH", dir_.path() + ":" + GetEnv("PATH"));
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Starts() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(dir_.File("args.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string path_;
};

class NvidiaWatchFixture : public ::testing::Test {
 protected:
  NvidiaWatch::Options Options(const std::string& path) {
    NvidiaWatch::Options o;
    o.path = path;
    o.clock = &clock_;
    o.enabled = [this] { return enabled_.load(); };
    o.identity = [] { return NvidiaWatch::Identity{77, 88}; };
    o.sink = [this](pack::PackPtr p) {
      MutexLock guard(mu_);
      packs_.push_back(pack::PackAs<pack::TagCountPack>(std::move(p)));
    };
    return o;
  }
  std::vector<std::shared_ptr<pack::TagCountPack>> Packs() {
    MutexLock guard(mu_);
    return packs_;
  }
  size_t Count() { return Packs().size(); }
  // The turn ended with the pause, not with the end of the task.
  static void ExpectPause(const task::Next& next) {
    EXPECT_FALSE(next.end());
    EXPECT_EQ(next.wait_ms(), 10000);
  }

  dateutil::ManualClock clock_{1000000};
  std::atomic<bool> enabled_{true};
  Mutex mu_;
  // Kept shared: the test reads the packs after the watch sent them.
  std::vector<std::shared_ptr<pack::TagCountPack>> packs_ GUARDED_BY(mu_);
};

TEST_F(NvidiaWatchFixture, TwoGpuReportFromToolOnPath) {
  FakeTool tool("cat \"$REPORT\"");
  EXPECT_EQ(sys::LookPath("nvidia-smi"), tool.path());
  NvidiaWatch watch(Options(tool.path()));
  const int64_t report_time = clock_.Now();
  const task::Next next = watch.Turn();

  EXPECT_EQ(tool.Starts(), std::vector<std::string>{"-x -q -a -l 5"});
  const auto packs = Packs();
  ASSERT_EQ(packs.size(), 2u);
  for (const auto& p : packs) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPCODE(), 77);
    EXPECT_EQ(p->header.Oid, 88);
    EXPECT_EQ(p->GetTime(), report_time);
    EXPECT_EQ(p->Category, "server_nvidiasmi");
  }
  EXPECT_EQ(packs[0]->GetLong("Pid1"), 4343);
  EXPECT_EQ(packs[1]->GetTag("DriverVersion"), "535.104.05");
  // The tool's output ended: the run is followed by the 10 s pause.
  ExpectPause(next);
}

TEST_F(NvidiaWatchFixture, BadDocumentDroppedAndCutReportLost) {
  FakeTool tool(
      "sed 's|<pid>4242</pid>|<pid>abc</pid>|' \"$REPORT\"\n"
      "cat \"$REPORT\"\n"
      "head -n 20 \"$REPORT\"");
  NvidiaWatch watch(Options(tool.path()));
  EXPECT_FALSE(watch.RunTool());
  EXPECT_EQ(Count(), 2u);  // only the good report
}

TEST_F(NvidiaWatchFixture, TooLongLineEndsTheRun) {
  FakeTool tool(
      "cat \"$REPORT\"\n"
      "head -c 65537 /dev/zero | tr '\\0' a; echo\n"
      "cat \"$REPORT\"");
  NvidiaWatch watch(Options(tool.path()));
  EXPECT_FALSE(watch.RunTool());
  EXPECT_EQ(Count(), 2u);
}

TEST_F(NvidiaWatchFixture, LineLimitKillsTheToolWithoutPause) {
  // The tool never stops by itself: the run ends only because the watch kills it.
  FakeTool tool("while :; do cat \"$REPORT\"; done");
  const size_t report_lines = [] {
    std::istringstream in(ReadText(FixturePath("two_gpus.xml")));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }();
  NvidiaWatch::Options o = Options(tool.path());
  o.max_lines = static_cast<int64_t>(2 * report_lines + 3);
  NvidiaWatch watch(o);
  const task::Next next = watch.Turn();
  EXPECT_EQ(Count(), 4u);  // two whole reports; the third is cut off
  EXPECT_FALSE(next.end());
  EXPECT_EQ(next.wait_ms(), 0);  // the next run is due at once
}

TEST_F(NvidiaWatchFixture, SwitchAndRestartPauses) {
  FakeTool tool("exit 0");
  NvidiaWatch watch(Options(tool.path()));

  enabled_ = false;
  ExpectPause(watch.Turn());
  EXPECT_TRUE(tool.Starts().empty());

  // A tool that exits at once is started again after each 10 s pause, not sooner.
  enabled_ = true;
  ExpectPause(watch.Turn());
  ExpectPause(watch.Turn());
  EXPECT_EQ(tool.Starts().size(), 2u);

  // A tool that cannot be started pauses as well.
  NvidiaWatch missing(Options(tool.path() + "-missing"));
  ExpectPause(missing.Turn());
}

TEST_F(NvidiaWatchFixture, FaultInARunEndsItWithThePause) {
  FakeTool tool("cat \"$REPORT\"");
  NvidiaWatch::Options o = Options(tool.path());
  int sent = 0;
  o.sink = [&](pack::PackPtr) {
    ++sent;
    throw Fault("sink down");
  };
  NvidiaWatch watch(o);
  ExpectPause(watch.Turn());
  EXPECT_EQ(sent, 1);  // the fault ended the run at its first pack
}

// The task itself on the manual clock: each turn follows the previous one's pause.
TEST_F(NvidiaWatchFixture, ConcurrentTaskTurnsAfterEachPause) {
  FakeTool tool("exit 0");
  Mutex mu;
  std::vector<int64_t> turns;
  std::string thread_name;
  NvidiaWatch::Options o = Options(tool.path());
  o.enabled = [&] {
    MutexLock guard(mu);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    turns.push_back(clock_.SystemNow());
    return turns.size() != 2;  // the second turn finds the switch off
  };
  const auto count = [&] {
    MutexLock guard(mu);
    return turns.size();
  };
  NvidiaWatch watch(o);
  watch.Start();
  for (int i = 0; i < 5000 && count() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watch.Stop();
  EXPECT_EQ(thread_name, "nvidiasmi");
  ASSERT_GE(turns.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(turns.begin(), turns.begin() + 4),
            (std::vector<int64_t>{1000000, 1010000, 1020000, 1030000}));
  EXPECT_GE(tool.Starts().size(), 2u);
}

TEST_F(NvidiaWatchFixture, ConcurrentStopKillsRunningTool) {
  FakeTool tool("cat \"$REPORT\"\nexec sleep 60");
  NvidiaWatch::Options o = Options(tool.path());
  o.clock = &dateutil::SystemClock();
  NvidiaWatch watch(o);
  watch.Start();
  for (int i = 0; i < 5000 && Count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Count(), 2u);
  watch.Stop();  // returns only once the tool was killed and reaped
  watch.Turn();  // does nothing after Stop
  EXPECT_EQ(tool.Starts().size(), 1u);
}

}  // namespace
}  // namespace tarvek::agent::nvidia
