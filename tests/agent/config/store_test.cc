/*
 * Runs a ConfigStore against a real file in a temporary directory, with an environment cleared of
 * the keys it reads and a log that records what it is told. The first Get applies a table without
 * the file and then makes the first check of the file; later changes arrive through ReloadCheck,
 * which publishes a new record and then runs the observers. Most tests move a manual clock and pin
 * the file's time, so a change is seen because of what the test did and not by chance. The last
 * tests use real threads to check whole records, the reload task and the wait for shutdown.
 */
#include "agent/config/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hash/hash.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config {
namespace {

using config_test::RecordingLog;
using config_test::ScopedEnv;
using config_test::TempDir;
using config_test::WriteText;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kSecond = 1700000000;  // a file modification time, epoch seconds

class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() : clock_(1'000'000) {
    // Variables set on the machine that runs the tests would otherwise show up as configuration,
    // since the store reads these names from the environment too. A test that relies on the
    // default of another key should add its name here.
    for (const char* name : {"TARVEK_CONFIG_HOME",
                             "TARVEK_CONFIG",
                             "TARVEK_APP_TYPE",
                             "TARVEK_PHP_HOME",
                             "TARVEK_PHP_CONFIG_HOME",
                             "TARVEK_PHP_CONFIG",
                             "TARVEK_DOTNET_HOME",
                             "tarvek.home",
                             "use_env_first",
                             "TARVEK_USE_ENV_FIRST",
                             "accesskey",
                             "TARVEK_ACCESSKEY",
                             "tarvek.server.host",
                             "TARVEK_SERVER_HOST",
                             "tarvek.server.port",
                             "TARVEK_SERVER_PORT",
                             "shutdown",
                             "enabled",
                             "transaction_enabled",
                             "active_stack_enabled",
                             "net_udp_port",
                             "TARVEK_NET_UDP_PORT",
                             "tx_load_factor",
                             "log_rotation_enabled",
                             "log_keep_days",
                             "_log_interval",
                             "log_stdout_enabled",
                             "trace_ignore_url_set",
                             "trace_ignore_url_prefix",
                             "stat_enabled",
                             "stat_zip_enabled"}) {
      env_.Unset(name);
    }
    env_.Set("TARVEK_HOME", dir_.path());
    path_ = dir_.File("tarvek.conf");
  }

  // The store gets plain pointers to the fixture's clock, observers and log, so it must not
  // outlive the fixture. Several stores made in one test share all three.
  std::unique_ptr<ConfigStore> MakeStore(std::vector<std::string> args = {}) {
    StoreOptions options;
    options.args = std::move(args);
    options.clock = &clock_;
    options.observers = &observers_;
    options.log = &log_;
    return std::make_unique<ConfigStore>(std::move(options));
  }

  // Writes the configuration file with the given modification time (epoch seconds and
  // nanoseconds).
  void WriteConfig(const std::string& text, int64_t second, int64_t nanosecond = 0) {
    WriteText(path_, text);
    // The time is set after the text, because writing the file moves its modification time to the
    // present.
    SetFileTime(second, nanosecond);
  }
  void SetFileTime(int64_t second, int64_t nanosecond = 0, const std::string& path = "") {
    const struct timespec times[2] = {{second, nanosecond}, {second, nanosecond}};
    // An empty path means the configuration file. ASSERT only leaves this helper, so a test goes
    // on after a failure here, though it is marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, (path.empty() ? path_ : path).c_str(), times, 0), 0);
  }
  // Moves the clock past the least gap between checks and runs one turn of the reload task.
  void Check(ConfigStore& store) {
    clock_.Advance(3000);
    store.ReloadCheck();
  }
  // A store whose first use loads `text` (args as on the command line).
  std::shared_ptr<const Config> Applied(const std::string& text,
                                        std::vector<std::string> args = {}) {
    WriteConfig(text, kSecond);
    // The store is gone when this returns; the shared pointer alone keeps the record alive. Each
    // call makes a new store, so using the same file time again does not hide the new text.
    return MakeStore(std::move(args))->Get();
  }

