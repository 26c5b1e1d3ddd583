#include "agent/config/rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agent/config/properties.h"
#include "tests/agent/config/config_test_env.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::config {
namespace {

using config_test::ReadText;
using config_test::RecordingLog;
using config_test::TempDir;
using config_test::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Golden(const std::string& name) {
  return ReadText(
      (tarvek::testing::SourceTree() / "tests/agent/config/testdata/rewrite" / name).string());
}

std::string Prefixed(const std::string& key, int32_t app_type) {
  if (key == "extension") return key;
  if (app_type == 4 && !key.starts_with("tarvek.")) return "tarvek." + key;
  return key;
}

// Each case rewrites <name>.before with `values` and must give <name>.after, keep the file's mode,
// and read back every value that was written exactly as it was set.
TEST(ConfigRewriteTest, GoldenFiles) {
  const struct {
    const char* name;
    int32_t app_type;
    std::map<std::string, std::string> values;
    std::set<std::string> refused;  // keys not written: bad key, blank value, broken references
  } cases[] = {
      {"basic", 3, {{"net_udp_port", "7000"}, {"shutdown", "true"}}, {}},
      {"php",
       4,
       {{"net_udp_port", "7000"},
        {"extension", "tarvek2.so"},
        {"tarvek.shutdown", "true"},
        {"OID", "123"}},
       {}},
      {"kept_lines", 3, {{"net_udp_port", "7000"}}, {}},
      {"any_separator", 3, {{"name", "web2"}, {"list", "x"}, {"port", "3"}}, {}},
      {"blank_values", 3, {{"a", ""}, {"b", "   "}, {"c", ""}}, {"a", "b", "c"}},
      {"escapes",
       3,
       {{"path", "C:\\dir\\"}, {"two", "a\\\\b"}, {"lead", "  x"}, {"tab", "a\tb"}},
       {}},
      {"unsafe_input",
       3,
       {{"net_udp_port", "7000\nshutdown=true"},
        {"a=b", "1"},
        {"x\ny", "1"},
        {" spaced", "1"},
        {"#c", "1"},
        {"ok.key-1", "v\rw\x01"}},
       {"a=b", "x\ny", " spaced", "#c"}},
      {"references",
       3,
       {{"b", "${a}${a}"}, {"c", "${a}-x"}, {"d", "${open"}, {"e", "${e}"}},
       {"d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("tarvek.conf");
    WriteText(path, Golden(std::string(c.name) + ".before"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    RecordingLog log;

    RewriteConfigFile(path, c.values, c.app_type, log);

    const std::string after = ReadText(path);
    EXPECT_EQ(after, Golden(std::string(c.name) + ".after"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const Properties back = Properties::Parse(after);
    for (const auto& [key, value] : c.values) {
      const std::optional<std::string> read = back.GetRaw(Prefixed(key, c.app_type));
      if (c.refused.count(key) != 0) {
        EXPECT_NE(read, value) << key;
      } else {
        EXPECT_EQ(read, value) << key;
      }
    }
    if (c.values.count("shutdown") == 0) {
      EXPECT_FALSE(back.Contains("shutdown"));
    }
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);  // no temporary file left
  }
}

TEST(ConfigRewriteTest, RefusedKeysAreLoggedQuoted) {
  TempDir dir;
  const std::string path = dir.File("tarvek.conf");
  WriteText(path, "a=1\n");
  RecordingLog log;
  RewriteConfigFile(path, {{"x\ny", "1"}, {"", "1"}, {"ok", "2"}}, 3, log);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].code, "KX21902");
  EXPECT_EQ(log.Lines()[0].family, "error");
  EXPECT_THAT(log.Lines()[0].text, HasSubstr("\"x\\ny\""));
  EXPECT_EQ(ReadText(path), "a=1\nok=2\n");
}

TEST(ConfigRewriteTest, FileThatDoesNotLoadIsLeftAlone) {
  TempDir dir;
  RecordingLog log;
  const std::string missing = dir.File("missing.conf");
  RewriteConfigFile(missing, {{"a", "1"}}, 3, log);
  EXPECT_FALSE(std::filesystem::exists(missing));  // a rewrite never creates the file

  const std::string circular = dir.File("circular.conf");
  WriteText(circular, "a=${b}\nb=${a}\n");
  RewriteConfigFile(circular, {{"c", "1"}}, 3, log);
  EXPECT_EQ(ReadText(circular), "a=${b}\nb=${a}\n");

  EXPECT_THAT(log.Codes(), ElementsAre("KX21901", "KX21901"));
  EXPECT_THAT(log.Lines()[0].text, HasSubstr("error load properties open "));
  EXPECT_THAT(log.Lines()[1].text, HasSubstr("circular reference"));
}

TEST(ConfigRewriteTest, SymbolicLinkIsFollowed) {
  TempDir dir;
  const std::string real = dir.File("real.conf");
  const std::string link = dir.File("tarvek.conf");
  WriteText(real, "a=1\n");
  std::filesystem::create_symlink(real, link);
  RecordingLog log;
  RewriteConfigFile(link, {{"a", "2"}}, 3, log);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(real), "a=2\n");
  EXPECT_TRUE(log.Lines().empty());
}

// Another writer (an operator saving the file) between the rewrite's read and its rename: the
// rewrite starts over from the edited text, and both the edit and the new value stay. A writer
// that never stops wins, and the rewrite says it gave up.
TEST(ConfigRewriteTest, AnEditMadeWhileRewritingIsKept) {
  TempDir dir;
  const std::string path = dir.File("tarvek.conf");
  WriteText(path, "a=1\n");
  RecordingLog log;
  int edits = 0;
  RewriteConfigFile(path, {{"OID", "7"}}, 3, log, [&] {
    if (edits++ == 0) WriteText(path, "a=2\nb=3\n");
  });
  EXPECT_EQ(ReadText(path), "a=2\nb=3\nOID=7\n");
  EXPECT_EQ(edits, 2);
  EXPECT_TRUE(log.Lines().empty());

  // Each edit is longer than the last, so that it shows even within one tick of the file clock.
  const auto edit = [&edits] { return std::string(static_cast<size_t>(edits), 'k') + "=1\n"; };
  RewriteConfigFile(path, {{"OID", "8"}}, 3, log, [&] {
    ++edits;
    WriteText(path, edit());
  });
  EXPECT_EQ(ReadText(path), edit());
  EXPECT_THAT(log.Codes(), ElementsAre("KX21903"));
  EXPECT_THAT(log.Lines()[0].text, HasSubstr("kept changing"));
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);  // no temporary file left
}

}  // namespace
}  // namespace tarvek::agent::config
