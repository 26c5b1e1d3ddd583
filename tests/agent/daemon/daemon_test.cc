/*
 * Exercises the locks and the start sequence of the daemon with real files, descriptors and child
 * processes in a directory of its own per test. FileLock is the base: TryLock returns nothing on
 * success and an error text otherwise, and TakePidLock adds the case where the file is the
 * daemon's own pid file. The start tests then follow DaemonService through refusing a pid file,
 * failing to run the program, writing the child's pid and waiting for its readiness report. Failed
 * starts must give back the pid file lock, so several tests try the same file again afterwards.
 */
#include "agent/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "agent/daemon/file_lock.h"
#include "agent/daemon/pid_lock.h"
#include "common/base/fault.h"

namespace tarvek::agent::daemon {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty text, the same as an empty file, so callers compare
// with text they expect to find.
std::string ReadText(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buf[256];
  while (const size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  return text;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // files. Leftovers under the same name are removed before the directory is created.
    dir_ = fs::temp_directory_path() /
           ("daemon_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(DaemonTest, FileLockIsExclusivePerOpening) {
  FileLock first(Path("a.lock"));
  // A second opening of the same file within the same process. The lock belongs to the opening, so
  // this one is refused; a classic POSIX record lock belongs to the process and would not conflict
  // here.
  FileLock second(Path("a.lock"));
  EXPECT_FALSE(first.TryLock().has_value());
  // Asking again through the holder succeeds and does not count as a conflict with itself.
  EXPECT_FALSE(first.TryLock().has_value());  // held already
  const auto refused = second.TryLock();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "lock " + Path("a.lock") + ": Resource temporarily unavailable");
  first.Unlock();
  // Succeeds only because the first opening let go just before. The file, created without an
  // explicit mode, is readable and writable by its owner alone.
  EXPECT_FALSE(second.TryLock().has_value());
  EXPECT_EQ(fs::status(Path("a.lock")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DaemonTest, FileLockReportsAFileThatCannotBeOpened) {
  FileLock lock(Path("missing/a.lock"));
  const auto error = lock.TryLock();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "open " + Path("missing/a.lock") + ": No such file or directory");
  EXPECT_FALSE(lock.locked());
}

TEST(PidLockPathTest, AbsoluteNameAsItIsRelativeNameUnderTheHome) {
  EXPECT_EQ(PidLockPath("/opt/agent", "agent.pid"), "/opt/agent/agent.pid");
  EXPECT_EQ(PidLockPath("/opt/agent", "/var/run/agent.pid"), "/var/run/agent.pid");
  // The path is tidied as text, without looking at the file system: dot-dot steps and double
  // slashes are resolved whether or not the directories exist.
  EXPECT_EQ(PidLockPath("/opt/agent", "/var/run/../run//agent.pid"), "/var/run/agent.pid");
  EXPECT_EQ(PidLockPath(".", "agent.pid"), "agent.pid");
  // A relative name may climb out of the home: /opt/agent/../run/agent.pid becomes
  // /opt/run/agent.pid.
  EXPECT_EQ(PidLockPath("/opt/agent/", "../run/agent.pid"), "/opt/run/agent.pid");
}

TEST_F(DaemonTest, PidLockOnTheDaemonsOwnPidFileIsLeftToItsLock) {
  // The daemon service keeps its pid file locked through its own opening.
  FileLock own(Path("agent.pid"), 0644);
  ASSERT_FALSE(own.TryLock().has_value());
  const int own_fd = ::open(Path("agent.pid").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own_fd, 0);
  // Null means that no extra lock is needed, which is different from a refusal. Without this case
  // the daemon would collide with the lock it already holds through its other opening and fail to
  // start.
  EXPECT_EQ(TakePidLock(Path("agent.pid"), own_fd), nullptr);
  // The same name reached through another path is the same file.
  EXPECT_EQ(TakePidLock(PidLockPath(dir_.string(), "./agent.pid"), own_fd), nullptr);
  ::close(own_fd);
}

TEST_F(DaemonTest, PidLockOnAnotherFileIsTakenOrRefused) {
  const int own_fd = ::open(Path("agent.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(own_fd, 0);
  // Kept in a variable so that the lock is still held when the same file is asked for again below.
  auto lock = TakePidLock(Path("other.pid"), own_fd);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->locked());
  // The inner try checks the message and throws the fault on, so that the outer check still sees
  // its type.
  EXPECT_THROW(
      {
        try {
          TakePidLock(Path("other.pid"), own_fd);
        } catch (const Fault& f) {
          EXPECT_STREQ(
              f.what(),
              ("lock " + Path("other.pid") + ": Resource temporarily unavailable").c_str());
          throw;
        }
      },
      Fault);
  // An absolute name in a directory that does not exist.
  EXPECT_THROW(TakePidLock(PidLockPath("/opt/agent", Path("missing/agent.pid")), own_fd), Fault);
  ::close(own_fd);
}

TEST_F(DaemonTest, StartFailsWhileThePidFileIsLocked) {
  FileLock other(Path("agent.pid"), 0644);
  // Held by this test through its own opening, as a daemon already running would hold it. The
  // service must report the lock and keep no descriptor open.
  ASSERT_FALSE(other.TryLock().has_value());
  DaemonSettings settings;
  settings.pid_file_name = Path("agent.pid");
  settings.args = {"/bin/true"};
  settings.program = "/bin/true";
  DaemonService service(settings);
  const Result<std::optional<pid_t>> result = service.StartOrRecognise();
  EXPECT_FALSE(result.partial().has_value());
  EXPECT_EQ(result.error(),
            "lock pid file " + Path("agent.pid") + ": Resource temporarily unavailable");
  EXPECT_EQ(service.PidFileDescriptor(), -1);
}

TEST_F(DaemonTest, StartRefusesAPidFileOtherThanARegularFile) {
  std::FILE* f = std::fopen(Path("target").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Known content and a narrow mode make it visible if a start truncates, rewrites or changes the
  // mode of the file behind the link.
  std::fputs("precious\n", f);
  std::fclose(f);
  ::chmod(Path("target").c_str(), 0600);
  fs::create_symlink(Path("target"), Path("link.pid"));
  // A link to nothing is the case where an ordinary creating open would follow the link and make
  // the target. The last check of the test confirms that no such file appeared.
  fs::create_symlink(Path("absent"), Path("dangling.pid"));
  fs::create_directory(Path("dir.pid"));
  // A FIFO needs care because opening it for reading or writing alone normally blocks until the
  // other end is opened.
  ASSERT_EQ(::mkfifo(Path("fifo.pid").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {{"link.pid", "a symbolic link"},
                                                       {"dangling.pid", "a symbolic link"},
                                                       {"dir.pid", "a directory"},
                                                       {"fifo.pid", "a FIFO"}};
  for (const auto& [name, kind] : cases) {
    DaemonSettings settings;
    settings.pid_file_name = Path(name);
    settings.args = {"/bin/true"};
    settings.program = "/bin/true";
    DaemonService service(settings);
    const Result<std::optional<pid_t>> result = service.StartOrRecognise();
    EXPECT_EQ(result.error(),
              "refused pid file " + Path(name) + ": " + kind + ", not a regular file");
    EXPECT_EQ(service.PidFileDescriptor(), -1);
  }
  EXPECT_EQ(ReadText(Path("target")), "precious\n");
  EXPECT_EQ(fs::status(Path("target")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(Path("absent")));
}

TEST_F(DaemonTest, FileLockRefusesALink) {
  fs::create_symlink(Path("absent"), Path("a.lock"));
  FileLock lock(Path("a.lock"));
  // The refusal comes back as the error text, and the link's target is not created on the way.
  EXPECT_EQ(lock.TryLock(), "refused " + Path("a.lock") + ": a symbolic link, not a regular file");
  EXPECT_FALSE(fs::exists(Path("absent")));
}

TEST_F(DaemonTest, StartReportsAProgramThatCannotRun) {
  DaemonSettings settings;
  settings.pid_file_name = Path("agent.pid");
  settings.args = {"nothing"};
  settings.program = Path("no-such-program");
  DaemonService service(settings);
  Result<std::optional<pid_t>> result = service.StartOrRecognise();
  // The program fails to run in the new process, yet the error arrives as the result of the start
  // in the parent.
  EXPECT_EQ(result.error(), "fork/exec " + Path("no-such-program") + ": No such file or directory");
  // The pid file is not locked any more: another start may take it.
  {
    // Lives only in this block, so the pid file is free again before the second service needs it.
    FileLock again(Path("agent.pid"));
    EXPECT_FALSE(again.TryLock().has_value());
  }

  settings.program = "/bin/true";
  // Now the program is valid and the directory is not, so the failure can only come from changing
  // directory.
  settings.work_dir = Path("missing");
  DaemonService service2(settings);
  result = service2.StartOrRecognise();
  EXPECT_EQ(result.error(), "chdir " + Path("missing") + ": No such file or directory");
}

TEST_F(DaemonTest, StartRunsTheChildAndWritesItsPid) {
  // The child is /bin/sh writing what it sees; the parent's pid file holds the child's pid.
  DaemonSettings settings;
  settings.pid_file_name = Path("agent.pid");
  settings.pid_file_perm = 0666;  // never wider than 0644, whatever the mask
  // The script writes out.txt by a relative name, so finding it under the test directory shows
  // where the child ran.
  settings.work_dir = dir_.string();
  settings.program = "/bin/sh";
  // Writes to a temporary name and renames it, so out.txt is never seen half written.
  settings.args = {"sh", "-c",
                   "echo \"$TARVEK_DAEMON_CHILD $MARK $(umask) $(pwd)\" > out.tmp && "
                   "mv out.tmp out.txt"};
  settings.environ = {{"MARK", "m1"}, {"PATH", "/usr/bin:/bin"}};
  DaemonService service(settings);
  // With the mask cleared, nothing but the service itself can narrow 0666 to the expected 0644.
  // The old mask is put back right after the start.
  const mode_t mask = ::umask(0);
  const Result<std::optional<pid_t>> result = service.StartOrRecognise();
  ::umask(mask);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  const pid_t child = *result.value();
  int status = 0;
  // Waits for the child to end before reading its output, which also reaps it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string seen;
  {
    std::FILE* f = std::fopen(Path("out.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    seen = std::fgets(buf, sizeof buf, f) ? buf : "";
    std::fclose(f);
  }
  // The marker holds two descriptors: the pid file's, then the one for the readiness report, here
  // -1 because this test asks for no wait. The mask 0027 is set for the child, since the parent's
  // was 0.
  EXPECT_EQ(seen,
            std::to_string(service.PidFileDescriptor()) + ",-1 m1 0027 " + dir_.string() + "\n");
  std::FILE* f = std::fopen(Path("agent.pid").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), std::to_string(child) + "\n");
  EXPECT_EQ(fs::status(Path("agent.pid")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// The parent waits for the child's readiness report: the child here is /bin/sh writing to the
// descriptor named in the marker, as the agent's child does through ReportReady/ReportFailure.
TEST_F(DaemonTest, StartWaitsForTheChildToHoldItsLocks) {
  struct Case {
    const char* script;
    int64_t timeout_ms;
    std::string error;  // a pattern; empty: started
  } cases[] = {
      {"printf R >/proc/self/fd/$fd; sleep 1", 5000, ""},
      {"printf 'Fopen /x/agent.pid: refused' >/proc/self/fd/$fd", 5000,
       "daemon child [0-9]+ failed: open /x/agent.pid: refused"},
      {"exit 3", 5000, "daemon child [0-9]+ ended before taking its locks"},
      {"exec sleep 30", 300, "daemon child [0-9]+ did not take its locks within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    DaemonSettings settings;
    settings.pid_file_name = Path("agent.pid");
    settings.program = "/bin/sh";
    // The shell pattern removes everything up to the first comma, leaving the report descriptor: a
    // marker of 5,7 gives 7. In the cases, R reports success, and F is followed by the error text
    // that the parent passes on. The last case uses exec so that sleep is the child itself and
    // ends when the child is killed.
    settings.args = {"sh", "-c", std::string("fd=${TARVEK_DAEMON_CHILD#*,}; ") + c.script};
    settings.environ = {{"PATH", "/usr/bin:/bin"}};
    settings.ready_timeout_ms = c.timeout_ms;
    DaemonService service(settings);
    const Result<std::optional<pid_t>> result = service.StartOrRecognise();
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(fs::exists(Path("agent.pid")));
      ::waitpid(*result.value(), nullptr, 0);
    } else {
      // A pattern and not a fixed text, because the message contains the child's process id.
      EXPECT_TRUE(std::regex_match(result.error(), std::regex(c.error))) << result.error();
      EXPECT_FALSE(fs::exists(Path("agent.pid")));  // a failed start leaves no pid file
      EXPECT_EQ(service.PidFileDescriptor(), -1);
    }
    // Clears the file left by a successful start, so the next case begins without one. After a
    // failed start it is already gone, and removing a missing file is no error.
    fs::remove(Path("agent.pid"));
  }
  // Every child was reaped or ended by the test: the one that did not report in time was killed.
  for (int i = 0; i < 100 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) {
    // Gives a killed child up to 100 * 20 ms = 2 s to disappear. The loop ends as soon as waitpid
    // returns -1, which here means that no children are left.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // Tells having no children apart from other reasons for waitpid to fail.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tarvek::agent::daemon
