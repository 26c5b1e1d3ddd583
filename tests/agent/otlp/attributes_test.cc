#include "agent/otlp/attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/agent/otlp/attr_values.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::otlp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using namespace ::tarvek::agent::otlp::testing;  // NOLINT: the value builders

TEST(AttributeTextTest, EachKindHasItsTextForm) {
  struct Case {
    const char* name;
    AnyValue value;
    std::string want;
  };
  const Case cases[] = {
      {"text", Str("GET /a b"), "GET /a b"},
      {"int", Int(-404), "-404"},
      {"bool", Bool(true), "true"},
      {"integral double", Dbl(404), "404"},
      {"double 1e6", Dbl(1000000), "1e+06"},
      {"double 123456", Dbl(123456), "123456"},
      {"double 0.0001", Dbl(0.0001), "0.0001"},
      {"double 1e-5", Dbl(0.00001), "1e-05"},
      {"double shortest", Dbl(0.1 + 0.2), "0.30000000000000004"},
      {"double -0", Dbl(-0.0), "-0"},
      {"NaN", Dbl(std::nan("")), "NaN"},
      {"infinity", Dbl(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"array", Array({Str("a"), Int(1), Bool(false), Array({Dbl(1.5)})}), "[a 1 false [1.5]]"},
      {"empty array", Array({}), "[]"},
      // Keys sorted, a repeated key shows its last value.
      {"kvlist", KvList({{"b", Str("x")}, {"a", Int(1)}, {"b", Str("y")}, {"c", Empty()}}),
       "map[a:1 b:y c:<nil>]"},
      {"bytes", Raw(std::string("\x01\x02\xff", 3)), "[1 2 255]"},
      {"empty", Empty(), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttributeText(c.value), c.want) << c.name;
}

TEST(AttributeMapTest, KeepsListOrderWithTheLastValueOfARepeatedKey) {
  const KeyValues list = Attrs({{"b", Int(1)}, {"a", Int(2)}, {"b", Int(3)}, {"c", Empty()}});
  const AttributeMap map(list);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& [key, value] : map.entries()) {
    seen.emplace_back(std::string(key), AttributeText(*value));
  }
  EXPECT_THAT(seen, ElementsAre(Pair("b", "3"), Pair("a", "2"), Pair("c", "<nil>")));
  ASSERT_NE(map.Find("c"), nullptr);
  EXPECT_EQ(map.Find("d"), nullptr);
  EXPECT_TRUE(AttributeMap().empty());

  // A long list (the hashed path) keeps the same rules.
  KeyValues many;
  for (int i = 0; i < 100; ++i) Fill(many, {{"k" + std::to_string(i % 40), Int(i)}});
  const AttributeMap big(many);
  ASSERT_EQ(big.entries().size(), 40u);
  EXPECT_EQ(big.entries()[0].first, "k0");
  EXPECT_EQ(AttributeText(*big.entries()[0].second), "80");
  EXPECT_EQ(AttributeText(*big.Find("k39")), "79");
}

TEST(GetAttrByKeysTest, FirstKeyOfTheListThatIsPresentWins) {
  // http.request.method comes first in the attributes, http.method first in the key list.
  const KeyValues list =
      Attrs({{"http.request.method", Str("POST")}, {"http.method", Str("GET")}, {"x", Empty()}});
  const AttributeMap map(list);
  EXPECT_EQ(GetAttrByKeys(map, {"http.method", "http.request.method"}), "GET");
  EXPECT_EQ(GetAttrByKeys(map, {"nope", "http.request.method"}), "POST");
  EXPECT_EQ(GetAttrByKeys(map, {"x"}), "<nil>") << "present without a value";
  EXPECT_EQ(GetAttrByKeys(map, {"nope"}), "");
  EXPECT_EQ(GetAttrByKeys(map, {}), "");
  EXPECT_EQ(GetAttrByKeys(AttributeMap(), {"x"}), "");
  EXPECT_EQ(GetEventsByKeys(map, {"http.method"}), "GET");
}

TEST(GetAttrByKeysTest, GettersReadTheirDefaultKeyLists) {
  using Getter = std::function<std::string(const AttributeMap&, const config::Config&)>;
  struct Case {
    const char* name;
    Getter get;
    KeyValues attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"method", GetHttpMethod, Attrs({{"http.request.method", Str("PUT")}}), "PUT"},
      {"status int", GetHttpStatusCode, Attrs({{"http.status_code", Int(404)}}), "404"},
      {"status double", GetHttpStatusCode, Attrs({{"http.response.status_code", Dbl(404)}}), "404"},
      {"status big double", GetHttpStatusCode, Attrs({{"http.status_code", Dbl(1e6)}}), "1e+06"},
      {"host", GetHttpHost, Attrs({{"http.host", Str("shop:80")}}), "shop:80"},
      // "tyk.api.path " is written with a trailing blank in the defaults.
      {"path", GetHttpPath, Attrs({{"tyk.api.path", Str("/p")}}), "/p"},
      {"path order", GetHttpPath, Attrs({{"http.target", Str("/t")}, {"http.route", Str("/r")}}),
       "/r"},
      {"url", GetHttpUrl, Attrs({{"url.path", Str("/u")}}), "/u"},
      {"client ip", GetRemoteIP, Attrs({{"net.socket.peer.addr", Str("10.0.0.1")}}), "10.0.0.1"},
      {"error", GetError, Attrs({{"error.type", Str("Timeout")}}), "Timeout"},
      {"sql", GetSqlQuery, Attrs({{"sql.query", Str("select 1")}}), "select 1"},
      {"dbconn", GetDBConn, Attrs({{"db.system", Str("mysql")}}), "mysql"},
      {"dbconn order", GetDBConn, Attrs({{"db.system", Str("mysql")}, {"sql.system", Str("pg")}}),
       "pg"},
      {"httpc url", GetHttpCallUrl, Attrs({{"net.peer.name", Str("svc")}}), "svc"},
      {"httpc port", GetHttpCallUrlPort, Attrs({{"dns.record.port", Int(53)}}), "53"},
      {"event type", GetEventsErrorType, Attrs({{"exception.type", Str("E")}}), "E"},
      {"event message", GetEventsErrorMessage, Attrs({{"exception.message", Str("m")}}), "m"},
      {"event stack", GetEventsErrorStack, Attrs({{"exception.stacktrace", Str("s")}}), "s"},
      {"event escaped", GetEventsErrorEsc, Attrs({{"exception.escaped", Bool(false)}}), "false"},
      {"absent", GetHttpMethod, Attrs({{"method", Str("GET")}}), ""},
  };
  const auto conf = agent::testing::ConfigWith();
  for (const Case& c : cases) EXPECT_EQ(c.get(AttributeMap(c.attrs), *conf), c.want) << c.name;

  // A changed list takes effect on the record that carries it.
  const auto changed = agent::testing::ConfigWith([](config::Config& c) {
    c.OtelAttrTxMethodKeys = {"verb", "http.method"};
  });
  const KeyValues both = Attrs({{"http.method", Str("GET")}, {"verb", Str("PATCH")}});
  EXPECT_EQ(GetHttpMethod(AttributeMap(both), *conf), "GET");
  EXPECT_EQ(GetHttpMethod(AttributeMap(both), *changed), "PATCH");
}

