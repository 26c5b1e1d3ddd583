// URL: a URL text split into protocol, host, port, path, query and file, without validation.
//
// The split is a few plain substring searches (see NewURL). User information ("user:password@"
// after "://", or at the start of a text without "://") is dropped first, found by the rule that
// the connection masking uses (contract::UserinfoEnd): it never reaches a field but Url, and the
// call is filed under the host and port that follow it. Nothing else is recognised: no fragment
// ('#' stays in the path or the query), no brackets around IPv6 literals (the host part splits at
// its first ':', so "[::1]:8080" gives the host "["), and no letter case is changed. Service names
// and statistics keys are hashed from these fields, so every rule here, odd ones included, is kept
// exactly. Nothing in this file throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::urlutil {

// Query parameters: key to values, repeated keys collecting their values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct HostPortParts {
  std::string host;
  std::string port;
  bool found = false;
};

// Splits at the first ':': the text before it, the text after it and true; without ':' the whole
// text, the empty text and false.
HostPortParts ParsePort(std::string_view host_port);

// The fields are filled once by NewURL and not changed afterwards.
struct URL {
  std::string Url;       // the text that was parsed, user information included: never sent
  std::string Protocol;  // before the first "://" (case kept), or empty
  std::string Host;      // the host part without the port
  std::string RawPath;   // the path as written, starting with its '/', or empty
  std::string Path;      // RawPath percent-decoded ('+' kept), or RawPath when that fails
  std::string RawPort;   // after the first ':' of the host part, or empty
  int64_t Port = 0;      // see NewURL
  std::string RawQuery;  // after the first '?', or empty
  std::string Query;     // RawQuery percent-decoded ('+' as blank), or RawQuery when that fails
  std::string File;      // from the last '/' before the query on, or empty

  // Protocol "://" (when set), Host, ':' RawPort (when set), Path, '?' Query (when set): the
  // decoded path and query.
  std::string String() const;
  // Protocol "://" (when set), then Host.
  std::string Domain() const;
  // Domain, ':' RawPort (when set), then Path.
  std::string DomainPath() const;
  // Host alone when Port is below 1, 80 or 443 (whatever the protocol); else "host:port".
  std::string HostPort() const;
  // The decoded Query read as form pairs: split at '&' (empty pairs skipped), key and value at
  // the first '=' (no '=' gives the empty value), each percent-decoded once more with '+' as a
  // blank. Any malformed pair (a bad escape, or a ';' in the pair) gives an empty map.
  QueryValues ParseQuery() const;
};

// Splits `text`, in this order:
//  0. the user information is dropped with its '@': contract::UserinfoEnd of the text after the
//     first "://" before any '?' (of the whole text when there is none), so
//     "http://alice:pw@api:8443/v1" splits as "http://api:8443/v1" and
//     "https://carol:pa/ss@pay.example.com/v3" as "https://pay.example.com/v3";
//  1. the text after the first '?' is the query; the work text is what comes before it;
//  2. File is the work text from its last '/' on (the slashes of "://" count, so "http://h"
//     gives "/h");
//  3. Protocol is the text before the first "://", and the work text continues after it;
//  4. the rest from its first '/' on is the raw path, the text before it the host part;
//  5. ParsePort of the host part: with a ':', Host and RawPort are its two sides and Port the
//     decimal value of RawPort (0 when empty or not a number); without one, Port is 443 when
//     Protocol is exactly "https" and 80 otherwise, no protocol included.
URL NewURL(std::string_view text);

}  // namespace tarvek::urlutil
