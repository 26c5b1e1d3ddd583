// Values as texts and the value routines shared by the step routines.
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
  // Starts with no buffer, so c is still null afterwards if the routine appended nothing.
  smart_str text = {nullptr, 0, 0};
  append(&text);
  // Built from pointer and length, so no terminating NUL is needed. A null c gives the empty
  // string, which is how cases state that nothing was written.
  std::string out = text.c == nullptr ? std::string() : std::string(text.c, text.len);
  smart_str_free(&text);
  return out;
}

// The caller owns the one reference. It is either handed to a Value or moved into an outer array
// by add_next_index_zval, and must not be released a second time after that.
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

// Sets only the type number and the payload 7, with no object, table or text behind it. The
// resource case prints that 7. Such a value must be set back to IS_NULL before it is released, or
// the destructor would treat the payload as a pointer for some types.
zval* MakeTyped(int type) {
  zval* z = MakeNull();
  Z_TYPE_P(z) = static_cast<zend_uchar>(type);
  Z_LVAL_P(z) = 7;
  return z;
}

// Owns one value for the length of a case.
struct Value {
  // Takes over the caller's reference without adding one, so a freshly made zval goes in directly.
  // Copying is deleted because two owners would release the same reference twice.
  explicit Value(zval* z) : z(z) {}
  ~Value() { zval_ptr_dtor(&z); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  zval* z;
};

class ValueText : public RequestScopeTest {};

TEST_F(ValueText, EveryTypeInBothTexts) {
  // The two texts differ for long strings and for arrays: the limited one cuts a string at 256
  // bytes and writes just the word ARRAY, the full one writes the whole string and walks into the
  // elements.
  struct Case {
    const char* what;
    // A factory and not a ready value, so each zval is made inside the loop and released before
    // the next case.
    std::function<zval*()> make;
    const char* type_name;
    std::string limited;  // string limit 256
    std::string full;
  };
  // Captured by reference in the table below, so it has to outlive the loop. At 300 bytes it is 44
  // over the limit.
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
         // Moves the only reference to inner into the outer array, so releasing the outer one
         // frees both.
         add_next_index_zval(a, inner);
         return a;
       },
       "ARRAY", "ARRAY", "[ 1,\"x\",[ 2 ] ]"},
      {"string key",
       [] {
         zval* a = MakeArray();
         // The last argument asks for a copy of the text, so the array never owns the literal and
         // the const_cast leads to no write.
         add_assoc_string(a, "k", const_cast<char*>("v"), 1);
         // Stored under key 7, yet the expected text has a bare 8: integer keys are left out and
         // only string keys are written as "k => ".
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
    // Released at the end of each iteration, after the type has been set back for the values made
    // by type number.
    Value v(c.make());
    EXPECT_STREQ(tarvek_zval_type_str_p(v.z), c.type_name);
    // Each text is built in its own smart_str, so the limited text can't run into the full one.
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_limit_zval_p(t, v.z, 256); }), c.limited);
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, v.z); }), c.full);
    // Values made with a bare type number hold no text or array to release.
    if (Z_TYPE_P(v.z) == IS_OBJECT || Z_TYPE_P(v.z) >= IS_CONSTANT) Z_TYPE_P(v.z) = IS_NULL;
  }
  // A missing zval shares the type name of a null value, but its text is empty where a null
  // value's text is "NULL".
  EXPECT_STREQ(tarvek_zval_type_str_p(nullptr), "NULL");
  EXPECT_EQ(TextOf([](smart_str* t) { tarvek_smart_str_zval_p(t, nullptr); }), "");
  EXPECT_EQ(TextOf([](smart_str* t) { tarvek_smart_str_limit_zval_p(t, nullptr, 9); }), "");
}

