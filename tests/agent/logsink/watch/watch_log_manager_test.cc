#include "agent/logsink/watch/watch_log_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/logsink/watch/app_log.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/logsink/watch/watch_fixture.h"

namespace tarvek::agent::logsink::watch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// 2026-03-10 23:58:00 UTC.
constexpr int64_t kStart = 1773187080000;
constexpr int64_t kMinute = 60 * 1000;

// A manager's fixture: the watcher fixture with its clock at 23:58 UTC, the debug lines on.
class WatchLogManagerTest : public ::testing::Test {
 protected:
  WatchLogManagerTest() {
    fx_.clock.Set(kStart);
    SetConfig(nullptr);
  }

  WatchEnv Env() { return fx_.env(); }

  // The defaults with debug lines on, changed by `change`.
  void SetConfig(const std::function<void(config::Config&)>& change) {
    fx_.SetConfig([&](config::Config& c) {
      c.DebugLogSinkEnabled = true;
      if (change) change(c);
    });
  }
  void SetFiles(std::vector<std::string> files) {
    SetConfig([&](config::Config& c) { c.LogSinkFiles = files; });
  }

  std::string Path(const std::string& name) const { return fx_.Path(name); }
  void Append(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }

  // The packs sent since the last call, "category|content" each.
  std::vector<std::string> TakeSent() {
    const std::vector<testing::SentPack> packs = fx_.Packs();
    std::vector<std::string> out;
    for (size_t i = taken_; i < packs.size(); ++i) {
      out.push_back(packs[i].pack->Category + "|" + packs[i].pack->Content);
    }
    taken_ = packs.size();
    return out;
  }
  // The lines written under `code`, "code text" each.
  std::vector<std::string> LinesOf(std::string_view code) const {
    std::vector<std::string> out;
    for (const testing::LogLine& line : fx_.LinesWith(code))
      out.push_back(line.code + " " + line.text);
    return out;
  }

  testing::WatchFixture fx_;
  dateutil::ManualClock& clock_ = fx_.clock;

 private:
  size_t taken_ = 0;
};

TEST_F(WatchLogManagerTest, PlainPathStartsAtItsEndAfterTheFirstReset) {
  const std::string path = Path("app.log");
  Append(path, "old one\nold two\n");
  SetFiles({" " + path + " "});
  WatchLogManager m(Env());
  m.ResetDogList(true);

  ASSERT_THAT(m.Ids(), ElementsAre(path));
  const auto log = m.Get(path);
  EXPECT_EQ(log->FileName, path);
  EXPECT_EQ(log->Category, "app.log");
  EXPECT_EQ(log->CheckInterval, 1000);
  EXPECT_TRUE(log->IsActive());
  EXPECT_EQ(log->FilePos, 16);
  EXPECT_THAT(m.DateFormatFiles(), IsEmpty());
  EXPECT_THAT(LinesOf("KX-LOGS-209"), ElementsAre("KX-LOGS-209 resetDogList logsink id=" + path +
                                                  ",file=" + path + ",enabled=true"));
  EXPECT_THAT(LinesOf("KX-LOGS-211"),
              ElementsAre("KX-LOGS-211 Activate id=" + path + ",file=" + path + ",enabled=true"));
  EXPECT_THAT(LinesOf("KX-LOGS-207"), ElementsAre("KX-LOGS-207 add " + path));

  Append(path, "new line\n");
  clock_.Advance(2000);
  m.process();
  EXPECT_THAT(TakeSent(), ElementsAre("app.log|new line"));
  EXPECT_THAT(LinesOf("KX-LOGS-201"), ElementsAre("KX-LOGS-201  process ids size 1"));
  EXPECT_THAT(LinesOf("KX-LOGS-202"), ElementsAre("KX-LOGS-202 process execute dog " + path));

  // A later reset keeps the watched log and its place.
  m.ResetDogList(false);
  EXPECT_EQ(m.Get(path), log);
  EXPECT_EQ(log->FilePos, 25);
  EXPECT_THAT(LinesOf("KX-LOGS-206"), ElementsAre("KX-LOGS-206 exists " + path));
}

