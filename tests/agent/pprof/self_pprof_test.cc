#include "agent/pprof/self_pprof.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/config/store.h"
#include "agent/pprof/http/http_pprof.h"
#include "common/base/fault.h"
#include "tests/agent/config/config_test_env.h"
#include "tests/agent/pprof/pprof_test_util.h"

namespace tarvek::agent::pprof {
namespace {

namespace fs = std::filesystem;

// The server made in this program, as the module would make it.
Result<std::shared_ptr<HttpServer>> LinkedServer(dateutil::Clock* clock) {
  return std::shared_ptr<HttpServer>(std::make_shared<PProfHttpServer>(clock));
}
using config::ConfigStore;
using config::ObserverRegistry;
using config::StoreOptions;
using config::config_test::RecordingLog;
using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;
using pprof_test::FrozenClock;
using pprof_test::HttpGet;
using pprof_test::WaitUntil;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kStart = 1704164645000;  // 2024-01-02 03:04:05 UTC
constexpr int64_t kInterval = 30000;

// A SelfPProf over a configuration store whose file the test writes and reloads, with a clock
// that moves only when the test moves it.
class PprofSelfConcurrentTest : public ::testing::Test {
 protected:
  PprofSelfConcurrentTest() : store_clock_(1'000'000), clock_(kStart) {
    for (const char* name :
         {"TARVEK_CONFIG_HOME", "TARVEK_CONFIG", "TARVEK_APP_TYPE", "tarvek.home", "use_env_first",
          "TARVEK_USE_ENV_FIRST", "shutdown", "pprof_enabled", "pprof_interval",
          "pprof_cpu_enabled", "pprof_http_enabled", "pprof_http_address",
          "pprof_http_remote_allowed"}) {
      env_.Unset(name);
    }
    env_.Set("TARVEK_HOME", dir_.path());
    StoreOptions options;
    options.clock = &store_clock_;
    options.observers = &observers_;
    options.log = &store_log_;
    store_ = std::make_unique<ConfigStore>(std::move(options));
    store_->Get();
  }

  // Writes the configuration file with a new modification time and runs a reload check, which
  // applies it and runs the observers.
  void Configure(const std::string& text) {
    const std::string path = dir_.File("tarvek.conf");
    WriteText(path, text);
    const struct timespec times[2] = {{second_, 0}, {second_, 0}};
    ++second_;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    store_clock_.Advance(3000);
    store_->ReloadCheck();
  }

  void Create(HttpServerMaker http_server = LinkedServer) {
    SelfPProf::Options options;
    options.config = [this] { return store_->Get(); };
    options.home = [this] { return store_->GetTarvekHome(); };
    options.clock = &clock_;
    options.log = &log_;
    options.http_server = std::move(http_server);
    self_ = NewSelfPProf(std::move(options), observers_);
  }