TEST_F(ValueText, DoublesIgnoreTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because later setlocale calls may overwrite the string that the query
  // returned.
  std::string saved = old == nullptr ? "C" : old;
  // Either locale writes a decimal comma, so plain printf formatting would give "1234,5000". A
  // setlocale call that fails leaves the locale as it was, so the skip below has nothing to
  // restore.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma on this machine";
  }
  Value v(MakeDouble(1234.5));
  std::string text = TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, v.z); });
  // Restored before the comparison, so later tests get the old locale whether or not the text
  // matches.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "1234.5000");
}

TEST_F(ValueText, ArrayTexts) {
  // 25 bound values: one under a string key, one an inner array, a long string.
  Value bound(MakeArray());
  for (int i = 0; i < 25; i++) {
    if (i == 1) {
      // A string key doesn't advance the next free index, so the element after it gets integer key
      // 1, not 2. The texts follow positions and are not affected.
      add_assoc_long(bound.z, "name", 1);
    } else if (i == 2) {
      zval* inner = MakeArray();
      add_next_index_long(inner, 5);
      add_next_index_zval(bound.z, inner);
    } else if (i == 3) {
      // The temporary string lives until the end of this statement, and the flag 1 makes the array
      // keep its own copy.
      add_next_index_string(bound.z, std::string(300, 'q').c_str(), 1);
    } else {
      add_next_index_long(bound.z, i);
    }
  }
  // Under the limit an inner array is written as the bare word ARRAY, without brackets or
  // elements.
  std::string want = "0,name => 1,ARRAY,\"" + std::string(256, 'q') + "\"";
  // The limit of 20 counts elements from the start, so positions 0 to 19 are written and the
  // values 20 to 24 leave no trace, not even a mark that something was cut.
  for (int i = 4; i < 20; i++) want += "," + std::to_string(i);
  EXPECT_EQ(TextOf([&](smart_str* t) {
              tarvek_smart_str_limit_zval_array(t, Z_ARRVAL_P(bound.z), 20, 256);
            }),
            want);
  EXPECT_EQ(TextOf([&](smart_str* t) {
              // A limit of 0 means no elements at all, unlike the count of 0 in the run routine
              // below, which means up to the end.
              tarvek_smart_str_limit_zval_array(t, Z_ARRVAL_P(bound.z), 0, 256);
            }),
            "");

  Value list(MakeArray());
  add_next_index_long(list.z, 1);
  add_assoc_string(list.z, "k", const_cast<char*>("v"), 1);
  add_next_index_bool(list.z, 0);
  add_next_index_null(list.z);
  // Borrowed from list, which stays alive for the rest of the test.
  HashTable* ht = Z_ARRVAL_P(list.z);
  struct Case {
    const char* what;
    std::function<void(smart_str*)> run;
    const char* want;
  };
  // The run routine takes a separator, a zero-based offset and a count: offset 1 with count 2
  // gives the second and third elements. A count of 0 or less runs to the end. A null separator
  // joins the elements directly, so 1 and k => "v" become 1k => "v".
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
         // Three calls append to the same text, so a single stray byte from one of them would fail
         // the case.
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
  // The array is about to hold itself, so it needs a second reference: one for the variable a and
  // one for its own element 1.
  Z_ADDREF_P(a);
  add_next_index_zval(a, a);
  // The walk writes element 0, then meets the array it is still inside and writes the marker
  // instead of going in again.
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, a); }), "[ 1,*RECURSION* ]");
  // Starting from the hash table leaves out the outer brackets. The table given must itself count
  // as entered, or the array would be written once more before the marker.
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_array(t, Z_ARRVAL_P(a)); }),
            "1,*RECURSION*");
  // The same array twice side by side is no cycle.
  zval* pair = MakeArray();
  zval* shared = MakeArray();
  add_next_index_long(shared, 3);
  // The reference from creation and this one make two, one for each slot of pair.
  Z_ADDREF_P(shared);
  add_next_index_zval(pair, shared);
  add_next_index_zval(pair, shared);
  // Both slots are written in full, so the check has to concern arrays still being written, not
  // those met earlier.
  EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, pair); }), "[ [ 3 ],[ 3 ] ]");
  zval_ptr_dtor(&pair);
  zend_hash_index_del(Z_ARRVAL_P(a), 1);  // break the cycle before releasing
  // Deleting the element took the count from 2 to 1, so this release frees the array. With the
  // cycle in place the count would stop at 1 and the blocks would show up in the leak report.
  zval_ptr_dtor(&a);

  // 70 arrays inside one another: 64 levels are written.
  zval* outer = MakeArray();
  zval* cur = outer;
  // Starts at 1 because outer is the first array; 69 more make 70.
  for (int i = 1; i < 70; i++) {
    zval* next = MakeArray();
    add_next_index_zval(cur, next);
    // Only borrowed: each inner array is owned by the one around it, so releasing outer frees the
    // whole chain.
    cur = next;
  }
  std::string want;
  // 64 opening brackets, then the marker in place of the 65th array, then 64 closing brackets. The
  // arrays still open at the limit are closed properly.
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
  // The routines treat a code differently. After a type, the integer code 0 is left out and a null
  // text code too, while an empty text code still gives "T()". Before a message, 0 is written, as
  // in "0:gone". Without a type nothing is written, even when there is a code.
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
  // Lives on the stack and is never given to a Value, because zval_ptr_dtor would try to free it
  // as request memory.
  zval res;
  INIT_ZVAL(res);
  ZVAL_RESOURCE(&res, 12);
  struct Case {
    const char* what;
    const zval* value;
    // The expected results: is_false is 1 for the boolean false alone, boolean is 1 or 0 for
    // booleans and -1 for anything else, and resource is the resource number or 0.
    int is_false, boolean, resource;
  };
  // Null and the integer 0 count as false in a PHP condition but not here: the routines look at
  // the type and don't convert. A null pointer answers like a value of another type.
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