TEST_F(WatchLogManagerTest, DateNameAcrossMidnight) {
  const std::string pattern = Path("app-%Y%m%d.log");
  const std::string today = Path("app-20260310.log");
  const std::string tomorrow = Path("app-20260311.log");
  Append(today, "before start\n");
  SetFiles({pattern});
  WatchLogManager m(Env());
  m.ResetDogList(true);

  ASSERT_THAT(m.Ids(), ElementsAre(today));
  EXPECT_EQ(m.Get(today)->Category, "app-%Y%m%d.log");
  ASSERT_EQ(m.DateFormatFiles().size(), 1u);
  EXPECT_EQ(m.DateFormatFiles()[0].file_name, pattern);
  EXPECT_EQ(m.DateFormatFiles()[0].cur_file_name, today);
  EXPECT_EQ(m.DateFormatFiles()[0].prev_file_name, today);
  EXPECT_THAT(LinesOf("KX-LOGS-210"),
              ElementsAre("KX-LOGS-210 resetDogList add dateformatFile " + pattern + ", " + today));

  // Written before midnight; the new day's file already has a line when the day turns.
  Append(today, "late today\n");
  Append(tomorrow, "first of tomorrow\n");
  clock_.Advance(3 * kMinute);  // 00:01
  m.process();
  EXPECT_THAT(m.Ids(), ElementsAre(today, tomorrow));
  EXPECT_THAT(TakeSent(),
              ElementsAre("app-%Y%m%d.log|late today", "app-%Y%m%d.log|first of tomorrow"));
  EXPECT_EQ(m.DateFormatFiles()[0].prev_file_name, today);
  EXPECT_EQ(m.DateFormatFiles()[0].cur_file_name, tomorrow);
  const int64_t expiry = kStart + 3 * kMinute + 1800000;
  EXPECT_EQ(m.Get(today)->ExpirationTime, expiry);
  EXPECT_EQ(m.Get(tomorrow)->ExpirationTime, 0);
  EXPECT_THAT(LinesOf("KX-LOGS-204"),
              ElementsAre("KX-LOGS-204 add new dateformatfile to WatchLog " + pattern +
                          ", id=" + tomorrow));
  EXPECT_THAT(LinesOf("KX-LOGS-205"), ElementsAre("KX-LOGS-205 set expiration time " + pattern +
                                                  ",id=" + today + ", interval=1800000"));

  // Yesterday's file is still read for 30 minutes, then dropped.
  Append(today, "straggler\n");
  clock_.Set(expiry);
  m.process();
  EXPECT_THAT(TakeSent(), ElementsAre("app-%Y%m%d.log|straggler"));
  EXPECT_THAT(m.Ids(), ElementsAre(today, tomorrow));

  Append(today, "too late\n");
  Append(tomorrow, "second of tomorrow\n");
  clock_.Advance(1000);
  m.process();
  EXPECT_THAT(m.Ids(), ElementsAre(tomorrow));
  EXPECT_THAT(TakeSent(),
              ElementsAre("app-%Y%m%d.log|too late", "app-%Y%m%d.log|second of tomorrow"));
  EXPECT_THAT(LinesOf("KX-LOGS-203"),
              ElementsAre("KX-LOGS-203 expire dog id=" + today + ", " + std::to_string(expiry)));
}

