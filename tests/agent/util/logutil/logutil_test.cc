/*
 * Checks a log that writes time-stamped lines to a file, limits repeats per code, reopens the file
 * by day or setting, deletes old files and falls back to the standard streams when opening fails.
 * Most tests build a Logger through the fixture with a manual clock, settings the test can edit
 * and captured output sinks, and no task runs. File work then happens when the test calls
 * Process(), so a test moves the clock or edits settings first, calls Process(), writes lines and
 * reads the file back. A newly opened file begins with an empty line, a banner and another empty
 * line, which is why many checks skip three lines. Two tests start the real task and wait for it
 * or stop it themselves.
 */
#include "agent/util/logutil/logutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/check.h"
#include "common/base/env.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::agent::logutil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// One day in milliseconds, the unit of the clock and of the dateutil times used here.
constexpr int64_t kDay = 86400000;
constexpr size_t kPrefixLen = 20;  // "yyyy/mm/dd hh:mm:ss "

// Sets variables for the life of the guard and restores their earlier values afterwards.
class EnvGuard {
 public:
  // The value is saved only the first time a name is set, so setting a name twice still restores
  // what stood before the guard. Passing nullopt removes the variable, which differs from setting
  // it to an empty string.
  EnvGuard& Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) saved_[name] = LookupEnv(name);
    if (value) {
      SetEnv(name, *value);
    } else {
      UnsetEnv(name);
    }
    return *this;
  }
  // A variable that was absent before is removed again and not left behind as an empty one.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        SetEnv(name, *value);
      } else {
        UnsetEnv(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects what a sink receives.
class Captured {
 public:
  // The sink keeps a pointer to this object, so the Captured must outlive the log that writes to
  // it. The lock is needed because writer threads and the log's task may call the sink at once.
  Logger::Sink Sink() {
    return [this](std::string_view s) {
      MutexLock guard(mu_);
      text_ += s;
    };
  }
  std::string Text() {
    MutexLock guard(mu_);
    return text_;
  }
  void Clear() {
    MutexLock guard(mu_);
    text_.clear();
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A final line feed yields no extra empty line, while an empty line in the middle is kept. A
// carriage return stays part of its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as missing
// lines in the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines without their date-and-time prefix.
std::vector<std::string> Bodies(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    // Every line must carry the prefix, so a raw line feed that slipped into a message would leave
    // a line without one and fail here.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << line;
    // A line shorter than the prefix is kept whole, since substr throws when its start lies past
    // the end.
    out.push_back(line.size() >= kPrefixLen ? line.substr(kPrefixLen) : line);
  }
  return out;
}

// Noon UTC of a day given as yyyymmdd.
int64_t Noon(std::string_view ymd) { return dateutil::GetYmdTime(ymd) + kDay / 2; }

// Rebuilds the banner the log writes on opening a file, from the time its clock showed at that
// moment.
std::string BannerOf(int64_t t) {
  return "## OPEN LOG FILE  boot  " + dateutil::TimeStamp(t) + " ##";
}

// A log in a temp home driven by a ManualClock, without its task; the test calls Process().
class AgentLogTest : public ::testing::Test {
 protected:
  // The variable is removed first because it is read when the file opens; a value inherited from
  // the machine would copy lines to standard output and break the tests that expect none there.
  void SetUp() override {
    env_.Set("log_stdout_enabled", std::nullopt);
    std::string pattern = (fs::temp_directory_path() / "agentlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    settings_.log_home = home_;
    settings_.app_type = 3;
  }
  void TearDown() override {
    // The log goes before its directory, so it no longer holds a file there when the tree is
    // removed.
    log_.reset();
    fs::remove_all(home_);
  }

  // Builds a log at the given time without starting its task. The new log replaces the one in
  // log_, so a reference from an earlier call dangles afterwards. The clock is set first, so the
  // log starts out with the right time.
  Logger& Make(int64_t start_ms, bool check_failure_sink = false) {
    clock_.Set(start_ms);
    Logger::Options options;
    options.check_failure_sink = check_failure_sink;
    options.clock = &clock_;
    options.settings = [this] {
      // Hands out a copy under the lock, so an edit through Change is seen whole or not at all.
      MutexLock guard(settings_mu_);
      return settings_;
    };
    options.stdout_sink = out_.Sink();
    options.stderr_sink = err_.Sink();
    log_ = std::make_unique<Logger>(std::move(options));
    return *log_;
  }
  // Edits only the fixture's settings. The log takes them up when it asks for them again, in
  // Process() or RefreshSettings().
  void Change(const std::function<void(LogSettings&)>& edit) {
    MutexLock guard(settings_mu_);
    edit(settings_);
  }
  std::string LogPath(std::string_view name) { return (fs::path(home_) / "logs" / name).string(); }
  // Fits the tarvek-boot names with rotation on. The date is the UTC day of t, whatever the local
  // zone is.
  std::string DatedName(int64_t t) { return "tarvek-boot-" + dateutil::YYYYMMDD(t) + ".log"; }

  EnvGuard env_;
  std::string home_;
  Mutex settings_mu_;
  LogSettings settings_ GUARDED_BY(settings_mu_);
  dateutil::ManualClock clock_;
  Captured out_;
  Captured err_;
  // Declared after the clock, settings and sinks it points to, so it is destroyed before them.
  std::unique_ptr<Logger> log_;
};

TEST_F(AgentLogTest, PrintFamilyLimitedPerCodeInfoFamilyNot) {
  const int64_t t0 = Noon("20240309");
  Logger& log = Make(t0);
  log.Process();
  logger::Logger& api = log;

  api.Println("KX1", "first");
  api.Println("KX1", "same code, other text");  // dropped
  api.Println("KX2", "other code");
  // At 9999 ms the code is still held back, and one millisecond later it passes. The dropped
  // attempt therefore does not restart the interval, which runs from the last line written.
  clock_.Advance(9999);
  api.Printf("KX1", "%s", "still within the interval");  // dropped
  clock_.Advance(1);
  api.Printf("KX1", "%d seconds later", 10);
  log.WriteMessage("KX3", "info");
  log.WriteMessage("KX3", "info");

  // An interval of 0 switches the limit off, and the refresh is needed before the log sees it.
  Change([](LogSettings& s) { s.log_interval = 0; });
  log.RefreshSettings();
  api.Println("KX1", "no limit");
  api.Println("KX1", "no limit");

  const auto lines = Bodies(ReadFile(LogPath(DatedName(t0))));
  // The first three lines belong to the opening of the file.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre("[KX1] first", "[KX2] other code", "[KX1] 10 seconds later", "[KX3] info",
                          "[KX3] info", "[KX1] no limit", "[KX1] no limit"));
}

TEST_F(AgentLogTest, LimitRemembersAtMostAThousandCodes) {
  Logger& log = Make(Noon("20240309"));
  // The clock stands still, so a code seen before can pass again only if the table has forgotten
  // it. The loop enters 1001 codes into 1000 places.
  for (int i = 0; i <= 1000; ++i) EXPECT_TRUE(log.CheckOk("KX" + std::to_string(i)));
  // KX0, the oldest, left the table when KX1000 came in; KX1 is still there.
  EXPECT_TRUE(log.CheckOk("KX0"));
  // The second KX0 took a place again and pushed out KX1, the oldest by then, so KX2 is the oldest
  // code still remembered.
  EXPECT_FALSE(log.CheckOk("KX2"));
  EXPECT_FALSE(log.CheckOk("KX1000"));
}

TEST_F(AgentLogTest, FileNamedForUtcDayLinesInLocalTime) {
  // 2024-03-09 22:30:00 UTC is 2024-03-10 08:30:00 at UTC+10.
  const int64_t t = dateutil::GetYmdTime("20240309") + (22 * 60 + 30) * 60000;
  std::string text;
  {
    EnvGuard tz;
    // In a POSIX zone string the number is what is added to local time to reach UTC, so -10 means
    // ten hours ahead of UTC.
    tz.Set("TZ", "ZZZ-10");
    // Makes the C library read TZ again; the second call, after the guard has restored the
    // variable, puts the old zone back in force.
    tzset();
    Make(t).Process();
    log_->WriteMessage("KX211-03", "TARVEK HOME");
    text = ReadFile(LogPath("tarvek-boot-20240309.log"));
  }
  tzset();
  Logger& log = *log_;
  // The raw lines are compared because the prefix itself is under test. The expected banner is
  // built after the zone was restored, so its time must not depend on the zone.
  EXPECT_THAT(SplitLines(text),
              ElementsAre("2024/03/10 08:30:00 ", "2024/03/10 08:30:00 " + BannerOf(t),
                          "2024/03/10 08:30:00 ", "2024/03/10 08:30:00 [KX211-03] TARVEK HOME"));
  EXPECT_EQ(log.OpenFilePath(), LogPath("tarvek-boot-20240309.log"));
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(AgentLogTest, FileNameByApplicationTypeAndRotation) {
  struct Case {
    int32_t app_type;
    bool rotation;
    std::string name;
  };
  // Types 20 and 22 use the velkarune prefix, and 23 is already back to tarvek. With rotation off,
  // the date drops out of the name.
  const Case cases[] = {{3, true, "tarvek-boot-20240309.log"},
                        {4, false, "tarvek-boot.log"},
                        {20, true, "velkarune-boot-20240309.log"},
                        {22, false, "velkarune-boot.log"},
                        {23, true, "tarvek-boot-20240309.log"}};
  for (const Case& c : cases) {
    Change([&](LogSettings& s) {
      s.app_type = c.app_type;
      s.log_rotation_enabled = c.rotation;
    });
    Logger& log = Make(Noon("20240309"));
    log.Process();
    EXPECT_EQ(log.OpenFilePath(), LogPath(c.name)) << c.app_type;
  }
}

TEST_F(AgentLogTest, ReopensOnNewUtcDayAndRotationChange) {
  const int64_t t0 = dateutil::GetYmdTime("20240310") - 10000;  // 10 s before midnight UTC
  Logger& log = Make(t0);
  log.Process();
  log.WriteMessage("KX1", "day one");
  clock_.Advance(9000);
  log.Process();  // same day: nothing happens
  // The clock now stands one second past midnight: 9000 + 2000 is 11000 ms after t0, which was
  // 10000 ms before it.
  clock_.Advance(2000);
  // Writing does not look at the day. The line still goes to the old file, and the switch happens
  // in the Process() call that follows.
  log.WriteMessage("KX1", "still the open file");
  log.Process();
  log.WriteMessage("KX1", "day two");

  EXPECT_THAT(Bodies(ReadFile(LogPath("tarvek-boot-20240309.log"))),
              ElementsAre("", BannerOf(t0), "", "[KX1] day one", "[KX1] still the open file"));
  EXPECT_THAT(Bodies(ReadFile(LogPath("tarvek-boot-20240310.log"))),
              ElementsAre("", BannerOf(t0 + 11000), "", "[KX1] day two"));

  // The clock has not moved, so the changed setting alone makes Process() reopen under the undated
  // name, and the banner repeats the time t0 + 11000.
  Change([](LogSettings& s) { s.log_rotation_enabled = false; });
  log.Process();
  log.WriteMessage("KX1", "undated");
  EXPECT_EQ(log.OpenFilePath(), LogPath("tarvek-boot.log"));
  EXPECT_THAT(Bodies(ReadFile(LogPath("tarvek-boot.log"))),
              ElementsAre("", BannerOf(t0 + 11000), "", "[KX1] undated"));
}

TEST_F(AgentLogTest, CleanUpDeletesOnlyOwnOldDatedFiles) {
  const int64_t now = Noon("20240320");
  // With 7 days kept, a file of exactly 7 days stays and one of 8 days goes.
  const std::string d7 = dateutil::YYYYMMDD(now - 7 * kDay);
  const std::string d8 = dateutil::YYYYMMDD(now - 8 * kDay);
  const std::string d30 = dateutil::YYYYMMDD(now - 30 * kDay);
  const fs::path logs = fs::path(home_) / "logs";
  const fs::path outside = fs::path(home_) / "outside";
  fs::create_directories(logs);
  fs::create_directories(outside);

  const std::vector<std::string> deleted = {
      "tarvek-boot-" + d8 + ".log", "tarvek-hook-" + d30 + ".log", "tarvek-boot-19991231.log"};
  // Each name misses the pattern in one respect: still within the days kept, something after
  // ".log", another suffix, a date that is not eight digits, another prefix, or no date at all.
  const std::vector<std::string> kept = {
      "tarvek-boot-" + d7 + ".log",    "tarvek-boot-" + d8 + ".log.1",
      "tarvek-boot-" + d8 + ".log.gz", "tarvek-other-" + d8 + ".log",
      "tarvek-boot-" + d8 + ".txt",    "tarvek-boot-abcdefgh.log",
      "tarvek-boot-2024010.log",       "velkarune-boot-" + d8 + ".log",
      "notes-" + d8 + ".log",          "tarvek-boot.log"};
  for (const auto& name : deleted) std::ofstream(logs / name) << "x";
  for (const auto& name : kept) std::ofstream(logs / name) << "x";
  // A directory and a symbolic link that carry a matching name are not the agent's files.
  const std::string dir_name = "tarvek-boot-" + dateutil::YYYYMMDD(now - 9 * kDay) + ".log";
  // At 9 and 10 days both names are old enough to be deleted, so only their kind can save them.
  const std::string link_name = "tarvek-boot-" + dateutil::YYYYMMDD(now - 10 * kDay) + ".log";
  fs::create_directory(logs / dir_name);
  std::ofstream(outside / "target") << "keep me";
  fs::create_symlink(outside / "target", logs / link_name);

  Logger& log = Make(now);
  log.Process();  // opens the file; the first clean-up waits a minute
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(logs / name)) << name;

  Change([](LogSettings& s) { s.log_rotation_enabled = false; });
  clock_.Advance(60001);
  log.Process();  // rotation off: nothing is deleted
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(logs / name)) << name;

  // Rotation comes back on together with 0 keep days, so this step shows that 0 means keep
  // everything and not delete everything.
  Change([](LogSettings& s) {
    s.log_rotation_enabled = true;
    s.log_keep_days = 0;
  });
  clock_.Advance(60001);
  log.Process();  // keep days 0: nothing is deleted
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(logs / name)) << name;

  // The step before deleted nothing, yet it restarted the minute: 30000 ms later it is still too
  // early, and 30000 + 30001 ms is just past it.
  Change([](LogSettings& s) { s.log_keep_days = 7; });
  clock_.Advance(30000);
  log.Process();  // less than a minute since the last clean-up
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(logs / name)) << name;
  clock_.Advance(30001);
  log.Process();
  for (const auto& name : deleted) EXPECT_FALSE(fs::exists(logs / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(logs / name)) << name;
  EXPECT_TRUE(fs::is_directory(logs / dir_name));
  EXPECT_TRUE(fs::is_symlink(logs / link_name));
  // Checked through the target, since a clean-up that followed the link would have harmed a file
  // outside the log directory.
  EXPECT_EQ(ReadFile((outside / "target").string()), "keep me");
  EXPECT_TRUE(fs::exists(logs / DatedName(now)));
}

