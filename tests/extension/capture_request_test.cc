// Request capture through the host's server data: what the start packet carries for host, URI,
// method, client address, user agent, referer and user id, the "TARVEK" cookie handed out, the
// parameter and header messages after the start packet, and an ignored URI. Every packet is read
// back with the agent's own readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "module_fixture.h"
#include "tarvek_capture.h"
#include "util_request_scope.h"

namespace tarvek::testing {
namespace {

using host::Json;
using pack::udp::UdpTxMessagePack;
using pack::udp::UdpTxSecureMessagePack;
using pack::udp::UdpTxStartPack;

using Ini = std::map<std::string, std::string>;

// The first 16 hex digits of SHA-256("abc").
constexpr char kDigestAbc[] = "ba7816bf8f01cfea";

// The settings, and with them the module, are started once per call of RunOne, not once per test,
// so a single test body can walk a table of different settings. RunOne therefore calls TearDown
// itself, and gtest calls it again when the body ends. The fixture has to bear that second call.
class Capture : public ModuleFixture {
 protected:
  // One request of `script` under `ini`; the packets it sent.
  std::vector<Packet> RunOne(const Ini& ini, const Json& script,
                             host::RequestResult* result = nullptr) {
    // A request that fits the table needs this fixed order: start with the settings, run the
    // script, collect the packets, then tear down. Anything a test wants from the module's globals
    // has to be copied out before the last step.
    Start(ini);
    host::RequestResult r = Run(script.dump());
    if (result != nullptr) *result = r;
    std::vector<Packet> packets = Received();
    // Read after the request has run but before TearDown, while the globals still belong to the
    // module that served it. The test sees the copy in the member.
    userid_flag_ = TARVEK_REQ(userid_flag);
    TearDown();
    return packets;
  }