// ---- Routines over the engine: sort, calls, operands, copies ---------------------------------

class ValueEngine : public RequestScopeTest {
 protected:
  // Returns the texts of one kind in the order they were written. Records of other kinds taken by
  // the same call are dropped, so a test that needs two kinds can't ask for them one after the
  // other.
  std::vector<std::string> Records(tarvek::engine::OutputKind kind) {
    std::vector<std::string> out;
    for (const tarvek::engine::OutputRecord& r : tarvek::engine::TakeOutput()) {
      if (r.kind == kind) out.push_back(r.text);
    }
    return out;
  }
};

// The keys of an array in order, integers as digits and strings quoted.
std::string KeysOf(HashTable* ht) {
  std::string out;
  // Follows the list that holds the array's order, which is what a sort changes, and not the hash
  // chains.
  for (Bucket* p = ht->pListHead; p != nullptr; p = p->pListNext) {
    if (!out.empty()) out += " ";
    // A key length of 0 marks an integer key, held in h. The quotes keep the string key "9" apart
    // from the integer 9.
    out += p->nKeyLength == 0 ? std::to_string(p->h) : "\"" + std::string(p->arKey) + "\"";
  }
  return out;
}

TEST_F(ValueEngine, KeySortFollowsTheRegularComparisonOfMixedKeys) {
  Value a(MakeArray());
  add_index_long(a.z, 10, 1);
  add_index_long(a.z, 9, 2);
  add_assoc_long(a.z, "a", 3);
  // The second argument picks the direction: 0 sorts upwards and 1 downwards.
  tarvek_zend_hash_sort(Z_ARRVAL_P(a.z), 0);
  // "a" reads as the number 0 beside an integer.
  EXPECT_EQ(KeysOf(Z_ARRVAL_P(a.z)), "\"a\" 9 10");
  tarvek_zend_hash_sort(Z_ARRVAL_P(a.z), 1);
  EXPECT_EQ(KeysOf(Z_ARRVAL_P(a.z)), "10 9 \"a\"");
  // Keys are kept with their values.
  void* data;
  // Looks the elements up by key after two sorts, which also shows that the hash chains still lead
  // to them. data receives a pointer to the stored zval pointer, hence the cast to zval**.
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(a.z), 9, &data), SUCCESS);
  EXPECT_EQ(Z_LVAL_PP(static_cast<zval**>(data)), 2);
  // The key length counts the closing NUL, so "a" has length 2.
  ASSERT_EQ(zend_hash_find(Z_ARRVAL_P(a.z), "a", 2, &data), SUCCESS);
  EXPECT_EQ(Z_LVAL_PP(static_cast<zval**>(data)), 3);

  // Two strings compare as text unless both are numbers.
  Value b(MakeArray());
  add_assoc_long(b.z, "b", 1);
  add_assoc_long(b.z, "B", 2);
  add_assoc_long(b.z, "1e1", 3);
  add_assoc_long(b.z, "9.5", 4);
  tarvek_zend_hash_sort(Z_ARRVAL_P(b.z), 0);
  // "9.5" and "1e1" are both numbers, 9.5 and 10, so 9.5 comes first although as text "1e1" would.
  // Against "B" they compare as text, where digits come before letters, and "B" comes before "b".
  EXPECT_EQ(KeysOf(Z_ARRVAL_P(b.z)), "\"9.5\" \"1e1\" \"B\" \"b\"");
  // A null table must be accepted and do nothing.
  tarvek_zend_hash_sort(nullptr, 0);
}