  ScopedEnv env_;
  TempDir dir_;
  std::string path_;
  dateutil::ManualClock clock_;
  ObserverRegistry observers_;
  RecordingLog log_;
};

TEST_F(ConfigStoreTest, FirstUseExportsHomeBeforeTheFirstLogLine) {
  auto store = MakeStore({"-t", "21"});
  // Nothing is loaded or logged before this call. The log gets its settings first, so that even
  // the first line can go to the right home directory.
  const auto config = store->Get();
  EXPECT_EQ(config->AppType, 21);
  EXPECT_EQ(GetEnv("tarvek.home"), dir_.path());
  const std::vector<std::string> events = log_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "settings");
  EXPECT_EQ(events[1], "KX211-03");
  EXPECT_EQ(log_.Settings()[0].log_home, dir_.path());
  EXPECT_EQ(log_.Settings()[0].app_type, 21);
  EXPECT_THAT(log_.Lines()[0].text, HasSubstr(dir_.path()));
  EXPECT_EQ(store->GetConfFile(), path_);
  EXPECT_EQ(store->Get(), store->Get());  // no new record without a change
}

TEST_F(ConfigStoreTest, ReloadSequenceCreateChangeRemoveRecreate) {
  auto store = MakeStore();
  int runs = 0;
  int32_t seen_by_observer = 0;
  observers_.Add("count", MakeRunnable([&] {
                   ++runs;
                   // The observer calls back into the store during the pass, so the new record
                   // must be published, and Get must be callable, before observers run.
                   seen_by_observer = store->Get()->NetUdpPort;
                 }));

  EXPECT_EQ(store->Get()->NetUdpPort, 6600);
  EXPECT_THAT(log_.Codes(), ElementsAre("KX211-03", "KX216", "Config", "KX211-01", "KX212"));
  EXPECT_EQ(runs, 0);  // never after the first empty apply

  // Runs one check and returns only the codes it logged, so each expectation below speaks for a
  // single turn.
  auto step = [&](const char* what) {
    SCOPED_TRACE(what);
    log_.Clear();
    Check(*store);
    return log_.Codes();
  };

  WriteConfig("net_udp_port=7000\n", kSecond);
  log_.Clear();
  store->ReloadCheck();  // less than 3000 ms after the last check: nothing
  EXPECT_THAT(log_.Codes(), IsEmpty());
  EXPECT_THAT(step("create"), ElementsAre("KX216", "Config", "KX214"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen_by_observer, 7000);  // observers see the new record

  // Same time to the nanosecond, same size, same file: not seen (the edits that are seen:
  // ReloadSeesEditsThatKeepTheSecond).
  WriteConfig("net_udp_port=7100\n", kSecond);
  EXPECT_THAT(step("same stamp"), IsEmpty());
  EXPECT_EQ(store->Get()->NetUdpPort, 7000);
  // The text with 7100 has been in the file since the step before; moving the time by one second
  // is enough to have it loaded.
  SetFileTime(kSecond + 1);
  EXPECT_THAT(step("change"), ElementsAre("KX216", "Config", "KX214"));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(store->Get()->NetUdpPort, 7100);

  std::filesystem::remove(path_);
  EXPECT_THAT(step("remove"), ElementsAre("KX216", "Config", "KX213"));
  EXPECT_EQ(runs, 2);  // no observers after a removal
  // A removed file is applied like an empty one, so the port goes back to its default. That
  // happens once; the next check only logs that the file is still absent.
  EXPECT_EQ(store->Get()->NetUdpPort, 6600);
  EXPECT_THAT(step("still removed"), ElementsAre("KX212-03"));

  WriteConfig("net_udp_port=7200\n", kSecond + 2);
  EXPECT_THAT(step("recreate"), ElementsAre("KX216", "Config", "KX214"));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(store->Get()->NetUdpPort, 7200);

  // A clock set back postpones the next check until it passes the last check + 3000 ms.
  const int64_t last = clock_.SystemNow();
  // The check in this step advances the clock to last - 7000, which is still before last + 3000,
  // so the new file time goes unnoticed.
  clock_.Set(last - 10000);
  SetFileTime(kSecond + 3);
  EXPECT_THAT(step("clock set back"), IsEmpty());
  // Exactly 3000 ms after the last check is enough. ReloadCheck is called directly here, because
  // Check would add another 3000.
  clock_.Set(last + 3000);
  log_.Clear();
  store->ReloadCheck();
  EXPECT_THAT(log_.Codes(), ElementsAre("KX216", "Config", "KX214"));

  // The collector's time offset moved back an hour does not: the gap is measured without it.
  struct OffsetGuard {
    // The offset is set through a free function and not on the fixture's clock, so it has to be
    // put back to 0 however the test ends, or later tests would run with it.
    ~OffsetGuard() { dateutil::SetServerDelta(0); }
  } offset_guard;
  dateutil::SetServerDelta(-3600 * 1000);
  SetFileTime(kSecond + 4);
  EXPECT_THAT(step("offset set back"), ElementsAre("KX216", "Config", "KX214"));

  // With an access key from the environment, a missing file is not reported.
  env_.Set("TARVEK_ACCESSKEY", "key");
  std::filesystem::remove(path_);
  EXPECT_THAT(step("removed with key"), ElementsAre("KX216", "Config", "KX213"));
  EXPECT_EQ(store->Get()->AccessKey, "key");
  EXPECT_THAT(step("still removed with key"), IsEmpty());
}

// An edit is seen by the file's nanosecond time, its size or its inode, whichever changed.
TEST_F(ConfigStoreTest, ReloadSeesEditsThatKeepTheSecond) {
  auto store = MakeStore();
  WriteConfig("net_udp_port=7000\n", kSecond, 100'000'000);
  EXPECT_EQ(store->Get()->NetUdpPort, 7000);
  struct Edit {
    const char* what;
    std::string text;
    int64_t nanosecond;
    bool rename_over;
  };
  // Each edit leaves one difference fewer to notice. The first keeps 18 bytes and moves the
  // nanoseconds; the second keeps the time and grows to 20 bytes; the third keeps time and size,
  // so only the inode differs.
  const Edit edits[] = {
      {"same second, later nanosecond", "net_udp_port=7100\n", 600'000'000, false},
      {"time restored, size changed", "net_udp_port=7200\n#\n", 600'000'000, false},
      {"time restored, same size, renamed over", "net_udp_port=7300\n#\n", 600'000'000, true},
  };
  int32_t port = 7000;
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    if (edit.rename_over) {
      // The new file is made while the old one still exists, so the two cannot share an inode. Its
      // time is set before the rename, which carries it over to the configuration path.
      const std::string next = dir_.File("tarvek.conf.new");
      WriteText(next, edit.text);
      SetFileTime(kSecond, edit.nanosecond, next);
      std::filesystem::rename(next, path_);
    } else {
      WriteConfig(edit.text, kSecond, edit.nanosecond);
    }
    log_.Clear();
    Check(*store);
    EXPECT_THAT(log_.Codes(), Contains("KX214"));
    port += 100;
    EXPECT_EQ(store->Get()->NetUdpPort, port);
  }
  log_.Clear();
  Check(*store);  // nothing changed since
  EXPECT_THAT(log_.Codes(), IsEmpty());
}