// A time sync moves the agent's clock (the server offset); the file names and the clean-up keep
// to the system clock, so no offset can remove the file in use or a recent one.
TEST_F(AgentLogTest, ServerOffsetNeitherRenamesNorCleansUpTheFiles) {
  // The offset is process-wide, so it must return to 0 even when a failed assertion leaves the
  // test early, or later tests would run with a shifted time.
  struct OffsetGuard {
    ~OffsetGuard() { dateutil::SetServerDelta(0); }
  } guard;
  const int64_t t0 = Noon("20240320");
  const fs::path logs = fs::path(home_) / "logs";
  fs::create_directories(logs);
  // Three days old by the system clock. With the offset of 30 days it would look 33 days old, well
  // past the 7 days kept.
  const std::string recent = DatedName(t0 - 3 * kDay);
  std::ofstream(logs / recent) << "x";
  Logger& log = Make(t0);
  log.Process();
  for (const int64_t offset : {30 * kDay, -30 * kDay, 400 * kDay}) {
    SCOPED_TRACE(offset);
    dateutil::SetServerDelta(offset);
    clock_.Advance(60001);  // past the least time between two clean-ups
    log.Process();
    log.WriteMessage("KX1", "still here");
    EXPECT_EQ(log.OpenFilePath(), LogPath(DatedName(t0)));
    EXPECT_TRUE(fs::exists(logs / recent));
    // If the name followed the offset, a file for the shifted day would have appeared here.
    EXPECT_FALSE(fs::exists(logs / DatedName(t0 + offset)));
  }
  EXPECT_EQ(Bodies(ReadFile(LogPath(DatedName(t0)))).back(), "[KX1] still here");

  // The system clock still moves the day and the clean-up.
  clock_.Advance(5 * kDay);
  log.Process();
  EXPECT_EQ(log.OpenFilePath(), LogPath(DatedName(t0 + 5 * kDay)));
  // The file that was 3 days old is now 8 days old and goes, while the file of t0 is 5 days old
  // and stays.
  EXPECT_FALSE(fs::exists(logs / recent));
  EXPECT_TRUE(fs::exists(logs / DatedName(t0)));
}

