/*
 * Turns netstat text and network interface tables into topology nodes and checks the listening
 * endpoints, outgoing endpoints and process attributes that come out. The parser and address tests
 * work on literal text and an in-memory interface table. The detector tests share a fixture whose
 * Options replace the clock, agent address, program path, netstat, interfaces and log, so a test
 * overrides just the source it is about. Two of them put a shell script called netstat first on
 * PATH and run it as a real child process. A failing source shows up as a coded log line beside a
 * node that still carries its attributes.
 */
#include "agent/topology/status_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/topology/local_ips.h"
#include "agent/topology/netstat.h"
#include "common/lang/value/map_value.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/config/config_test_env.h"
#include "tests/testing/config_record.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::topology {
namespace {

using config::config_test::ReadText;
using config::config_test::ScopedEnv;
using config::config_test::TempDir;
using config::config_test::WriteText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Reads the sample from the source tree on each call. The five listeners and two outgoing
// endpoints expected by several tests below come from this text, so a change to the sample has to
// be matched in all of them.
std::string Fixture() {
  return ReadText(
      (tarvek::testing::SourceTree() / "tests/agent/topology/testdata/netstat.txt").string());
}

std::shared_ptr<hmap::StringSet> HostIPs() {
  auto ips = hmap::NewStringSet();
  ips->Put("10.0.0.5");
  ips->Put("192.168.1.2");
  return ips;
}

// Keeps the order of KeyArray, so a caller can compare outgoing endpoints as a sequence and
// listeners as an unordered group.
std::vector<std::string> Links(const hmap::LinkedSet& set) {
  std::vector<std::string> out;
  for (const auto& k : set.KeyArray()) out.push_back(k->ToString());
  return out;
}

// Keeps the map's own key order, which lets ExpectAttributes pin the order of the attributes and
// not just their presence.
std::vector<std::string> AttrKeys(const value::MapValue& attr) {
  std::vector<std::string> keys;
  for (auto k = attr.Keys(); k->HasMoreElements();) keys.push_back(k->NextString());
  return keys;
}

// Builds the six blank-separated fields the parser expects: protocol, two queue sizes, local end,
// foreign end and state. The line feed is part of the result, so calls can be joined with + into a
// longer output.
std::string Line(const std::string& local, const std::string& foreign, const std::string& state,
                 const std::string& proto = "tcp") {
  return proto + "        0      0 " + local + "   " + foreign + "   " + state + "\n";
}

// `line` (ending in a line feed) with blanks before the line feed up to `length` bytes.
std::string Padded(std::string line, size_t length) {
  // The line feed is not counted in `length`: a text of 60 bytes padded to 100 gets 40 blanks and
  // then its line feed. The text must not be longer than `length`, because the subtraction is
  // unsigned and would wrap.
  line.insert(line.size() - 1, length - (line.size() - 1), ' ');
  return line;
}

// Collects log calls as pairs of code and text. The function from Fn points back at this object,
// so the object has to stay in place for as long as the function may be called.
struct Lines {
  std::vector<std::pair<std::string, std::string>> lines;
  LogFn Fn() {
    // The views are turned into strings here because the text behind them need not outlive the
    // call.
    return [this](std::string_view code, std::string_view text) { lines.emplace_back(code, text); };
  }
};

// Each case parses one text against the same two local addresses. A connection whose local port is
// also listened on was accepted from a client, so its foreign end must stay out of the outgoing
// list, whichever of the two lines comes first.
TEST(TopologyParseNetstat, EdgeCases) {
  // Good lines padded with blanks to the longest length read, and to one byte more.
  const std::string longest =
      Padded(Line("10.0.0.5:45100", "10.0.0.30:9092", "ESTABLISHED"), kMaxLineBytes);
  // One byte over the limit. Its foreign end appears in no expected list, so the case fails if the
  // line is read, and the good lines behind it show that parsing resumes at the next line.
  const std::string long_line =
      Padded(Line("10.0.0.5:45200", "10.0.0.99:1", "ESTABLISHED"), kMaxLineBytes + 1);
  // Listeners and outgoing endpoints are checked differently: the first without regard to order,
  // the second in exact sequence.
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> listen;  // in any order
    std::vector<std::string> outer;   // in this order
  };
  const Case cases[] = {
      {"wildcard listener, once per local address",
       Line("0.0.0.0:8080", "0.0.0.0:*", "LISTEN"),
       {"10.0.0.5:8080", "192.168.1.2:8080"},
       {}},
      {"loopback listener", Line("127.0.0.1:9000", "0.0.0.0:*", "LISTEN"), {}, {}},
      {"outbound", Line("10.0.0.5:45000", "10.0.0.9:3306", "ESTABLISHED"), {}, {"10.0.0.9:3306"}},
      {"accepted connection on a listened port, listener first",
       Line("0.0.0.0:8080", "0.0.0.0:*", "LISTEN") +
           Line("10.0.0.5:8080", "10.0.0.77:51000", "ESTABLISHED"),
       {"10.0.0.5:8080", "192.168.1.2:8080"},
       {}},
      {"accepted connection on a listened port, listener after it",
       Line("10.0.0.5:8080", "10.0.0.77:51000", "ESTABLISHED") +
           Line("0.0.0.0:8080", "0.0.0.0:*", "LISTEN"),
       {"10.0.0.5:8080", "192.168.1.2:8080"},
       {}},
      {"foreign loopback", Line("10.0.0.5:45002", "127.0.0.1:6379", "ESTABLISHED"), {}, {}},
      {"tcp6 with IPv6 and IPv4-mapped addresses",
       Line("2001:db8::5:443", "2001:db8::9:50000", "ESTABLISHED", "tcp6") +
           Line("::ffff:10.0.0.5:45010", "::ffff:10.0.0.11:6379", "ESTABLISHED", "tcp6"),
       {},
       {}},
      {"tcp6 wildcard listener",
       Line(":::443", ":::*", "LISTEN", "tcp6"),
       {"10.0.0.5:443", "192.168.1.2:443"},
       {}},
      {"five fields, then a good line",
       "tcp        0      0 10.0.0.5:45004          10.0.0.10:5432\n" +
           Line("10.0.0.5:45006", "10.0.0.12:11211", "ESTABLISHED"),
       {},
       {"10.0.0.12:11211"}},
      {"a line over 64 KiB, then good lines",
       long_line + Line("10.0.0.5:45000", "10.0.0.9:3306", "ESTABLISHED") +
           Line("10.0.0.5:22", "0.0.0.0:*", "LISTEN"),
       {"10.0.0.5:22"},
       {"10.0.0.9:3306"}},
      {"a line of exactly 64 KiB is read", longest, {}, {"10.0.0.30:9092"}},
      {"headers, other protocols, carriage returns, no final line end",
       "Proto Recv-Q Send-Q Local Address Foreign Address State\n"
       "udp 0 0 10.0.0.5:5353 10.0.0.40:5353 ESTABLISHED\n"
       " tcp 0 0 10.0.0.5:45020 10.0.0.41:80 ESTABLISHED\n"
       "tcp 0 0 10.0.0.5:45030 10.0.0.42:80 ESTABLISHED\r\n"
       "tcp\t0\t0\t10.0.0.5:45040\t10.0.0.43:80\tSYN_SENT",
       {},
       {"10.0.0.42:80", "10.0.0.43:80"}},
      {"garbage", std::string("tcp \xff\xfe garbage 1 2 3 4 5\n\n\n") + "tcp", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<NODE> node = ParseNetstat(c.output, *HostIPs());
    EXPECT_THAT(Links(*node->listen), UnorderedElementsAreArray(c.listen));
    EXPECT_EQ(Links(*node->outer), c.outer);
    // Parsing alone sets no attributes; they are added by the detector.
    EXPECT_TRUE(node->Attr->IsEmpty());
  }
}

// Parses the sample as a whole with and without local addresses, then contrasts that with feeding
// single lines into one node.
TEST(TopologyParseNetstat, FixtureAndSingleLines) {
  const std::shared_ptr<NODE> node = ParseNetstat(Fixture(), *HostIPs());
  EXPECT_THAT(Links(*node->listen),
              UnorderedElementsAre("10.0.0.5:8080", "192.168.1.2:8080", "10.0.0.5:22",
                                   "10.0.0.5:443", "192.168.1.2:443"));
  EXPECT_THAT(Links(*node->outer), ElementsAre("10.0.0.9:3306", "203.0.113.7:443"));

  // Without local addresses a wildcard listener adds nothing, and its accepted connections count.
  const std::shared_ptr<NODE> bare = ParseNetstat(Fixture(), *hmap::NewStringSet());
  // This listener names a concrete address and so needs no local address set. The entries for
  // ports 8080 and 443 came from expanding wildcards and disappear with the empty set.
  EXPECT_THAT(Links(*bare->listen), ElementsAre("10.0.0.5:22"));
  EXPECT_THAT(Links(*bare->outer),
              ElementsAre("10.0.0.77:51000", "10.0.0.9:3306", "203.0.113.7:443"));

  // parse files each line as it comes.
  NODE one;
  // Here the order matters, unlike in ParseNetstat. When the connection arrives, port 8080 is not
  // yet known as listened on, so its foreign end is filed as outgoing, and the listener that
  // follows does not take it back.
  Parse(one, Line("10.0.0.5:8080", "10.0.0.77:51000", "ESTABLISHED"), *HostIPs());
  Parse(one, Line("0.0.0.0:8080", "0.0.0.0:*", "LISTEN"), *HostIPs());
  // Only five fields, the state is absent, so the line adds nothing and the outgoing list keeps
  // its single entry.
  Parse(one, "tcp 0 0 10.0.0.5:1 10.0.0.6:2", *HostIPs());
  EXPECT_THAT(Links(*one.outer), ElementsAre("10.0.0.77:51000"));
  EXPECT_EQ(one.listen->Size(), 2);
}

// An interface source over a fixed table; an interface named "broken" cannot give its addresses.
InterfaceSource TableSource(std::vector<std::pair<NetInterface, std::vector<Bytes>>> table) {
  // Both functions hold the table through one shared pointer, so it outlives this call and copies
  // of the source keep reading the same table.
  auto shared = std::make_shared<decltype(table)>(std::move(table));
  InterfaceSource source;
  source.interfaces = [shared]() -> Result<std::vector<NetInterface>> {
    std::vector<NetInterface> list;
    for (const auto& [i, addresses] : *shared) list.push_back(i);
    return list;
  };
  source.addresses = [shared](const NetInterface& i) -> Result<std::vector<Bytes>> {
    if (i.name == "broken") return Result<std::vector<Bytes>>::Failure("no addresses");
    for (const auto& [known, addresses] : *shared) {
      if (known.name == i.name) return addresses;
    }
    // An unknown name is a success with no addresses, which is different from the failure above
    // and gives no reason to log.
    return std::vector<Bytes>{};
  };
  return source;
}

// The 16-byte IPv4-mapped form: ten zero bytes, two bytes 0xff, then the IPv4 address. Mapped(172,
// 16, 0, 3) has to be reported as the plain text 172.16.0.3.
Bytes Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(TopologyLocalIPs, UpNonLoopbackIPv4Forms) {
  const Bytes v6_link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Lines log;
  // The rows cover what must be left out: loopback in 4-byte, mapped and IPv6 form, a link-local
  // IPv6 address, an interface that is down, and a 3-byte value that is no address length at all.
  // The loopback address on eth3 shows that the address itself is tested, not only the interface
  // it sits on.
  const auto ips = LocalIPs(TableSource({
                                {{"lo", true}, {{127, 0, 0, 1}, v6_loopback}},
                                {{"eth0", true}, {{10, 0, 0, 5}, v6_link_local}},
                                {{"eth1", false}, {{192, 168, 9, 9}}},
                                {{"broken", true}, {{10, 9, 9, 9}}},
                                {{"eth2", true}, {Mapped(172, 16, 0, 3), Mapped(127, 0, 0, 2)}},
                                {{"eth3", true}, {{127, 1, 2, 3}, {10, 0, 0, 6}, {1, 2, 3}}},
                            }),
                            log.Fn());
  std::vector<std::string> got;
  for (auto k = ips->Keys(); k->HasMoreElements();) got.push_back(k->NextString());
  EXPECT_THAT(got, UnorderedElementsAre("10.0.0.5", "172.16.0.3", "10.0.0.6"));
  // One failing interface costs one log line and its own addresses; eth2 and eth3, listed after
  // it, are still read.
  EXPECT_THAT(log.lines, ElementsAre(std::pair<std::string, std::string>(
                             "KXATO003", "Error Get addrs of ifaces, ")));

  Lines failed;
  InterfaceSource none = TableSource({});
  none.interfaces = []() -> Result<std::vector<NetInterface>> {
    return Result<std::vector<NetInterface>>::Failure("denied");
  };
  // When the interfaces cannot be listed the result is an empty set and not a null pointer, so
  // callers can use it without a check.
  EXPECT_EQ(LocalIPs(none, failed.Fn())->Size(), 0);
  EXPECT_THAT(failed.lines, ElementsAre(std::pair<std::string, std::string>(
                                "KXATO002", "Error Get net interfaces, ")));

  // The host's own interfaces: no loopback address, only dotted IPv4 texts.
  Lines system;
  // Depends on the machine running the test, so it checks the form of the addresses and not their
  // values. A host with nothing but loopback passes as well, since the loop then has no turns.
  const auto host = LocalIPs(SystemInterfaces(), system.Fn());
  EXPECT_FALSE(host->Contains("127.0.0.1"));
  for (auto k = host->Keys(); k->HasMoreElements();) {
    const std::string ip = k->NextString();
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  }
  EXPECT_THAT(system.lines, IsEmpty());
}

class TopologyStatusDetector : public ::testing::Test {
 protected:
  // Returns a complete set of sources that never touches the host's network. The options point at
  // the fixture's clock and log, so they must not outlive the fixture.
  StatusDetector::Options Options() {
    StatusDetector::Options o;
    o.config = [] {
      // Type 4 is what makes the "type" attribute read "php", and the process name is passed
      // through as "was".
      return tarvek::agent::testing::ConfigWith([](config::Config& c) {
        c.AppType = 4;
        c.AppProcessName = "php-fpm";
      });
    };
    o.clock = &clock_;
    o.agent_ip = [] { return static_cast<int32_t>(0x0A000005); };
    o.program_path = [] { return std::string("/opt/tarvek/agent"); };
    o.netstat = [] { return Result<std::string>(Fixture()); };
    o.interfaces = TableSource({{{"eth0", true}, {{10, 0, 0, 5}, {192, 168, 1, 2}}}});
    o.print = log_.Fn();
    return o;
  }
  // Shared by the good and the failing netstat tests, because the attributes must be the same in
  // both. The time can be compared exactly since the clock is manual, while the pid is that of the
  // running test process.
  void ExpectAttributes(const NODE& node) {
    EXPECT_THAT(AttrKeys(*node.Attr), ElementsAre("type", "was", "time", "ip", "pid", "pnam"));
    EXPECT_EQ(node.Attr->GetString("type"), "php");
    EXPECT_EQ(node.Attr->GetString("was"), "php-fpm");
    EXPECT_EQ(node.Attr->GetLong("time"), clock_.Now());
    EXPECT_EQ(node.Attr->GetString("ip"), "10.0.0.5");
    EXPECT_EQ(node.Attr->GetLong("pid"), ::getpid());
    EXPECT_EQ(node.Attr->GetString("pnam"), "/opt/tarvek/agent");
  }