  int Count(const std::string& code) const {
    const std::vector<std::string> codes = log_.Codes();
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
  std::string Text(const std::string& code) const {
    for (const auto& line : log_.Lines()) {
      if (line.code == code) return line.text;
    }
    return "(no " + code + ")";
  }
  bool WaitLogged(const std::string& code, int times = 1) {
    return WaitUntil([&] { return Count(code) >= times; });
  }

  // Once the task waits after its turn, moves the clock one interval on and waits for the next
  // turn to begin, or for the task to end.
  void NextTurn() {
    const int64_t waits = clock_.Waits();
    ASSERT_TRUE(WaitUntil([&] { return clock_.Waits() > waits; }));
    const int turns = Count("KXPPROF003");
    clock_.Advance(kInterval);
    ASSERT_TRUE(WaitUntil([&] { return Count("KXPPROF003") > turns || !self_->IsStart(); }));
  }

  ScopedEnv env_;
  TempDir dir_;
  dateutil::ManualClock store_clock_;
  FrozenClock clock_;
  ObserverRegistry observers_;
  RecordingLog store_log_;
  RecordingLog log_;
  int64_t second_ = 1700000000;
  std::unique_ptr<ConfigStore> store_;
  std::shared_ptr<SelfPProf> self_;  // destroyed before the store
};

TEST_F(PprofSelfConcurrentTest, SwitchesFromTheFileServeOnLoopbackWithinOneInterval) {
  Create();
  EXPECT_FALSE(self_->IsStart());  // pprof_enabled is off by default
  EXPECT_THAT(log_.Codes(), IsEmpty());

  Configure(
      "pprof_enabled=true\npprof_http_enabled=true\npprof_http_address=127.0.0.1:0\n"
      "pprof_interval=30000\n");
  ASSERT_TRUE(WaitUntil([&] { return self_->HttpPort() != 0; }));
  const int port = self_->HttpPort();
  const auto index = HttpGet(port, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("/debug/pprof/"));
  EXPECT_EQ(clock_.SystemNow(), kStart);  // not one interval has passed
  EXPECT_TRUE(self_->IsStart());
  EXPECT_TRUE(self_->IsStartHttpPProf());

  EXPECT_EQ(Count("KXPPROF001"), 1);
  EXPECT_EQ(Text("KXPPROF001"), "Start SelfPProf");
  EXPECT_EQ(Text("KXPPROF105"), "Start http pprof 127.0.0.1:0");
  EXPECT_TRUE(
      std::regex_match(Text("KXPPROF003"), std::regex("NumTask=[1-9][0-9]*, NumNativeCall=0")))
      << Text("KXPPROF003");
  EXPECT_TRUE(std::regex_match(
      Text("KXPPROF005"),
      std::regex("Alloc = [0-9]+ MiB\tTotalAlloc = [0-9]+ MiB\tSys = [0-9]+ MiB\tNumGC = 0\n")))
      << Text("KXPPROF005");

  // A reload while the task runs does not start a second task.
  Configure(
      "pprof_enabled=true\npprof_http_enabled=true\npprof_http_address=127.0.0.1:0\n"
      "pprof_interval=30000\n");
  NextTurn();
  EXPECT_EQ(Count("KXPPROF001"), 1);
  EXPECT_EQ(Count("KXPPROF105"), 1);  // serving: not started again
  EXPECT_EQ(self_->HttpPort(), port);

  // The server follows its key at the next turn.
  Configure("pprof_enabled=true\npprof_http_enabled=false\n");
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF105-2"));
  EXPECT_EQ(Text("KXPPROF106"), "Stop http pprof");
  EXPECT_EQ(Text("KXPPROF105-1"), "Error http: server closed");
  EXPECT_EQ(Text("KXPPROF105-2"), "Close http pprof");
  EXPECT_FALSE(self_->IsStartHttpPProf());
  EXPECT_EQ(HttpGet(port, "/debug/pprof/").status, 0);

  // The task ends at the next turn after pprof_enabled went off, and a reload turning it on again
  // starts a new one.
  Configure("pprof_enabled=false\n");
  NextTurn();
  ASSERT_TRUE(WaitUntil([&] { return !self_->IsStart(); }));
  EXPECT_EQ(Text("KXPPROF002"), "Stop SelfPProf");
  EXPECT_EQ(Text("KXPPROF001-1"), "Stop SelfPProf");
  Configure("pprof_enabled=true\n");
  ASSERT_TRUE(WaitLogged("KXPPROF001", 2));

  // The shutdown key ends the task with an unlimited line.
  Configure("pprof_enabled=true\nshutdown=true\n");
  NextTurn();
  ASSERT_TRUE(WaitUntil([&] { return !self_->IsStart(); }));
  const auto lines = log_.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.family == "info" && line.code == "KX211-07" && line.text == "Shutdown SelfPProf";
  }));
}