// The per-code limit keeps to the system clock too: a time sync far behind does not silence codes.
TEST_F(AgentLogTest, ServerOffsetDoesNotSilenceTheLimitedCodes) {
  struct OffsetGuard {
    ~OffsetGuard() { dateutil::SetServerDelta(0); }
  } guard;
  Logger& log = Make(Noon("20240320"));
  EXPECT_TRUE(log.CheckOk("KX1"));
  // Measured with the offset, now would lie 30 days before the last line of KX1, and the code
  // would stay silent until the clock caught up.
  dateutil::SetServerDelta(-30 * kDay);
  clock_.Advance(10000);
  EXPECT_TRUE(log.CheckOk("KX1"));
  EXPECT_TRUE(log.CheckOk("KX2"));
  // The opposite shift would make the interval of KX2 look long over. Only the system clock, which
  // has not moved since its last line, holds it back.
  dateutil::SetServerDelta(30 * kDay);
  EXPECT_FALSE(log.CheckOk("KX2"));  // still within its interval by the system clock
}

TEST_F(AgentLogTest, DirectoryAndFileModesIgnoreTheCreationMask) {
  // With no mask, the modes found on disk are those the log set itself. The mask is process-wide
  // and is restored before the checks.
  const mode_t mask = ::umask(0);
  Logger& log = Make(Noon("20240309"));
  log.Process();
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(home_) / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(log.OpenFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file left with a wider mode is narrowed when opened.
  const std::string older = LogPath(DatedName(Noon("20240310")));
  // Planted under the next day's name, so the Process() call after the clock moves has to open
  // this existing file.
  std::ofstream(older) << "old\n";
  ::chmod(older.c_str(), 0666);
  clock_.Advance(kDay);
  log.Process();
  ASSERT_EQ(log.OpenFilePath(), older);
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AgentLogTest, RefusesALinkOrOtherNonRegularFileAtTheLogPath) {
  const int64_t t0 = Noon("20240309");
  const fs::path logs = fs::path(home_) / "logs";
  const fs::path target = fs::path(home_) / "target";
  fs::create_directories(logs);
  std::ofstream(target) << "keep me";
  ::chmod(target.c_str(), 0600);
  // Each case puts another kind of object at the exact path the log is about to open.
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path planted = logs / DatedName(t0);
    c.plant(planted);
    out_.Clear();
    err_.Clear();
    Logger& log = Make(t0);
    log.Process();
    // No file was open before in this log, so the line falls back to standard output. The refusal
    // itself goes to both streams.
    log.WriteMessage("KX1", "on standard output");
    EXPECT_EQ(log.OpenFilePath(), "");
    const std::string refusal = "KX10004 openFile Recover  refused " + planted.string() + ": " +
                                c.kind + ", not a regular file";
    EXPECT_THAT(out_.Text(), HasSubstr(refusal));
    EXPECT_THAT(out_.Text(), HasSubstr("[KX1] on standard output"));
    EXPECT_THAT(err_.Text(), HasSubstr(refusal));
    EXPECT_THAT(err_.Text(), Not(HasSubstr("[KX1]")));
    // Guards against writing through the link into a file elsewhere.
    EXPECT_EQ(ReadFile(target.string()), "keep me");
    // Once the name is free again, the next step opens the file.
    fs::remove(planted);
    log.Process();
    EXPECT_EQ(log.OpenFilePath(), planted.string());
    // All cases plant at the same path, so the log is dropped and its file removed before the next
    // one.
    log_.reset();
    fs::remove(planted);
  }
  struct stat st {};
  // Opening sets a log file to 0640, so a target still at 0600 shows that the mode was not changed
  // through the link.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentLogTest, ErrorfRedAndPrintWithoutCode) {
  Logger& log = Make(Noon("20240309"));
  log.Process();
  log.WriteRedMessage("KX300", "bad 7");
  log.Print("plain text");
  log.Print("ends with a line feed\n");
  const std::string text = ReadFile(log.OpenFilePath());
  const auto lines = Bodies(text);
  // The colour codes enclose the code and the text but not the time prefix. Print adds a line feed
  // only when the text lacks one, so the last call leaves no empty line.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre("\x1b[31m[KX300] bad 7\x1b[0m", "plain text", "ends with a line feed"));
}