// value_test_sum(a, b): a + b.
PHP_FUNCTION(value_test_sum) {
  long a = 0;
  long b = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &a, &b) == FAILURE) return;
  RETURN_LONG(a + b);
}

// value_test_result_operand(): whether the frame's result operand is the return value.
PHP_FUNCTION(value_test_result_operand) {
  zend_execute_data* ex = EG(current_execute_data);
  // Compares addresses, not contents: the operand has to be the very zval that the handler fills.
  RETURN_BOOL(tarvek_zval_ptr(ex->opline->result_type, &ex->opline->result, ex) == return_value);
}

void AddFunction(const char* name, void (*handler)(INTERNAL_FUNCTION_PARAMETERS)) {
  // Value-initialised, so the members not set below are zero.
  zend_function f{};
  f.internal_function.type = ZEND_INTERNAL_FUNCTION;
  // Only the pointer is stored, so name must outlive the table entry; the callers pass literals.
  f.internal_function.function_name = name;
  f.internal_function.handler = handler;
  // The table copies the structure, so the local f may go away. The key has to be in lower case,
  // because function names are looked up that way, and its length includes the NUL.
  zend_hash_update(EG(function_table), name, static_cast<uint>(strlen(name) + 1), &f, sizeof(f),
                   nullptr);
}

TEST_F(ValueEngine, CallsByNameAndMissingFunctions) {
  AddFunction("value_test_sum", ZEND_FN(value_test_sum));
  zval* x = MakeLong(40);
  zval* y = MakeLong(2);
  // Each entry is the address of a local zval pointer, so x and y must stay in place until the
  // call returns. Their references remain with the test, which releases them below.
  zval** params[] = {&x, &y};
  zval* result = nullptr;
  // The mixed case shows that the name is folded before the lookup. A return of 1 means the
  // function was called.
  EXPECT_EQ(tarvek_zend_call_function("Value_Test_Sum", nullptr, &result, params, 2), 1);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_LVAL_P(result), 42);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&x);
  zval_ptr_dtor(&y);
  // The result is dropped on purpose: it takes the records so far, so that the exact comparison
  // below sees only those of the missing function.
  Records(tarvek::engine::OutputKind::kError);

  // Releasing the result left the pointer with its old value, so it is cleared for the check that
  // a failed call stores nothing.
  result = nullptr;
  EXPECT_EQ(tarvek_zend_call_function("no_such_function", nullptr, &result, nullptr, 0), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(Records(tarvek::engine::OutputKind::kError),
            std::vector<std::string>{"Invalid callback no_such_function, function "
                                     "'no_such_function' not found or invalid function name"});
  EXPECT_EQ(tarvek_zend_call_function(nullptr, nullptr, &result, nullptr, 0), 0);

  // The unused reader of the last error gives nothing when the engine has no such function.
  smart_str text = {nullptr, 0, 0};
  tarvek_zend_call_error_get_last(&text);
  EXPECT_EQ(text.len, 0u);
  smart_str_free(&text);
}

