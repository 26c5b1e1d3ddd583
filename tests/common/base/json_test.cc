/*
 * Feeds hand-built Values to EncodeJson and compares the whole text, byte for byte, with literals.
 * The tests of valid input go through Encoded, which unwraps the result; the NaN and infinity test
 * reads the Result itself to see its error text and empty partial value. Together the tables fix
 * the number forms, the string escapes and the sorted keys without duplicates. The last test nests
 * 100000 levels, so both the encoder and the cleanup have to work without recursion.
 */
#include "common/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarvek::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// EXPECT_TRUE does not stop here, so a failed encoding goes on to value(), which fails a CHECK and
// ends the process instead of giving an empty text to compare.
std::string Encoded(const Value& v) {
  Result<std::string> r = EncodeJson(v);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.value();
}

TEST(JsonTest, ScalarsAndContainers) {
  struct Case {
    Value in;
    std::string_view want;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(nullptr), "null"},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {int64_t{-7}, "-7"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"x", "\"x\""},
      {"", "\"\""},
      {Bytes{0x01, 0x02}, "\"AQI=\""},
      {Bytes{}, "\"\""},
      {Array{}, "[]"},
      {Object{}, "{}"},
      {Array{1, "a", nullptr, Array{true, Array{}}, Object{{"k", 2.5}}},
       R"([1,"a",null,[true,[]],{"k":2.5}])"},
      {Object{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {Object{{"outer", Object{{"z", Array{Object{{"y", 1}, {"x", Bytes{0xFF}}}}}, {"a", false}}}},
       R"({"outer":{"a":false,"z":[{"x":"/w==","y":1}]}})"},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.in), c.want) << "row " << row;
    ++row;
  }
}

TEST(JsonTest, KeysInAscendingByteOrder) {
  // Upper case before lower case, non-ASCII (lead bytes 0xC3, 0xE2) after ASCII, a prefix before
  // its extensions; keys are escaped after sorting.
  const Value v = Object{
      {"\xE2\x82\xAC", 1}, {"b", 2}, {"\xC3\xA9", 3}, {"B", 4}, {"ab", 5}, {"a", 6}, {"", 7},
      {"A<", 8},           {"_", 9}, {"a\n", 10},
  };
  EXPECT_EQ(Encoded(v),
            "{\"\":7,\"A\\u003c\":8,\"B\":4,\"_\":9,\"a\":6,\"a\\n\":10,\"ab\":5,\"b\":2,"
            "\"\xC3\xA9\":3,\"\xE2\x82\xAC\":1}");
}

TEST(JsonTest, RepeatedKeyWrittenOnceWithItsLastValue) {
  // The three "k" entries leave one, with 3 from the last; the rule holds in the nested object
  // too, where "q" ends as 2.
  const Value v = Object{{"k", 1}, {"a", 0}, {"k", 2}, {"k", 3}, {"z", Object{{"q", 1}, {"q", 2}}}};
  EXPECT_EQ(Encoded(v), R"({"a":0,"k":3,"z":{"q":2}})");
  // The given object is left as it was.
  EXPECT_EQ(v.object()[0].first, "k");
  EXPECT_EQ(v.object()[0].second.int_value(), 1);
}

TEST(JsonTest, TextEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;  // without the enclosing quotes
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string_view("\0\x01\x08\x0C\x1F\x7F", 6), "\\u0000\\u0001\\u0008\\u000c\\u001f\x7F"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", "\\u2028 \\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is valid text
      // Each byte outside a valid sequence is one U+FFFD.
      {"a\x80z", "a\\ufffdz"},                               // lone continuation
      {"\xBF\xBF", "\\ufffd\\ufffd"},                        // two of them
      {"\xC3", "\\ufffd"},                                   // truncated at the end
      {"\xE2\x82z", "\\ufffd\\ufffdz"},                      // truncated before ASCII
      {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},                   // truncated before a valid sequence
      {"\xC0\x80", "\\ufffd\\ufffd"},                        // overlong NUL
      {"\xE0\x80\xBC", "\\ufffd\\ufffd\\ufffd"},             // overlong '<'
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
      {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xFF", "\\ufffd"},
  };
  for (const Case& c : cases) {
    // c.in is copied with its length, so the row that starts with a NUL byte reaches the encoder
    // with all six bytes.
    EXPECT_EQ(Encoded(std::string(c.in)), "\"" + std::string(c.want) + "\"") << c.in;
  }
}

