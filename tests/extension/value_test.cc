// Values as texts and the value routines shared by the step routines.
#include <clocale>
#include <functional>
#include <string>

#include "engine/runtime.h"
#include "gtest/gtest.h"
#include "tarvek_value.h"
#include "util_request_scope.h"

namespace {

using tarvek::engine::MakeLong;
using tarvek::engine::MakeNull;
using tarvek::engine::MakeString;

// The text a routine appends, freed back to request memory.
std::string TextOf(const std::function<void(smart_str*)>& append) {
  smart_str text = {nullptr, 0, 0};
  append(&text);
  std::string out = text.c == nullptr ? std::string() : std::string(text.c, text.len);
  smart_str_free(&text);
  return out;
}

zval* MakeArray() {
  zval* a;
  MAKE_STD_ZVAL(a);
  array_init(a);
  return a;
}

zval* MakeDouble(double d) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_DOUBLE(z, d);
  return z;
}

zval* MakeTyped(int type) {
  zval* z = MakeNull();
  Z_TYPE_P(z) = static_cast<zend_uchar>(type);
  Z_LVAL_P(z) = 7;
  return z;
}

// Owns one value for the length of a case.
struct Value {
  explicit Value(zval* z) : z(z) {}
  ~Value() { zval_ptr_dtor(&z); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  zval* z;
};

class ValueText : public RequestScopeTest {};

TEST_F(ValueText, EveryTypeInBothTexts) {
  struct Case {
    const char* what;
    std::function<zval*()> make;
    const char* type_name;
    std::string limited;  // string limit 256
    std::string full;
  };
  std::string s300(300, 's');
  const Case cases[] = {
      {"null", [] { return MakeNull(); }, "NULL", "NULL", "NULL"},
      {"integer", [] { return MakeLong(-42); }, "LONG", "-42", "-42"},
      {"double", [] { return MakeDouble(1.5); }, "DOUBLE", "1.5000", "1.5000"},
      {"double rounds", [] { return MakeDouble(-2.71828); }, "DOUBLE", "-2.7183", "-2.7183"},
      {"true", [] { return tarvek::engine::MakeBool(true); }, "BOOL", "true", "true"},
      {"false", [] { return tarvek::engine::MakeBool(false); }, "BOOL", "false", "false"},
      {"10-byte string whole", [] { return MakeString("0123456789"); }, "STRING", "\"0123456789\"",
       "\"0123456789\""},
      {"300-byte string cut to 256", [&] { return MakeString(s300); }, "STRING",
       "\"" + std::string(256, 's') + "\"", "\"" + s300 + "\""},
      {"string up to its NUL", [] { return MakeString(std::string("ab\0cd", 5)); }, "STRING",
       "\"ab\"", "\"ab\""},
      {"empty array", [] { return MakeArray(); }, "ARRAY", "ARRAY", "[  ]"},
      {"list 1, x, [2]",
       [] {
         zval* a = MakeArray();
         add_next_index_long(a, 1);
         add_next_index_string(a, "x", 1);
         zval* inner = MakeArray();
         add_next_index_long(inner, 2);
         add_next_index_zval(a, inner);
         return a;
       },
       "ARRAY", "ARRAY", "[ 1,\"x\",[ 2 ] ]"},
      {"string key",
       [] {
         zval* a = MakeArray();
         add_assoc_string(a, "k", const_cast<char*>("v"), 1);
         add_index_long(a, 7, 8);
         return a;
       },
       "ARRAY", "ARRAY", "[ k => \"v\",8 ]"},
      {"object", [] { return MakeTyped(IS_OBJECT); }, "OBJECT", "Object", "Object"},
      {"resource", [] { return MakeTyped(IS_RESOURCE); }, "RESOURCE", "7", "7"},
      {"constant", [] { return MakeTyped(IS_CONSTANT); }, "CONSTANT", "", ""},
      {"constant array", [] { return MakeTyped(IS_CONSTANT_ARRAY); }, "CONSTANT_ARRAY", "", ""},
      {"callable", [] { return MakeTyped(IS_CALLABLE); }, "CALLABLE", "", ""},
      {"type 11", [] { return MakeTyped(11); }, "UNKNWON", "", ""},
      {"type 255", [] { return MakeTyped(255); }, "UNKNWON", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value v(c.make());
    EXPECT_STREQ(tarvek_zval_type_str_p(v.z), c.type_name);
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_limit_zval_p(t, v.z, 256); }), c.limited);
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, v.z); }), c.full);
    // Values made with a bare type number hold no text or array to release.
    if (Z_TYPE_P(v.z) == IS_OBJECT || Z_TYPE_P(v.z) >= IS_CONSTANT) Z_TYPE_P(v.z) = IS_NULL;
  }
  EXPECT_STREQ(tarvek_zval_type_str_p(nullptr), "NULL");
  EXPECT_EQ(TextOf([](smart_str* t) { tarvek_smart_str_zval_p(t, nullptr); }), "");
  EXPECT_EQ(TextOf([](smart_str* t) { tarvek_smart_str_limit_zval_p(t, nullptr, 9); }), "");
}

