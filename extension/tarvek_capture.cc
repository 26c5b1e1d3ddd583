#include "tarvek_capture.h"

#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "contract/utf8.h"
#include "php_tarvek.h"
#include "tarvek_meter.h"
#include "tarvek_util.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

// The request array of `track` when the request has one and it is an array.
HashTable* RequestArray(int track) {
  zval* array = PG(http_globals)[track];
  if (array == nullptr || Z_TYPE_P(array) != IS_ARRAY) return nullptr;
  return Z_ARRVAL_P(array);
}

// The value stored under the string `key` of `ht` (a key reading as a decimal number is looked up
// as the engine stores it, as an integer key), or none.
zval* Entry(HashTable* ht, const char* key) {
  if (ht == nullptr || key == nullptr) return nullptr;
  zval** entry = nullptr;
  if (zend_symtable_find(ht, key, static_cast<uint>(strlen(key) + 1),
                         reinterpret_cast<void**>(&entry)) != SUCCESS ||
      entry == nullptr) {
    return nullptr;
  }
  return *entry;
}

// The string value under `key`, or none (missing, or of another type: an array cookie or header
// is not a text).
zval* StringEntry(HashTable* ht, const char* key) {
  zval* value = Entry(ht, key);
  return value != nullptr && Z_TYPE_P(value) == IS_STRING ? value : nullptr;
}

// A copy in request memory of the string value's first `max` bytes.
char* CopyCut(const zval* value, size_t max) {
  size_t length = static_cast<size_t>(Z_STRLEN_P(value));
  if (length > max) length = max;
  return estrndup(Z_STRVAL_P(value), static_cast<zend_uint>(length));
}

// Replaces a request text with `text` (which may be none), freeing the one it held.
void SetText(char** member, char* text) {
  if (*member != nullptr) efree(*member);
  *member = text;
}

// `*member` = the string value under `key` cut to `max`, when there is one.
void TakeServerEntry(HashTable* server, const char* key, char** member, size_t max) {
  zval* value = StringEntry(server, key);
  if (value != nullptr) SetText(member, CopyCut(value, max));
}

// The string value of the server entry for header `name` (made into its server key, as
// tarvek_get_header_ticket makes it), or none. Runs at every request start: a name of usual length
// is made into its key on the stack rather than in request memory.
zval* HeaderEntry(HashTable* server, const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  constexpr char kPrefix[] = "HTTP_";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  char local[256];
  const size_t length = strlen(name);
  if (length < sizeof(local) - kPrefixLength) {
    memcpy(local, kPrefix, kPrefixLength);
    memcpy(local + kPrefixLength, name, length + 1);
    tarvek_str_header(local);
    return StringEntry(server, local);
  }
  char* key = tarvek_get_header_ticket(name);
  zval* value = StringEntry(server, key);
  efree(key);
  return value;
}

// A session cookie's value leaves the process only as a one-way digest: the first 16 lower-case
// hex digits of its SHA-256, in request memory. The agent keys user counts on the id alone, so a
// digest counts the same users without carrying a bearer token to it.
char* SessionDigest(const zval* value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Z_STRVAL_P(value)),
         static_cast<size_t>(Z_STRLEN_P(value)), digest);
  static const char kHex[] = "0123456789abcdef";
  char* text = static_cast<char*>(emalloc(TARVEK_CAPTURE_DIGEST_HEX + 1));
  for (int i = 0; i < TARVEK_CAPTURE_DIGEST_HEX / 2; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  text[TARVEK_CAPTURE_DIGEST_HEX] = '\0';
  return text;
}

// Step 1: the command-line arguments joined by single blanks; a missing argument adds nothing
// but keeps its blank.
void TakeCommandLine(tarvek_request& req) {
  const int argc = SG(request_info).argc;
  char** argv = SG(request_info).argv;
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  smart_str joined = {nullptr, 0, 0};
  for (int i = 0; i < argc; ++i) {
    if (i > 0) smart_str_appendc(&joined, ' ');
    if (argv[i] != nullptr) smart_str_appends(&joined, argv[i]);
  }
  smart_str_0(&joined);
  SetText(&req.cli_arg0, joined.c);
}