// A refused value is logged when it first appears and again only when its text changes.
TEST_F(ConfigStoreTest, RefusalIsLoggedOncePerChangeOfTheValue) {
  auto store = MakeStore();
  // The first use happens before the file exists, so each text below arrives through a later
  // check.
  store->Get();
  auto refusals = [&](const std::string& text, int64_t second) {
    WriteConfig(text, second);
    log_.Clear();
    Check(*store);
    std::vector<std::string> lines;
    for (const auto& line : log_.Lines()) {
      if (line.code.starts_with("KX218")) lines.push_back(line.text);
    }
    return lines;
  };
  const char* sixty = R"(Config: net_udp_port="sixty" is not a number, using 6600)";
  const char* yes = R"(Config: enabled="yes" is not a boolean (true or false), using true)";
  // The lines come in the order in which the keys are read, not in the order of the file: enabled
  // is reported before net_udp_port.
  EXPECT_THAT(refusals("net_udp_port=sixty\nenabled=yes\n", kSecond), ElementsAre(yes, sixty));
  EXPECT_THAT(refusals("net_udp_port=sixty\nenabled=yes\n_log_interval=5\n", kSecond + 1),
              IsEmpty());
  EXPECT_EQ(store->Get()->LogInterval, 5);  // the file was applied all the same
  EXPECT_THAT(refusals("net_udp_port=seventy\n", kSecond + 2),
              ElementsAre(R"(Config: net_udp_port="seventy" is not a number, using 6600)"));
  // A good value makes the store forget the refused one, so the same text sixty is reported again
  // in the next step. Removing the file has the same effect further down.
  EXPECT_THAT(refusals("net_udp_port=7000\n", kSecond + 3), IsEmpty());
  EXPECT_THAT(refusals("net_udp_port=sixty\n", kSecond + 4), ElementsAre(sixty));
  std::filesystem::remove(path_);
  log_.Clear();
  Check(*store);
  EXPECT_THAT(refusals("net_udp_port=sixty\n", kSecond + 5), ElementsAre(sixty));
}