TEST(AttributeMaskTest, ConnectionStringsAndUrlPasswordsNeverLeaveInTheClear) {
  const auto conf = agent::testing::ConfigWith();
  const KeyValues list = Attrs({
      {"db.connection_string", Str("Server=db;User Id=sa;Password=s3cret")},
      {"url.full", Str("https://alice:s3cret@api.example:8443/orders?id=7")},
      {"note", Array({Str("see ftp://bob:hunter2@files/x"), Int(1)})},
  });
  const AttributeMap map(list);
  EXPECT_EQ(GetDBConn(map, *conf), "Server=db;User Id=sa;Password=#");
  EXPECT_EQ(GetHttpCallUrl(map, *conf), "https://api.example:8443/orders?id=7");
  EXPECT_EQ(AttributeTextOf("note", *map.Find("note")), "[see ftp://files/x 1]");

  const Result<std::string> json = AttributesJson(map);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_THAT(json.value(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(json.value(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(json.value(), Not(HasSubstr("alice")));
  EXPECT_THAT(json.value(), HasSubstr("\"Server=db;User Id=sa;Password=#\""));

  // The unmasked form is there for values that are not attributes of a key.
  EXPECT_EQ(AttributeText(*map.Find("url.full")),
            "https://alice:s3cret@api.example:8443/orders?id=7");
}

TEST(AttributeMaskTest, UrlUserinfoRule) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:p@h/x", "http://h/x"},
      {"http://u:p@ss@h:80?q=a@b", "http://h:80?q=a@b"},  // the user part ends at its last '@'
      {"http://u@h/x", "http://h/x"},                     // the user name goes too
      {"http://h/x?u:p@h", "http://h/x?u:p@h"},           // after the authority
      {"https://carol:pa/ss@pay.example.com/v3", "https://pay.example.com/v3"},
      {"a http://u:p@h and redis://:pw@c", "a http://h and redis://c"},
      {"http://u:#@h", "http://h"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlUserinfo(c.text), c.want) << c.text;
}

TEST(AttributesJsonTest, GoldenForm) {
  const KeyValues list = Attrs({
      {"z", Str("<a href=\"x\">&amp;</a>\n\t\u2028")},
      {"i", Int(-7)},
      {"d", Dbl(1000000)},
      {"small", Dbl(1e-7)},
      {"b", Bool(true)},
      {"bytes", Raw("hi!?")},
      {"nil", Empty()},
      {"bad", Str(std::string("a\xff"
                              "b\xc3",
                              4))},
      {"arr", Array({Int(1), Str("x"), Empty(), KvList({{"k", Int(2)}})})},
      {"obj", KvList({{"y", Array({})}, {"x", KvList({})}, {"y", Dbl(2.5)}})},
      {"i", Int(8)},  // the last value of a repeated key
  });
  const Result<std::string> json = AttributesJson(AttributeMap(list));
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json.value(),
            "{\"arr\":[1,\"x\",null,{\"k\":2}],\"b\":true,\"bad\":\"a\\ufffdb\\ufffd\","
            "\"bytes\":\"aGkhPw==\",\"d\":1000000,\"i\":8,\"nil\":null,"
            "\"obj\":{\"x\":{},\"y\":2.5},\"small\":1e-7,"
            "\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\n\\t\\u2028\"}");

  // Plain values only, written without a value tree: the same form.
  const KeyValues plain = Attrs({{"url", Str("see http://u:p@h/x")},
                                 {"n", Int(-12)},
                                 {"t", Bool(false)},
                                 {"e", Empty()},
                                 {"s", Str("a\"b\\<")},
                                 {"n", Int(3)}});
  EXPECT_EQ(AttributesJson(AttributeMap(plain)).value(),
            "{\"e\":null,\"n\":3,\"s\":\"a\\\"b\\\\\\u003c\",\"t\":false,"
            "\"url\":\"see http://h/x\"}");

  EXPECT_EQ(AttributesJson(AttributeMap()).value(), "{}");
  const KeyValues nan = Attrs({{"ok", Int(1)}, {"v", Array({Dbl(std::nan(""))})}});
  EXPECT_FALSE(AttributesJson(AttributeMap(nan)).ok());
  const KeyValues inf = Attrs({{"v", Dbl(std::numeric_limits<double>::infinity())}});
  EXPECT_FALSE(AttributesJson(AttributeMap(inf)).ok());
}

TEST(GetEventErrorTest, FirstEventWithATypeGivesTheError) {
  const auto conf = agent::testing::ConfigWith();
  SpanEvents events;
  Fill(*events.Add()->mutable_attributes(), {{"exception.message", Str("no type")}});
  Fill(*events.Add()->mutable_attributes(), {{"exception.type", Str("IOError")},
                                             {"exception.message", Str("disk full")},
                                             {"exception.stacktrace", Str("a\nb")},
                                             {"exception.escaped", Bool(true)}});
  Fill(*events.Add()->mutable_attributes(), {{"exception.type", Str("Later")}});

  const trace::api::OptError error = GetEventError(events, *conf);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->ClassName, "IOError");
  EXPECT_EQ(error->Message, "disk full");
  EXPECT_EQ(error->Stack, "a\nb");
  EXPECT_TRUE(error->Custom);
  const auto e = GetEventException(events, *conf);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error(), "name:IOError\n,message:disk full\n,esc:true\n,stack:a\nb");

  events.DeleteSubrange(1, 2);
  EXPECT_FALSE(GetEventError(events, *conf).has_value());
  EXPECT_FALSE(GetEventError(SpanEvents(), *conf).has_value());
}

