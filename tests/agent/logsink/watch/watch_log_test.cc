#include "agent/logsink/watch/watch_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/logsink/watch/app_log.h"
#include "common/base/fault.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/logsink/watch/watch_fixture.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::logsink::watch {
namespace {

using Strings = std::vector<std::string>;
using testing::kClockStart;
using testing::LogLine;
using testing::TagsOf;

enum class Mode { kSingleLine, kMultiLine };

const char* ModeName(Mode mode) { return mode == Mode::kSingleLine ? "single-line" : "multi-line"; }

Strings NumberedLines(const std::string& prefix, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + " " + std::to_string(i));
  return out;
}

std::string Text(const Strings& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The texts sent, run together as the multi-line pass joins a record's lines.
std::string Joined(const Strings& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "\n") + t;
  return out;
}

class WatchLogTest : public ::testing::Test {
 protected:
  // A watched log of the file `name` in the temp dir, activated at the end of the file.
  std::shared_ptr<WatchLog> Watch(const std::string& name, Mode mode = Mode::kSingleLine,
                                  const WatchEnv* env = nullptr) {
    auto log = NewWatchLog(fx.Path(name), env != nullptr ? env : &fx.env());
    log->Config(log->Id, log->Id);
    log->Activate();
    log->trx_log_found = mode == Mode::kMultiLine;
    return log;
  }
  // One check once the check interval has passed; the texts it sent.
  Strings Check(WatchLog& log) {
    fx.clock.Advance(kMinCheckIntervalMs);
    log.Process();
    EXPECT_EQ(log.file.get(), -1) << "the handle outlived the check";
    return fx.TakeContents();
  }
  int64_t SizeOf(const std::string& name) {
    return static_cast<int64_t>(std::filesystem::file_size(fx.Path(name)));
  }

  testing::WatchFixture fx;
};

TEST_F(WatchLogTest, SendsOnlyNewLinesInBatchesOfTheLineSize) {
  fx.Write("app.log", "written before the start\n");
  auto log = Watch("app.log");
  const Strings lines = NumberedLines("line", 600);
  fx.Append("app.log", Text(lines));
  // The defaults (4 batches of 512) take all 600 in one check, each once.
  EXPECT_EQ(Check(*log), lines);
  EXPECT_EQ(log->FilePos, SizeOf("app.log"));
  EXPECT_EQ(Check(*log), Strings{});

  // One batch per check: 512, then the other 88.
  fx.SetConfig([](config::Config& c) { c.WatchLogReadCount = 1; });
  fx.Append("app.log", Text(lines));
  EXPECT_EQ(Check(*log), Strings(lines.begin(), lines.begin() + 512));
  EXPECT_EQ(Check(*log), Strings(lines.begin() + 512, lines.end()));
  EXPECT_EQ(Check(*log), Strings{});
}

TEST_F(WatchLogTest, ChecksNoMoreOftenThanTheInterval) {
  fx.Write("app.log", "");
  auto log = Watch("app.log");
  log->CheckInterval = 3000;
  fx.Append("app.log", "a\n");
  EXPECT_EQ(Check(*log), Strings{"a"});
  fx.Append("app.log", "b\n");
  EXPECT_EQ(Check(*log), Strings{});  // 1 s later
  EXPECT_EQ(Check(*log), Strings{});  // 2 s
  EXPECT_EQ(Check(*log), Strings{"b"});
}

