/*
 * Checks a parser that splits text into key and value tokens, lets values be replaced, and writes
 * the text back in its original token order. Replacements change the stored pairs, so each later
 * lookup or rendering sees them, while the original text stays available unchanged.
 */
#include "common/util/paramtext/param_kv.h"

#include <gtest/gtest.h>

namespace tarvek::paramtext {
namespace {

TEST(ParamKVTest, MasksPasswordOfConnectionString) {
  ParamKV kv = NewParamKVSeparate("host=db1 user=app password=s3cret", " ", "=");
  EXPECT_TRUE(kv.ExistsKey("password"));
  EXPECT_EQ(kv.GetValue("password"), "s3cret");
  EXPECT_EQ(kv.ToStringStr("password", "#"), "host=db1 user=app password=#");
  // The change stays.
  EXPECT_EQ(kv.GetValue("password"), "#");
  EXPECT_EQ(kv.ToString(), "host=db1 user=app password=#");
  EXPECT_EQ(kv.GetOriginal(), "host=db1 user=app password=s3cret");
  // Keys come back sorted, not in text order, where "user" precedes "password".
  EXPECT_EQ(kv.GetKeys(), (std::vector<std::string>{"host", "password", "user"}));
}

TEST(ParamKVTest, KeysAreCaseSensitiveUnlessAskedOtherwise) {
  const char* text = "Server=db;Password=s3cret;PASSWORD = other;pwd=x";
  ParamKV kv = NewParamKVSeparate(text, ";", "=");
  EXPECT_FALSE(kv.ExistsKey("password"));
  EXPECT_EQ(kv.GetValue("password"), "");
  // No key matches in this case, so the values stay. The text still changes slightly: "PASSWORD =
  // other" loses the spaces around its pipe because pairs are stored trimmed.
  EXPECT_EQ(kv.ToStringStr("password", "#"), "Server=db;Password=s3cret;PASSWORD=other;pwd=x");
  // Ignoring case replaces every matching key, here two of them; "pwd" is a different key and
  // keeps its value.
  EXPECT_EQ(kv.ToStringStrIgnoreCase("password", "#"), "Server=db;Password=#;PASSWORD=#;pwd=x");
  EXPECT_EQ(kv.GetValue("Password"), "#");
  EXPECT_EQ(kv.ToStringStrIgnoreCase("nokey", "#"), "Server=db;Password=#;PASSWORD=#;pwd=x");
}

TEST(ParamKVTest, WritesTokensBack) {
  const struct {
    const char* text;
    const char* separator;
    const char* pipe;
    const char* want;
  } cases[] = {
      {"a = 1;b=2", ";", "=", "a=1;b=2"},
      {"a=1;;b=2", ";", "=", "a=1;;b=2"},  // the empty token stays
      {"a=1; no pipe here ;b", ";", "=", "a=1; no pipe here ;b"},
      {" =v;k=", ";", "=", " =v;k="},     // an empty key makes no pair
      {"x as y;z", ";", "AS", "xASy;z"},  // the pipe is found without regard to case
      {"a=1;a=2", ";", "=", "a=2;a=2"},   // a later token replaces the value
      {"k=v=w", ";", "=", "k=v=w"},
      {"", ";", "=", ""},
      {"a=1;b=2", "", "=", "a=1;b=2"},
  };
  for (const auto& c : cases) {
    // Tokens that form no pair are written back as they were, spaces included, whereas pairs are
    // rebuilt from the trimmed key, the pipe as given and the stored value. That is why "a = 1"
    // becomes "a=1" but " =v" keeps its blank.
    EXPECT_EQ(NewParamKVSeparate(c.text, c.separator, c.pipe).ToString(), c.want) << c.text;
  }
  const ParamKV as = NewParamKVSeparate("x as y", ";", "AS");
  EXPECT_EQ(as.GetValue("x"), "y");
  EXPECT_EQ(ParamKV::ToPair(" k : v ", ":"), std::make_pair(std::string("k"), std::string("v")));
  // Text without the pipe yields two empty strings rather than a key with no value.
  EXPECT_EQ(ParamKV::ToPair("kv", ":"), std::make_pair(std::string(), std::string()));
}

TEST(ParamKVTest, ToStringMapReplacesKnownKeysOnly) {
  ParamKV kv = NewParamKVSeparate("a=1&b=2", "&", "=");
  // The entry for "c" is ignored: a replacement map never adds pairs.
  EXPECT_EQ(kv.ToStringMap({{"b", "B"}, {"c", "C"}}), "a=1&b=B");
  EXPECT_FALSE(kv.ExistsKey("c"));
  EXPECT_EQ(kv.ToString(), "a=1&b=B");
}

}  // namespace
}  // namespace tarvek::paramtext
