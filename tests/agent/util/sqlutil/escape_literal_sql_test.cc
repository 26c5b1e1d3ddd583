/*
 * Checks the SQL normaliser's three outputs: the statement with its literals replaced, the
 * literals taken out, and a one-byte kind. Table cases go through Expect, which runs each on a new
 * object and on one object kept for the whole program, so state left from an earlier case shows up
 * as a mismatch. The other tests use new objects to check how the substitute setters combine and
 * what a second Process call leaves behind.
 */
#include "agent/util/sqlutil/escape_literal_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvek::agent::sqlutil {
namespace {

using namespace std::string_literals;

// Input and expected outputs of one run. In the table, `kind` is a capital letter for a recognised
// first word, '*' for another word and 0 where no word is found. The texts are std::string, so a
// NUL inside them takes part in the comparison.
struct Case {
  int32_t app_type;
  bool include_comment;
  std::string sql;
  std::string parsed;
  std::string param;
  uint8_t kind;
};

// A fresh normaliser, and one reused from case to case through Reset (its outputs' room, its
// settings and the quoting mode of the case before kept until then).
void Expect(const Case& c) {
  static EscapeLiteralSQL reused({}, 0);
  EscapeLiteralSQL fresh(c.sql, c.app_type);
  for (EscapeLiteralSQL* e : {&fresh, &reused.Reset(c.sql, c.app_type)}) {
    // The flag is set on both objects in each case, so a row with comments kept cannot affect the
    // row after it through the shared object.
    e->SetIncludeComment(c.include_comment).Process();
    EXPECT_EQ(e->GetParsedSql(), c.parsed) << c.sql;
    EXPECT_EQ(e->SqlType(), c.kind) << c.sql;
    EXPECT_EQ(e->TakeParameter(), c.param) << c.sql;
  }
}

TEST(EscapeLiteralSQLTest, NormalisesLiterals) {
  // A number becomes a bare #, while a single-quoted string keeps its quotes around the #: a=1.5
  // and b='it''s' give a=# and b='#', with 1.5,'it''s' as parameters. Digits within col1 or t2
  // stay, and the sign of -3 stays in the text, leaving 3 as the parameter. The rows with a NUL
  // need the s suffix, since a plain literal would end there.
  const Case cases[] = {
      {4, false, "SELECT * FROM t WHERE id = 10 AND name = 'abc'",
       "SELECT * FROM t WHERE id = # AND name = '#'", "10,'abc'", 'S'},
      {4, false, "update t set a=1.5 where b='it''s'", "update t set a=# where b='#'",
       "1.5,'it''s'", 'U'},
      {4, false, "SELECT a/b FROM t", "SELECT a/b FROM t", "", 'S'},
      {4, false, "select col1, t2.x from t2 where y = -3", "select col1, t2.x from t2 where y = -#",
       "3", 'S'},
      {4, false, "delete from t where id in (1,2,3)", "delete from t where id in (#,#,#)", "1,2,3",
       'D'},
      {4, false, "(select 1)", "(select #)", "1", 'S'},
      {4, false, "SHOW TABLES", "SHOW TABLES", "", 'S'},
      {4, false, "insert into t values (1)", "insert into t values (#)", "1", 'I'},
      // Comments and bind parameters, both ways; a comment before the first word sets no kind.
      {4, false, "select 1 /* c */ from t -- x\nwhere a=:v and b=:1",
       "select #  from t where a=:v and b=:1", "1", 'S'},
      {4, true, "select 1 /* c */ from t -- x\nwhere a=:v and b=:1",
       "select # /* c */ from t -- x\nwhere a=:v and b=:1", "1", 'S'},
      {4, false, "/* 'hint' 1 */ UPDATE t", " UPDATE t", "", 'U'},
      {4, false, "-- 'a'\ndelete t", "delete t", "", 'D'},
      {4, false, "select 1 -- to the end", "select # ", "1", 'S'},
      {4, false, "select /* never closed 'x' 2", "select ", "", 'S'},
      // Backslash escapes and double quotes: types 4 and 21 only.
      {4, false, "select 'it\\'s' from t", "select '#' from t", "'it\\'s'", 'S'},
      {4, false, "select \"a b\" from t", "select # from t", "\"a b\"", 'S'},
      {21, false, "select \"a b\" from t", "select # from t", "\"a b\"", 'S'},
      {3, false, "select \"a b\" from t", "select \"a b\" from t", "", 'S'},
      {3, false, "a = 'it\\'s'", "a = '#'s'", "'it\\'", '*'},
      {4, false, "select 1, \\'x'", "select #, '#'", "1'x'", 'S'},
      {4, false, "a = 'x\\\0y'"s, "a = '#'", "'x\0y'"s, '*'},
      {4, false, "a = 'x\\", "a = ", "'x", '*'},
      // Literals left open; a text with no word has no kind.
      {4, false, "a = 'open", "a = ", "'open", '*'},
      {4, false, "= \"open", "= ", "\"open", 0},
      {4, false, "", "", "", 0},
      // A prefix before a quote or inside a number.
      {4, false, "N'z'", "N''#'", "z'", '*'},
      {4, false, "select 1, N'z'", "select #, N''#'", "1z'", 'S'},
      {4, false, "0x1F", "#x#F", "0,1", 0},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(EscapeLiteralSQLTest, SubstitutesAndStringMode) {
  const std::string sql = "a = 1 and b = 'x'";
  auto parsed = [&](auto configure) {
    EscapeLiteralSQL e(sql, 4);
    configure(e);
    return e.Process().GetParsedSql();
  };
  EXPECT_EQ(parsed([](EscapeLiteralSQL& e) { e.SetSubstitute("?"); }), "a = ? and b = '?'");
  // The mode and the substitute can be set in either order: this call and the next expect the same
  // text. The string's own quotes are not doubled; only the number gains a pair.
  EXPECT_EQ(parsed([](EscapeLiteralSQL& e) { e.SetSubstituteStringMode(true).SetSubstitute("?"); }),
            "a = '?' and b = '?'");
  EXPECT_EQ(parsed([](EscapeLiteralSQL& e) { e.SetSubstitute("?").SetSubstituteStringMode(true); }),
            "a = '?' and b = '?'");
  // Switching the mode off again takes the quotes from the number's substitute but leaves those
  // around the string.
  EXPECT_EQ(parsed([](EscapeLiteralSQL& e) {
              e.SetSubstitute("?").SetSubstituteStringMode(true).SetSubstituteStringMode(false);
            }),
            "a = ? and b = '?'");
  // Turning the mode on twice quotes the substitute once.
  EXPECT_EQ(parsed([](EscapeLiteralSQL& e) {
              e.SetSubstituteStringMode(true).SetSubstituteStringMode(true);
            }),
            "a = '#' and b = '#'");
}

TEST(EscapeLiteralSQLTest, ProcessTwiceGivesTheSameOutputs) {
  EscapeLiteralSQL e("select 'a', 2 from t", 4);
  e.Process();
  // The second run has to start its outputs afresh; appending to them would list 'a' and 2 twice.
  e.Process();
  EXPECT_EQ(e.GetParsedSql(), "select '#', # from t");
  EXPECT_EQ(e.GetParameter(), "'a',2");
  EXPECT_EQ(e.SqlType(), 'S');
}

}  // namespace
}  // namespace tarvek::agent::sqlutil
