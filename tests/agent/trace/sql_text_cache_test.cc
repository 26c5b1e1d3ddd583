#include "agent/trace/sql_text_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using testing::HashText;
using testing::TraceEnvFixture;

TEST(SqlTextCacheTest, ANormalisedTextIsOfferedOnceUntilTheCachesAreReset) {
  TraceEnvFixture f;
  const ParsedSql lit = f.sql_texts.EscapeLiteral("select * from t where id = 7");
  EXPECT_EQ(lit.Type, 'S');
  EXPECT_EQ(lit.Sql, hash::HashStr("select * from t where id = #"));
  EXPECT_EQ(lit.Param, "7");
  const ParsedSql plain = f.sql_texts.EscapeLiteral("update t set a = b");
  EXPECT_EQ(plain.Type, 'U');
  EXPECT_EQ(plain.Param, "");

  f.sql_texts.EscapeLiteral("select * from t where id = 7");
  f.sql_texts.EscapeLiteral("update t set a = b");
  const std::vector<HashText> once = {{2, lit.Sql, "select * from t where id = #"},
                                      {2, plain.Sql, "update t set a = b"}};
  EXPECT_EQ(f.Texts(), once);

  f.sql_texts.ResetSqlText();
  const ParsedSql again = f.sql_texts.EscapeLiteral("select * from t where id = 7");
  EXPECT_EQ(again.Sql, lit.Sql);
  EXPECT_EQ(again.Param, "7");
  EXPECT_EQ(f.Texts().size(), 3u) << "offered again after the reset";
}

// Literals that differ on every statement: each answer carries its own literal, and the one
// normalised text is offered once.
TEST(SqlTextCacheTest, ChangingLiteralsOfferTheNormalisedTextOnce) {
  TraceEnvFixture f;
  for (int id = 0; id < 100; ++id) {
    const ParsedSql p =
        f.sql_texts.EscapeLiteral("select * from t where id = " + std::to_string(id));
    EXPECT_EQ(p.Param, std::to_string(id));
    EXPECT_EQ(p.Sql, hash::HashStr("select * from t where id = #"));
  }
  EXPECT_EQ(f.Texts().size(), 1u);
  f.sql_texts.ResetSqlText();
  f.sql_texts.EscapeLiteral("select * from t where id = 5");
  EXPECT_EQ(f.Texts().size(), 2u) << "offered again after the reset";
}

TEST(SqlTextCacheTest, WithNormalisationOffTheRawTextIsHashedAndOfferedEveryTime) {
  TraceEnvFixture f([](config::Config& c) { c.TraceSqlNormalizeEnabled = false; });
  const ParsedSql p = f.sql_texts.EscapeLiteral("select 1");
  EXPECT_EQ(p.Type, '*');
  EXPECT_EQ(p.Sql, hash::HashStr("select 1"));
  EXPECT_EQ(p.Param, "");
  f.sql_texts.EscapeLiteral("select 1");
  EXPECT_EQ(f.Texts().size(), 2u);
}

TEST(SqlTextCacheTest, TwoTextsWithOneHashCodeGetTheirOwnAnswers) {
  TraceEnvFixture f;
  // "Aa" and "BB" have the same HashCode, and so have the two statements.
  ASSERT_EQ(stringutil::HashCode("select Aa from t"), stringutil::HashCode("select BB from t"));
  const ParsedSql a = f.sql_texts.EscapeLiteral("select Aa from t");
  const ParsedSql b = f.sql_texts.EscapeLiteral("select BB from t");
  EXPECT_NE(a.Sql, b.Sql);
  EXPECT_EQ(b.Sql, hash::HashStr("select BB from t"));
  EXPECT_EQ(f.sql_texts.EscapeLiteral("select Aa from t").Sql, a.Sql);
}

}  // namespace
}  // namespace tarvek::agent::trace