// Fixed notation holds from 1e-6 up to just under 1e21 in magnitude, exponent form outside it:
// 1e-6 gives 0.000001 but 9.99e-7 keeps its exponent, and the double just below 1e21 is written
// out in 21 digits. Whole numbers get no fraction part.
TEST(JsonTest, Doubles) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {1e6, "1000000"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.25e-10, "1.25e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {std::nextafter(1e21, 0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9223372036854775807.0, "9223372036854776000"},
  };
  for (const Case& c : cases) {
    const std::string got = Encoded(c.in);
    // Equality cannot tell -0 from 0, so the sign of zero rests on this text comparison, not on
    // the read-back below.
    EXPECT_EQ(got, c.want) << c.in;
    // Every text reads back to the same double.
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.in) << got;
  }
}

TEST(JsonTest, NaNOrInfinityAnywhereFailsTheWhole) {
  struct Case {
    Value in;
    std::string_view error;
  };
  const Case cases[] = {
      {kNaN, "json: unsupported value: NaN"},
      {kInf, "json: unsupported value: +Inf"},
      {-kInf, "json: unsupported value: -Inf"},
      {Array{1, "a", Array{Array{kInf}}}, "json: unsupported value: +Inf"},
      {Object{{"a", 1}, {"z", Object{{"m", Array{-kInf}}}}}, "json: unsupported value: -Inf"},
      // The first one met, in written order (keys sorted).
      {Object{{"b", kInf}, {"a", kNaN}}, "json: unsupported value: NaN"},
  };
  int row = 0;
  for (const Case& c : cases) {
    Result<std::string> r = EncodeJson(c.in);
    EXPECT_FALSE(r.ok()) << "row " << row;
    EXPECT_EQ(r.error(), c.error) << "row " << row;
    // The fourth row has 1 and "a" ahead of its infinity, so an encoder that handed out what it
    // had written so far would show here.
    EXPECT_EQ(r.partial(), "") << "row " << row;
    ++row;
  }
}

// Built from the inside out, with even steps adding an array and odd ones an object. The last
// step, 99999, is odd, so an object is outermost and the text opens with {"k":[.
TEST(JsonTest, DeepNestingIsWrittenWithoutRecursion) {
  constexpr int kDepth = 100000;
  Value v = 1;
  for (int i = 0; i < kDepth; ++i) {
    Value outer = i % 2 == 0 ? Value(Array{}) : Value(Object{});
    if (i % 2 == 0) {
      outer.array().push_back(std::move(v));
    } else {
      outer.object().emplace_back("k", std::move(v));
    }
    v = std::move(outer);
  }
  const std::string got = Encoded(v);
  // An array level costs two characters and an object level six, {"k": and }. With 50000 of each
  // and the innermost 1 that makes 100000 + 300000 + 1 = 400001.
  EXPECT_EQ(got.size(), size_t{kDepth / 2 * (1 + 1) + kDepth / 2 * (5 + 1) + 1});
  EXPECT_EQ(got.substr(0, 12), "{\"k\":[{\"k\":[");
  // Taken apart by hand: the value's destructor recurses.
  while (true) {
    if (v.kind() == Value::Kind::kArray) {
      // The child goes to a local first, since assigning it straight to v would overwrite the
      // container it still sits in. Each pass then drops one shell whose child has been moved out,
      // so no destructor goes deep.
      Value inner = std::move(v.array()[0]);
      v = std::move(inner);
    } else if (v.kind() == Value::Kind::kObject) {
      Value inner = std::move(v.object()[0].second);
      v = std::move(inner);
    } else {
      break;
    }
  }
}

}  // namespace
}  // namespace tarvek::json