TEST_F(WatchLogManagerTest, KeysOfTheSecondWay) {
  const std::string a = Path("a.log");
  const std::string b = Path("b.log");
  Append(a, "ERROR before start\n");
  // Application type 4: the keys carry the "tarvek." prefix in the file.
  SetConfig([](config::Config& c) { c.AppType = 4; });
  fx_.SetKeys(
      "tarvek.watchlog.a.enabled=true\n"
      "tarvek.watchlog.a.file=" +
      a +
      "\n"
      "tarvek.watchlog.a.words=ERROR\n"
      "tarvek.watchlog.a.check_interval=200\n"
      "tarvek.watchlog.b.enabled=false\n"
      "tarvek.watchlog.b.file=" +
      b +
      "\n"
      "tarvek.watchlog.nofile.enabled=true\n"
      "tarvek.watchlog.c.file=" +
      b + "\n");
  WatchLogManager m(Env());
  m.ResetDogList(true);

  ASSERT_THAT(m.Ids(), ElementsAre("a", "b"));
  const auto log = m.Get("a");
  EXPECT_EQ(log->FileName, a);
  EXPECT_EQ(log->Category, "a");
  EXPECT_EQ(log->CheckInterval, 1000);
  EXPECT_THAT(log->Words, ElementsAre("ERROR"));
  EXPECT_TRUE(log->IsActive());
  EXPECT_EQ(log->FilePos, 19);
  EXPECT_FALSE(m.Get("b")->IsActive());
  EXPECT_THAT(LinesOf("KX-LOGS-213"),
              ElementsAre("KX-LOGS-213 resetDogList id=a,file=" + a + ",enabled=true",
                          "KX-LOGS-213 resetDogList id=b,file=" + b + ",enabled=false",
                          "KX-LOGS-213 resetDogList id=nofile,file=,enabled=true"));
  EXPECT_THAT(LinesOf("KX-LOGS-214"),
              ElementsAre("KX-LOGS-214 Activate id=a,file=" + a + ",enabled=true"));
  EXPECT_THAT(LinesOf("KX-LOGS-215"),
              ElementsAre("KX-LOGS-215 Stop id=b,file=" + b + ",enabled=false"));

  Append(a, "INFO fine\nERROR broken\n");
  Append(b, "ERROR not watched\n");
  clock_.Advance(1000);
  m.process();
  EXPECT_THAT(TakeSent(), ElementsAre("a|ERROR broken"));

  // A reset of this way replaces the watched log; an id whose file is gone keeps its old one.
  fx_.SetKeys(
      "tarvek.watchlog.a.enabled=true\n"
      "tarvek.watchlog.b.enabled=true\n"
      "tarvek.watchlog.b.file=" +
      b + "\n");
  const auto b_before = m.Get("b");
  m.ResetDogList(false);
  EXPECT_THAT(m.Ids(), ElementsAre("a", "b"));
  EXPECT_EQ(m.Get("a"), log);
  EXPECT_NE(m.Get("b"), b_before);
  EXPECT_TRUE(m.Get("b")->IsActive());

  fx_.SetKeys("");
  m.ResetDogList(false);
  EXPECT_THAT(m.Ids(), IsEmpty());
  EXPECT_THAT(LinesOf("KX-LOGS-216"),
              ElementsAre("KX-LOGS-216 clear. remove a", "KX-LOGS-216 clear. remove b"));
}

TEST_F(WatchLogManagerTest, LogSinkFilesWinOverTheSecondWay) {
  const std::string path = Path("sink.log");
  fx_.SetKeys("watchlog.a.enabled=true\nwatchlog.a.file=" + Path("a.log") + "\n");
  WatchLogManager m(Env());
  m.ResetDogList(true);
  EXPECT_THAT(m.Ids(), ElementsAre("a"));

  SetFiles({path, "  "});  // an item of blanks is skipped
  m.ResetDogList(false);
  EXPECT_THAT(m.Ids(), ElementsAre(path));
  const auto log = m.Get(path);
  EXPECT_TRUE(log->IsActive());
  EXPECT_EQ(log->FilePos, -1);  // not found yet: placed at its end once it appears
  EXPECT_FALSE(log->FileInfo.has_value());
}

TEST_F(WatchLogManagerTest, RemovedPatternStaysGone) {
  const std::string daily = Path("daily-%Y%m%d.log");
  const std::string plain = Path("plain.log");
  SetFiles({plain, daily});
  WatchLogManager m(Env());
  m.ResetDogList(true);
  EXPECT_THAT(m.Ids(), ElementsAre(Path("daily-20260310.log"), plain));

  SetFiles({plain});
  m.Run();
  EXPECT_THAT(m.Ids(), ElementsAre(plain));
  EXPECT_THAT(m.DateFormatFiles(), IsEmpty());

  Append(Path("daily-20260311.log"), "tomorrow\n");
  clock_.Advance(3 * kMinute);
  m.process();
  EXPECT_THAT(m.Ids(), ElementsAre(plain));
  EXPECT_THAT(TakeSent(), IsEmpty());
}