  int userid_flag_ = -1;  // of the last request of RunOne
};

// What the start packet carries.
struct Captured {
  // An empty string stands for a value that the request did not give, so each case lists all seven
  // in this order.
  std::string host, uri, method, ip, agent, referer, user;
};

TEST_F(Capture, StartPacketCarriesTheCapturedValues) {
  // The URI is 3000 bytes long. With the limit of 2048 the packet keeps the slash and the first
  // 2047 letters.
  const std::string long_uri = "/" + std::string(2999, 'u');
  const std::string ten_kb(10240, 'k');
  // A header name too long to be made into its server key on the stack.
  const std::string long_header = "x-" + std::string(298, 'h');
  // The server key for the header name above: "HTTP_" in front, letters in upper case, "-" turned
  // into "_". The 300-byte name becomes a key of 305 bytes, and the lookup must find it whole,
  // since a cut key would miss "bob".
  const std::string long_header_key = "HTTP_X_" + std::string(298, 'H');
  struct Case {
    const char* name;
    Ini ini;
    Json script;
    Captured want;
    // Expected to be 1 when the user id was found in the request, be it address, header or cookie,
    // and 0 when none was found or user ids are off.
    int userid_flag;
  };
  // Together the cases fix the order in which a user id is looked for: client address, configured
  // header, session cookies, then TARVEK. Later sources count only when the earlier ones are
  // switched off or give nothing. Session cookies follow the extension's order of names, not the
  // request's: laravel_session comes first in the request, yet the digest is that of ci_session's
  // "abc". The setting " , mine ," replaces the default names and its empty items are skipped, so
  // PHPSESSID is ignored and "77" is sent. An id taken from the address is cut to 256 bytes, one
  // from the TARVEK cookie to 2048.
  const Case cases[] = {
      {"command line joined; host CLI",
       {},
       {{"argv", {"a.php", "x", "y"}}},
       {"CLI", "a.php x y", "", "", "", "", ""},
       0},
      {"long URI and method cut; agent and referer taken though their switches are off",
       {},
       {{"server",
         {{"HTTP_HOST", "shop.test"},
          {"REQUEST_URI", long_uri},
          {"REQUEST_METHOD", std::string(300, 'M')},
          {"HTTP_USER_AGENT", "curl/8"},
          {"HTTP_REFERER", "http://ref.test/"}}}},
       {"shop.test", long_uri.substr(0, 2048), std::string(256, 'M'), "", "curl/8",
        "http://ref.test/", ""},
       0},
      {"forwarded list kept whole as address and user",
       {},
       {{"server",
         {{"REQUEST_URI", "/a"},
          {"REMOTE_ADDR", "10.0.0.1"},
          {"HTTP_X_FORWARDED_FOR", "203.0.113.7, 198.51.100.2"}}}},
       {"", "/a", "", "203.0.113.7, 198.51.100.2", "", "", "203.0.113.7, 198.51.100.2"},
       1},
      {"address wins over the user-id header",
       {{"tarvek.trace_user_header_ticket", "x-user-id"}},
       {{"server",
         {{"REQUEST_URI", "/a"}, {"REMOTE_ADDR", "10.0.0.9"}, {"HTTP_X_USER_ID", "alice"}}}},
       {"", "/a", "", "10.0.0.9", "", "", "10.0.0.9"},
       1},
      {"user-id header without the address; no cookie is read then",
       {{"tarvek.trace_user_header_ticket", "x-user-id"}, {"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}, {"HTTP_X_USER_ID", "alice"}}},
        {"cookie", {{"TARVEK", "77"}}}},
       {"", "/a", "", "", "", "", "alice"},
       1},
      {"user-id header of a 300-byte name",
       {{"tarvek.trace_user_header_ticket", long_header}, {"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}, {long_header_key, "bob"}}}},
       {"", "/a", "", "", "", "", "bob"},
       1},
      {"session cookie in list order, sent as its digest",
       {{"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}, {"REMOTE_ADDR", "10.0.0.9"}}},
        {"cookie", {{"laravel_session", "zzz"}, {"ci_session", "abc"}, {"TARVEK", "77"}}}},
       {"", "/a", "", "10.0.0.9", "", "", kDigestAbc},
       1},
      {"array cookie passed over for the next name",
       {{"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}}},
        {"cookie", {{"PHPSESSID", {{"a", "1"}}}, {"ci_session", "abc"}}}},
       {"", "/a", "", "", "", "", kDigestAbc},
       1},
      {"the TARVEK cookie as it is",
       {{"tarvek.trace_user_using_ip", "0"}, {"tarvek.trace_user_cookie_keys", " , mine ,"}},
       {{"server", {{"REQUEST_URI", "/a"}}}, {"cookie", {{"PHPSESSID", "abc"}, {"TARVEK", "77"}}}},
       {"", "/a", "", "", "", "", "77"},
       1},
      {"no id and no cookie handed out",
       {{"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}}}},
       {"", "/a", "", "", "", "", ""},
       0},
      {"user ids off",
       {{"tarvek.trace_user_enabled", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}, {"REMOTE_ADDR", "10.0.0.9"}}}},
       {"", "/a", "", "10.0.0.9", "", "", ""},
       0},
      {"array header passed over; 10 KB values cut to their limits",
       {},
       {{"server",
         {{"HTTP_HOST", ten_kb},
          {"REQUEST_URI", "/a"},
          {"REMOTE_ADDR", ten_kb},
          {"HTTP_X_FORWARDED_FOR", {"203.0.113.7"}},
          {"HTTP_USER_AGENT", ten_kb},
          {"HTTP_REFERER", ten_kb}}}},
       {ten_kb.substr(0, 2048), "/a", "", ten_kb.substr(0, 256), ten_kb.substr(0, 2048),
        ten_kb.substr(0, 2048), ten_kb.substr(0, 256)},
       1},
      {"a 10 KB forwarded list and TARVEK cookie cut",
       {{"tarvek.trace_user_using_ip", "0"}},
       {{"server", {{"REQUEST_URI", "/a"}, {"HTTP_X_FORWARDED_FOR", ten_kb}}},
        {"cookie", {{"TARVEK", ten_kb}}}},
       {"", "/a", "", ten_kb.substr(0, 256), "", "", ten_kb.substr(0, 2048)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> packets = RunOne(c.ini, c.script);
    // Type 1 is the start packet and 255 the end packet. Asserting the exact list also shows that
    // no message packet is sent by default, and it makes the access to the first packet below
    // valid.
    ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 255}));
    auto start = Decode<UdpTxStartPack>(packets[0]);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->Host, c.want.host);
    EXPECT_EQ(start->Uri, c.want.uri);
    EXPECT_EQ(start->HttpMethod, c.want.method);
    EXPECT_EQ(start->Ipaddr, c.want.ip);
    EXPECT_EQ(start->UAgent, c.want.agent);
    EXPECT_EQ(start->Ref, c.want.referer);
    EXPECT_EQ(start->WClientId, c.want.user);
    EXPECT_EQ(userid_flag_, c.userid_flag);
  }
}

TEST_F(Capture, RequestIdHandedOutAsCookieWhenNoUserIsKnown) {
  // The address has to be switched off as a user id, because the request carries one and it would
  // count as a known user, leaving no reason for a cookie.
  const Ini ini = {{"tarvek.trace_user_using_ip", "0"}, {"tarvek.trace_user_set_cookie", "1"}};
  const Json script = {{"server", {{"REQUEST_URI", "/a"}, {"REMOTE_ADDR", "10.0.0.9"}}},
                       {"cookie", {{"other", "x"}}}};
  host::RequestResult result;
  std::vector<Packet> packets = RunOne(ini, script, &result);
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 255}));
  // The cookie value is the transaction id of this very request in decimal, so it is taken from
  // the packet header and not written as a constant.
  const std::string id = std::to_string(packets[0].txid);
  ASSERT_EQ(result.cookies.size(), 1u);
  // The expiry is 86400 seconds, one day, after the start of the host's fake clock, which makes it
  // an exact value to compare.
  EXPECT_EQ(result.cookies[0], (engine::SetCookie{"TARVEK", id, host::kFakeWallStartSeconds + 86400,
                                                  "/", "", false, false}));
  auto start = Decode<UdpTxStartPack>(packets[0]);
  ASSERT_NE(start, nullptr);
  // The new id is sent as the user id of this request too. As a later request sends its TARVEK
  // cookie unchanged, the first visit and the following ones share one id.
  EXPECT_EQ(start->WClientId, id);
  EXPECT_EQ(userid_flag_, 0) << "a handed-out id was not found";

  // A known user gets no cookie.
  RunOne(ini, {{"cookie", {{"TARVEK", "77"}}}}, &result);
  // RunOne assigns the whole result again, so the cookie of the first run cannot linger here. The
  // second script has a TARVEK cookie, which is enough to count as known.
  EXPECT_TRUE(result.cookies.empty());
}

// One message packet after the start packet: its type, title and lines.
struct Message {
  // 13 for the parameter messages, 11 for the headers.
  uint8_t type;
  std::string title;
  std::string lines;
};

// Picks out the message packets in the order they were sent and skips the rest. A message that
// cannot be decoded is left out, so callers have to compare the number of messages with what they
// expect, or the loss would go unnoticed.
std::vector<Message> Messages(const std::vector<Packet>& packets) {
  std::vector<Message> out;
  for (const Packet& p : packets) {
    // Both kinds carry the title in Hash and the lines in Desc, but each needs its own pack class
    // to be decoded.
    if (p.type == 11) {
      auto m = Decode<UdpTxMessagePack>(p);
      if (m == nullptr) continue;
      EXPECT_EQ(m->Value, "");
      out.push_back({p.type, m->Hash, m->Desc});
    } else if (p.type == 13) {
      auto m = Decode<UdpTxSecureMessagePack>(p);
      if (m == nullptr) continue;
      EXPECT_EQ(m->Value, "");
      out.push_back({p.type, m->Hash, m->Desc});
    }
  }
  return out;
}

TEST_F(Capture, ParameterAndHeaderMessagesFollowTheStartPacket) {
  // 25 GET parameters, one named 7 (an integer key) and one of 300 bytes.
  Json get = Json::object();
  // Builds the expected text beside the input. The key "7" gives no line and does not use up one
  // of the 20, so the lines are p0 to p2 and p4 to p20, while p21 to p24 are dropped. This relies
  // on Json keeping insertion order, since sorted keys would put p10 before p2.
  std::string get_lines;
  for (int i = 0; i < 25; ++i) {
    const std::string key = i == 3 ? "7" : "p" + std::to_string(i);
    const std::string value = i == 1 ? std::string(300, 'v') : std::to_string(i);
    get[key] = value;
    // Counting line feeds gives the number of lines written so far, as each line ends with exactly
    // one.
    if (key != "7" && std::count(get_lines.begin(), get_lines.end(), '\n') < 20) {
      get_lines += key + "=" + value.substr(0, 256) + "\n";
    }
  }
  const Json upload = {{"name", "a.txt"},
                       {"type", "text/plain"},
                       {"tmp_name", "/tmp/phpA1"},
                       {"error", 0},
                       {"size", 3}};
  // The limit applies to the written-out array, not to the name inside it. The opening "[ name =>
  // " and its quote take 11 bytes, so 245 of the 300 letters remain and the closing quote and
  // bracket are lost.
  const Json long_upload = {{"name", std::string(300, 'n')}};
  const Ini on = {{"tarvek.profile_http_parameter_enabled", "1"}};
  struct Case {
    const char* name;
    Ini ini;
    Json script;
    std::vector<Message> want;
  };
  // A parameter that is a scalar other than a string shows only its type, so 5 becomes LONG,
  // whereas an array is written out with its numbers, as in "error => 0". In the headers an array
  // is just ARRAY. The header entry must start with "HTTP_" including the underscore, which is why
  // "HTTP" is left out. Credential names are matched whole, so HTTP_X_COOKIE_NOTE keeps its value.
  const Case cases[] = {
      {"GET: 20 lines, no key 7, a value cut to 256",
       on,
       {{"server", {{"REQUEST_URI", "/shop"}}}, {"get", get}},
       {{13, "GET Parameter", get_lines}}},
      {"POST then GET then FILES; values of other types by type name",
       on,
       {{"server", {{"REQUEST_URI", "/shop"}}},
        {"post", {{"n", 5}, {"b", true}, {"list", {"x", 2}}, {"f", 1.5}, {"z", nullptr}}},
        {"get", {{"q", "1"}}},
        {"files", {{"upload", upload}, {"big", long_upload}}}},
       {{13, "POST Parameter", "n=LONG\nb=BOOL\nlist=[ \"x\",2 ]\nf=DOUBLE\nz=NULL\n"},
        {13, "GET Parameter", "q=1\n"},
        {13, "FILE Parameter",
         "upload=[ name => \"a.txt\",type => \"text/plain\",tmp_name => \"/tmp/phpA1\",error => "
         "0,size => 3 ]\nbig=" +
             ("[ name => \"" + std::string(300, 'n')).substr(0, 256) + "\n"}}},
      {"prefix mismatch sends no parameters",
       {{"tarvek.profile_http_parameter_enabled", "1"},
        {"tarvek.profile_http_parameter_url_prefix", "/api"}},
       {{"server", {{"REQUEST_URI", "/shop"}}}, {"get", {{"q", "1"}}}},
       {}},
      {"a missing URI never matches, not even an empty prefix",
       {{"tarvek.profile_http_parameter_enabled", "1"},
        {"tarvek.profile_http_parameter_url_prefix", ""}},
       {{"get", {{"q", "1"}}}},
       {}},
      {"only integer keys: no line, no packet",
       on,
       {{"server", {{"REQUEST_URI", "/shop"}}}, {"get", {{"1", "a"}, {"2", "b"}}}},
       {}},
      {"parameters off", {}, {{"server", {{"REQUEST_URI", "/shop"}}}, {"get", {{"q", "1"}}}}, {}},
      {"headers: HTTP_ entries only, any value but a string by type name",
       {{"tarvek.profile_http_header_enabled", "1"}},
       {{"server",
         {{"REQUEST_URI", "/shop"},
          {"HTTP_HOST", "shop.test"},
          {"REMOTE_ADDR", "10.0.0.1"},
          {"HTTP_ACCEPT", {"a", "b"}},
          {"HTTP_X_LONG", std::string(300, 'h')},
          {"HTTP", "no"}}}},
       {{11, "HTTP-HEADERS",
         "HTTP_HOST=shop.test\nHTTP_ACCEPT=ARRAY\nHTTP_X_LONG=" + std::string(256, 'h') + "\n"}}},
      {"headers: credential values never leave the process",
       {{"tarvek.profile_http_header_enabled", "1"}},
       {{"server",
         {{"REQUEST_URI", "/shop"},
          {"HTTP_COOKIE", "PHPSESSID=abc; cart=7"},
          {"HTTP_AUTHORIZATION", "Bearer eyJ.tok"},
          {"HTTP_PROXY_AUTHORIZATION", "Basic dXNlcjpwYXNz"},
          {"HTTP_X_COOKIE_NOTE", "kept"},
          {"HTTP_ACCEPT", "text/html"}}}},
       {{11, "HTTP-HEADERS",
         "HTTP_COOKIE=#\nHTTP_AUTHORIZATION=#\nHTTP_PROXY_AUTHORIZATION=#\n"
         "HTTP_X_COOKIE_NOTE=kept\nHTTP_ACCEPT=text/html\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> packets = RunOne(c.ini, c.script);
    // Guards front and back below, and makes sure that they are two different packets.
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets.front().type, 1);
    EXPECT_EQ(packets.back().type, 255);
    std::vector<Message> got = Messages(packets);
    ASSERT_EQ(got.size(), c.want.size());
    // Messages passes over packets of other types, so only this total reveals an unexpected extra
    // packet between start and end.
    EXPECT_EQ(packets.size(), c.want.size() + 2) << "messages sit between start and end";
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].type, c.want[i].type);
      EXPECT_EQ(got[i].title, c.want[i].title);
      EXPECT_EQ(got[i].lines, c.want[i].lines);
    }
  }
}

// The lines the extension hides are exactly those whose value the agent hides, read the way the
// agent reads the message: split at every line feed, the name ending at the first "=", trimmed,
// without a leading "HTTP_", in lower case with "-" as "_".
class HideSecretHeaders : public RequestScopeTest {};

TEST_F(HideSecretHeaders, LinesTheAgentHides) {
  struct Case {
    std::string in, out;
  };
  // The prefix is taken off once and before the case is folded. That is why "http_cookie" and
  // "HTTP_HTTP_COOKIE" keep their values while "HTTP_Cookie" does not. Only the first "=" ends the
  // name, so "a=b; c=d" is hidden as a whole, and the name is copied with its blanks even though
  // they are trimmed for the comparison. The literal before "Cookie" is split in two because a hex
  // escape takes every hex digit that follows, and the C would become part of it.
  const Case cases[] = {
      {"HTTP_COOKIE=a=b; c=d\n", "HTTP_COOKIE=#\n"},
      {"HTTP_Cookie=x", "HTTP_Cookie=#"},  // any case; no line feed at the end
      {"HTTP_PROXY-AUTHORIZATION=Basic x\n", "HTTP_PROXY-AUTHORIZATION=#\n"},
      {"HTTP_AUTHORIZATION=\n", "HTTP_AUTHORIZATION=#\n"},           // an empty value too
      {"HTTP_COOKIE \xC2\xA0\t=x\n", "HTTP_COOKIE \xC2\xA0\t=#\n"},  // trailing blanks, NBSP
      {"authorization=x\n", "authorization=#\n"},                    // no prefix at all
      // A value with a line feed: the agent reads its second part as a line of its own.
      {"HTTP_X=a\n \xE3\x80\x80"
       "Cookie = s\nHTTP_Y=b\n",
       "HTTP_X=a\n \xE3\x80\x80"
       "Cookie =#\nHTTP_Y=b\n"},
      // Not credential names for the agent either.
      {"HTTP_COOKIES=x\nHTTP_X_COOKIE=x\nhttp_cookie=x\nHTTP_HTTP_COOKIE=x\n",
       "HTTP_COOKIES=x\nHTTP_X_COOKIE=x\nhttp_cookie=x\nHTTP_HTTP_COOKIE=x\n"},
      {"HTTP_COO\xE2\x84\xAAIE=x\n", "HTTP_COO\xE2\x84\xAAIE=x\n"},  // KELVIN SIGN for K
      {"HTTP_COOKIE\nHTTP_AUTHORIZATION\n", "HTTP_COOKIE\nHTTP_AUTHORIZATION\n"},  // no "="
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts without a buffer, which is allocated on the first append. Empty input may leave the
    // pointer null, hence the test for it in the comparison.
    smart_str out = {nullptr, 0, 0};
    tarvek_hide_secret_headers(c.in.data(), c.in.size(), &out);
    EXPECT_EQ(std::string(out.c == nullptr ? "" : out.c, out.len), c.out);
    // The buffer is request memory and a new one is begun for each case.
    smart_str_free(&out);
  }
}

TEST_F(Capture, IgnoredUriSendsNothingAndTheNextRequestIsTraced) {
  // The blank after the comma matters: "/ping" matches only if the items of the list are trimmed.
  // Parameters are switched on so that the ignored request would have something to send besides
  // its start and end packets.
  Start({{"tarvek.ext.ignore_uris", "/health, /ping"},
         {"tarvek.profile_http_parameter_enabled", "1"}});
  Run(R"({"server": {"REQUEST_URI": "/ping"}, "get": {"q": "1"}})");
  EXPECT_TRUE(Received().empty());
  // Same module, no restart in between: the decision to ignore must be made anew for each request,
  // or this one would stay silent too.
  Run(R"({"server": {"REQUEST_URI": "/cart", "REQUEST_METHOD": "POST"}, "get": {"q": "1"}})");
  std::vector<Packet> packets = Received();
  ASSERT_EQ(Types(packets), (std::vector<uint8_t>{1, 13, 255}));
  auto start = Decode<UdpTxStartPack>(packets[0]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Uri, "/cart");
  EXPECT_EQ(start->HttpMethod, "POST");
}

// The lookups of one entry of a request array by track number, which no request path uses.
TEST_F(Capture, EntriesOfARequestArrayByTrack) {
  // With the agent off, the test drives the engine's request start and end by hand and calls the
  // lookups directly.
  Start({{"tarvek.enabled", "0"}});
  engine::RequestData data;
  // The array is built inside the callback because zvals come from request memory, which has to be
  // set up first. The last argument of add_assoc_string asks for a copy, as a literal must not be
  // freed with the array.
  data.populate = [] {
    zval* get = nullptr;
    MAKE_STD_ZVAL(get);
    array_init(get);
    add_assoc_string(get, "s", const_cast<char*>("12abc"), 1);
    add_assoc_long(get, "n", 7);
    add_assoc_double(get, "d", -2.9);
    add_assoc_double(get, "big", 1e300);
    add_assoc_bool(get, "b", 1);
    zval* inner = nullptr;
    MAKE_STD_ZVAL(inner);
    array_init(inner);
    add_assoc_zval(get, "a", inner);
    add_assoc_string(get, "7", const_cast<char*>("x"), 1);  // stored under the integer key 7
    PG(http_globals)[TRACK_VARS_GET] = get;
  };
  ASSERT_EQ(engine::RequestStartup(data), SUCCESS);

  struct Case {
    int track;
    const char* key;
    const char* text;  // nullptr: none
    long number;
  };
  // Text is given for strings only, while the number is converted from any scalar: "12abc" yields
  // its leading 12, -2.9 is truncated towards zero to -2, and 1e300, which no long can hold,
  // yields 0. Arrays, missing keys, a track that was not filled and track numbers out of range, 99
  // and -1, all yield 0 and no text.
  const Case cases[] = {
      {TRACK_VARS_GET, "s", "12abc", 12},
      {TRACK_VARS_GET, "n", nullptr, 7},
      {TRACK_VARS_GET, "d", nullptr, -2},
      {TRACK_VARS_GET, "big", nullptr, 0},
      {TRACK_VARS_GET, "b", nullptr, 1},
      {TRACK_VARS_GET, "a", nullptr, 0},
      {TRACK_VARS_GET, "7", "x", 0},
      {TRACK_VARS_GET, "missing", nullptr, 0},
      {TRACK_VARS_POST, "s", nullptr, 0},
      {99, "s", nullptr, 0},
      {-1, "s", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.track) + " " + c.key);
    // The text is a copy that belongs to the caller, hence the efree at the end of each round.
    char* text = tarvek_find_str_http_global(c.track, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    }
    efree(text);
    EXPECT_EQ(tarvek_find_long_http_global(c.track, c.key), c.number);
  }
  engine::RequestShutdown();
}