// Step 6, cookies: the listed cookie names in order (their values as digests), then "TARVEK",
// then, when so set, the request id handed out in a new "TARVEK" cookie.
void TakeCookieUser(tarvek_request& req) {
  zend_is_auto_global("_COOKIE", sizeof("_COOKIE") - 1);
  HashTable* cookies = RequestArray(TRACK_VARS_COOKIE);
  if (cookies == nullptr || req.userid_flag == 1) return;

  const char* keys = TARVEK_G(trace_user_cookie_keys);
  if (keys != nullptr && keys[0] != '\0') {
    char* list = estrdup(keys);  // split on a copy; the setting stays as it is
    char* save = nullptr;
    for (char* item = strtok_r(list, ",", &save); item != nullptr && req.userid_flag == 0;
         item = strtok_r(nullptr, ",", &save)) {
      char* name = tarvek_util_trim(item);
      if (name[0] == '\0') continue;
      zval* value = StringEntry(cookies, name);
      if (value == nullptr) continue;
      SetText(&req.userid, SessionDigest(value));
      req.userid_flag = 1;
    }
    efree(list);
  }
  if (req.userid_flag == 0) {
    zval* value = StringEntry(cookies, "TARVEK");
    if (value != nullptr) {
      SetText(&req.userid, CopyCut(value, TARVEK_CAPTURE_TEXT_MAX));
      req.userid_flag = 1;
    }
  }
  if (req.userid_flag == 0 && TARVEK_G(trace_user_set_cookie)) {
    char id[24];
    const int length = snprintf(id, sizeof(id), "%lld", static_cast<long long>(req.iid));
    struct timeval now = {0, 0};
    tarvek_sys_gettimeofday(&now, nullptr);
    char path[] = "/";
    char name[] = "TARVEK";
    php_setcookie(name, sizeof(name) - 1, id, length, now.tv_sec + 86400, path, 1, nullptr, 0, 0, 1,
                  0);
    SetText(&req.userid, estrndup(id, static_cast<zend_uint>(length)));
  }
}

// Appends `text` up to its first zero byte and at most `max` bytes.
void AppendCut(smart_str* out, const char* text, size_t length, size_t max) {
  if (length > max) length = max;
  smart_str_appendl(out, text, strnlen(text, length));
}

// One "key=value\n" line of a string-keyed entry; `type_names_only` writes every value that is not
// a string as its type name.
void AppendLine(smart_str* out, const char* key, uint key_length, zval** data,
                bool type_names_only) {
  AppendCut(out, key, key_length > 0 ? key_length - 1 : 0, TARVEK_CAPTURE_KEY_MAX);
  smart_str_appendc(out, '=');
  zval* value = data != nullptr ? *data : nullptr;
  if (value != nullptr) {
    if (Z_TYPE_P(value) == IS_STRING) {
      AppendCut(out, Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)),
                TARVEK_CAPTURE_VALUE_MAX);
    } else if (Z_TYPE_P(value) == IS_ARRAY && !type_names_only) {
      smart_str full = {nullptr, 0, 0};
      tarvek_smart_str_zval_p(&full, value);
      if (full.c != nullptr) AppendCut(out, full.c, full.len, TARVEK_CAPTURE_VALUE_MAX);
      smart_str_free(&full);
    } else {
      smart_str_appends(out, tarvek_zval_type_str_p(value));
    }
  }
  smart_str_appendc(out, '\n');
}

// The lines of the string-keyed entries of `ht` (all, or those whose key begins with `prefix`).
int AppendLines(HashTable* ht, smart_str* out, const char* prefix, bool type_names_only) {
  if (ht == nullptr || out == nullptr) return 0;
  int lines = 0;
  HashPosition pos;
  zend_hash_internal_pointer_reset_ex(ht, &pos);
  for (; lines < TARVEK_CAPTURE_LINES_MAX; zend_hash_move_forward_ex(ht, &pos)) {
    char* key = nullptr;
    uint key_length = 0;
    ulong index = 0;
    const int kind = zend_hash_get_current_key_ex(ht, &key, &key_length, &index, 0, &pos);
    if (kind == HASH_KEY_NON_EXISTENT) break;
    if (kind != HASH_KEY_IS_STRING || key == nullptr) continue;
    if (prefix != nullptr && !tarvek_starts_with(key, prefix)) continue;
    zval** data = nullptr;
    if (zend_hash_get_current_data_ex(ht, reinterpret_cast<void**>(&data), &pos) != SUCCESS) {
      data = nullptr;
    }
    AppendLine(out, key, key_length, data, type_names_only);
    ++lines;
  }
  return lines;
}