// Outside text in a line (a name from the collector, say) cannot start lines of its own or make
// one line of any length: each message stays one line of bounded length, its own final line feed
// kept, the colour codes of a red line intact.
TEST_F(AgentLogTest, OutsideTextCannotForgeOrFloodLines) {
  Logger& log = Make(Noon("20240309"));
  log.Process();
  // Each repetition carries a bare line feed, a well-formed time prefix and a CR LF pair, and the
  // whole exceeds 1 MiB, so both the escaping and the length bound are put to work.
  std::string forged;
  while (forged.size() < (1u << 20)) forged += "x\n2024/03/09 12:00:00 [KX171] forged\r\n";
  forged += "end";
  log.WriteMessage("TcpPre-01", "refused: " + forged);
  log.WriteRedMessage("KX300", forged);
  log.Print(forged + "\n");
  log.Print("two\nparts\n");
  const std::string text = ReadFile(log.OpenFilePath());
  const auto lines = Bodies(text);
  // Three opening lines and one line per message. The forged lines have a valid prefix and would
  // pass the check in Bodies, so the count is what reveals them.
  ASSERT_EQ(lines.size(), 3u + 4u) << text.substr(0, 2000);
  // The marker counts the whole text of the line: "[TcpPre-01] refused: " and the name.
  const std::string marker = "...[cut: " + std::to_string(21 + forged.size()) + " bytes]";
  // The bound applies to the escaped text; the marker comes on top of it.
  EXPECT_LE(lines[3].size(), kMaxLineText + marker.size());
  EXPECT_TRUE(
      lines[3].starts_with("[TcpPre-01] refused: x\\n2024/03/09 12:00:00 [KX171] "
                           "forged\\r\\nx\\n"))
      << lines[3].substr(0, 100);
  EXPECT_TRUE(lines[3].ends_with(marker)) << lines[3].substr(lines[3].size() - 100);
  EXPECT_TRUE(lines[4].starts_with("\x1b[31m[KX300] x\\n")) << lines[4].substr(0, 40);
  // The colour is closed after the cut marker, so a cut line does not leave a terminal red.
  EXPECT_TRUE(lines[4].ends_with(" bytes]\x1b[0m")) << lines[4].substr(lines[4].size() - 40);
  EXPECT_LE(lines[5].size(), kMaxLineText + marker.size());
  // The inner line feed is escaped to two characters, while the final one still ends the line.
  EXPECT_EQ(lines[6], "two\\nparts");
  EXPECT_TRUE(text.ends_with("two\\nparts\n"));
}