TEST(IdAndNumberTest, ReadStrictly) {
  EXPECT_EQ(HexId(std::string("\x00\x1f\xa0\xff", 4)), "001fa0ff");
  EXPECT_EQ(HexId(std::string(8, '\0')), "");
  EXPECT_EQ(HexId(""), "");

  struct HexCase {
    const char* text;
    int64_t want;
  };
  const HexCase hex[] = {
      {"00f067aa0ba902b7", 0x00f067aa0ba902b7},
      {"ffffffffffffffff", -1},  // the bit pattern
      {"00F067AA0BA902B7", 0x00f067aa0ba902b7},
      {"", 0},
      {"0x1f", 0},
      {"1g", 0},
      {"-1", 0},
      {"00000000000000001", 0},  // 17 digits
  };
  for (const HexCase& c : hex) EXPECT_EQ(ParseHexId(c.text), c.want) << c.text;

  // IdNumber reads the id's bytes as ParseHexId reads their hex text.
  const std::string ids[] = {std::string("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8),
                             std::string(8, '\xff'),
                             std::string(8, '\0'),
                             "",
                             "\x1f",
                             std::string(9, '\x01')};
  for (const std::string& id : ids) EXPECT_EQ(IdNumber(id), ParseHexId(HexId(id))) << HexId(id);

  struct DecCase {
    const char* text;
    int32_t want32;
    int64_t want64;
  };
  const DecCase dec[] = {
      {"503", 503, 503},
      {"+7", 7, 7},
      {"-12", -12, -12},
      {" 503", 0, 0},
      {"503 ", 0, 0},
      {"404.0", 0, 0},
      {"1e+06", 0, 0},
      {"", 0, 0},
      {"2147483648", 0, 2147483648},
      {"-2147483648", std::numeric_limits<int32_t>::min(), -2147483648LL},
      {"9223372036854775808", 0, 0},
  };
  for (const DecCase& c : dec) {
    EXPECT_EQ(ParseDecimal32(c.text), c.want32) << c.text;
    EXPECT_EQ(ParseDecimal64(c.text), c.want64) << c.text;
  }
}

TEST(CutUtf8Test, BacksOffToASequenceStart) {
  const std::string text =
      "ab\xc3\xa9"
      "c\xe2\x82\xac"
      "d";  // "abécd€d" with é 2 bytes, € 3 bytes
  struct Case {
    int64_t max;
    std::string want;
  };
  const Case cases[] = {
      {0, text},          // no cut
      {-1, text},         // no cut
      {100, text},        // shorter
      {2, "ab"},          // cut before é
      {3, "ab"},          // inside é: back to its start
      {4, "ab\xc3\xa9"},  // after é
      {6,
       "ab\xc3\xa9"
       "c"},  // inside €
      {7,
       "ab\xc3\xa9"
       "c"},  // inside €
      {8,
       "ab\xc3\xa9"
       "c\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUtf8(text, c.max), c.want) << c.max;
  // Bytes that are not UTF-8 are cut where the count says.
  EXPECT_EQ(CutUtf8("a\x80\x80\x80\x80", 3), "a\x80\x80");
}

}  // namespace
}  // namespace tarvek::agent::otlp