// Whether the header name `name` (a line's text before its first "=") is one the agent always
// hides: trimmed of white space as the agent trims it (contract/utf8.h), without a leading
// "HTTP_", in lower case with "-" as "_", it is authorization, cookie or proxy_authorization. A
// name with any other byte above 0x7F never is (the agent's lower-casing of such a rune cannot give
// these ASCII names).
bool SecretHeaderName(const char* name, size_t length) {
  const std::string_view trimmed = tarvek::contract::TrimSpace(std::string_view(name, length));
  const auto* b = reinterpret_cast<const unsigned char*>(trimmed.data());
  const unsigned char* e = b + trimmed.size();
  if (e - b >= 5 && memcmp(b, "HTTP_", 5) == 0) b += 5;
  static const char* const kSecret[] = {"authorization", "cookie", "proxy_authorization"};
  for (const char* secret : kSecret) {
    if (static_cast<size_t>(e - b) != strlen(secret)) continue;
    bool same = true;
    for (const unsigned char* c = b; same && c < e; ++c) {
      unsigned char x = *c;
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
      if (x == '-') x = '_';
      same = x == static_cast<unsigned char>(secret[c - b]);
    }
    if (same) return true;
  }
  return false;
}

// Sends one message step: the meter started, the title and the text as the message's copies
// (earlier ones freed), then the packet. The writer clears the step after a good send; after a
// failed one (logged by the writer) request end frees the copies.
void SendMessage(int type, const char* title, const char* text) {
  tarvek_msg_step& step = TARVEK_G(tarvek_req).msg_step;
  tarvek_prof_res_start(&step.res);
  SetText(&step.msg, estrdup(title));
  SetText(&step.msg_desc, estrdup(text));
  tarvek_socket_send_type(type);
}

// The parameter message of one request array: built into `*member` while it is sent.
void SendParameters(int track, const char* title, char** member) {
  HashTable* ht = RequestArray(track);
  if (ht == nullptr) return;
  smart_str lines = {nullptr, 0, 0};
  if (tarvek_get_str_hashtable(ht, &lines) > 0) {
    smart_str_0(&lines);
    SetText(member, lines.c);
    lines.c = nullptr;
    SendMessage(PACKET_SECURE_MESSAGE, title, *member);
    SetText(member, nullptr);
  }
  smart_str_free(&lines);
}

}  // namespace

void tarvek_capture_request() {
  tarvek_request& req = TARVEK_G(tarvek_req);

  TakeCommandLine(req);

  // Arrays that the engine builds on first use exist from here on.
  static const char* const kGlobals[] = {"_REQUEST", "_POST", "_GET",   "_COOKIE",
                                         "_SERVER",  "_ENV",  "_FILES", "_SERVER"};
  for (const char* name : kGlobals) zend_is_auto_global(name, static_cast<uint>(strlen(name)));

  HashTable* server = RequestArray(TRACK_VARS_SERVER);
  if (server != nullptr) {
    // The user agent and the referer are taken whatever their trace switches say.
    TakeServerEntry(server, "HTTP_HOST", &req.host, TARVEK_CAPTURE_TEXT_MAX);
    TakeServerEntry(server, "REQUEST_URI", &req.uri, TARVEK_CAPTURE_TEXT_MAX);
    TakeServerEntry(server, "REQUEST_METHOD", &req.method, TARVEK_CAPTURE_SHORT_MAX);
    TakeServerEntry(server, "REMOTE_ADDR", &req.remote_ip, TARVEK_CAPTURE_SHORT_MAX);
    TakeServerEntry(server, "HTTP_USER_AGENT", &req.user_agent, TARVEK_CAPTURE_TEXT_MAX);
    TakeServerEntry(server, "HTTP_REFERER", &req.referer, TARVEK_CAPTURE_TEXT_MAX);

    if (TARVEK_G(trace_user_enabled)) {
      const char* ticket = TARVEK_G(trace_user_header_ticket);
      if (ticket == nullptr || ticket[0] == '\0') {
        SetText(&req.userid, nullptr);
        req.userid_flag = 0;
      } else if (zval* value = HeaderEntry(server, ticket)) {
        SetText(&req.userid, CopyCut(value, TARVEK_CAPTURE_TEXT_MAX));
        req.userid_flag = 1;
      }
    }
    if (TARVEK_G(trace_http_client_ip_header_key_enabled)) {
      // Kept whole: a list of addresses stays a list (the agent takes its first).
      zval* value = HeaderEntry(server, TARVEK_G(trace_http_client_ip_header_key));
      if (value != nullptr) SetText(&req.remote_ip, CopyCut(value, TARVEK_CAPTURE_SHORT_MAX));
    }
  }

  if (TARVEK_G(trace_user_enabled)) {
    if (TARVEK_G(trace_user_using_ip)) {
      if (req.remote_ip != nullptr) {
        SetText(&req.userid, estrdup(req.remote_ip));
        req.userid_flag = 1;
      }
    } else {
      TakeCookieUser(req);
    }
  }

  if (req.uri == nullptr && req.cli_arg0 != nullptr) {
    SetText(&req.uri, estrdup(req.cli_arg0));
    SetText(&req.host, estrdup("CLI"));
  }
}