TEST_F(ConfigStoreTest, FileThatFailsToLoadKeepsThePreviousTable) {
  auto store = MakeStore();
  int runs = 0;
  observers_.Add("count", MakeRunnable([&] { ++runs; }));
  WriteConfig("accesskey=abc\nnet_udp_port=7000\n", kSecond);
  store->Get();
  EXPECT_EQ(runs, 1);  // the first use's own check loaded the file

  // One circular reference refuses the whole file, so the valid port 7100 beside it is not taken
  // either.
  WriteConfig("accesskey=abc\na=${b}\nb=${a}\nnet_udp_port=7100\n", kSecond + 1);
  // The second turn finds the file unchanged and still tries and logs again: a failed load does
  // not count as having seen the file.
  for (const char* turn : {"first", "retried"}) {
    SCOPED_TRACE(turn);
    log_.Clear();
    Check(*store);
    ASSERT_THAT(log_.Codes(), ElementsAre("KX214-01"));
    EXPECT_THAT(log_.Lines()[0].text, HasSubstr("circular reference"));
    EXPECT_EQ(store->Get()->NetUdpPort, 7000);
    EXPECT_EQ(store->Get()->AccessKey, "abc");
    // The reader must stay with the old table as well, or it would disagree with the record from
    // Get.
    EXPECT_EQ(store->Reader().GetValue("net_udp_port"), "7000");
    EXPECT_EQ(runs, 1);
  }

  // The file time equals that of the failed load. If the failure were remembered as applied by
  // time alone, the mended text would never be loaded.
  WriteConfig("accesskey=abc\nnet_udp_port=7100\n", kSecond + 1);  // mended in the same second
  log_.Clear();
  Check(*store);
  EXPECT_THAT(log_.Codes(), ElementsAre("KX216", "Config", "KX214"));
  EXPECT_EQ(store->Get()->NetUdpPort, 7100);
  EXPECT_EQ(runs, 2);
}

TEST_F(ConfigStoreTest, FailingObserverEndsThePass) {
  auto store = MakeStore();
  int a = 0;
  int b = 0;
  int c = 0;
  observers_.Add("a", MakeRunnable([&] { ++a; }));
  observers_.Add("b", MakeRunnable([&] {
                   if (++b == 1) throw Fault("boom");
                 }));
  observers_.Add("c", MakeRunnable([&] { ++c; }));
  // Uses up the first pass while there is no file, which runs no observers, so the counts below
  // start from 0.
  store->Get();

  WriteConfig("net_udp_port=7000\n", kSecond);
  log_.Clear();
  Check(*store);
  // Observers run in the order they were added. The throw from b keeps c from running in this
  // pass, and the fault ends as a log line instead of leaving ReloadCheck.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  EXPECT_THAT(log_.Codes(), ElementsAre("KX216", "Config", "KX214", "KX10500"));
  EXPECT_THAT(log_.Lines()[3].text, HasSubstr("boom"));
  EXPECT_EQ(store->Get()->NetUdpPort, 7000);  // the record was applied all the same

  // Only the time changes, and that starts a full new pass. b is still registered after its
  // failure and does not throw the second time, so c gets its first run.
  SetFileTime(kSecond + 1);
  log_.Clear();
  Check(*store);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 1);
  EXPECT_THAT(log_.Codes(), Not(Contains("KX10500")));
}

