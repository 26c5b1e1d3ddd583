// The server layer: the automatic request arrays asked for by name, and the cookies a request
// sets in its response as the host receives and prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"
#include "runner.h"

namespace tarvek::engine {
namespace {

using testing::ModuleScope;

// Has no SetUp, because each test starts its request with its own data. TearDown ends that
// request, so a test must leave exactly one open.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RequestShutdown();
    auto leaks = testing::RecordsOf(OutputKind::kLeak);
    // Exactly one leak record is expected, as each test runs a single request and its end comes
    // after any output the test took.
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].leaked_blocks, 0u) << "arrays made on first use are released with the rest";
  }
  ModuleScope scope_;
};

TEST_F(ServerTest, AutoGlobalsAreKnownByNameAndMadeOnFirstUse) {
  RequestData data;
  // Runs during request startup, which is why the slot can be read straight after it. The slot
  // then owns the array, and the test does not release it.
  data.populate = [] {
    zval* server;
    MAKE_STD_ZVAL(server);
    array_init(server);
    add_assoc_string(server, "HTTP_HOST", const_cast<char*>("example.test"), 1);
    PG(http_globals)[TRACK_VARS_SERVER] = server;
  };
  RequestStartup(data);
  // Kept to show later that asking for "_SERVER" by name does not replace an array the host has
  // already made.
  zval* const server = PG(http_globals)[TRACK_VARS_SERVER];

  struct Case {
    std::string name;
    zend_bool known;
  };
  // Names must match in full and in case: "_server", "_SERVERS" and "_SERV" are all unknown.
  const Case cases[] = {
      {"_SERVER", 1}, {"_GET", 1},     {"_POST", 1},   {"_COOKIE", 1}, {"_ENV", 1},
      {"_FILES", 1},  {"_REQUEST", 1}, {"GLOBALS", 1}, {"_server", 0}, {"_SERVERS", 0},
      {"_SERV", 0},   {"", 0},         {"argv", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking is also what creates the arrays, so this loop has to run before the slots are checked
    // below.
    EXPECT_EQ(zend_is_auto_global(c.name.c_str(), static_cast<uint>(c.name.size())), c.known);
  }
  // The length counts: "_SERVER" inside a longer text is still asked for by its 7 bytes.
  EXPECT_EQ(zend_is_auto_global("_SERVERS", 7), 1);

  // The host's array is kept as it was; the others exist now, empty.
  EXPECT_EQ(PG(http_globals)[TRACK_VARS_SERVER], server);
  EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(server)), 1u);
  for (int track : {TRACK_VARS_POST, TRACK_VARS_GET, TRACK_VARS_COOKIE, TRACK_VARS_ENV,
                    TRACK_VARS_FILES, TRACK_VARS_REQUEST}) {
    SCOPED_TRACE(track);
    zval* array = PG(http_globals)[track];
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(Z_TYPE_P(array), IS_ARRAY);
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(array)), 0u);
  }
}

TEST_F(ServerTest, CookiesAreEncodedOrRefusedAndReachTheHost) {
  RequestStartup({});
  struct Case {
    std::string name;
    std::string value;
    int url_encode;
    int status;
    std::string sent;     // the value as sent, when set
    std::string warning;  // when refused
  };
  // The doubled backslashes put the escapes into the message as visible text, not as control
  // characters. Names also forbid '=', which values may contain.
  const std::string kNames =
      "Cookie names cannot contain any of the following '=,; \\t\\r\\n\\013\\014'";
  const std::string kValues =
      "Cookie values cannot contain any of the following ',; \\t\\r\\n\\013\\014'";
  // Encoding turns a space into "+" and "/" into "%2F", writes each byte of a multi-byte character
  // separately, and keeps "-", "_" and "." but not "~". So "a;b" is accepted as "a%3Bb" when
  // encoded and refused when raw. Names are not encoded, so "a b" is refused even with url_encode
  // set.
  const Case cases[] = {
      {"TARVEK", "1234567890", 1, SUCCESS, "1234567890", ""},
      {"sid", "a b/c=\xC3\xBC-_.~", 1, SUCCESS, "a+b%2Fc%3D%C3%BC-_.%7E", ""},
      {"sid", "a;b", 1, SUCCESS, "a%3Bb", ""},
      {"sid", "a;b", 0, FAILURE, "", kValues},
      {"sid", "a\nb", 0, FAILURE, "", kValues},
      {"sid", "raw/value", 0, SUCCESS, "raw/value", ""},
      {"a=b", "v", 1, FAILURE, "", kNames},
      {"a b", "v", 1, FAILURE, "", kNames},
      {"", "v", 1, FAILURE, "", "Cookie names must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.value);
    // Empties the output so that the single record expected below can only come from this call.
    TakeOutput();
    // php_setcookie takes modifiable char pointers, so it gets local copies of the const case.
    // Lengths leave out the terminating zero.
    std::string name = c.name;
    std::string value = c.value;
    char path[] = "/";
    EXPECT_EQ(php_setcookie(name.data(), static_cast<int>(name.size()), value.data(),
                            static_cast<int>(value.size()), 1767312000, path, 1, nullptr, 0, 0,
                            c.url_encode, 0),
              c.status);
    std::vector<OutputRecord> records = TakeOutput();
    ASSERT_EQ(records.size(), 1u);
    if (c.status == SUCCESS) {
      ASSERT_EQ(records[0].kind, OutputKind::kCookie);
      // The domain was passed as a null pointer with length 0 and arrives as an empty string.
      EXPECT_EQ(records[0].cookie, (SetCookie{c.name, c.sent, 1767312000, "/", "", false, false}));
    } else {
      ASSERT_EQ(records[0].kind, OutputKind::kError);
      EXPECT_EQ(records[0].level, E_WARNING);
      EXPECT_EQ(records[0].text, c.warning);
    }
  }

  // The host prints a cookie as one JSON line with the thread that set it.
  char name[] = "TARVEK";
  char value[] = "42";
  char domain[] = "shop.test";
  // The last three arguments are secure, url_encode and httponly. The null path is printed as an
  // empty string, not left out of the line.
  ASSERT_EQ(php_setcookie(name, 6, value, 2, 1767312000, nullptr, 0, domain, 9, 1, 1, 1), SUCCESS);
  std::vector<OutputRecord> records = TakeOutput();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(host::ToJsonLine(host::Record{records[0], 1}),
            R"({"cookie":{"name":"TARVEK","value":"42","expires":1767312000,"path":"",)"
            R"("domain":"shop.test","secure":true,"httponly":true},"thread":)" +
                std::to_string(CurrentThreadNumber()) + "}");
}

}  // namespace
}  // namespace tarvek::engine