TEST_F(ValueEngine, OperandValuesOfAFrame) {
  zval literal;
  INIT_ZVAL(literal);
  ZVAL_LONG(&literal, 5);
  zval pointed;
  INIT_ZVAL(pointed);
  ZVAL_LONG(&pointed, 6);
  // One slot for each situation: the first holds a value inline, the second points to one outside,
  // the third points to nothing.
  temp_variable slots[3] = {};
  slots[0].tmp_var = literal;
  slots[1].var.ptr = &pointed;
  slots[2].var.ptr = nullptr;
  zend_op op{};
  zend_execute_data frame{};
  frame.opline = &op;
  frame.Ts = slots;
  // An operand names its slot by byte offset from Ts, not by index, so the second slot is at
  // sizeof(temp_variable).
  const zend_uint second = sizeof(temp_variable);
  const zend_uint third = 2 * sizeof(temp_variable);
  struct Case {
    const char* what;
    int kind;
    znode_op node;
    const zval* want;
  };
  znode_op as_const{};
  as_const.zv = &literal;
  znode_op at_first{};
  at_first.var = 0;
  znode_op at_second{};
  at_second.var = second;
  znode_op at_third{};
  at_third.var = third;
  // The last case sets 0x40 on top of IS_VAR and must give the same answer as the plain kind. A
  // compiled variable gives null here although its offset is that of a filled slot.
  const Case cases[] = {
      {"constant: its literal", IS_CONST, as_const, &literal},
      {"temporary: the slot itself", IS_TMP_VAR, at_first, &slots[0].tmp_var},
      {"variable: what the slot points to", IS_VAR, at_second, &pointed},
      {"variable: an empty slot", IS_VAR, at_third, nullptr},
      {"compiled variable", IS_CV, at_first, nullptr},
      {"unused", IS_UNUSED, at_first, nullptr},
      {"high bits ignored", IS_VAR | 0x40, at_second, &pointed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarvek_zval_ptr(c.kind, &c.node, &frame), c.want);
  }
  // A frame without an instruction gives null even for a constant, whose literal could be reached
  // without the frame.
  frame.opline = nullptr;
  EXPECT_EQ(tarvek_zval_ptr(IS_CONST, &as_const, &frame), nullptr);
  EXPECT_EQ(tarvek_zval_ptr(IS_CONST, &as_const, nullptr), nullptr);

  // In a native call the result operand of the calling instruction is the return value.
  AddFunction("value_test_result_operand", ZEND_FN(value_test_result_operand));
  zval* result = tarvek::engine::CallFunction("value_test_result_operand", {});
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_TYPE_P(result), IS_BOOL);
  EXPECT_EQ(Z_LVAL_P(result), 1);
  zval_ptr_dtor(&result);
}