TEST_F(ConfigStoreTest, FieldsSetOutsideTheFileSurviveReloads) {
  auto store = MakeStore();
  WriteConfig("shutdown=false\ntarvek.net_udp_port=7000\nnet_udp_port=7001\n", kSecond);
  EXPECT_FALSE(store->Get()->Shutdown);
  // Without a type on the command line the plain key is read and the prefixed one is ignored.
  // After SetAppType(4) it is the other way round, which is why the file has both.
  EXPECT_EQ(store->Get()->NetUdpPort, 7001);

  // These values have no source in the file, so each new record has to carry them over from the
  // store. The shutdown flag shows in Get at once, without a check.
  store->SetShutdown();
  store->SetPcode(5);
  store->SetOid(6);
  store->SetAppType(4);
  int closes = 0;
  store->SetDebugCloseTcpFunc([&closes] { ++closes; });
  EXPECT_TRUE(store->Get()->Shutdown);
  EXPECT_EQ(log_.Settings().back().app_type, 4);

  WriteConfig("shutdown=false\ntarvek.net_udp_port=7000\ntarvek.debug_close_tcp=1\n", kSecond + 1);
  Check(*store);
  EXPECT_EQ(closes, 1);  // the action set from outside acts on the changed key
  const auto config = store->Get();
  EXPECT_TRUE(config->Shutdown);  // the file's shutdown=false does not undo it
  EXPECT_EQ(config->PCODE, 5);
  EXPECT_EQ(config->OID, 6);
  EXPECT_EQ(config->AppType, 4);
  EXPECT_EQ(config->NetUdpPort, 7000);  // type 4 reads tarvek.net_udp_port

  std::filesystem::remove(path_);
  Check(*store);
  // A removal rebuilds the record from defaults, and the values set from outside must survive that
  // too.
  EXPECT_TRUE(store->Get()->Shutdown);
  EXPECT_EQ(store->Get()->OID, 6);
}

TEST_F(ConfigStoreTest, DefaultsOfAnEmptyTable) {
  const auto c = MakeStore()->Get();
  EXPECT_FALSE(c->UseEnvFirst);
  EXPECT_THAT(c->TarvekHost, IsEmpty());
  EXPECT_EQ(c->TarvekPort, 6600);
  EXPECT_FALSE(c->Shutdown);
  EXPECT_TRUE(c->Enabled);
  EXPECT_TRUE(c->TransactionEnabled);
  EXPECT_TRUE(c->ActiveStackEnabled);
  EXPECT_EQ(c->NetUdpPort, 6600);
  EXPECT_FLOAT_EQ(c->TxDefaultLoadFactor, 0.75f);
  EXPECT_TRUE(c->LogRotationEnabled);
  EXPECT_EQ(c->LogKeepDays, 7);
  EXPECT_EQ(c->LogInterval, 10);
  EXPECT_FALSE(c->LogStdoutEnabled);
  // The set exists even when no URL is configured. ASSERT ends the test here on null, before the
  // next line would use the pointer.
  ASSERT_NE(c->TraceIgnoreUrlSet, nullptr);
  EXPECT_EQ(c->TraceIgnoreUrlSet->Size(), 0);
  EXPECT_FALSE(c->IsTraceIgnoreUrlPrefix);
  EXPECT_TRUE(c->StatEnabled);
  EXPECT_TRUE(c->StatZipEnabled);
}

