// The server layer's share of a request: the automatic request arrays on first use and the
// cookies a request sets in its response.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

// The automatic globals and the slot of each in PG(http_globals); -1: no slot of its own.
struct AutoGlobal {
  std::string_view name;
  // Value used as an index into pg.http_globals, so any non-negative value here must be a valid
  // TRACK_VARS_* slot.
  int track;
};
constexpr AutoGlobal kAutoGlobals[] = {
    {"_GET", TRACK_VARS_GET},         {"_POST", TRACK_VARS_POST},
    {"_COOKIE", TRACK_VARS_COOKIE},   {"_SERVER", TRACK_VARS_SERVER},
    {"_ENV", TRACK_VARS_ENV},         {"_FILES", TRACK_VARS_FILES},
    {"_REQUEST", TRACK_VARS_REQUEST}, {"GLOBALS", -1},
};

// An empty text gives false, since there is no byte in it to match.
bool HasAny(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

// Letters, digits and "-_." stay; a blank becomes '+'; every other byte %XX (upper-case hex).
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves for the case where no byte needs escaping; each escaped byte turns one byte into
  // three, so the string may still grow.
  out.reserve(text.size());
  for (char ch : text) {
    // The shifts and masks below need an unsigned byte. Where char is signed, a byte such as 0xC3
    // would be negative and c >> 4 would index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low half: '/' is 0x2F, giving 2 and 15, hence "%2F". The text "a
      // b/c" comes out as "a+b%2Fc".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Turns a pointer and length pair into an owned string. A null pointer or a length of zero or less
// becomes the empty string, so optional arguments of php_setcookie need no null checks of their
// own. The length decides the end, not a NUL.
std::string Text(const char* text, int length) {
  if (text == nullptr || length <= 0) return {};
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace
}  // namespace tarvek::engine

namespace {

// Appends the cookie's "Set-Cookie: ..." line to the response's header list.
void AddSetCookieHeader(const std::string& name, const std::string& value, time_t expires,
                        const std::string& path, const std::string& domain, bool secure,
                        bool httponly) {
  std::string line = "Set-Cookie: " + name + "=" + value;
  // A zero or negative time adds no expires attribute, which browsers treat as a cookie for the
  // current session.
  if (expires > 0) {
    struct tm when;
    char date[64];
    // The _r form writes into the local struct rather than a static buffer that other threads
    // could overwrite.
    gmtime_r(&expires, &when);
    strftime(date, sizeof date, "%a, %d-%b-%Y %H:%M:%S GMT", &when);
    line += "; expires=";
    line += date;
  }
  if (!path.empty()) line += "; path=" + path;
  if (!domain.empty()) line += "; domain=" + domain;
  if (secure) line += "; secure";
  if (httponly) line += "; httponly";
  sapi_header_struct header;
  // The header entry outlives line, so its text is a request-memory copy; header_len leaves out
  // the terminating NUL.
  header.header = estrndup(line.data(), static_cast<zend_uint>(line.size()));
  header.header_len = static_cast<zend_uint>(line.size());
  zend_llist_add_element(&SG(sapi_headers).headers, &header);
}

}  // namespace

using tarvek::engine::OutputKind;
using tarvek::engine::OutputRecord;

// Returns 1 for a name in the table and 0 otherwise, and as a side effect makes sure that the
// array behind the name exists. The comparison is exact and case-sensitive, and name_len must not
// count a terminating NUL: "_GET" has length 4.
zend_bool zend_is_auto_global(const char* name, uint name_len) {
  if (name == nullptr) return 0;
  const std::string_view wanted(name, name_len);
  for (const auto& global : tarvek::engine::kAutoGlobals) {
    if (global.name != wanted) continue;
    if (global.track >= 0) {
      // Bound by reference so that the new array lands in the thread's own slot. Current() ends in
      // Fatal on an unattached thread, but is reached only for names that have a slot.
      zval*& slot = tarvek::engine::internal::Current()->pg.http_globals[global.track];
      // An array already present is kept, so repeated calls do not wipe what the request has
      // stored there.
      if (slot == nullptr) {
        MAKE_STD_ZVAL(slot);
        array_init(slot);
      }
    }
    return 1;
  }
  return 0;
}

// Validates first, then adds the header and emits a record of the same cookie. A refused cookie
// raises a warning and returns FAILURE before either output is touched.
int php_setcookie(char* name, int name_len, char* value, int value_len, time_t expires, char* path,
                  int path_len, char* domain, int domain_len, int secure, int url_encode,
                  int httponly) {
  using tarvek::engine::HasAny;
  const std::string cookie_name = tarvek::engine::Text(name, name_len);
  const std::string cookie_value = tarvek::engine::Text(value, value_len);
  // The length is given explicitly: \013 and \014 are single bytes (vertical tab and form feed),
  // which makes nine. '=' is refused here because it ends the name in the header; the value list
  // below allows it.
  static constexpr std::string_view kNameRefused("=,; \t\r\n\013\014", 9);
  static constexpr std::string_view kValueRefused(",; \t\r\n\013\014", 8);
  if (cookie_name.empty()) {
    zend_error(E_WARNING, "Cookie names must not be empty");
    return FAILURE;
  }
  if (HasAny(cookie_name, kNameRefused)) {
    zend_error(E_WARNING,
               "Cookie names cannot contain any of the following '=,; \\t\\r\\n\\013\\014'");
    return FAILURE;
  }
  // Only raw values are checked. With encoding on, none of these bytes survives: "a;b" becomes
  // "a%3Bb" and blanks become '+'.
  if (url_encode == 0 && HasAny(cookie_value, kValueRefused)) {
    zend_error(E_WARNING,
               "Cookie values cannot contain any of the following ',; \\t\\r\\n\\013\\014'");
    return FAILURE;
  }
  AddSetCookieHeader(cookie_name,
                     url_encode != 0 ? tarvek::engine::UrlEncode(cookie_value) : cookie_value,
                     expires, tarvek::engine::Text(path, path_len),
                     tarvek::engine::Text(domain, domain_len), secure != 0, httponly != 0);
  OutputRecord record;
  record.kind = OutputKind::kCookie;
  record.thread = tarvek::engine::internal::Current()->number;
  record.cookie.name = cookie_name;
  // Encoded by the same rule as the header, so the record holds the value as it was sent.
  record.cookie.value = url_encode != 0 ? tarvek::engine::UrlEncode(cookie_value) : cookie_value;
  // Stored unfiltered, so a zero or negative time is kept here although the header omits it.
  record.cookie.expires = static_cast<int64_t>(expires);
  record.cookie.path = tarvek::engine::Text(path, path_len);
  record.cookie.domain = tarvek::engine::Text(domain, domain_len);
  record.cookie.secure = secure != 0;
  record.cookie.httponly = httponly != 0;
  tarvek::engine::internal::Emit(std::move(record));
  return SUCCESS;
}
