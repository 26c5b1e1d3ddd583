/*
 * Checks the parameter pack that describes an agent at its start, and the text line made from it.
 * BuildAgentInfo reads plain values and two environment functions from an AgentInfoSource, and
 * BootInfoText turns the finished pack into the line. The fixture backs both functions with one
 * map, so a value that the build exports is also what it reads back. Entries are compared as a
 * list, which makes their order part of the check.
 */
#include "agent/boot/agent_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvek::agent::boot {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Walks the keys in the order the pack gives them, so that a moved entry fails the comparison. The
// value type is checked here because the returned pairs hold only text.
Entries EntriesOf(const pack::ParamPack& p) {
  Entries out;
  for (auto keys = p.Keys(); keys->HasMoreElements();) {
    const std::string key = keys->NextString();
    EXPECT_EQ(p.Get(key)->GetValueType(), 50) << key;  // every entry is a text value
    out.emplace_back(key, p.GetString(key));
  }
  return out;
}

struct Fixture {
  // The old "tarvek.starttime" must be overwritten before the pack reads it, or "stale" would show
  // up among the entries.
  std::map<std::string, std::string> env = {
      {"tarvek.name", "{type}-{ip}"}, {"tarvek.ip", "10.0.0.5"}, {"tarvek.hostname", "h1"},
      {"tarvek.type", "php"},         {"tarvek.process", "fpm"}, {"tarvek.starttime", "stale"},
  };  // "tarvek.port" unset

  // The two functions point back to this fixture, so the source may be used only while the fixture
  // lives.
  AgentInfoSource Source(int16_t type) {
    AgentInfoSource s;
    s.app_type = type;
    s.version = "2.13.2.20260204";
    s.buildno = "34da534";
    s.home = "/opt/agent";
    s.now = 1770000000123;
    s.pcode = 1234;
    s.oid = -77;
    s.oname = "php-10.0.0.5";
    s.okind = 5;
    s.onode = 6;
    s.pid = 4321;
    s.cpu_core = 8;
    s.cpu_vendor = "Some CPU @ 2.0GHz";
    s.memory = 16777216;
    s.getenv = [this](const std::string& name) {
      // An unset name reads as empty and, unlike with operator[], is not added to the map by the
      // reading.
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    s.setenv = [this](const std::string& name, const std::string& value) { env[name] = value; };
    return s;
  }
};

// The entries from "tarvek.home" on, the same for every type.
Entries CommonTail() {
  // The name keeps its "{type}-{ip}" form, as the pack does not fill in the braces. Entries
  // without a value, such as "tarvek.port", stay in the pack with an empty text.
  return {{"tarvek.home", "/opt/agent"},
          {"tarvek.starttime", "1770000000123"},
          {"tarvek.oname", "php-10.0.0.5"},
          {"tarvek.name", "{type}-{ip}"},
          {"tarvek.ip", "10.0.0.5"},
          {"tarvek.port", ""},
          {"tarvek.hostname", "h1"},
          {"tarvek.type", "php"},
          {"tarvek.process", "fpm"},
          {"tarvek.pid", "4321"},
          {"os.arch", "amd64"},
          {"os.name", "linux"},
          {"os.productname", ""},
          {"os.buildnumber", ""},
          {"os.cpucore", "8"},
          {"os.cpuvendor", "Some CPU @ 2.0GHz"},
          {"os.memory", "16777216"}};
}

TEST(AgentInfoTest, EntriesInOrderPerApplicationType) {
  struct Case {
    int16_t type;
    const char* tarvek_version;  // nullptr: TARVEK_VERSION unset
    Entries head;
  };
  // Type 3 takes "tarvek.version" from TARVEK_VERSION and leaves it empty when that is unset. Type
  // 4 gives the agent's own version whatever the variable holds. Type 22 has three empty version
  // entries and carries neither the agent's version nor its build number.
  const std::vector<Case> cases = {
      {3,
       "1.4.0",
       {{"tarvek.version", "1.4.0"},
        {"tarvek.agent_version", "2.13.2.20260204"},
        {"tarvek.agent_buildno", "34da534"}}},
      {3,
       nullptr,
       {{"tarvek.version", ""},
        {"tarvek.agent_version", "2.13.2.20260204"},
        {"tarvek.agent_buildno", "34da534"}}},
      {4,
       "1.4.0",
       {{"tarvek.version", "2.13.2.20260204"},
        {"tarvek.agent_version", "2.13.2.20260204"},
        {"tarvek.agent_buildno", "34da534"}}},
      {4,
       nullptr,
       {{"tarvek.version", "2.13.2.20260204"},
        {"tarvek.agent_version", "2.13.2.20260204"},
        {"tarvek.agent_buildno", "34da534"}}},
      {22, "1.4.0", {{"tarvek.version", ""}, {"framework.version", ""}, {"runtime.version", ""}}},
      {22, nullptr, {{"tarvek.version", ""}, {"framework.version", ""}, {"runtime.version", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.tarvek_version ? " set" : " unset"));
    // Each case needs a new fixture, since a build writes the start time into the environment.
    Fixture f;
    if (c.tarvek_version) f.env["TARVEK_VERSION"] = c.tarvek_version;
    const auto p = BuildAgentInfo(f.Source(c.type));
    Entries want = c.head;
    for (auto& e : CommonTail()) want.push_back(e);
    EXPECT_EQ(EntriesOf(*p), want);
    EXPECT_EQ(f.env["tarvek.starttime"], "1770000000123");  // exported, then read back
  }
}

TEST(AgentInfoTest, HeaderCarriesIdentityAndTime) {
  Fixture f;
  const auto p = BuildAgentInfo(f.Source(3));
  EXPECT_EQ(p->Id, 2);
  EXPECT_EQ(p->header.Pcode, 1234);
  EXPECT_EQ(p->header.Oid, -77);
  EXPECT_EQ(p->header.Okind, 5);
  EXPECT_EQ(p->header.Onode, 6);
  // The same instant as the "tarvek.starttime" entry, here as a number and there as text.
  EXPECT_EQ(p->header.Time, 1770000000123);
  EXPECT_EQ(p->Request, 0);
  EXPECT_EQ(p->Response, 0);
}

// The line leaves out an empty language-side version (the pack keeps it) and shows a set one.
TEST(AgentInfoTest, BootLineLeavesOutAnEmptyVersion) {
  Fixture f;
  const auto unset = BuildAgentInfo(f.Source(3));
  // A text value prints as "&{" and "}" around its text, so this is the form of an empty one.
  EXPECT_EQ(unset->Get("tarvek.version")->ToString(), "&{}");
  const std::string line = BootInfoText(*unset);
  EXPECT_EQ(line.find("tarvek.version"), std::string::npos) << line;
  // The brace in front shows that the entry left out leaves no separator behind: the agent version
  // now comes first.
  EXPECT_NE(line.find("{tarvek.agent_version=&{2.13.2.20260204}, "), std::string::npos) << line;

  // Type 4 needs no TARVEK_VERSION to have a version, so its line begins with that entry.
  const std::string php = BootInfoText(*BuildAgentInfo(f.Source(4)));
  EXPECT_NE(php.find("{tarvek.version=&{2.13.2.20260204}, "), std::string::npos) << php;
}

}  // namespace
}  // namespace tarvek::agent::boot