TEST_F(ConfigStoreTest, RowsGatesTypesAndDerivedFields) {
  auto c = Applied(
      "enabled=false\ntransaction_enabled=true\nactive_stack_enabled=true\n"
      "stat_enabled=true\nstat_zip_enabled=true\n");
  // enabled=false overrules the other switches even where the file sets them to true. stat_enabled
  // does the same for stat_zip_enabled below.
  EXPECT_FALSE(c->Enabled);
  EXPECT_FALSE(c->TransactionEnabled);
  EXPECT_FALSE(c->ActiveStackEnabled);
  EXPECT_FALSE(c->StatEnabled);
  EXPECT_FALSE(c->StatZipEnabled);

  c = Applied("stat_enabled=false\nstat_zip_enabled=true\n");
  EXPECT_FALSE(c->StatZipEnabled);

  // For type 8 the default of this switch is false instead of true, but a value in the file still
  // decides.
  EXPECT_FALSE(Applied("", {"-t", "8"})->ActiveStackEnabled);
  EXPECT_TRUE(Applied("active_stack_enabled=true\n", {"-t", "8"})->ActiveStackEnabled);

  c = Applied("tarvek.server.host=10.0.0.1:6600,10.0.0.2\ntarvek.server.port=7777\n");
  // The host list is split at colons as well as commas, so a port written after a host becomes an
  // entry of its own. The port field comes only from its own key, here 7777.
  EXPECT_THAT(c->TarvekHost, ElementsAre("10.0.0.1", "6600", "10.0.0.2"));
  EXPECT_EQ(c->TarvekPort, 7777);
  const std::string both = "tarvek.server.host=a\nvelkarune.server.host=b\n";
  EXPECT_THAT(Applied(both, {"-t", "20"})->TarvekHost, ElementsAre("b"));
  EXPECT_THAT(Applied(both, {"-t", "21"})->TarvekHost, ElementsAre("b"));
  EXPECT_THAT(Applied(both, {"-t", "22"})->TarvekHost, ElementsAre("a"));
  // A key that already begins with tarvek. gets no second prefix for type 4, so the doubled key is
  // ignored and the plain one gives a.
  EXPECT_THAT(Applied("tarvek.tarvek.server.host=x\n" + both, {"-t", "4"})->TarvekHost,
              ElementsAre("a"));

  c = Applied("trace_ignore_url_set=/a, /b\ntrace_ignore_url_prefix=/health\n");
  EXPECT_TRUE(c->IsTraceIgnoreUrlPrefix);
  // The blank after the comma is not part of the entry, or /b would not match. /healthz is ignored
  // because it begins with /health, although it is not listed.
  EXPECT_TRUE(IsIgnoreTrace(*c, hash::HashStr("/b"), "/b"));
  EXPECT_TRUE(IsIgnoreTrace(*c, hash::HashStr("/healthz"), "/healthz"));
  EXPECT_FALSE(IsIgnoreTrace(*c, hash::HashStr("/x"), "/x"));
  // A prefix of blanks counts as not set. Taken as an empty prefix it would match every URL.
  EXPECT_FALSE(Applied("trace_ignore_url_prefix=  \n")->IsTraceIgnoreUrlPrefix);
}

TEST_F(ConfigStoreTest, MalformedLoadFactorKeepsThePreviousValue) {
  {
    ScopedEnv env;
    env.Set("tx_load_factor", "abc");
    std::filesystem::remove(path_);
    // With no earlier record to keep a value from, the field stays at 0 and does not take the
    // default of 0.75.
    EXPECT_FLOAT_EQ(MakeStore()->Get()->TxDefaultLoadFactor, 0.0f);  // the very first pass
  }
  // The first use applies the empty table (0.75) before it loads the file.
  EXPECT_FLOAT_EQ(Applied("tx_load_factor=abc\n")->TxDefaultLoadFactor, 0.75f);

  auto store = MakeStore();
  WriteConfig("tx_load_factor=0.5\n", kSecond);
  EXPECT_FLOAT_EQ(store->Get()->TxDefaultLoadFactor, 0.5f);
  WriteConfig("tx_load_factor=abc\n", kSecond + 1);
  Check(*store);
  EXPECT_FLOAT_EQ(store->Get()->TxDefaultLoadFactor, 0.5f);
  // A missing key is not a malformed one: it brings back the default 0.75, where the malformed
  // text before it kept 0.5.
  WriteConfig("\n", kSecond + 2);
  Check(*store);
  EXPECT_FLOAT_EQ(store->Get()->TxDefaultLoadFactor, 0.75f);
}