TEST_F(WatchLogManagerTest, RunResetsFromTheEndOnlyWhenTheSwitchFlips) {
  const std::string path = Path("app.log");
  Append(path, "one\n");
  SetFiles({path});
  WatchLogManager m(Env());
  m.ResetDogList(false);
  const auto log = m.Get(path);
  ASSERT_EQ(log->FilePos, 4);
  Append(path, "two\n");

  m.Run();  // the switch stays off: the position stays
  EXPECT_FALSE(m.WatchEnabled());
  EXPECT_EQ(log->FilePos, 4);

  SetConfig([&](config::Config& c) {
    c.LogSinkFiles = {path};
    c.WatchLogEnabled = true;
    c.TxIdTag = "@tx";
  });
  m.Run();  // flipped on: every watched log starts again at the end of its file
  EXPECT_TRUE(m.WatchEnabled());
  EXPECT_EQ(m.Get(path), log);
  EXPECT_EQ(log->FilePos, -1);
  EXPECT_EQ(m.parser_settings()->TxIdTag, "@tx");

  clock_.Advance(1000);
  m.process();
  EXPECT_EQ(log->FilePos, 8);
  EXPECT_THAT(TakeSent(), IsEmpty());
  // The watched logs parse with the settings the manager applied.
  Append(path, "-- {\"@tx\":\"7\"} --\n");
  clock_.Advance(1000);
  m.process();
  EXPECT_THAT(TakeSent(), ElementsAre("AppLog|-- {\"@tx\":\"7\"} --"));

  SetFiles({path});  // flipped off
  Append(path, "three\n");
  m.Run();
  EXPECT_FALSE(m.WatchEnabled());
  EXPECT_EQ(log->FilePos, -1);
}

TEST_F(WatchLogManagerTest, ReloadBetweenARenameAndTheNextCheckLosesNoLine) {
  const std::string path = Path("app.log");
  Append(path, "old\n");
  SetFiles({path});
  WatchLogManager m(Env());
  m.ResetDogList(true);
  ASSERT_EQ(m.Get(path)->FilePos, 4);

  // Rotated by rename; the new file is already longer than the old position when a reload
  // comes before the next check.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  Append(path, "new one\nnew two\n");
  m.Run();
  clock_.Advance(1000);
  m.process();
  EXPECT_THAT(TakeSent(), ElementsAre("app.log|new one", "app.log|new two"));
}

TEST_F(WatchLogManagerTest, TaskTurns) {
  const std::string path = Path("app.log");
  Append(path, "old\n");
  SetConfig([&](config::Config& c) {
    c.LogSinkFiles = {path};
    c.LogSinkEnabled = true;
    c.WatchLogEnabled = true;
    c.WatchLogCheckInterval = 300;
    c.LogSendThreshold = 7;
  });
  WatchLogManager m(Env());

  // The first turn: the reset from the end, the switch and the parser settings.
  task::Next next = m.RunTurn();
  EXPECT_EQ(next.wait_ms(), 300);
  EXPECT_TRUE(m.WatchEnabled());
  EXPECT_EQ(m.Get(path)->FilePos, 4);
  EXPECT_EQ(m.parser_settings()->LogSendThreshold, 7);

  Append(path, "new\n");
  clock_.Advance(1000);
  next = m.RunTurn();  // the watch cycle of that pause
  EXPECT_EQ(next.wait_ms(), 300);
  EXPECT_THAT(TakeSent(), ElementsAre("app.log|new"));

  // A pause of 0 or less would run the cycles back to back.
  for (const int64_t interval : {0, -5}) {
    SetConfig([&](config::Config& c) {
      c.LogSinkFiles = {path};
      c.LogSinkEnabled = true;
      c.WatchLogEnabled = true;
      c.WatchLogCheckInterval = interval;
    });
    EXPECT_EQ(m.RunTurn().wait_ms(), kMinCycleWaitMs);
  }

  // Switched off: the cycle of the pause under way still runs (its logs now start again at the
  // end), then 5 s pauses without cycles.
  SetConfig([&](config::Config& c) { c.LogSinkFiles = {path}; });
  m.Run();
  Append(path, "while off\n");
  clock_.Advance(1000);
  EXPECT_EQ(m.RunTurn().wait_ms(), 5000);
  EXPECT_EQ(m.Get(path)->FilePos, 18);
  Append(path, "unread\n");
  clock_.Advance(5000);
  EXPECT_EQ(m.RunTurn().wait_ms(), 5000);
  EXPECT_EQ(m.Get(path)->FilePos, 18);
  EXPECT_THAT(TakeSent(), IsEmpty());

  SetConfig([&](config::Config& c) { c.Shutdown = true; });
  EXPECT_TRUE(m.RunTurn().end());
  EXPECT_THAT(LinesOf("KX211-14"), ElementsAre("KX211-14 Shutdown WatchLogManager"));
}

