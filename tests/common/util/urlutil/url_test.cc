#include "common/util/urlutil/url.h"

#include <gtest/gtest.h>

namespace tarvek::urlutil {
namespace {

TEST(UrlTest, Decomposition) {
  const struct {
    const char* text;
    const char* protocol;
    const char* host;
    const char* raw_port;
    int64_t port;
    const char* raw_path;
    const char* path;
    const char* raw_query;
    const char* query;
    const char* file;
  } cases[] = {
      {"https://h:8443/a/b.php?x=1&y=%20z", "https", "h", "8443", 8443, "/a/b.php", "/a/b.php",
       "x=1&y=%20z", "x=1&y= z", "/b.php"},
      {"h.example", "", "h.example", "", 80, "", "", "", "", ""},
      // The protocol test for 443 is exact.
      {"https://h/", "https", "h", "", 443, "/", "/", "", "", "/"},
      {"HTTPS://h/", "HTTPS", "h", "", 80, "/", "/", "", "", "/"},
      {"http://h:abc/", "http", "h", "abc", 0, "/", "/", "", "", "/"},
      {"http://h:/", "http", "h", "", 0, "/", "/", "", "", "/"},
      // No brackets: the host part splits at its first ':'.
      {"http://[::1]:8080/", "http", "[", ":1]:8080", 0, "/", "/", "", "", "/"},
      {"/a/b?c=d", "", "", "", 80, "/a/b", "/a/b", "c=d", "c=d", "/b"},
      // Without a path the last '/' is one of "://".
      {"http://h", "http", "h", "", 80, "", "", "", "", "/h"},
      // A bad escape keeps the raw form; '+' is a blank in the query only.
      {"/p%zz/a+b%41?a=1+2", "", "", "", 80, "/p%zz/a+b%41", "/p%zz/a+b%41", "a=1+2", "a=1 2",
       "/a+b%41"},
      {"/a+b%41?q=%4", "", "", "", 80, "/a+b%41", "/a+bA", "q=%4", "q=%4", "/a+b%41"},
      // Only the first '?' splits; a '/' in the query does not make the file.
      {"http://h/x/y?r=/z?w", "http", "h", "", 80, "/x/y", "/x/y", "r=/z?w", "r=/z?w", "/y"},
      // A fragment stays where it is.
      {"http://h/p#f", "http", "h", "", 80, "/p#f", "/p#f", "", "", "/p#f"},
      {"", "", "", "", 80, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const URL u = NewURL(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u.Url, c.text);
    EXPECT_EQ(u.Protocol, c.protocol);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.RawPort, c.raw_port);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.RawPath, c.raw_path);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.RawQuery, c.raw_query);
    EXPECT_EQ(u.Query, c.query);
    EXPECT_EQ(u.File, c.file);
  }
}

// User information never reaches a field but Url: the call is split as if it were not there.
TEST(UrlTest, UserInformationIsDropped) {
  const struct {
    const char* text;
    const char* host;
    int64_t port;
    const char* path;
    const char* query;
    const char* file;
  } cases[] = {
      {"http://alice:s3cret@api.example.com:8443/v1/items", "api.example.com", 8443, "/v1/items",
       "", "/items"},
      // A '/' in the password: the user information ends at the '@' the host follows.
      {"https://carol:pa/ss@pay.example.com/v3/charge", "pay.example.com", 443, "/v3/charge", "",
       "/charge"},
      {"https://carol:pa/ss@pay.example.com/v3/a@b?to=x@y", "pay.example.com", 443, "/v3/a@b",
       "to=x@y", "/a@b"},
      {"http://u:p@ss@h/x", "h", 80, "/x", "", "/x"},
      {"http://u:p?w@h/x?q=1", "h", 80, "/x", "q=1", "/x"},
      {"http://bob@h", "h", 80, "", "", "/h"},
      {"http://:@h:81/", "h", 81, "/", "", "/"},
      {"u:p@h/x", "h", 80, "/x", "", "/x"},
      // Ordinary URLs keep the '@' of their path or query.
      {"http://h/a@b", "h", 80, "/a@b", "", "/a@b"},
      {"http://h:8080/a@b", "h", 8080, "/a@b", "", "/a@b"},
      {"http://h/p?u=a:b@c", "h", 80, "/p", "u=a:b@c", "/p"},
      {"/cart/a@b?x=1", "", 80, "/cart/a@b", "x=1", "/a@b"},
  };
  for (const auto& c : cases) {
    const URL u = NewURL(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u.Url, c.text);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.Query, c.query);
    EXPECT_EQ(u.File, c.file);
    EXPECT_EQ(u.String().find("s3cret"), std::string::npos);
    EXPECT_EQ(u.String().find("ss@"), std::string::npos);
  }
  EXPECT_EQ(NewURL("http://alice:s3cret@api.example.com:8443/v1?q=1").String(),
            "http://api.example.com:8443/v1?q=1");
}

TEST(UrlTest, PrintedForms) {
  const URL u = NewURL("https://h:8443/a/b%20c.php?x=1&y=%20z");
  EXPECT_EQ(u.HostPort(), "h:8443");
  EXPECT_EQ(u.Domain(), "https://h");
  EXPECT_EQ(u.DomainPath(), "https://h:8443/a/b c.php");
  EXPECT_EQ(u.String(), "https://h:8443/a/b c.php?x=1&y= z");

  const URL plain = NewURL("/a/b?c=d");
  EXPECT_EQ(plain.Domain(), "");
  EXPECT_EQ(plain.DomainPath(), "/a/b");
  EXPECT_EQ(plain.String(), "/a/b?c=d");
  EXPECT_EQ(plain.HostPort(), "");
}

TEST(UrlTest, HostPortHidesWebPortsWhateverTheProtocol) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://h:443/x", "h"}, {"https://h:80/x", "h"}, {"http://h:abc/", "h"},
      {"http://h:-5/", "h"},   {"ftp://h/", "h"},       {"http://h:8080/", "h:8080"},
      {"h:+81", "h:81"},       {"https://h", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewURL(c.text).HostPort(), c.want) << c.text;
}

TEST(UrlTest, ParseQuery) {
  using Q = QueryValues;
  const struct {
    const char* text;
    Q want;
  } cases[] = {
      {"/p?a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"/p?&&x=1&", {{"x", {"1"}}}},
      {"/p?k=v=w", {{"k", {"v=w"}}}},
      {"/p?=v", {{"", {"v"}}}},
      {"/p", {}},
      // The query is decoded once by NewURL and once more here.
      {"/p?x=%2541", {{"x", {"A"}}}},
      {"/p?a=%26b", {{"a", {""}}, {"b", {""}}}},
      {"/p?a=1+2", {{"a", {"1 2"}}}},
      // Any malformed pair empties the whole result.
      {"/p?a=1;b=2", {}},
      {"/p?a=1&b=%zz", {}},
      {"/p?a=1&b=%25zz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewURL(c.text).ParseQuery(), c.want) << c.text;
}

TEST(UrlTest, ParsePort) {
  const HostPortParts with = ParsePort("h:1:2");
  EXPECT_EQ(with.host, "h");
  EXPECT_EQ(with.port, "1:2");
  EXPECT_TRUE(with.found);
  const HostPortParts without = ParsePort("h");
  EXPECT_EQ(without.host, "h");
  EXPECT_EQ(without.port, "");
  EXPECT_FALSE(without.found);
}

}  // namespace
}  // namespace tarvek::urlutil