TEST_F(WatchLogTest, LineEndsAndBlankLinesWithExactPositions) {
  struct Case {
    const char* name;
    std::string text;
    Strings lines;
  };
  const std::vector<Case> cases = {
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"a lone CR stays inside", "a\rb\n", {"a\rb"}},
      {"blank lines skipped", "\n  x  \n\t\n\r\ny\n", {"x", "y"}},
      {"all blank", "\n \n\t\t\r\n\n", {}},
      {"Unicode white space trimmed", "\u3000z\u00a0\n", {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.Write("app.log", "");
    auto log = Watch("app.log");
    fx.Append("app.log", c.text);
    EXPECT_EQ(Check(*log), c.lines);
    EXPECT_EQ(log->FilePos, static_cast<int64_t>(c.text.size()));
  }

  // Blank lines are not counted: a batch of 2 takes a and b, and stops right after b.
  fx.SetConfig([](config::Config& c) {
    c.WatchLogReadCount = 1;
    c.WatchLogLineSize = 2;
  });
  fx.Write("app.log", "");
  auto log = Watch("app.log");
  fx.Append("app.log", "a\n\n \nb\n\nc\n");
  EXPECT_EQ(Check(*log), (Strings{"a", "b"}));
  EXPECT_EQ(log->FilePos, 7);
  EXPECT_EQ(Check(*log), Strings{"c"});
  EXPECT_EQ(log->FilePos, 10);
}

TEST_F(WatchLogTest, TruncatedFilesAreReadFromTheirStart) {
  for (Mode mode : {Mode::kSingleLine, Mode::kMultiLine}) {
    SCOPED_TRACE(ModeName(mode));
    fx.Write("app.log", "");
    auto log = Watch("app.log", mode);
    fx.Append("app.log", Text(NumberedLines("old", 20)));
    EXPECT_EQ(Joined(Check(*log)), Joined(NumberedLines("old", 20)));

    // Truncated and written again, shorter than before, between two checks.
    fx.Write("app.log", Text(NumberedLines("new", 10)));
    EXPECT_EQ(Joined(Check(*log)), Joined(NumberedLines("new", 10)));

    // Copied away and truncated in place; the writer goes on.
    std::filesystem::copy_file(fx.Path("app.log"), fx.Path("app.log.1"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::truncate(fx.Path("app.log").c_str(), 0), 0);
    fx.Append("app.log", Text(NumberedLines("after", 3)));
    EXPECT_EQ(Joined(Check(*log)), Joined(NumberedLines("after", 3)));
    EXPECT_EQ(log->FilePos, SizeOf("app.log"));
  }
}

TEST_F(WatchLogTest, FileRotatedByRenameIsReadFromItsStart) {
  for (Mode mode : {Mode::kSingleLine, Mode::kMultiLine}) {
    SCOPED_TRACE(ModeName(mode));
    fx.Write("app.log", "");
    auto log = Watch("app.log", mode);
    fx.Append("app.log", Text(NumberedLines("old", 5)));
    EXPECT_EQ(Joined(Check(*log)), Joined(NumberedLines("old", 5)));

    // The new file is already longer than the old position when the check comes.
    std::filesystem::rename(fx.Path("app.log"), fx.Path("app.log.1"));
    fx.Write("app.log", Text(NumberedLines("new", 30)));
    EXPECT_EQ(Joined(Check(*log)), Joined(NumberedLines("new", 30)));
    EXPECT_EQ(Check(*log), Strings{});
    std::filesystem::remove(fx.Path("app.log"));
  }
}

TEST_F(WatchLogTest, UnterminatedLastLineWaitsUntilItEndsOrTheFileRests) {
  for (Mode mode : {Mode::kSingleLine, Mode::kMultiLine}) {
    SCOPED_TRACE(ModeName(mode));
    fx.Write("app.log", "");
    auto log = Watch("app.log", mode);
    // A line written in two writes leaves as one text.
    fx.Append("app.log", "done\nfirst half");
    EXPECT_EQ(Check(*log), Strings{"done"});
    EXPECT_EQ(log->FilePos, 5);
    fx.Append("app.log", " and second\n");
    EXPECT_EQ(Check(*log), Strings{"first half and second"});

    // A last line that never ends is taken once a check finds the file unchanged.
    fx.Append("app.log", "tail");
    EXPECT_EQ(Check(*log), Strings{});
    EXPECT_EQ(Check(*log), Strings{"tail"});
    EXPECT_EQ(log->FilePos, SizeOf("app.log"));
    EXPECT_EQ(Check(*log), Strings{});
  }
}

TEST_F(WatchLogTest, OverlongLineLosesItsWhole64KiBPiecesInOneCheck) {
  // 70000 bytes without a line end: the first 65536 go at once, the other 4464 wait as an
  // unterminated line until a check finds the file unchanged.
  fx.Write("app.log", "");
  auto log = Watch("app.log");
  fx.Append("app.log", std::string(65536, 'a') + std::string(4464, 'b'));
  EXPECT_EQ(Check(*log), Strings{});
  EXPECT_EQ(log->FilePos, 65536);
  EXPECT_EQ(Check(*log), Strings{std::string(4464, 'b')});
  EXPECT_EQ(log->FilePos, 70000);

  // With its line end, the rest is a line of its own and the lines after it follow, all in one
  // check; a line of several MiB costs no more checks than one of 70000 bytes.
  const std::string long_line = std::string(64 * 65536, 'c') + std::string(4464, 'd');
  fx.Append("app.log", long_line + "\nnext\n");
  EXPECT_EQ(Check(*log), (Strings{std::string(4464, 'd'), "next"}));
  EXPECT_EQ(log->FilePos, SizeOf("app.log"));

  // Its line end not written yet: the whole pieces go in the first check, and the line after it
  // arrives in the check after the line end.
  fx.Append("app.log", long_line);
  EXPECT_EQ(Check(*log), Strings{});
  fx.Append("app.log", "\nshort\n");
  EXPECT_EQ(Check(*log), (Strings{std::string(4464, 'd'), "short"}));

  // One batch of one line per check: the pieces count for no line.
  fx.SetConfig([](config::Config& c) {
    c.WatchLogReadCount = 1;
    c.WatchLogLineSize = 1;
  });
  fx.Append("app.log", std::string(64 * 65536, 'e') + "\nlast\n");
  EXPECT_EQ(Check(*log), Strings{"last"});
  EXPECT_EQ(log->FilePos, SizeOf("app.log"));
}

TEST_F(WatchLogTest, MissingFileIsLoggedAndReadFromItsEndOnceItAppears) {
  auto log = Watch("late.log");
  EXPECT_EQ(log->FilePos, -1);
  EXPECT_EQ(Check(*log), Strings{});
  EXPECT_EQ(fx.LinesWith("KX-LOGS-002"),
            (std::vector<LogLine>{
                {"print", "KX-LOGS-002",
                 "File not found " + fx.Path("late.log") + ", Error No such file or directory"}}));
  EXPECT_FALSE(log->FileInfo.has_value());

  fx.Write("late.log", "there before the check\n");
  EXPECT_EQ(Check(*log), Strings{});
  EXPECT_EQ(log->FilePos, SizeOf("late.log"));
  fx.Append("late.log", "after\n");
  EXPECT_EQ(Check(*log), Strings{"after"});
  EXPECT_EQ(fx.LinesWith("KX-LOGS-002").size(), 1u);
}

TEST_F(WatchLogTest, FifoAndDirectoryAreRefusedWithoutBlocking) {
  // A FIFO without a writer would block a plain open for good.
  ASSERT_EQ(::mkfifo(fx.Path("pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(fx.Path("dir"));
  std::vector<LogLine> refused;
  for (const char* name : {"pipe", "dir"}) {
    for (Mode mode : {Mode::kSingleLine, Mode::kMultiLine}) {
      SCOPED_TRACE(std::string(name) + " " + ModeName(mode));
      auto log = Watch(name, mode);
      log->FilePos = 10;  // past a FIFO's size: the multi-line pass reads it from 0
      EXPECT_EQ(Check(*log), Strings{});
      if (mode == Mode::kSingleLine) {
        EXPECT_EQ(log->FilePos, 10);
      }
      refused.push_back({"print", "KX-LOGS-006", "Not a regular file " + fx.Path(name)});
    }
  }
  EXPECT_EQ(fx.LinesWith("KX-LOGS-006"), refused);
}

TEST_F(WatchLogTest, FileAnotherUserCouldHaveSwappedInIsRefusedAndLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const auto give = [](const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  ASSERT_EQ(::chmod(fx.dir().c_str(), 0755), 0);
  for (Mode mode : {Mode::kSingleLine, Mode::kMultiLine}) {
    SCOPED_TRACE(ModeName(mode));
    // A directory user 65534 may write, where root's link leads to a root-only file.
    const std::string dir = std::string("w-") + ModeName(mode);
    const std::string name = dir + "/app.log";
    std::filesystem::create_directory(fx.Path(dir));
    give(fx.Path(dir), 65534, 0755);
    fx.Write("secret", "");
    give(fx.Path("secret"), 0, 0600);
    ASSERT_EQ(::symlink(fx.Path("secret").c_str(), fx.Path(name).c_str()), 0);
    const size_t logged = fx.LinesWith("KX-LOGS-007").size();
    auto log = Watch(name, mode);

    fx.Append("secret", "root only 1\n");
    EXPECT_EQ(Check(*log), Strings{});
    fx.Append("secret", "root only 2\n");
    EXPECT_EQ(Check(*log), Strings{});
    std::vector<LogLine> lines = fx.LinesWith("KX-LOGS-007");
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back().family, "info");
    EXPECT_EQ(lines.back().text, "Refused " + fx.Path(name) + ": user 65534 owns " + fx.Path(dir) +
                                     " and cannot read " + fx.Path("secret"));

    // Another root-only file under the name: refused and logged again.
    fx.Write("secret2", "root only 3\n");
    give(fx.Path("secret2"), 0, 0600);
    std::filesystem::remove(fx.Path(name));
    ASSERT_EQ(::symlink(fx.Path("secret2").c_str(), fx.Path(name).c_str()), 0);
    EXPECT_EQ(Check(*log), Strings{});
    EXPECT_EQ(Check(*log), Strings{});
    EXPECT_EQ(fx.LinesWith("KX-LOGS-007").size(), logged + 2);

    // His own file under the name is read, from its start.
    std::filesystem::remove(fx.Path(name));
    fx.Write(name, "his line\n");
    give(fx.Path(name), 65534, 0640);
    EXPECT_EQ(Check(*log), Strings{"his line"});
    EXPECT_EQ(fx.LinesWith("KX-LOGS-007").size(), logged + 2);
  }
}

TEST_F(WatchLogTest, MultiLineRecordsHoldAtMostThresholdPlusOneLines) {
  fx.parser().Apply(*agent::testing::ConfigWith([](config::Config& c) { c.LogSendThreshold = 3; }));
  fx.Write("app.log", "");
  auto log = Watch("app.log", Mode::kMultiLine);
  const std::string text =
      "M1 -- {} --\n"
      "  a\n"
      "\n"
      "b\n"
      "c\r\n"
      "d\n"
      "e\n"
      "M2 -- {} --\n"
      "x\n";
  fx.Append("app.log", text);
  // A record starts at a marker line or when its line count passes the threshold; blank and
  // untrimmed lines stay inside.
  EXPECT_EQ(Check(*log), (Strings{"M1 -- {} --\n  a\n", "b\nc\nd\ne", "M2 -- {} --\nx"}));
  EXPECT_EQ(log->FilePos, static_cast<int64_t>(text.size()));
  EXPECT_EQ(log->FileInfo->size, 0) << "the pass records no file facts";
}

TEST_F(WatchLogTest, MultiLinePassReadsForOneSecond) {
  // Each pack takes 600 ms to leave.
  WatchEnv env = fx.env();
  env.zip_add = [this, add = env.zip_add](pack::PackPtr p) {
    fx.clock.Advance(600);
    add(std::move(p));
  };
  env.send_flush = [this, flush = env.send_flush](pack::PackPtr p, bool f) {
    fx.clock.Advance(600);
    flush(std::move(p), f);
  };
  fx.Write("app.log", "");
  auto log = Watch("app.log", Mode::kMultiLine, &env);
  fx.Append("app.log", "-- {} -- 1\n-- {} -- 2\n-- {} -- 3\n-- {} -- 4\n-- {} -- 5\n");
  // Line 2 sends record 1 (600 ms), line 3 record 2 (1200 ms): the pass stops before line 4,
  // sends record 3 and leaves the position just past line 3.
  log->Process();
  EXPECT_EQ(fx.TakeContents(), (Strings{"-- {} -- 1", "-- {} -- 2", "-- {} -- 3"}));
  EXPECT_EQ(log->FilePos, 33);
  log->Process();
  EXPECT_EQ(fx.TakeContents(), (Strings{"-- {} -- 4", "-- {} -- 5"}));
  EXPECT_EQ(log->FilePos, 55);
}

TEST_F(WatchLogTest, AppLogObjectSwitchesToMultiLineMode) {
  fx.Write("app.log", "");
  auto log = Watch("app.log");
  fx.Append("app.log", "plain\n12:00 -- {\"@txid\":\"42\"} -- start\n  more\n");
  // The rest of the check stays line by line.
  EXPECT_EQ(Check(*log), (Strings{"plain", "12:00 -- {\"@txid\":\"42\"} -- start", "more"}));
  EXPECT_TRUE(log->trx_log_found);
  fx.Append("app.log", "12:01 -- {\"@txid\":\"43\"} -- next\n  at x\n\n  at y\n");
  EXPECT_EQ(Check(*log), Strings{"12:01 -- {\"@txid\":\"43\"} -- next\n  at x\n\n  at y"});
}

TEST_F(WatchLogTest, WordFilterSendsOncePerContainedWord) {
  struct Case {
    Strings words;
    Strings texts;
    Strings sent;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b"}, {"a", "b"}},
      {{"ERROR", "FATAL"},
       {"FATAL then ERROR", "only FATAL", "none", "error"},
       {"FATAL then ERROR", "FATAL then ERROR", "only FATAL"}},
      {{"x", ""}, {"x", "y"}, {"x", "x", "y"}},
  };
  for (const Case& c : cases) {
    auto log = Watch("app.log");
    log->Words = c.words;
    log->ParseAndSend(c.texts);
    EXPECT_EQ(fx.TakeContents(), c.sent);
  }
}

TEST_F(WatchLogTest, PackCarriesIdentityTagsAndFileSize) {
  const int64_t delta = dateutil::ServerDelta();
  dateutil::SetServerDelta(5000);
  fx.Write("app.log", "");
  auto log = Watch("app.log");
  const std::string file = fx.Path("app.log");

  struct Case {
    const char* name;
    bool named;  // object name, kind and node set
    bool zip;    // logsink_zip_enabled
    const char* route;
    std::vector<std::pair<std::string, std::string>> tags;
  };
  const std::vector<Case> cases = {
      {"every identity tag, through the zip batcher",
       true,
       true,
       "zip",
       {{"file", file}, {"oname", "web-1"}, {"okindName", "kind-a"}, {"onodeName", "node-b"}}},
      {"the file tag alone, straight to the collector link",
       false,
       false,
       "flush",
       {{"file", file}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secure::MasterState identity;
    identity.PCODE = 7;
    identity.OID = 9;
    identity.ONAME = c.named ? "web-1" : "";
    fx.SetIdentity(identity);
    fx.SetConfig([&c](config::Config& conf) {
      conf.LogSinkZipEnabled = c.zip;
      if (!c.named) return;
      conf.OKIND = 3;
      conf.OKIND_NAME = "kind-a";
      conf.ONODE = 4;
      conf.ONODE_NAME = "node-b";
    });
    fx.Append("app.log", "  hello  \n");
    fx.clock.Advance(kMinCheckIntervalMs);
    log->Process();
    const std::vector<testing::SentPack> packs = fx.Packs();
    fx.TakeContents();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].route, c.route);
    EXPECT_FALSE(packs[0].flush);
    const pack::LogSinkPack& p = *packs[0].pack;
    EXPECT_EQ(p.header.Time, fx.clock.SystemNow() + 5000);
    EXPECT_EQ(p.header.Pcode, 7);
    EXPECT_EQ(p.header.Oid, 9);
    EXPECT_EQ(p.header.Okind, c.named ? 3 : 0);
    EXPECT_EQ(p.header.Onode, c.named ? 4 : 0);
    EXPECT_EQ(p.Category, "app.log");
    EXPECT_EQ(TagsOf(p), c.tags);
    EXPECT_EQ(p.Content, "hello");
    EXPECT_EQ(p.Line, SizeOf("app.log"));
    EXPECT_TRUE(p.Fields->IsEmpty());
  }
  dateutil::SetServerDelta(delta);
}

TEST_F(WatchLogTest, FaultsAreLoggedInSingleLineModeAndRaisedInMultiLineMode) {
  WatchEnv env = fx.env();
  env.send_flush = [](pack::PackPtr, bool) { throw Fault("link gone"); };
  fx.SetConfig([](config::Config& c) { c.LogSinkZipEnabled = false; });
  fx.Write("app.log", "");
  auto single = Watch("app.log", Mode::kSingleLine, &env);
  auto multi = Watch("app.log", Mode::kMultiLine, &env);
  fx.Append("app.log", "line\n");

  EXPECT_EQ(Check(*single), Strings{});
  EXPECT_EQ(fx.LinesWith("KX-LOGS-001"),
            (std::vector<LogLine>{{"print", "KX-LOGS-001", "Recover Process link gone,stack="}}));
  EXPECT_THROW(multi->Process(), Fault);
  EXPECT_EQ(multi->file.get(), -1);
}

}  // namespace
}  // namespace tarvek::agent::logsink::watch
