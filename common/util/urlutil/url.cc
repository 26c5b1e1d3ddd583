#include "common/util/urlutil/url.h"

#include "common/base/format.h"
#include "common/base/strconv.h"
#include "contract/connection_mask.h"

namespace tarvek::urlutil {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every %XX escape; `plus_is_blank` turns '+' into ' '. False when a '%' is not followed
// by two hexadecimal digits.
bool Unescape(std::string_view text, bool plus_is_blank, std::string& out) {
  // Most paths and queries have nothing to decode: one scan, then one copy.
  const size_t first = text.find_first_of(plus_is_blank ? std::string_view("%+") : "%");
  if (first == std::string_view::npos) {
    out.assign(text);
    return true;
  }
  out.clear();
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

HostPortParts ParsePort(std::string_view host_port) {
  const size_t colon = host_port.find(':');
  if (colon == std::string_view::npos) return {std::string(host_port), std::string(), false};
  return {std::string(host_port.substr(0, colon)), std::string(host_port.substr(colon + 1)), true};
}

URL NewURL(std::string_view text) {
  URL u;
  u.Url.assign(text);

  // The user information goes before anything else is split, so that neither a host, a port, a
  // path nor a file is ever cut from it.
  std::string without_userinfo;
  const size_t sep = text.substr(0, text.find('?')).find("://");
  const size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  if (const size_t at = contract::UserinfoEnd(text.substr(authority));
      at != std::string_view::npos) {
    without_userinfo.append(text.substr(0, authority)).append(text.substr(authority + at + 1));
    text = without_userinfo;
  }

  std::string_view work = text;
  std::string_view query;
  if (const size_t q = work.find('?'); q != std::string_view::npos) {
    query = work.substr(q + 1);
    work = work.substr(0, q);
  }
  if (const size_t slash = work.rfind('/'); slash != std::string_view::npos) {
    u.File.assign(work.substr(slash));
  }
  if (const size_t sep = work.find("://"); sep != std::string_view::npos) {
    u.Protocol.assign(work.substr(0, sep));
    work = work.substr(sep + 3);
  }
  std::string_view host_part = work;
  std::string_view raw_path;
  if (const size_t slash = work.find('/'); slash != std::string_view::npos) {
    raw_path = work.substr(slash);
    host_part = work.substr(0, slash);
  }

  if (const size_t colon = host_part.find(':'); colon != std::string_view::npos) {
    u.Host.assign(host_part.substr(0, colon));
    u.RawPort.assign(host_part.substr(colon + 1));
    u.Port = ParseInt(u.RawPort).Or(0);
  } else {
    u.Host.assign(host_part);
    u.Port = u.Protocol == "https" ? 443 : 80;
  }

  u.RawPath.assign(raw_path);
  if (!Unescape(raw_path, false, u.Path)) u.Path = u.RawPath;
  u.RawQuery.assign(query);
  if (!Unescape(query, true, u.Query)) u.Query = u.RawQuery;
  return u;
}

std::string URL::String() const {
  std::string out = Domain();
  if (!RawPort.empty()) out.append(":").append(RawPort);
  out.append(Path);
  if (!Query.empty()) out.append("?").append(Query);
  return out;
}

std::string URL::Domain() const {
  if (Protocol.empty()) return Host;
  return Protocol + "://" + Host;
}

std::string URL::DomainPath() const {
  std::string out = Domain();
  if (!RawPort.empty()) out.append(":").append(RawPort);
  out.append(Path);
  return out;
}

std::string URL::HostPort() const {
  if (Port < 1 || Port == 80 || Port == 443) return Host;
  return Sprintf("%s:%d", Host, Port);
}

QueryValues URL::ParseQuery() const {
  QueryValues values;
  std::string_view rest = Query;
  std::string key;
  std::string value;
  while (!rest.empty()) {
    std::string_view pair = rest;
    if (const size_t amp = rest.find('&'); amp != std::string_view::npos) {
      pair = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    } else {
      rest = {};
    }
    if (pair.find(';') != std::string_view::npos) return {};
    if (pair.empty()) continue;
    std::string_view raw_key = pair;
    std::string_view raw_value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    if (!Unescape(raw_key, true, key) || !Unescape(raw_value, true, value)) return {};
    values[key].push_back(value);
  }
  return values;
}

}  // namespace tarvek::urlutil