TEST_F(ValueText, DoublesIgnoreTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old == nullptr ? "C" : old;
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma on this machine";
  }
  Value v(MakeDouble(1234.5));
  std::string text = TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, v.z); });
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "1234.5000");
}

TEST_F(ValueText, ArrayTexts) {
  // 25 bound values: one under a string key, one an inner array, a long string.
  Value bound(MakeArray());
  for (int i = 0; i < 25; i++) {
    if (i == 1) {
      add_assoc_long(bound.z, "name", 1);
    } else if (i == 2) {
      zval* inner = MakeArray();
      add_next_index_long(inner, 5);
      add_next_index_zval(bound.z, inner);
    } else if (i == 3) {
      add_next_index_string(bound.z, std::string(300, 'q').c_str(), 1);
    } else {
      add_next_index_long(bound.z, i);
    }
  }
  std::string want = "0,name => 1,ARRAY,\"" + std::string(256, 'q') + "\"";
  for (int i = 4; i < 20; i++) want += "," + std::to_string(i);
  EXPECT_EQ(TextOf([&](smart_str* t) {
              tarvek_smart_str_limit_zval_array(t, Z_ARRVAL_P(bound.z), 20, 256);
            }),
            want);
  EXPECT_EQ(TextOf([&](smart_str* t) {
              tarvek_smart_str_limit_zval_array(t, Z_ARRVAL_P(bound.z), 0, 256);
            }),
            "");

  Value list(MakeArray());
  add_next_index_long(list.z, 1);
  add_assoc_string(list.z, "k", const_cast<char*>("v"), 1);
  add_next_index_bool(list.z, 0);
  add_next_index_null(list.z);
  HashTable* ht = Z_ARRVAL_P(list.z);
  struct Case {
    const char* what;
    std::function<void(smart_str*)> run;
    const char* want;
  };
  const Case cases[] = {
      {"all", [&](smart_str* t) { tarvek_smart_str_zval_array(t, ht); }, "1,k => \"v\",false,NULL"},
      {"run 1..2", [&](smart_str* t) { tarvek_smart_str_zval_array_len(t, ht, "; ", 1, 2); },
       "k => \"v\"; false"},
      {"run to the end", [&](smart_str* t) { tarvek_smart_str_zval_array_len(t, ht, "|", 2, 0); },
       "false|NULL"},
      {"negative count", [&](smart_str* t) { tarvek_smart_str_zval_array_len(t, ht, "|", 3, -1); },
       "NULL"},
      {"offset past the end",
       [&](smart_str* t) { tarvek_smart_str_zval_array_len(t, ht, "|", 9, 1); }, ""},
      {"no separator", [&](smart_str* t) { tarvek_smart_str_zval_array_len(t, ht, nullptr, 0, 2); },
       "1k => \"v\""},
      {"null arrays",
       [&](smart_str* t) {
         tarvek_smart_str_zval_array(t, nullptr);
         tarvek_smart_str_limit_zval_array(t, nullptr, 20, 256);
         tarvek_smart_str_zval_array_len(t, nullptr, ",", 0, 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TextOf(c.run), c.want);
  }
}

TEST_F(ValueText, SelfReferenceAndDepthStop) {
  // $a = [1]; $a[] = &$a;
  zval* a = MakeArray();
  add_next_index_long(a, 1);
  Z_SET_ISREF_P(a);
  Z_ADDREF_P(a);
  add_next_index_zval(a, a);
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, a); }), "[ 1,*RECURSION* ]");
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_array(t, Z_ARRVAL_P(a)); }),
            "1,*RECURSION*");
  // The same array twice side by side is no cycle.
  zval* pair = MakeArray();
  zval* shared = MakeArray();
  add_next_index_long(shared, 3);
  Z_ADDREF_P(shared);
  add_next_index_zval(pair, shared);
  add_next_index_zval(pair, shared);
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, pair); }), "[ [ 3 ],[ 3 ] ]");
  zval_ptr_dtor(&pair);
  zend_hash_index_del(Z_ARRVAL_P(a), 1);  // break the cycle before releasing
  zval_ptr_dtor(&a);

  // 70 arrays inside one another: 64 levels are written.
  zval* outer = MakeArray();
  zval* cur = outer;
  for (int i = 1; i < 70; i++) {
    zval* next = MakeArray();
    add_next_index_zval(cur, next);
    cur = next;
  }
  std::string want;
  for (int i = 0; i < kTarvekValueMaxDepth; i++) want += "[ ";
  want += "*RECURSION*";
  for (int i = 0; i < kTarvekValueMaxDepth; i++) want += " ]";
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, outer); }), want);
  zval_ptr_dtor(&outer);
}

