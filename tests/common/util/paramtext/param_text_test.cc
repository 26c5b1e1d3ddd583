/*
 * Checks templates whose references stand between an opening and a closing brace text. Parsing
 * yields the keys in order of appearance, and filling replaces references from a map or with one
 * fixed string. Filling leaves the template itself unchanged, so one parsed object can be rendered
 * repeatedly.
 */
#include "common/util/paramtext/param_text.h"

#include <gtest/gtest.h>

namespace tarvek::paramtext {
namespace {

using Texts = std::vector<std::string>;

TEST(ParamTextTest, FillsBraceReferences) {
  const ParamText p = NewParamTextBrace("{type}-{ip2}-{ip3}", "{", "}");
  EXPECT_EQ(p.GetKeys(), (Texts{"type", "ip2", "ip3"}));
  const std::map<std::string, std::string> values = {{"type", "web"}, {"ip2", "10"}};
  // A key missing from the map keeps its reference, braces included; a null map leaves them all in
  // place.
  EXPECT_EQ(p.ToStringMap(&values), "web-10-{ip3}");
  EXPECT_EQ(p.ToStringMap(nullptr), "{type}-{ip2}-{ip3}");
  EXPECT_EQ(p.ToStringStr("x"), "x-x-x");
  EXPECT_EQ(p.GetOriginal(), "{type}-{ip2}-{ip3}");
}

TEST(ParamTextTest, Parsing) {
  const std::map<std::string, std::string> values = {{"a{b", "1"}, {"k", "K"}, {"", "E"}};
  const struct {
    const char* text;
    Texts keys;
    const char* filled;   // by `values`
    const char* as_dash;  // every reference as "-"
  } cases[] = {
      {"ab{cd", {}, "ab{cd", "ab{cd"},
      {"plain", {}, "plain", "plain"},
      {"", {}, "", ""},
      {"{a{b}", {"a{b"}, "1", "-"},
      {"{ k }{k}x{q}", {"k", "k", "q"}, "KKx{q}", "--x-"},
      {"{}z", {""}, "Ez", "-z"},
      {"}{k}{", {"k"}, "}K{", "}-{"},
      {"{k}}", {"k"}, "K}", "-}"},
  };
  for (const auto& c : cases) {
    const ParamText p = NewParamTextBrace(c.text, "{", "}");
    EXPECT_EQ(p.GetKeys(), c.keys) << c.text;
    // A reference runs from an opening brace to the first closing one, so "{a{b}" has the key
    // "a{b". An unclosed opening brace stays literal, and an empty key is looked up like any
    // other.
    EXPECT_EQ(p.ToStringMap(&values), c.filled) << c.text;
    EXPECT_EQ(p.ToStringStr("-"), c.as_dash) << c.text;
  }
}

TEST(ParamTextTest, MultiCharacterAndEmptyBraces) {
  const ParamText p = NewParamTextBrace("a${x}b${ y }${z", "${", "}");
  EXPECT_EQ(p.GetKeys(), (Texts{"x", "y"}));
  EXPECT_EQ(p.ToStringStr("_"), "a_b_${z");
  const std::map<std::string, std::string> values = {{"z", "Z"}};
  // An unfilled reference is rebuilt from its trimmed key, so "${ y }" comes back as "${y}". The
  // unclosed "${z" is literal text, which the value for "z" does not touch.
  EXPECT_EQ(p.ToStringMap(&values), "a${x}b${y}${z");

  // An empty brace delimits nothing: the template stays one literal.
  const ParamText empty = NewParamTextBrace("{a}", "", "}");
  EXPECT_TRUE(empty.GetKeys().empty());
  EXPECT_EQ(empty.ToStringStr("_"), "{a}");
  EXPECT_EQ(NewParamTextBrace("{a}", "{", "").ToStringStr("_"), "{a}");
}

}  // namespace
}  // namespace tarvek::paramtext