TEST_F(ConfigStoreTest, UseEnvFirst) {
  env_.Set("net_udp_port", "8000");
  // Without the switch the environment only fills in for keys that the file lacks.
  EXPECT_EQ(Applied("net_udp_port=7000\n")->NetUdpPort, 7000);  // the file wins
  env_.Set("TARVEK_USE_ENV_FIRST", "true");
  auto c = Applied("net_udp_port=7000\n");
  EXPECT_TRUE(c->UseEnvFirst);
  EXPECT_EQ(c->NetUdpPort, 8000);
  // use_env_first itself is read from the file first.
  c = Applied("use_env_first=false\nnet_udp_port=7000\n");
  EXPECT_FALSE(c->UseEnvFirst);
  EXPECT_EQ(c->NetUdpPort, 7000);
}

TEST_F(ConfigStoreTest, LogSettingsAreHandedToTheLogDuringThePass) {
  auto store = MakeStore();
  store->Get();
  WriteConfig(
      "log_rotation_enabled=false\nlog_keep_days=3\n_log_interval=30\nlog_stdout_enabled=true\n",
      kSecond);
  log_.Clear();
  Check(*store);
  const auto c = store->Get();
  EXPECT_FALSE(c->LogRotationEnabled);
  EXPECT_EQ(c->LogKeepDays, 3);
  EXPECT_EQ(c->LogInterval, 30);
  EXPECT_TRUE(c->LogStdoutEnabled);
  // Four log keys change and four settings events follow, so the settings grow during the pass and
  // only the last ones hold all the new values.
  const logutil::LogSettings last = log_.Settings().back();
  EXPECT_FALSE(last.log_rotation_enabled);
  EXPECT_EQ(last.log_keep_days, 3);
  EXPECT_EQ(last.log_interval, 30);
  EXPECT_TRUE(last.log_stdout_enabled);
  EXPECT_EQ(last.log_home, dir_.path());
  EXPECT_EQ(store->LogSettingsNow(), last);
  // Handed over before the pass ends (the change line comes after).
  EXPECT_THAT(log_.Events(), ElementsAre("KX216", "Config", "settings", "settings", "settings",
                                         "settings", "KX214"));
}

TEST_F(ConfigStoreTest, SetValuesRewritesAndTheNextCheckApplies) {
  auto store = MakeStore({"-t", "4"});
  WriteConfig("tarvek.net_udp_port=6600\n", kSecond);
  EXPECT_EQ(store->Get()->NetUdpPort, 6600);
  store->SetValues({{"net_udp_port", "7300"}, {"OID", "42"}});
  // For type 4 the keys are given plain and written with the prefix. The existing line is changed
  // in place and the new key goes to the end.
  EXPECT_EQ(config_test::ReadText(path_), "tarvek.net_udp_port=7300\ntarvek.OID=42\n");
  EXPECT_EQ(store->Get()->NetUdpPort, 6600);  // the record waits for the reload
  SetFileTime(kSecond + 1);
  Check(*store);
  EXPECT_EQ(store->Get()->NetUdpPort, 7300);
  // The reader takes the plain name and finds the prefixed line, matching what SetValues wrote.
  EXPECT_EQ(store->Reader().GetValue("OID"), "42");
}