TEST_F(AgentLogTest, LoggerInterfaceCodesAndLimits) {
  Logger& log = Make(Noon("20240309"));
  log.Process();
  logger::Logger& api = log;
  struct Case {
    std::function<void()> call;
    std::string line;
    bool limited;
  };
  const std::runtime_error boom("boom");
  const Case cases[] = {
      {[&] { api.Debug("d", 1, 2); }, "[DEBUG] d1 2", false},
      {[&] { api.Debugf("n=%d", 3); }, "[DEBUG] n=3", false},
      {[&] { api.Error("Error:", boom.what()); }, "[ERROR] Error:boom", true},
      {[&] { api.Errorf("e=%v", true); }, "[ERROR] e=true", true},
      {[&] { api.Info("i", 4); }, "[INFO] i4", true},
      {[&] { api.Infof("i=%d", 5); }, "[INFO] i=5", true},
      {[&] { api.Infoln("l"); }, "[INFO] l", true},
      {[&] { api.Printf("KX9", "p=%s", "x"); }, "[KX9] p=x", true},
      {[&] { api.Println("KX8", "q"); }, "[KX8] q", true},
      {[&] { api.Warn("w"); }, "[WARN] w", true},
      {[&] { api.Warnf("w=%d", 6); }, "[WARN] w=6", true},
  };
  // Each call runs twice: a limited one leaves a single line, the debug calls leave two. Error and
  // Errorf share one code, as the Info and Warn groups do, so the clock must move between cases or
  // the first call would silence the next.
  for (const Case& c : cases) {
    // The file keeps growing over the cases, so only the lines after this count belong to the
    // current one.
    const size_t before = SplitLines(ReadFile(log.OpenFilePath())).size();
    c.call();
    c.call();
    const auto lines = Bodies(ReadFile(log.OpenFilePath()));
    const std::vector<std::string> added(lines.begin() + before, lines.end());
    if (c.limited) {
      EXPECT_THAT(added, ElementsAre(c.line));
    } else {
      EXPECT_THAT(added, ElementsAre(c.line, c.line));
    }
    clock_.Advance(10000);  // a new interval for the next case
  }
  api.SetLevel(5);
  EXPECT_EQ(log.Level(), 5);
}

TEST_F(AgentLogTest, StdoutSwitchFromEnvironmentAtOpeningAndFromSettings) {
  env_.Set("log_stdout_enabled", "true");
  Logger& log = Make(Noon("20240309"));
  log.Process();
  log.WriteMessage("KX1", "both");
  const auto file_lines = Bodies(ReadFile(log.OpenFilePath()));
  EXPECT_EQ(file_lines.back(), "[KX1] both");
  // The notice about the two outputs comes first, then the three opening lines, which reach
  // standard output as well.
  EXPECT_THAT(Bodies(out_.Text()),
              ElementsAre("KX1000402 Logger is set up by multiwriter have file and stdout", "",
                          BannerOf(Noon("20240309")), "", "[KX1] both"));

  // A configured value that does not change leaves the variable's choice in force.
  log.RefreshSettings();
  log.WriteMessage("KX1", "still both");
  EXPECT_THAT(out_.Text(), HasSubstr("[KX1] still both"));

  // A configured change switches at once.
  env_.Set("log_stdout_enabled", std::nullopt);
  // The configured value has to go to true first: only a change counts, and a refresh from false
  // to false would leave the variable's choice standing.
  Change([](LogSettings& s) { s.log_stdout_enabled = true; });
  log.RefreshSettings();
  Change([](LogSettings& s) { s.log_stdout_enabled = false; });
  log.RefreshSettings();
  out_.Clear();
  log.WriteMessage("KX1", "file only");
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(Bodies(ReadFile(log.OpenFilePath())).back(), "[KX1] file only");
  EXPECT_EQ(err_.Text(), "");
}

TEST(LogUtilTest, WarningOrErrorByCodeAndWords) {
  struct Case {
    std::string_view code;
    std::string_view text;
    bool severe;
  };
  // WARN and ERROR are severe by code whatever the text says; for other codes the words decide.
  // Words run together, as in "Recoverunknown faultstack=", still count, while "terrors" and
  // "unrecovered" in the last row do not, since letters stand before the telling part.
  const Case cases[] = {
      {"KX212", "Not found config file, and not exists accesskey, path/x/tarvek.conf", true},
      {"KX173-00", "tarvek.accesskey is not set", true},
      {"KX173", "Connection error. (invalid tarvek.server.host key error.) dial", true},
      {"KX214-01", "Fail to load config file, keep the current config: /x: denied", true},
      {"KX001", " Recoverunknown faultstack=", true},
      {"KX216", "Config: cypher_level=\"7\" is not a cipher level (0, 128, 192, 256), using 128",
       true},
      {"KX999", "net_udp_port 6600: address already in use", true},
      {"WARN", "anything", true},
      {"ERROR", "anything", true},
      {"KX001-01", "Start agent ", false},
      {"KX631", "Agent Shutdown", false},
      {"KX211-01", "Change GC Percent 200", false},
      {"KX633", "Successfully created container.conf with containerid=abc", false},
      {"KX174", "Net TCP: Connect to 127.0.0.1:6600", false},
      {"KX10", "terrors and unrecovered words inside others do not count", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWarningOrError(c.code, c.text), c.severe) << c.code << " " << c.text;
  }
}