TEST_F(ValueEngine, ResourceKeysOfArguments) {
  // A static local, so the class is registered once, when the test first runs, even if the test is
  // repeated in one process.
  static zend_class_entry* ce = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "ValueTestLink", nullptr);
    return zend_register_internal_class(&tmp);
  }();
  Value args(MakeArray());
  zval* object;
  MAKE_STD_ZVAL(object);
  object_init_ex(object, ce);
  object_init_ex(object, ce);  // handle 2
  add_next_index_zval(args.z, object);
  zval* resource;
  MAKE_STD_ZVAL(resource);
  ZVAL_RESOURCE(resource, 2);  // the object's handle: the two keys must still differ
  add_next_index_zval(args.z, resource);
  add_next_index_long(args.z, 77);
  HashTable* ht = Z_ARRVAL_P(args.z);
  // Never read, so it needs no initial value; its address alone marks that z_resource was not
  // written.
  zval untouched;
  struct Case {
    const char* what;
    HashTable* array;
    long position;
    int64_t want;
    zval* z_resource;
  };
  // Objects and resources number themselves separately, so both can be 2. Bit 32 keeps them apart:
  // the object's key is 4294967296 + 2 = 4294967298, the resource's is 2.
  const Case cases[] = {
      {"object: its handle with bit 32", ht, 0, (int64_t{1} << 32) | 2, object},
      {"resource: its number", ht, 1, 2, resource},
      {"integer: nothing", ht, 2, 0, &untouched},
      {"missing element", ht, 3, 0, &untouched},
      {"no array", nullptr, 0, 0, &untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarvek_func func{};
    // Preset so that the cases returning 0 can also prove that the pointer is left as it was.
    func.z_resource = &untouched;
    EXPECT_EQ(tarvek_zval_set_resource(&func, c.array, c.position), c.want);
    EXPECT_EQ(func.z_resource, c.z_resource);
  }
}

TEST_F(ValueEngine, CopiesElementsUnderKeysSharingThem) {
  Value source(MakeArray());
  add_next_index_string(source.z, "name", 1);                      // 0
  add_next_index_long(source.z, 12);                               // 1
  add_next_index_double(source.z, 1.5);                            // 2
  add_assoc_string(source.z, "s", const_cast<char*>("value"), 1);  // 3
  HashTable* src = Z_ARRVAL_P(source.z);
  struct Case {
    const char* what;
    std::function<void(zval*)> run;
    const char* want;  // full text of the target
  };
  // The last two arguments of the key routine are positions in the source, first the key's and
  // then the value's: 0 and 3 store "value" under "name". With 3 and 1 the string at position 3
  // does not become the key, because it comes after the value. The full text shows string keys
  // only, so the integer key cases prove just that no string key was used.
  const Case cases[] = {
      {"string key", [&](zval* t) { tarvek_copy_zval_array_key_val(t, src, 0, 3); },
       "[ name => \"value\" ]"},
      {"integer key", [&](zval* t) { tarvek_copy_zval_array_key_val(t, src, 1, 0); },
       "[ \"name\" ]"},
      {"key from a double: 0", [&](zval* t) { tarvek_copy_zval_array_key_val(t, src, 2, 1); },
       "[ 12 ]"},
      {"key after the value: 0", [&](zval* t) { tarvek_copy_zval_array_key_val(t, src, 3, 1); },
       "[ 12 ]"},
      {"value past the end", [&](zval* t) { tarvek_copy_zval_array_key_val(t, src, 0, 4); },
       "[  ]"},
      {"same key replaces",
       [&](zval* t) {
         tarvek_copy_zval_array_key_val(t, src, 1, 2);
         // Both calls take 12 from position 1 as the key. Without replacement the text would be [
         // 1.5000,"value" ].
         tarvek_copy_zval_array_key_val(t, src, 1, 3);
       },
       "[ \"value\" ]"},
      {"run of two", [&](zval* t) { tarvek_copy_zval_array_len(t, src, 1, 2); }, "[ 12,1.5000 ]"},
      {"run to the end", [&](zval* t) { tarvek_copy_zval_array_len(t, src, 2, 0); },
       "[ 1.5000,s => \"value\" ]"},
      {"run with count -1", [&](zval* t) { tarvek_copy_zval_array_len(t, src, 3, -1); },
       "[ s => \"value\" ]"},
      {"no source",
       [&](zval* t) {
         tarvek_copy_zval_array_len(t, nullptr, 0, 0);
         tarvek_copy_zval_array_key_val(t, nullptr, 0, 0);
       },
       "[  ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Released at the end of each iteration, which gives back the references its elements hold on
    // the source.
    Value target(MakeArray());
    c.run(target.z);
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_zval_p(t, target.z); }), c.want);
  }
  // The copies are shared: each element gained a reference and gave it back with the target.
  for (Bucket* p = src->pListHead; p != nullptr; p = p->pListNext) {
    EXPECT_EQ(Z_REFCOUNT_PP(static_cast<zval**>(p->pData)), 1u);
  }
  Value target(MakeArray());
  tarvek_copy_zval_array_len(target.z, src, 0, 0);
  // The target is still alive here, so the first element counts one reference from the source and
  // one from the copy.
  EXPECT_EQ(Z_REFCOUNT_PP(static_cast<zval**>(src->pListHead->pData)), 2u);
  // A target that is not an array is left alone.
  Value not_array(MakeLong(1));
  // Neither a long nor a null target may be written to, and the source's counts don't matter any
  // more at this point.
  tarvek_copy_zval_array_len(not_array.z, src, 0, 0);
  tarvek_copy_zval_array_key_val(nullptr, src, 0, 1);
  EXPECT_EQ(Z_TYPE_P(not_array.z), IS_LONG);
}