  dateutil::ManualClock clock_{1'700'000'123'456};
  Lines log_;
};

// Runs the detector with working sources, then writes the node to bytes and reads it into an empty
// one. Comparing the links as sequences shows that their order survives as well as their content.
TEST_F(TopologyStatusDetector, NodeOfNetstatWithAttributesRoundTrips) {
  const std::shared_ptr<NODE> node = StatusDetector(Options()).Process();
  ExpectAttributes(*node);
  EXPECT_EQ(node->listen->Size(), 5);
  EXPECT_THAT(Links(*node->outer), ElementsAre("10.0.0.9:3306", "203.0.113.7:443"));
  EXPECT_THAT(log_.lines, IsEmpty());

  NODE read;
  read.ToObject(node->ToBytes());
  EXPECT_TRUE(read.Attr->Equals(node->Attr.get()));
  EXPECT_EQ(Links(*read.listen), Links(*node->listen));
  EXPECT_EQ(Links(*read.outer), Links(*node->outer));
}

// The error text of the failed call is appended to the log message, and both link sets exist but
// are empty.
TEST_F(TopologyStatusDetector, FailingNetstatGivesAttributesOnly) {
  StatusDetector::Options o = Options();
  o.netstat = [] { return Result<std::string>::Failure("exit status 1"); };
  const std::shared_ptr<NODE> node = StatusDetector(o).Process();
  ExpectAttributes(*node);
  EXPECT_EQ(node->listen->Size(), 0);
  EXPECT_EQ(node->outer->Size(), 0);
  EXPECT_THAT(log_.lines, ElementsAre(std::pair<std::string, std::string>(
                              "KXATO001", "Error Get NetStat, exit status 1")));
}

TEST_F(TopologyStatusDetector, NetstatProgramOnPath) {
  TempDir dir;
  ScopedEnv env;
  const std::string tool = dir.File("netstat");
  WriteText(
      tool,
      "#!/bin/sh\necho \"$@\" > '" + dir.File("args") + "'\ncat '" +
          (tarvek::testing::SourceTree() / "tests/agent/topology/testdata/netstat.txt").string() +
          "'\n");
  ::chmod(tool.c_str(), 0755);
  // The directory goes in front so that the script is found first, and the old value is kept
  // because the script itself needs cat.
  env.Set("PATH", dir.path() + ":" + GetEnv("PATH"));
  const Result<std::string> out = Netstat();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value(), Fixture());
  EXPECT_EQ(ReadText(dir.File("args")), "-an -t\n");