// A foreground agent's warnings and errors also reach standard error, before and after the file
// opens, unless every line goes to standard output anyway.
TEST_F(AgentLogTest, ConsoleGetsWarningsAndErrorsOnStandardError) {
  Logger& log = Make(Noon("20240309"));
  // Switched on before the file opens, so the early lines are covered too.
  log.SetConsoleErrors(true);
  log.WriteMessage("KX212", "Not found config file");  // before the file: stdout and stderr
  log.WriteMessage("KX216", "APP_TYPE3");
  log.Process();
  log.WriteMessage("KX173-00", "accesskey is not set");
  log.WriteRedMessage("KX21901", "red");
  log.WriteMessage("KX001-01", "Start agent ");
  // Three severe lines arrive here, one from before the opening and two after it. "Start agent "
  // is not severe and goes to the file alone.
  EXPECT_THAT(Bodies(err_.Text()),
              ElementsAre("[KX212] Not found config file", "[KX173-00] accesskey is not set",
                          "\x1b[31m[KX21901] red\x1b[0m"));
  // Standard output holds just the lines written before the file opened, severe or not.
  EXPECT_THAT(Bodies(out_.Text()),
              ElementsAre("[KX212] Not found config file", "[KX216] APP_TYPE3"));
  const std::string file = ReadFile(log.OpenFilePath());
  EXPECT_THAT(file, HasSubstr("[KX173-00] accesskey is not set"));
  EXPECT_THAT(file, HasSubstr("[KX001-01] Start agent "));

  // With the standard-output copy on, nothing is doubled on standard error.
  Change([](LogSettings& s) { s.log_stdout_enabled = true; });
  log.RefreshSettings();
  err_.Clear();
  out_.Clear();
  log.WriteMessage("KX173-00", "accesskey is not set");
  EXPECT_EQ(err_.Text(), "");
  EXPECT_THAT(Bodies(out_.Text()), ElementsAre("[KX173-00] accesskey is not set"));
}

TEST_F(AgentLogTest, WithoutConsoleSwitchWarningsStayInTheFile) {
  // With the standard-output copy off and SetConsoleErrors not called, the file is the one place
  // the warning goes.
  env_.Set("log_stdout_enabled", "false");
  Logger& log = Make(Noon("20240309"));
  log.Process();
  log.WriteMessage("KX173-00", "accesskey is not set");
  EXPECT_EQ(err_.Text(), "");
  EXPECT_THAT(ReadFile(log.OpenFilePath()), HasSubstr("[KX173-00] accesskey is not set"));
}

TEST_F(AgentLogTest, FailedOpenKeepsLinesVisibleAndRetries) {
  const int64_t t0 = Noon("20240309");
  // A regular file where a directory is needed makes the opening fail for any user, root included,
  // which permission bits would not.
  const std::string blocker = (fs::path(home_) / "blocker").string();
  std::ofstream(blocker) << "a file where a directory should be";

  // Before any file, output is standard output and stays so.
  Change([&](LogSettings& s) { s.log_home = blocker; });
  Logger& log = Make(t0);
  log.Process();
  log.WriteMessage("KX1", "to stdout");
  EXPECT_THAT(out_.Text(), HasSubstr("KX10004 openFile Recover  open " + blocker +
                                     "/logs/tarvek-boot-20240309.log: not a directory"));
  EXPECT_THAT(out_.Text(), HasSubstr("[KX1] to stdout"));

  // The next step retries; then a failure after a file was open sends lines to standard error.
  Change([&](LogSettings& s) { s.log_home = home_; });
  log.Process();
  EXPECT_EQ(log.OpenFilePath(), LogPath(DatedName(t0)));
  Change([&](LogSettings& s) { s.log_home = blocker; });
  // The new UTC day makes Process() reopen. The attempt fails and the earlier file is not kept as
  // a substitute, so the open path is empty and lines move to standard error.
  clock_.Advance(kDay);
  log.Process();
  log.WriteMessage("KX1", "kept on stderr");
  EXPECT_EQ(log.OpenFilePath(), "");
  EXPECT_THAT(err_.Text(), HasSubstr("KX10004 openFile Recover "));
  EXPECT_THAT(err_.Text(), HasSubstr("[KX1] kept on stderr"));
  Change([&](LogSettings& s) { s.log_home = home_; });
  // The day is unchanged since the failure, so it is the missing file that makes this step try
  // again.
  log.Process();
  EXPECT_EQ(log.OpenFilePath(), LogPath(DatedName(t0 + kDay)));
}

using AgentLogDeathTest = AgentLogTest;

// A failing CHECK writes its message into the open file before the process aborts; the
// process-wide log is the one that asks for it.
TEST_F(AgentLogDeathTest, FailingCheckIsWrittenToTheOpenFile) {
  // The fast style forks without starting the program anew, so the child inherits the open log.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes through this test's log
  EXPECT_TRUE(ProcessLoggerOptions().check_failure_sink);
  Logger& log = Make(Noon("20240309"), /*check_failure_sink=*/true);
  log.Process();
  log.WriteMessage("KX1", "before");
  // The child runs the statement and dies; its standard error is matched against the pattern, in
  // which the plus sign needs escaping. What it wrote comes back to this process through the file
  // on disk.
  EXPECT_DEATH({ CHECK(1 + 1 == 3) << "broken " << 7; }, "CHECK failed: 1 \\+ 1 == 3 at ");
  const auto lines = Bodies(ReadFile(log.OpenFilePath()));
  ASSERT_GE(lines.size(), 2u);
  // The line before the abort is still there, and the CHECK message follows it as the very last
  // line.
  EXPECT_EQ(lines[lines.size() - 2], "[KX1] before");
  EXPECT_THAT(lines.back(), MatchesRegex("CHECK failed: 1 \\+ 1 == 3 at .*logutil_test.cc:[0-9]+: "
                                         "broken 7"));
  EXPECT_EQ(out_.Text(), "");
}