// Readers on 8 threads take whole records while the file is rewritten and reloaded: every record
// they see holds the two keys of one version of the file.
TEST_F(ConfigStoreTest, ConcurrentReadersWhileFileChanges) {
  auto store = MakeStore();
  // Both keys follow one rule in every version: the port minus 7000 equals the interval. A record
  // mixed from two versions breaks it, for example port 7005 with interval 4.
  WriteConfig("net_udp_port=7000\n_log_interval=0\n", kSecond);
  store->Get();
  std::atomic<int> observer_runs{0};
  observers_.Add("reader", MakeRunnable([&] {
                   const auto c = store->Get();
                   if (c->NetUdpPort - 7000 == c->LogInterval) observer_runs.fetch_add(1);
                 }));

  constexpr int kVersions = 100;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int32_t last = 0;
      while (!done.load()) {
        const auto c = store->Get();
        // Each thread also remembers the last port it saw, since a later Get must not return an
        // older version.
        if (c->NetUdpPort - 7000 != c->LogInterval || c->NetUdpPort < last) torn.fetch_add(1);
        last = c->NetUdpPort;
        if (store->Reader().GetInt("net_udp_port", 0) < 7000) torn.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (int i = 1; i <= kVersions; ++i) {
    const std::string port = std::to_string(7000 + i);
    const std::string interval = std::to_string(i);
    if (i % 10 == 0) {  // now and then through the rewrite, which takes the store lock
      store->SetValues({{"net_udp_port", port}, {"_log_interval", interval}});
    } else {
      // A direct write is not atomic, but the reload runs on this same thread after it, so a
      // half-written file is not loaded.
      WriteText(path_, "net_udp_port=" + port + "\n_log_interval=" + interval + "\n");
    }
    // Neighbouring versions often have the same size, so each gets its own second. That makes
    // every check load exactly one version.
    SetFileTime(kSecond + i);
    Check(*store);
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store->Get()->NetUdpPort, 7000 + kVersions);
  // The observer was added after the first load, so there is one run for each of the 100 versions,
  // each with a matching pair of keys.
  EXPECT_EQ(observer_runs.load(), kVersions);
}

// The reload task on the real clock (a short period), started by its owner after the first use:
// it applies a created file on its own thread and ends once Shutdown is on.
TEST_F(ConfigStoreTest, ConcurrentReloadTaskOnTheRealClock) {
  StoreOptions options;
  options.clock = &dateutil::SystemClock();
  options.observers = &observers_;
  options.log = &log_;
  options.check_interval_ms = 20;
  auto store = std::make_unique<ConfigStore>(std::move(options));
  EXPECT_EQ(store->Get()->NetUdpPort, 6600);
  ASSERT_TRUE(store->StartReloadTask());
  // The observer runs on the reload thread while the test polls the name from its own, so both
  // take this lock.
  Mutex name_mu;
  std::string observer_thread;  // under name_mu
  observers_.Add("thread", MakeRunnable([&] {
                   // Linux limits a thread name to 16 bytes with its end mark; tarvek-config needs
                   // 14.
                   char name[16] = {};
                   pthread_getname_np(pthread_self(), name, sizeof name);
                   MutexLock lock(name_mu);
                   observer_thread = name;
                 }));
  WriteText(path_, "net_udp_port=7400\n");

  auto wait_for = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    return condition();
  };
  EXPECT_TRUE(wait_for([&] { return store->Get()->NetUdpPort == 7400; }));
  // This needs a wait of its own: the record is published before the observers run, so port 7400
  // can be visible while the name is still empty.
  EXPECT_TRUE(wait_for([&] {
    MutexLock lock(name_mu);
    return observer_thread == "tarvek-config";
  }));
  store->SetShutdown();
  EXPECT_TRUE(wait_for([&] { return log_.shutdowns() == 1; }));
  EXPECT_THAT(log_.Codes(), Contains("KX211-01"));
  store.reset();  // joins the (finished) task
}

// The foreground agent's wait for the end: woken by SetShutdown and by a reload that applies the
// key, nothing else; over at once when Shutdown is on already.
TEST_F(ConfigStoreTest, ConcurrentWaitForShutdownEndsWithTheFlagOnly) {
  for (const bool by_file : {false, true}) {
    SCOPED_TRACE(by_file ? "file" : "SetShutdown");
    WriteConfig("net_udp_port=7000\n", kSecond);
    auto store = MakeStore();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      store->WaitForShutdown();
      woke = true;
    });
    store->SetPcode(5);  // a publication without the flag
    // Gives a wrong wake-up time to show. A correct store passes however slow the machine is,
    // since woke stays false until the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    if (by_file) {
      WriteConfig("shutdown=true\n", kSecond + 1);
      Check(*store);
    } else {
      store->SetShutdown();
    }
    waiter.join();
    EXPECT_TRUE(woke);
    // The flag is on now, so this must return at once; if it waited for another change, the test
    // would hang here.
    store->WaitForShutdown();
  }
}

}  // namespace
}  // namespace tarvek::agent::config