  // The script prints a line and then exits with 3. The exit status decides: the call fails and
  // the printed text is not taken as a result.
  WriteText(tool, "#!/bin/sh\necho partial\nexit 3\n");
  EXPECT_EQ(Netstat().error(), "exit status 3");

  // No netstat anywhere: the process-wide runner fails and the node carries its attributes.
  env.Set("PATH", dir.File("empty"));
  StatusDetector::Options o = Options();
  o.netstat = [] { return Netstat(); };
  const std::shared_ptr<NODE> node = StatusDetector(o).Process();
  ExpectAttributes(*node);
  EXPECT_EQ(node->listen->Size() + node->outer->Size(), 0);
  // Stops the test if there is no line to look at, since the checks below index into the list.
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].first, "KXATO001");
  EXPECT_THAT(log_.lines[0].second, ::testing::StartsWith("Error Get NetStat, exec: \"netstat\""));
}

// A netstat that does not end in time is killed with its group and reaped, and the node is sent
// with its attributes only, whether the program still holds its output open or has closed it.
TEST_F(TopologyStatusDetector, HangingNetstatIsKilledReapedAndSkipped) {
  TempDir dir;
  ScopedEnv env;
  env.Set("PATH", dir.path() + ":" + GetEnv("PATH"));
  const std::string tool = dir.File("netstat");
  const std::string pid_file = dir.File("pid");
  const std::string line = Line("10.0.0.5:45000", "10.0.0.9:3306", "ESTABLISHED");
  // Both bodies print one complete line first, so empty links prove that partial output is
  // dropped. The second closes its output, so a reader sees the end of the text while the process
  // lives on; waiting for that end alone would not bring the call to a finish.
  const std::pair<const char*, std::string> cases[] = {
      {"output open", "printf '" + line + "'\nexec sleep 30\n"},
      {"output closed", "printf '" + line + "'\nexec >&-\nexec sleep 30\n"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // The shell writes its own pid and then replaces itself through exec, so the recorded pid is
    // that of the sleeping process.
    WriteText(tool, "#!/bin/sh\necho $$ > '" + pid_file + "'\n" + body);
    ::chmod(tool.c_str(), 0755);
    // The log belongs to the fixture and is shared by both cases, so it is emptied to let each one
    // expect exactly one line.
    log_.lines.clear();
    StatusDetector::Options o = Options();
    o.netstat = [] { return Netstat(200); };
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<NODE> node = StatusDetector(o).Process();
    // Far above the 200 ms limit to allow for a slow machine, yet below the 30 seconds of the
    // sleep, so passing means the program was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ExpectAttributes(*node);
    EXPECT_EQ(node->listen->Size() + node->outer->Size(), 0);
    EXPECT_THAT(log_.lines, ElementsAre(std::pair<std::string, std::string>(
                                "KXATO001", "Error Get NetStat, no answer within 200 ms, killed")));
    // Gone, not left behind as a zombie.
    const pid_t pid = std::stoi(ReadText(pid_file));
    // Signal 0 only asks whether the process exists. A zombie still counts as existing, so ESRCH
    // shows that it was both killed and reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// Several type numbers share a name, for example 4 and 21 both give "php". The second part builds
// the process options with null pointers and asks only for the program path, which must come back
// as given.
TEST(TopologyAttributes, TypeNamesAndProgramPath) {
  const std::pair<int32_t, std::string> types[] = {
      {2, "nodejs"}, {4, "php"},     {21, "php"},   {7, "dotnet"}, {22, "dotnet"},
      {8, "golang"}, {23, "golang"}, {3, "python"}, {0, "python"}, {20, "python"},
  };
  for (const auto& [type, name] : types) EXPECT_EQ(AppTypeName(type), name) << type;

  EXPECT_EQ(
      ProcessStatusDetectorOptions(nullptr, nullptr, "/usr/local/tarvek/bin/agent").program_path(),
      "/usr/local/tarvek/bin/agent");
}

}  // namespace
}  // namespace tarvek::agent::topology