TEST_F(ValueEngine, FullFunctionNamesAndDebugLines) {
  char name[] = "query";
  char cls[] = "Db";
  struct Case {
    char* name;
    char* class_name;
    int call_type;
    const char* want;
  };
  // Call type 0 joins class and name with "->", type 1 with "::", and type 2 gives the name alone
  // even when a class is set. Without a name the class is ignored as well.
  const Case cases[] = {
      {name, cls, 0, "Db->query"},           {name, cls, 1, "Db::query"},
      {name, nullptr, 2, "query"},           {name, cls, 2, "query"},
      {nullptr, cls, 0, "UNKNOWN_FUNCTION"},
  };
  for (const Case& c : cases) {
    tarvek_func func{};
    func.name = c.name;
    func.class_name = c.class_name;
    func.call_type = c.call_type;
    EXPECT_EQ(TextOf([&](smart_str* t) { tarvek_smart_str_full_function_name(t, &func); }), c.want);
  }

  Value list(MakeArray());
  add_next_index_long(list.z, 1);
  add_assoc_string(list.z, "k", const_cast<char*>("v"), 1);
  zval* value = list.z;
  zend_op op{};
  zend_op_array ops{};
  ops.opcodes = &op;
  ops.last = 1;
  // Takes away earlier log records, so that lines[0] below is the first line of these print calls.
  Records(tarvek::engine::OutputKind::kLog);
  tarvek_print_zval_p(list.z);
  tarvek_print_zval_pp(&value);
  tarvek_print_zval_array(Z_ARRVAL_P(list.z));
  tarvek_print_zval_array_keys(Z_ARRVAL_P(list.z));
  tarvek_print_zval_resource_pp(&value);
  tarvek_print_zend_object(value);
  tarvek_print_zend_op(&op);
  tarvek_print_zend_op_array(&ops);
  std::vector<std::string> lines = Records(tarvek::engine::OutputKind::kLog);
  // Has to stop the test when nothing was logged, since lines[0] and back() need at least one
  // element.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "KX1031 value ARRAY refcount=1 is_ref=0 [ 1,k => \"v\" ]");
  // The operation array was zeroed and has no function name, and its closing line then says main.
  EXPECT_EQ(lines.back(), "KX1116 end of function main");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // "KX", four digits and one more byte make 7. Checked first and with ASSERT, so that the
    // substr and stoi below have their digits to read.
    ASSERT_GE(line.size(), 7u);
    EXPECT_EQ(line.substr(0, 2), "KX");
    int code = std::stoi(line.substr(2, 4));
    EXPECT_GE(code, 1030);
    EXPECT_LE(code, 1116);
  }
}

}  // namespace