TEST_F(Capture, ResponseHeaderLinesJoinedIntoTheRequestHeaders) {
  Start({{"tarvek.enabled", "0"}});
  ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS);
  zend_llist* headers = &SG(sapi_headers).headers;
  // An empty list yields a count of 0 and leaves the text null, not an empty string.
  EXPECT_EQ(tarvek_get_response_header(headers), 0);
  EXPECT_EQ(TARVEK_REQ(headers), nullptr);

  // The eleventh argument switches URL encoding on, which turns "x y" into "x+y". An expiry of 0
  // and null path and domain add no attributes to the line.
  php_setcookie(const_cast<char*>("a"), 1, const_cast<char*>("x y"), 3, 0, nullptr, 0, nullptr, 0,
                0, 1, 0);
  // Sent without encoding. The expiry of 86400 seconds after the epoch is the 2nd of January 1970
  // in the expected line, and the ninth argument's neighbours, secure and httponly, are both set.
  php_setcookie(const_cast<char*>("TARVEK"), 6, const_cast<char*>("42"), 2, 86400,
                const_cast<char*>("/"), 1, nullptr, 0, 1, 0, 1);
  // The return value is the number of header lines joined, not the length of the text.
  EXPECT_EQ(tarvek_get_response_header(headers), 2);
  ASSERT_NE(TARVEK_REQ(headers), nullptr);
  EXPECT_STREQ(TARVEK_REQ(headers),
               "Set-Cookie: a=x+y\n"
               "Set-Cookie: TARVEK=42; expires=Fri, 02-Jan-1970 00:00:00 GMT; path=/; secure; "
               "httponly\n");
  // A second call replaces the text; no list gives none.
  EXPECT_EQ(tarvek_get_response_header(headers), 2);
  EXPECT_EQ(tarvek_get_response_header(nullptr), 0);
  EXPECT_EQ(TARVEK_REQ(headers), nullptr);
  engine::RequestShutdown();
  // Output is taken after the request has ended, when leaks are reported. A text that was replaced
  // or cleared above without being freed would count as a leaked block here.
  for (const engine::OutputRecord& r : engine::TakeOutput()) {
    if (r.kind == engine::OutputKind::kLeak) {
      EXPECT_EQ(r.leaked_blocks, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvek::testing