TEST_F(ValueText, ErrorAndHeaderTexts) {
  struct Case {
    const char* what;
    std::function<void(smart_str*)> run;
    const char* want;
  };
  const Case cases[] = {
      {"type with text code",
       [](smart_str* t) { tarvek_smart_str_concat_error_type_s(t, "HY000", "PDO_SqlReturnFalse"); },
       "PDO_SqlReturnFalse(HY000)"},
      {"type with empty text code",
       [](smart_str* t) { tarvek_smart_str_concat_error_type_s(t, "", "T"); }, "T()"},
      {"type without text code",
       [](smart_str* t) { tarvek_smart_str_concat_error_type_s(t, nullptr, "T"); }, "T"},
      {"no type (text code)",
       [](smart_str* t) { tarvek_smart_str_concat_error_type_s(t, "1", nullptr); }, ""},
      {"type with code 0",
       [](smart_str* t) { tarvek_smart_str_concat_error_type(t, 0, "PDO_SqlReturnFalse"); },
       "PDO_SqlReturnFalse"},
      {"type with code -1064",
       [](smart_str* t) { tarvek_smart_str_concat_error_type(t, -1064, "Db"); }, "Db(-1064)"},
      {"no type", [](smart_str* t) { tarvek_smart_str_concat_error_type(t, 5, nullptr); }, ""},
      {"message with code 0",
       [](smart_str* t) { tarvek_smart_str_concat_error_message(t, 0, "gone"); }, "0:gone"},
      {"code alone", [](smart_str* t) { tarvek_smart_str_concat_error_message(t, 1205, nullptr); },
       "1205"},
      {"text code and message",
       [](smart_str* t) { tarvek_smart_str_concat_error_message_s(t, "42S02", "no table"); },
       "42S02:no table"},
      {"text code alone",
       [](smart_str* t) { tarvek_smart_str_concat_error_message_s(t, "42S02", nullptr); }, "42S02"},
      {"header line", [](smart_str* t) { tarvek_smart_str_concat_mtrace(t, "x-tvek-a", "b"); },
       "x-tvek-a: b"},
      {"header name alone",
       [](smart_str* t) { tarvek_smart_str_concat_mtrace(t, "x-tvek-a", nullptr); }, "x-tvek-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TextOf(c.run), c.want);
  }
}

TEST_F(ValueText, BooleanAndResourceTests) {
  Value t(tarvek::engine::MakeBool(true));
  Value f(tarvek::engine::MakeBool(false));
  Value s(MakeString("1"));
  Value n(MakeNull());
  Value l(MakeLong(0));
  zval res;
  INIT_ZVAL(res);
  ZVAL_RESOURCE(&res, 12);
  struct Case {
    const char* what;
    const zval* value;
    int is_false, boolean, resource;
  };
  const Case cases[] = {
      {"true", t.z, 0, 1, 0},         {"false", f.z, 1, 0, 0}, {"string", s.z, 0, -1, 0},
      {"null", n.z, 0, -1, 0},        {"zero", l.z, 0, -1, 0}, {"resource", &res, 0, -1, 12},
      {"missing", nullptr, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarvek_zval_is_false(c.value), c.is_false);
    EXPECT_EQ(tarvek_zval_bool(c.value), c.boolean);
    EXPECT_EQ(tarvek_zval_get_resource(c.value), c.resource);
  }
}

}  // namespace