TEST_F(WatchLogManagerTest, FaultsAreLoggedAndTheWorkGoesOn) {
  const std::string bad = Path("bad.log");
  const std::string good = Path("good.log");
  Append(bad, "old\n");
  Append(good, "old\n");
  SetFiles({good, bad});
  WatchEnv env = Env();
  // Packs of bad.log cannot leave; a fault of the multi-line pass reaches the watch cycle.
  const auto keep = env.send_flush;
  env.send_flush = [keep](pack::PackPtr p, bool flush) {
    if (dynamic_cast<const pack::LogSinkPack&>(*p).Category == "bad.log") {
      throw std::runtime_error("link gone");
    }
    keep(std::move(p), flush);
  };
  bool keys_fail = false;
  const auto keys = env.keys;
  env.keys = [keys, &keys_fail] {
    if (keys_fail) throw std::runtime_error("keys gone");
    return keys();
  };
  WatchLogManager m(std::move(env));
  m.ResetDogList(true);
  m.Get(bad)->trx_log_found = true;
  Append(bad, "new\n");
  Append(good, "new\n");
  clock_.Advance(1000);
  m.process();
  EXPECT_THAT(LinesOf("KX-LOGS-217"),
              ElementsAre("KX-LOGS-217 process Recover link gone, id=" + bad));
  EXPECT_FALSE(m.Get(bad)->IsActive());
  EXPECT_THAT(TakeSent(), ElementsAre("good.log|new"));

  // A later reset of logsink.files activates it again at the end of its file.
  m.ResetDogList(false);
  EXPECT_TRUE(m.Get(bad)->IsActive());
  EXPECT_EQ(m.Get(bad)->FilePos, 8);

  // A fault in a reset ends it; what it did before stays.
  SetFiles({});
  keys_fail = true;
  m.ResetDogList(false);
  EXPECT_THAT(LinesOf("KX-LOGS-208"),
              ElementsAre("KX-LOGS-208 resetDogList Recoverkeys gone,stack="));
  EXPECT_THAT(m.Ids(), ElementsAre(bad, good));
}

TEST_F(WatchLogManagerTest, ConcurrentReloadsDuringWatchCycles) {
  const std::string path = Path("app.log");
  Append(path, "old\n");
  SetConfig([&](config::Config& c) {
    c.LogSinkFiles = {path};
    c.WatchLogEnabled = true;
    c.WatchLogCheckInterval = 1000;
  });
  WatchLogManager m(Env());
  ASSERT_TRUE(m.Start());
  for (int i = 0; i < 50; ++i) {
    Append(path, "line " + std::to_string(i) + "\n");
    m.Run();
    std::this_thread::yield();
  }
  // The task's start-up reset may come after the loop on a loaded machine: the last
  // configuration still names the file, so every order of the turns ends with it watched.
  SetConfig([&](config::Config& c) {
    c.LogSinkFiles = {path};
    c.WatchLogEnabled = true;
    c.Shutdown = true;
  });
  m.Stop();
  EXPECT_THAT(m.Ids(), ElementsAre(path));
}

}  // namespace
}  // namespace tarvek::agent::logsink::watch