void tarvek_capture_send_messages() {
  if (TARVEK_G(profile_http_parameter_enabled) &&
      tarvek_starts_with(TARVEK_REQ(uri), TARVEK_G(profile_http_parameter_url_prefix))) {
    tarvek_get_post_parameter();
    tarvek_get_get_parameter();
    tarvek_get_file_parameter();
  }
  if (TARVEK_G(profile_http_header_enabled)) tarvek_get_request_header();
}

void tarvek_get_post_parameter() {
  SendParameters(TRACK_VARS_POST, "POST Parameter", &TARVEK_REQ(param_post));
}

void tarvek_get_get_parameter() {
  SendParameters(TRACK_VARS_GET, "GET Parameter", &TARVEK_REQ(param_get));
}

void tarvek_get_file_parameter() {
  SendParameters(TRACK_VARS_FILES, "FILE Parameter", &TARVEK_REQ(param_file));
}

void tarvek_get_request_header() {
  HashTable* server = RequestArray(TRACK_VARS_SERVER);
  if (server == nullptr) return;
  smart_str lines = {nullptr, 0, 0};
  if (tarvek_get_str_hashtable_prefix(server, &lines, "HTTP_") > 0) {
    smart_str hidden = {nullptr, 0, 0};
    tarvek_hide_secret_headers(lines.c, lines.len, &hidden);
    smart_str_0(&hidden);
    SendMessage(PACKET_MESSAGE, "HTTP-HEADERS", hidden.c);
    smart_str_free(&hidden);
  }
  smart_str_free(&lines);
}

void tarvek_hide_secret_headers(const char* text, size_t length, smart_str* out) {
  const char* end = text + length;
  for (const char* line = text; line <= end;) {
    const char* stop =
        static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (stop == nullptr) stop = end;
    const char* eq = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(stop - line)));
    if (eq != nullptr && SecretHeaderName(line, static_cast<size_t>(eq - line))) {
      smart_str_appendl(out, line, static_cast<size_t>(eq - line));
      smart_str_appendl(out, "=#", 2);
    } else {
      smart_str_appendl(out, line, static_cast<size_t>(stop - line));
    }
    if (stop == end) break;
    smart_str_appendc(out, '\n');
    line = stop + 1;
  }
}

int tarvek_get_str_hashtable(HashTable* ht, smart_str* text) {
  return AppendLines(ht, text, nullptr, false);
}

int tarvek_get_str_hashtable_prefix(HashTable* ht, smart_str* text, const char* prefix) {
  if (prefix == nullptr) return 0;
  return AppendLines(ht, text, prefix, true);
}

char* tarvek_get_header(const char* name) {
  zval* value = HeaderEntry(RequestArray(TRACK_VARS_SERVER), name);
  return value == nullptr ? nullptr : estrndup(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

char* tarvek_find_str_http_global(int track, const char* key) {
  if (track < TRACK_VARS_POST || track > TRACK_VARS_REQUEST) return nullptr;
  zval* value = StringEntry(RequestArray(track), key);
  return value == nullptr ? nullptr : estrndup(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

long tarvek_find_long_http_global(int track, const char* key) {
  if (track < TRACK_VARS_POST || track > TRACK_VARS_REQUEST) return 0;
  zval* value = Entry(RequestArray(track), key);
  if (value == nullptr) return 0;
  switch (Z_TYPE_P(value)) {
    case IS_LONG:
    case IS_BOOL:
      return Z_LVAL_P(value);
    case IS_DOUBLE: {
      // Cut toward zero; a value out of a long's range (or not a number) gives 0.
      const double number = Z_DVAL_P(value);
      const double limit = 9223372036854775808.0;  // 2^63
      return number > -limit && number < limit ? static_cast<long>(number) : 0;
    }
    case IS_STRING:
      return strtol(Z_STRVAL_P(value), nullptr, 10);
    default:
      return 0;
  }
}

int tarvek_get_response_header(zend_llist* headers) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (req.headers != nullptr) {
    efree(req.headers);
    req.headers = nullptr;
  }
  if (headers == nullptr) return 0;
  smart_str text = {nullptr, 0, 0};
  int lines = 0;
  zend_llist_position pos = nullptr;
  for (auto* h = static_cast<sapi_header_struct*>(zend_llist_get_first_ex(headers, &pos));
       h != nullptr; h = static_cast<sapi_header_struct*>(zend_llist_get_next_ex(headers, &pos))) {
    smart_str_appendl(&text, h->header, h->header_len);
    smart_str_appendc(&text, '\n');
    ++lines;
  }
  smart_str_0(&text);
  req.headers = text.c;
  return lines;
}
