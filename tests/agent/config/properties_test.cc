/*
 * Feeds small texts to the properties parser and compares what comes back: resolved values, raw
 * values, key order and the line-by-line scan. Parsing resolves references as well as splitting
 * lines, so a bad reference already fails in Parse, before a value is asked for. Set reports a
 * refusal through its return value instead of throwing, and the table then stays as it was.
 */
#include "agent/config/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config {
namespace {

using config_test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(PropertiesTest, ReadsTheFormat) {
  const Properties p = Properties::Parse(
      "# comment = not a key\n"
      "  ! also a comment\n"
      "\n"
      "a=1\n"
      "b : two words  \n"
      "c   spaced value\n"
      "\td\t=\tx\n"
      "e=first \\\n"
      "    second \\\n"
      "\tthird\n"
      "f=ends with two \\\\\n"
      "g=escapes \\t\\n\\r\\f \\u00e9 \\= \\: \\# \\q\n"
      "key\\ with\\:odd\\=chars=v\n"
      "h=\\u12 no hex\n"
      "empty=\n"
      "bare\n"
      "=no key\n"
      "a=replaced\r\n"
      "crlf=x\r"
      "cr=y");
  // A repeated key keeps its first position and takes its last value: a stays in front although
  // a=replaced comes near the end. The line with nothing before its separator adds no key here.
  EXPECT_THAT(p.Keys(), ElementsAre("a", "b", "c", "d", "e", "f", "g", "key with:odd=chars", "h",
                                    "empty", "bare", "crlf", "cr"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "replaced"},
      {"b", "two words  "},
      {"c", "spaced value"},
      {"d", "x"},
      {"e", "first second third"},
      {"f", "ends with two \\"},
      {"g", "escapes \t\n\r\f \xc3\xa9 = : # q"},
      {"key with:odd=chars", "v"},
      {"h", "u12 no hex"},
      {"empty", ""},
      {"bare", ""},
      {"crlf", "x"},
      {"cr", "y"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(p.Get(key), value) << key;
  EXPECT_FALSE(p.Get("missing").has_value());
}

TEST(PropertiesTest, ScanKeepsPhysicalLinesOfEachEntry) {
  const std::vector<PropertyLine> lines = ScanProperties("#c=1\n\n  k = a \\\n  b\nnext:1\n\\\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, PropertyLine::Kind::kComment);
  EXPECT_EQ(lines[1].kind, PropertyLine::Kind::kBlank);
  EXPECT_EQ(lines[2].kind, PropertyLine::Kind::kEntry);
  EXPECT_EQ(lines[2].first_line, 2u);
  EXPECT_EQ(lines[2].last_line, 3u);
  EXPECT_EQ(lines[2].indent, "  ");
  EXPECT_EQ(lines[2].key_text, "k");
  EXPECT_EQ(lines[2].value, "a b");
  EXPECT_EQ(lines[3].key, "next");
  EXPECT_EQ(lines[4].kind, PropertyLine::Kind::kEntry);  // a continuation at the end of the text
  EXPECT_EQ(lines[4].key, "");
}

TEST(PropertiesTest, ExpandsReferencesFromKeysThenEnvironment) {
  ScopedEnv env;
  env.Set("TARVEK_TEST_REF_HOME", "/home/agent");
  env.Unset("TARVEK_TEST_REF_UNSET");
  // References are resolved over the whole text, so dir can use a key that stands four lines below
  // it. An unset variable and an empty ${} both give an empty text.
  const Properties p = Properties::Parse(
      "dir=${TARVEK_TEST_REF_HOME}/logs\n"
      "file=${dir}/${name}.log\n"
      "name=agent\n"
      "missing=[${TARVEK_TEST_REF_UNSET}]\n"
      "TARVEK_TEST_REF_HOME=/from/file\n"
      "shadow=${TARVEK_TEST_REF_HOME}\n"
      "lone=$ and } and ${}\n");
  EXPECT_EQ(p.Get("dir"), "/from/file/logs");  // a key of that name wins over the variable
  EXPECT_EQ(p.Get("file"), "/from/file/logs/agent.log");
  EXPECT_EQ(p.Get("missing"), "[]");
  EXPECT_EQ(p.Get("shadow"), "/from/file");
  EXPECT_EQ(p.Get("lone"), "$ and } and ");
  EXPECT_EQ(p.GetRaw("file"), "${dir}/${name}.log");
  EXPECT_THAT(p.FilterPrefix("fi"), ElementsAre(Pair("file", "/from/file/logs/agent.log")));

  ScopedEnv only_env;
  only_env.Unset("TARVEK_TEST_REF_HOME");
  only_env.Set("TARVEK_TEST_REF_HOME2", "/env");
  EXPECT_EQ(Properties::Parse("a=${TARVEK_TEST_REF_HOME2}/x").Get("a"), "/env/x");
}

// A chain of n keys, k0=${k1}, ..., k{n-1}=${kn}, kn=end: n nested references from k0.
std::string Chain(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  return text + "k" + std::to_string(n) + "=end\n";
}

TEST(PropertiesTest, RefusesBadReferences) {
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"unclosed", "a=${b\nb=1\n", "unclosed reference in key a"},
      {"self", "a=x${a}\n", "circular reference: a -> a"},
      {"cycle", "a=${b}\nb=${c}\nc=${a}\n", "circular reference: a -> b -> c -> a"},
      {"too deep", Chain(65), "nested more than 64 deep"},
      {"doubling",
       [] {
         // Each key doubles the one before: k0 has 8 bytes, k17 exactly 1048576, and k18 is the
         // first above the limit. The depth is at most 40, so it is the size limit that stops this
         // case, not the nesting limit.
         std::string t = "k0=xxxxxxxx\n";
         for (int i = 1; i <= 40; ++i) {
           t += "k" + std::to_string(i) + "=${k" + std::to_string(i - 1) + "}${k" +
                std::to_string(i - 1) + "}\n";
         }
         return t;
       }(),
       "longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    try {
      Properties::Parse(c.text);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const Fault& fault) {
      EXPECT_THAT(fault.what(), HasSubstr(c.error)) << c.name;
    }
  }
  // The boundary from the accepted side: 64 nested references still resolve, one more is refused
  // above.
  EXPECT_EQ(Properties::Parse(Chain(64)).Get("k0"), "end");
}

TEST(PropertiesTest, SetKeepsOrderAndRefusesBrokenReferences) {
  Properties p = Properties::Parse("a=1\nb=${a}\n");
  EXPECT_FALSE(p.Set("a", "2").has_value());
  EXPECT_FALSE(p.Set("c", "${b}!").has_value());
  EXPECT_THAT(p.Keys(), ElementsAre("a", "b", "c"));
  // Changing a also changes what b gives, because b follows the reference and not the value it had
  // at parse time.
  EXPECT_EQ(p.Get("b"), "2");
  EXPECT_EQ(p.Get("c"), "2!");

  // c refers to b and b to a, so pointing a at c would close a loop. The checks below show that
  // the refused calls neither changed a nor left a key d behind.
  EXPECT_THAT(p.Set("a", "${c}").value_or(""), HasSubstr("circular"));
  EXPECT_THAT(p.Set("d", "${open").value_or(""), HasSubstr("unclosed"));
  EXPECT_EQ(p.Set("", "x"), "empty key");
  EXPECT_EQ(p.GetRaw("a"), "2");
  EXPECT_FALSE(p.Contains("d"));
  EXPECT_THAT(p.Keys(), ElementsAre("a", "b", "c"));
}

TEST(PropertiesTest, LoadReportsUnreadableFile) {
  config_test::TempDir dir;
  try {
    Properties::Load(dir.File("absent.conf"));
    ADD_FAILURE() << "loaded";
  } catch (const Fault& fault) {
    EXPECT_THAT(fault.what(), HasSubstr("absent.conf: No such file or directory"));
  }
  config_test::WriteText(dir.File("ok.conf"), "a=1\n");
  EXPECT_EQ(Properties::Load(dir.File("ok.conf")).Get("a"), "1");
}

}  // namespace
}  // namespace tarvek::agent::config