TEST(LogUtilTest, JoinValues) {
  struct Case {
    std::vector<FmtArg> values;
    std::string text;
  };
  const std::string err = "connection refused";
  // A space goes between two neighbours only when neither is a string: "a", 1, 2, "b" gives "a1
  // 2b", because just the pair 1 and 2 qualifies.
  const Case cases[] = {
      {{"Error:", err}, "Error:connection refused"},
      {{1, 2}, "1 2"},
      {{"a", 1, 2, "b"}, "a1 2b"},
      {{true, "x", 2.5}, "truex2.5"},
      {{int64_t{-3}, false}, "-3 false"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinValues(c.values), c.text);
}

TEST(LogUtilTest, EscapeLineText) {
  // Backslashes are not doubled and the ESC byte passes, so colour codes survive. Other control
  // bytes become \xNN or a short form, and bytes from 0x80 up stay as they are, valid UTF-8 or
  // not. The explicit length of 9 is needed because that text begins with a NUL byte.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain text, back\\slash \"quoted\"", "plain text, back\\slash \"quoted\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1b[31m\x1f\x7f", 9), "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xff\x80", "caf\xc3\xa9 \xe2\x82\xac \xff\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLineText(c.text), c.escaped) << c.text;

  // The bound counts escaped bytes; an escape or a UTF-8 character that does not fit goes whole.
  const std::string full(kMaxLineText, 'a');
  EXPECT_EQ(EscapeLineText(full), full);
  // The marker gives the length of the original text, not of the escaped one: 4096 + 1 = 4097.
  EXPECT_EQ(EscapeLineText(full + "b"), full + "...[cut: 4097 bytes]");
  const std::string most(kMaxLineText - 1, 'a');
  // The text is exactly 4096 bytes, but its line feed takes two when escaped, one more than fits,
  // so the whole escape is dropped.
  EXPECT_EQ(EscapeLineText(most + "\n"), most + "...[cut: 4096 bytes]");
  EXPECT_EQ(EscapeLineText(most + "\xc3\xa9"), most + "...[cut: 4097 bytes]");
  // Two of the three bytes of the character would fit after 4094, but it is dropped whole: 4094 +
  // 3 = 4097.
  EXPECT_EQ(EscapeLineText(std::string(kMaxLineText - 2, 'a') + "\xe2\x82\xac"),
            std::string(kMaxLineText - 2, 'a') + "...[cut: 4097 bytes]");
  // Two stray bytes do not form one character, so they are weighed one by one: the first still
  // fits and the second is cut.
  EXPECT_EQ(EscapeLineText(most + "\xff\x80"), most + "\xff...[cut: 4097 bytes]");
}

TEST(LogUtilTest, LogHomeAndDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string home;
    int32_t app_type;
  };
  const std::vector<std::string> names = {"tarvek.home", "TARVEK_APP_TYPE", "TARVEK_DOTNET_HOME",
                                          "TARVEK_PHP_HOME", "TARVEK_HOME"};
  // A non-empty tarvek.home wins, then the home that belongs to the application type, then
  // TARVEK_HOME, then ".". An empty value counts as not set, a type that is not a number becomes
  // 3, and type 4 passes over TARVEK_DOTNET_HOME.
  const Case cases[] = {
      {{}, ".", 3},
      {{{"TARVEK_HOME", "/h"}, {"TARVEK_APP_TYPE", "x"}}, "/h", 3},
      {{{"tarvek.home", "/t"}, {"TARVEK_HOME", "/h"}}, "/t", 3},
      {{{"tarvek.home", ""}, {"TARVEK_HOME", "/h"}}, "/h", 3},
      {{{"TARVEK_APP_TYPE", "7"}, {"TARVEK_DOTNET_HOME", "/n"}, {"TARVEK_HOME", "/h"}}, "/n", 7},
      {{{"TARVEK_APP_TYPE", "22"}, {"TARVEK_DOTNET_HOME", "/n"}}, "/n", 22},
      {{{"TARVEK_APP_TYPE", "4"}, {"TARVEK_DOTNET_HOME", "/n"}, {"TARVEK_HOME", "/h"}}, "/h", 4},
      {{{"TARVEK_APP_TYPE", "21"}, {"TARVEK_PHP_HOME", "/p"}, {"TARVEK_HOME", "/h"}}, "/p", 21},
      {{{"TARVEK_APP_TYPE", "4"}, {"TARVEK_PHP_HOME", ""}, {"TARVEK_HOME", "/h"}}, "/h", 4},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    for (const auto& name : names) {
      const auto it = c.env.find(name);
      // Names missing from the case are removed explicitly, so nothing set on the machine can
      // decide the result.
      env.Set(name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    EXPECT_EQ(GetLogHome(), c.home) << c.home;
    const LogSettings s = DefaultLogSettings();
    EXPECT_EQ(s.log_home, c.home);
    EXPECT_EQ(s.app_type, c.app_type);
    EXPECT_EQ(s.log_interval, 10);
    EXPECT_EQ(s.log_keep_days, 7);
    EXPECT_TRUE(s.log_rotation_enabled);
    EXPECT_FALSE(s.log_stdout_enabled);
  }
}

// The package functions write through the process-wide log.
TEST(AgentLogConcurrentTest, PackageFunctionsThroughProcessWideLog) {
  // The process-wide log is made once per process and its task is stopped below.
  static bool ran = false;
  // When the tests are repeated in one process, the log has already been stopped and this test
  // could not start it afresh.
  if (std::exchange(ran, true)) GTEST_SKIP() << "runs once per process";
  EnvGuard env;
  env.Set("log_stdout_enabled", std::nullopt);
  std::string pattern = (fs::temp_directory_path() / "agentlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string home = pattern;
  // The provider is handed to a process-wide log, so it shares ownership of the value instead of
  // referring to a local of this test.
  auto interval = std::make_shared<std::atomic<int64_t>>(10);
  SetLogSettingsProvider([home, interval] {
    LogSettings s;
    s.log_home = home;
    s.log_interval = interval->load();
    return s;
  });
  Logger& log = GetLogger();
  // Both calls must give the same object, since the package functions and the test have to meet in
  // one log.
  EXPECT_EQ(&log, &GetLogger());
  // The getter starts no task; its owner does, once.
  ASSERT_TRUE(log.Start());
  EXPECT_FALSE(log.Start());
  log.Process();  // the file is open before the first line, whichever step runs first

  Println("KX211-03", "TARVEK HOME", " ", home);
  Println("KX211-03", "dropped");
  Printf("KX216", "APP_TYPE %d", 3);
  PrintlnError("KXATO002", "Error Get net interfaces, ", std::runtime_error("no such device"));
  PrintlnError("KXATO002", "dropped ", "x");
  // Unlike Println and PrintlnError, Infoln is not limited, so the same code appears twice in the
  // expected lines.
  Infoln("KX1", "a", 1, 2);
  Infoln("KX1", "a", 1, 2);
  Infof("KX2", "%s=%v", "k", true);
  Debugf("KX3", "%05.1f", 3.14159);
  Errorf("KX4", "failed %q", "x");
  // The provider's value changes together with the applied settings; otherwise a later refresh by
  // the running task could bring the interval of 10 back.
  interval->store(0);
  ApplyLogSettings(LogSettings{.log_interval = 0, .log_home = home});
  Println("KX211-03", "now unlimited");
  // Stopping writes the shutdown line, which marks the end of this test's share of the file.
  log.Stop();

  const auto lines = Bodies(ReadFile(log.OpenFilePath()));
  // The provider still names the temporary home, so it is withdrawn before that directory is
  // removed.
  SetLogSettingsProvider(nullptr);
  fs::remove_all(home);
  // Lines of earlier tests in the same process may come first (they wait for the file to open),
  // a task an earlier test left running may write between this test's lines, and it may open the
  // file again after the stop: this test's lines run from its first line to the shutdown line,
  // and only lines under the codes it writes are its own (the dropped ones included).
  const std::string first = "[KX211-03] TARVEK HOME " + home;
  const auto own = std::find(lines.begin(), lines.end(), first);
  ASSERT_NE(own, lines.end());
  const auto shutdown = std::find(own, lines.end(), "[KX211-19] Shutdown logutil");
  ASSERT_NE(shutdown, lines.end());
  const std::vector<std::string> codes = {"[KX211-03] ",    "[KX216] ",   "[KXATO002] ",
                                          "[KX1] ",         "[KX2] ",     "[KX3] ",
                                          "\x1b[31m[KX4] ", "[KX211-19] "};
  std::vector<std::string> mine;
  // The range takes in the shutdown line itself, hence the + 1. Dropped lines would carry one of
  // the listed codes too, so they would be caught here if they had been written.
  std::copy_if(own, shutdown + 1, std::back_inserter(mine), [&](const std::string& line) {
    return std::any_of(codes.begin(), codes.end(),
                       [&](const std::string& code) { return line.starts_with(code); });
  });
  EXPECT_THAT(mine, ElementsAre("[KX211-03] TARVEK HOME " + home, "[KX216] APP_TYPE 3",
                                "[KXATO002] Error Get net interfaces, no such device", "[KX1] a1 2",
                                "[KX1] a1 2", "[KX2] k=true", "[KX3] 003.1",
                                "\x1b[31m[KX4] failed \"x\"\x1b[0m", "[KX211-03] now unlimited",
                                "[KX211-19] Shutdown logutil"));
}

TEST_F(AgentLogTest, ConcurrentWritersAcrossReopen) {
  const int64_t t0 = dateutil::GetYmdTime("20240301");
  Logger& log = Make(t0);
  log.Process();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Holds the writers back until all of them exist, so their writing overlaps the reopenings.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // WriteMessage is not limited per code, so each of these lines must reach a file.
        log.WriteMessage("KXW", "writer " + std::to_string(w) + " line " + std::to_string(i));
        // Uses the table of limited codes from several threads at once while lines are being
        // written.
        if (i % 50 == 0) log.CheckOk("KXW" + std::to_string(i));
      }
    });
  }
  go.store(true);
  // The files span six days, so the oldest is 5 days old at the end and the clean-up, which keeps
  // 7 days, leaves every line in place.
  for (int day = 1; day <= 5; ++day) {  // five reopenings while the writers run
    clock_.Advance(kDay);
    log.Process();
  }
  for (auto& t : writers) t.join();

  // A multiset keeps duplicates, so a line written twice shows up as surely as a lost one.
  std::multiset<std::string> seen;
  for (const auto& entry : fs::directory_iterator(fs::path(home_) / "logs")) {
    for (const auto& body : Bodies(ReadFile(entry.path().string()))) {
      if (body.starts_with("[KXW] ")) seen.insert(body);
    }
  }
  // No line was diverted to a standard stream while one file was being exchanged for the next.
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(err_.Text(), "");
  // 8 writers of 300 lines make 2400. Together with a count of one for each expected text, this
  // rules out lost, doubled and torn lines.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen.count("[KXW] writer " + std::to_string(w) + " line " + std::to_string(i)), 1u);
    }
  }
}