TEST_F(PprofSelfConcurrentTest, NonLoopbackAddressIsRefusedUnlessAllowed) {
  Configure("pprof_enabled=true\npprof_http_enabled=true\npprof_http_address=192.0.2.1:0\n");
  Create();
  ASSERT_TRUE(WaitLogged("KXPPROF108"));
  EXPECT_THAT(Text("KXPPROF108"), HasSubstr("192.0.2.1:0"));
  EXPECT_THAT(Text("KXPPROF108"), HasSubstr("pprof_http_remote_allowed"));
  NextTurn();
  EXPECT_EQ(Count("KXPPROF105"), 0);  // refused at every turn, never started
  EXPECT_EQ(self_->HttpPort(), 0);

  // Allowed: the server task tries the address (which this host does not have, so it fails to
  // listen and is tried again at the next turn).
  Configure(
      "pprof_enabled=true\npprof_http_enabled=true\npprof_http_address=192.0.2.1:0\n"
      "pprof_http_remote_allowed=true\n");
  const int refused = Count("KXPPROF108");
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF105-2"));
  EXPECT_EQ(Text("KXPPROF105"), "Start http pprof 192.0.2.1:0");
  EXPECT_THAT(Text("KXPPROF105-1"), HasSubstr("bind"));
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF105-2", 2));
  EXPECT_EQ(Count("KXPPROF108"), refused);
  EXPECT_FALSE(self_->IsStartHttpPProf());
}

TEST_F(PprofSelfConcurrentTest, AServerThatCannotBeMadeIsLoggedAndTriedAgain) {
  // As when the server's module is missing beside the program.
  std::atomic<int> tries{0};
  Configure("pprof_enabled=true\npprof_http_enabled=true\npprof_http_address=127.0.0.1:0\n");
  Create([&tries](dateutil::Clock*) {
    ++tries;
    return Result<std::shared_ptr<HttpServer>>::Failure("tarvek_pprof_http.so: cannot open");
  });
  ASSERT_TRUE(WaitLogged("KXPPROF105-2"));
  EXPECT_EQ(Text("KXPPROF105-1"), "Error tarvek_pprof_http.so: cannot open");
  EXPECT_EQ(Text("KXPPROF105-2"), "Close http pprof");
  EXPECT_FALSE(self_->IsStartHttpPProf());
  EXPECT_EQ(self_->HttpPort(), 0);
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF105-2", 2));
  EXPECT_EQ(tries.load(), 2);
}

TEST_F(PprofSelfConcurrentTest, CpuProfileFilesFollowTheirKey) {
  Configure("pprof_enabled=true\npprof_cpu_enabled=true\n");
  Create();
  ASSERT_TRUE(WaitLogged("KXPPROF101"));
  const std::string first = dir_.path() + "/logs/cpupprof20240102030405.pprof";
  EXPECT_EQ(Text("KXPROF10001"), "Start CpuPProf file=" + first);
  EXPECT_EQ(Text("KXPPROF101"), "Start cpu pprof");
  EXPECT_EQ(self_->PProfFile(), first);
  EXPECT_TRUE(self_->IsStartCpuPProf());
  EXPECT_TRUE(fs::exists(first));

  Configure("pprof_enabled=true\npprof_cpu_enabled=false\n");
  NextTurn();
  ASSERT_TRUE(WaitUntil([&] { return !self_->IsStartCpuPProf(); }));
  EXPECT_EQ(Text("KXPPROF104"), "Stop cpu pprof");
  EXPECT_EQ(self_->PProfFile(), "");
  EXPECT_GT(fs::file_size(first), 0u);  // completed by the profiler

  Configure("pprof_enabled=true\npprof_cpu_enabled=true\n");
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF101", 2));
  EXPECT_EQ(self_->PProfFile(), dir_.path() + "/logs/cpupprof20240102030505.pprof");

  // Ending the task stops the profile and completes the file.
  self_->Stop();
  EXPECT_FALSE(self_->IsStart());
  EXPECT_FALSE(self_->IsStartCpuPProf());
  EXPECT_GT(fs::file_size(dir_.path() + "/logs/cpupprof20240102030505.pprof"), 0u);
}