TEST(AgentLogConcurrentTest, TaskOpensFileAtOnceAndEndsOnShutdown) {
  EnvGuard env;
  env.Set("log_stdout_enabled", std::nullopt);
  std::string pattern = (fs::temp_directory_path() / "agentlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string home = pattern;
  // Declared outside the block, so the sinks outlive the log that writes to them.
  Captured out;
  Captured err;
  std::string path;
  {
    Logger::Options options;
    options.clock = &dateutil::SystemClock();
    options.settings = [home] {
      LogSettings s;
      s.log_home = home;
      return s;
    };
    options.stdout_sink = out.Sink();
    options.stderr_sink = err.Sink();
    Logger log(std::move(options));
    ASSERT_TRUE(log.Start());
    // The task opens the file on its own thread, so the test polls for the path: 10000 waits of at
    // least 1 ms each.
    for (int i = 0; i < 10000 && log.OpenFilePath().empty(); ++i) {  // up to 10 s under load
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    path = log.OpenFilePath();
    ASSERT_NE(path, "");
    log.WriteMessage("KX1", "written by the test");
    log.Stop();
    EXPECT_TRUE(log.IsShutdown());
    // Stopping ends the task but does not close the file, so this line must still land there,
    // after the shutdown line.
    log.WriteMessage("KX1", "after the task ended");
  }
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
  const auto lines = Bodies(ReadFile(path));
  fs::remove_all(home);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre("[KX1] written by the test", "[KX211-19] Shutdown logutil",
                          "[KX1] after the task ended"));
}

}  // namespace
}  // namespace tarvek::agent::logutil