TEST_F(PprofSelfConcurrentTest, ProfileFileThatCannotBeCreatedIsRetriedEachTurn) {
  WriteText(dir_.File("logs"), "a file where the directory should be");
  Configure("pprof_enabled=true\npprof_cpu_enabled=true\n");
  Create();
  ASSERT_TRUE(WaitLogged("KXPPROF100"));
  EXPECT_THAT(Text("KXPPROF100"), HasSubstr("Error Start open file open " + dir_.path() +
                                            "/logs/cpupprof20240102030405.pprof: "));
  NextTurn();
  ASSERT_TRUE(WaitLogged("KXPPROF100", 2));
  EXPECT_EQ(Count("KXPPROF101"), 0);
  EXPECT_FALSE(self_->IsStartCpuPProf());
}

// Forwards to a RecordingLog, but throws at the first line of one code: a fault inside a turn.
class FaultingLog final : public config::ConfigLog {
 public:
  FaultingLog(RecordingLog& to, std::string code) : to_(to), code_(std::move(code)) {}
  void Println(std::string_view code, std::string_view text) override {
    if (code == code_ && !thrown_.exchange(true)) throw Fault("boom");
    to_.Println(code, text);
  }
  void Infoln(std::string_view code, std::string_view text) override { to_.Infoln(code, text); }
  void Errorf(std::string_view code, std::string_view text) override { to_.Errorf(code, text); }
  void ApplySettings(const logutil::LogSettings& settings) override { to_.ApplySettings(settings); }
  void Shutdown() override { to_.Shutdown(); }

 private:
  RecordingLog& to_;
  const std::string code_;
  std::atomic<bool> thrown_{false};
};

// The fault of a turn is logged with the task's code, the task waits its interval and goes on;
// Stop ends it with the exit lines.
TEST(PprofSelfTaskConcurrentTest, FaultOfATurnIsLoggedAndTheTaskGoesOn) {
  auto conf = std::make_shared<config::Config>();
  conf->PProfEnabled = true;
  conf->PProfInterval = 5000;
  FrozenClock clock(kStart);
  RecordingLog recorded;
  FaultingLog log(recorded, "KXPPROF003");
  SelfPProf::Options options;
  options.config = [conf] { return conf; };
  options.home = [] { return std::string("/nonexistent"); };
  options.clock = &clock;
  options.log = &log;
  options.http_server = LinkedServer;
  SelfPProf self(std::move(options));
  self.Run();
  const auto count = [&](const std::string& code) {
    const std::vector<std::string> codes = recorded.Codes();
    return std::count(codes.begin(), codes.end(), code);
  };
  ASSERT_TRUE(WaitUntil([&] { return count("KXPPROF009") == 1; }));
  EXPECT_EQ(recorded.Lines().back().text, "Turn recover boom");

  // Short of the interval no turn follows (the task has looked at the clock twice since). The
  // clock moves only once the task waits, so the interval is measured from before the move.
  const int64_t after_fault = clock.Waits();
  ASSERT_TRUE(WaitUntil([&] { return clock.Waits() > after_fault; }));
  clock.Advance(4999);
  const int64_t waits = clock.Waits();
  ASSERT_TRUE(WaitUntil([&] { return clock.Waits() >= waits + 2; }));
  EXPECT_EQ(count("KXPPROF003"), 0);
  clock.Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return count("KXPPROF005") == 1; }));
  self.Stop();
  EXPECT_FALSE(self.IsStart());
  EXPECT_THAT(recorded.Codes(), ElementsAre("KXPPROF001", "KXPPROF009", "KXPPROF003", "KXPPROF005",
                                            "KXPPROF104", "KXPPROF106", "KXPPROF001-1"));
  self.Run();  // never after Stop
  EXPECT_FALSE(self.IsStart());
}

}  // namespace
}  // namespace tarvek::agent::pprof
