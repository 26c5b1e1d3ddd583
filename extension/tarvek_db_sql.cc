#include "tarvek_db_sql.h"

#include <locale.h>
#include <string.h>
#include <strings.h>
#include <wctype.h>

#include <map>
#include <vector>

#include "tarvek_db_error.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

// ---- The agent's masking rule, byte for byte ---------------------------------------------------
// The agent splits the text into items, reads key=value pairs with keys and values trimmed of
// Unicode white space, compares keys after Unicode lower-casing, and writes every pair back as
// key=value. The same steps are taken here on the same bytes, so the stored text is exactly the
// text the agent makes of the raw one.

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t rune;
  size_t size;
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One UTF-8 sequence at `pos`; anything that is not one decodes as the error rune of one byte.
Rune DecodeRune(std::string_view s, size_t pos) {
  const size_t n = s.size() - pos;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  if (c0 < 0xC2) return bad;
  if (c0 < 0xE0) {
    if (n < 2 || !IsContinuation(at(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 3) return bad;
    const unsigned char c1 = at(1);
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !IsContinuation(at(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 4) return bad;
    const unsigned char c1 = at(1);
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !IsContinuation(at(2)) || !IsContinuation(at(3))) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Rune d = DecodeRune(s, start);
    if (!IsSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           IsContinuation(static_cast<unsigned char>(s[begin]))) {
      --begin;
    }
    const Rune d = DecodeRune(s, begin);
    if (begin + d.size != end) break;
    if (!IsSpaceRune(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// The C.UTF-8 case table; without it only ASCII letters change case. Made once, never freed.
locale_t CaseLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(0) || r > 0x10FFFF) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Lower case rune by rune; bytes that are not UTF-8 stay. The result can be longer or shorter
// than the text, and the agent takes positions in it for positions in the text: so does this.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(LowerRune(c)));
      ++pos;
      continue;
    }
    const Rune d = DecodeRune(s, pos);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[pos]);
    } else {
      AppendRune(out, LowerRune(d.rune));
    }
    pos += d.size;
  }
  return out;
}

bool IsPasswordKey(std::string_view key) {
  const std::string folded = Lower(key);
  return folded == "password" || folded == "pwd" || folded == "passwd";
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, begin)) {
    parts.push_back(text.substr(begin, at - begin));
    begin = at + separator.size();
  }
  parts.push_back(text.substr(begin));
  return parts;
}

// One pass over the items that `separator` cuts: pairs written back as key=value (a key repeated
// shows its last value everywhere), a password value "#", keeping the items it runs on into past
// the other pass's separator.
std::string MaskPairs(std::string_view text, std::string_view separator,
                      std::string_view other_separator) {
  const std::vector<std::string_view> tokens = Split(text, separator);
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  std::map<std::string, std::string> values;
  for (std::string_view token : tokens) {
    std::string key;
    const size_t at = Lower(token).find('=');
    if (at != std::string::npos && at + 1 <= token.size()) {
      key = std::string(TrimSpace(token.substr(0, at)));
      if (!key.empty()) values.insert_or_assign(key, std::string(TrimSpace(token.substr(at + 1))));
    }
    keys.push_back(std::move(key));
  }
  for (auto& [key, value] : values) {
    if (!IsPasswordKey(key)) continue;
    std::string masked = "#";
    if (const size_t cut = value.find(other_separator);
        cut != std::string::npos && value.find('=', cut) != std::string::npos) {
      masked.append(value, cut);
    }
    value = std::move(masked);
  }
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.append(separator);
    if (keys[i].empty()) {
      out.append(tokens[i]);
    } else {
      out.append(keys[i]).append("=").append(values.find(keys[i])->second);
    }
  }
  return out;
}

// The password of every "scheme://user:password@host" authority becomes "#".
std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const size_t start = pos + 3;
    size_t end = text.find_first_of("/?# \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && authority.substr(colon + 1, at - colon - 1) != "#") {
        out.append(text.substr(done, start + colon + 1 - done)).append("#");
        done = start + at;
      }
    }
    pos = end;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

// "cci:CUBRID:host:port:db:user:password:?properties": the password field becomes "#". It runs
// from the sixth ':' to the ":?" that opens the properties, else to a closing ':', else to the end.
std::string MaskCubridPassword(std::string text) {
  static constexpr char kPrefix[] = "cci:cubrid:";
  constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
  if (text.size() < kPrefixLen || strncasecmp(text.c_str(), kPrefix, kPrefixLen) != 0) return text;
  size_t start = kPrefixLen;
  for (int field = 0; field < 4; ++field) {  // host, port, database, user
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) return text;
    start = colon + 1;
  }
  size_t end = text.find(":?", start);
  if (end == std::string::npos) end = text.back() == ':' ? text.size() - 1 : text.size();
  if (end <= start || text.compare(start, end - start, "#") == 0) return text;
  std::string masked = text.substr(0, start);
  masked.append("#").append(text, end, std::string::npos);
  return masked;
}

// ---- Request record ----------------------------------------------------------------------------

tarvek_sql_step& SqlStep() { return TARVEK_REQ(sql_step); }

void FreeText(char** text) {
  if (*text != nullptr) efree(*text);
  *text = nullptr;
}

bool HasArgs(zval* arg_top, int arg_count) {
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY && arg_count >= 1;
}

HashTable* ArgTable(zval* arg_top) {
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY ? Z_ARRVAL_P(arg_top) : nullptr;
}

void ReportSql(int start) {
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_SQL);
}

int64_t ClassObject(const tarvek_func* func) { return func != nullptr ? func->class_object : 0; }

// ---- Connection texts of a statement -----------------------------------------------------------

// Key of the argument: the exact connection, else the newest of the type.
void KeyOfArg(tarvek_func* func, zval* arg_top, int position, int32_t db_type) {
  tarvek_prof_sql_step(tarvek_zval_set_resource(func, ArgTable(arg_top), position), db_type);
}

// Key of the argument when above 0; else the newest of the type (`newest`) or kept.
void KeyOfArgIfAbove0(tarvek_func* func, zval* arg_top, int position, int32_t db_type,
                      bool newest) {
  const int64_t key = tarvek_zval_set_resource(func, ArgTable(arg_top), position);
  if (key > 0) {
    tarvek_prof_sql_step(key, db_type);
  } else if (newest) {
    tarvek_prof_sql_step_db_type(db_type);
  }
}

// Key of the argument's object handle when it is an object (then also the call's z_resource);
// else kept.
void ObjectKeyOfArg(tarvek_func* func, zval* arg_top, int position, int32_t db_type) {
  const zval* arg = tarvek_prof_arg(arg_top, position);
  if (arg == nullptr || Z_TYPE_P(arg) != IS_OBJECT) return;
  tarvek_prof_sql_step(tarvek_zval_set_resource(func, ArgTable(arg_top), position), db_type);
}

// The connection of a mysqli method (code 20, the object value it runs on). An object that the
// procedural functions registered by its handle instead (code 22: a link of mysqli_connect, a
// statement of mysqli_stmt_init) names its own connection before the newest of code 20 is taken:
// scripts mix both forms on one object, and the newest object connection may be another database.
void MysqliMethodStep(const tarvek_func* func) {
  const int64_t key = ClassObject(func);
  if (tarvek_db_con_find(key, TARVEK_DB_MYSQLI) == nullptr && func != nullptr &&
      func->object != nullptr && Z_TYPE_P(func->object) == IS_OBJECT) {
    const int64_t handle = tarvek_zval_object_key(func->object);
    if (tarvek_db_con_find(handle, TARVEK_DB_MYSQLI_FN) != nullptr) {
      tarvek_prof_sql_step(handle, TARVEK_DB_MYSQLI_FN);
      return;
    }
  }
  tarvek_prof_sql_step(key, TARVEK_DB_MYSQLI);
}

void AttachIfEnabled(zval* params) {
  if (TARVEK_G(profile_sql_param_enabled)) tarvek_prof_sql_attach_param(params);
}

// ---- Redis command texts -----------------------------------------------------------------------

bool IsWord(const zval* value, const char* word) {
  return value != nullptr && Z_TYPE_P(value) == IS_STRING &&
         static_cast<size_t>(Z_STRLEN_P(value)) == strlen(word) &&
         strncasecmp(Z_STRVAL_P(value), word, strlen(word)) == 0;
}

// The arguments of a command whose first argument names it: AUTH writes that word alone, HELLO
// drops the two values (user name and password) after its AUTH; anything else writes every
// argument.
void AppendCommandArgs(smart_str* text, HashTable* args) {
  zval* first = nullptr;
  void* data = nullptr;
  if (zend_hash_index_find(args, 0, &data) == SUCCESS) first = *static_cast<zval**>(data);
  const bool auth = IsWord(first, "AUTH");
  const bool hello = IsWord(first, "HELLO");
  if (!auth && !hello) {
    tarvek_smart_str_zval_array(text, args);
    return;
  }
  HashPosition pos;
  int written = 0;
  int skip = 0;
  for (zend_hash_internal_pointer_reset_ex(args, &pos);
       zend_hash_get_current_data_ex(args, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(args, &pos)) {
    zval* value = *static_cast<zval**>(data);
    if (skip > 0) {
      --skip;
      continue;
    }
    if (written > 0) smart_str_appendc(text, ',');
    tarvek_smart_str_zval_p(text, value);
    ++written;
    if (auth) break;
    if (written > 1 && IsWord(value, "AUTH")) skip = 2;
  }
}

// full name "(" arguments ")"; Redis::auth writes no argument.
int RedisRoutine(tarvek_func* func, zval* arg_top, int arg_count, int start, bool command) {
  if (!start) {
    tarvek_prof_sql_exec_end(func, TARVEK_DB_REDIS);
    return 1;
  }
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.sql);
  smart_str text = {nullptr, 0, 0};
  smart_str_appends(&text, func != nullptr && func->full_name != nullptr ? func->full_name : "");
  smart_str_appendc(&text, '(');
  const bool is_auth =
      func != nullptr && func->name != nullptr && strcasecmp(func->name, "auth") == 0;
  if (!is_auth) {
    if (command) {
      AppendCommandArgs(&text, Z_ARRVAL_P(arg_top));
    } else {
      tarvek_smart_str_zval_array(&text, Z_ARRVAL_P(arg_top));
    }
  }
  smart_str_appendc(&text, ')');
  smart_str_0(&text);
  step.sql = text.c;
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_REDIS);
  return 1;
}

// ---- Prepares
// ------------------------------------------------------------------------------------

// Start call of a prepare: the state report and `result_flag`; false when there are no arguments.
bool PrepareStart(tarvek_func* func, zval* arg_top, int arg_count) {
  ReportSql(1);
  if (func != nullptr) func->result_flag = 1;
  return HasArgs(arg_top, arg_count);
}

int PrepareEnd(tarvek_func* func, int32_t db_type) {
  ReportSql(0);
  tarvek_prof_sql_result_false(func, db_type);
  return 1;
}

}  // namespace

// ---- Shared rules ------------------------------------------------------------------------------

std::string tarvek_db_mask_connection_agent(std::string_view text) {
  if (text.empty()) return std::string();
  return MaskUrlPasswords(MaskPairs(MaskPairs(text, " ", ";"), ";", " "));
}

std::string tarvek_db_mask_connection(std::string_view text) {
  // The agent's rule is not always its own fixed point: the "#" it writes ends a URL authority
  // when read again, so a text holding two URLs ("x://a:b@c://d:e@f") keeps the second password
  // the first time and loses it the second. Applied until nothing changes, the stored text hides
  // every password the rule can find and is a text the agent leaves as it is.
  std::string masked = tarvek_db_mask_connection_agent(text);
  for (int round = 0; round < 8; ++round) {
    std::string again = tarvek_db_mask_connection_agent(masked);
    if (again == masked) break;
    masked = std::move(again);
  }
  return MaskCubridPassword(std::move(masked));
}

char* tarvek_db_con_str_from_zval(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) return nullptr;
  // The engine's texts are counted; the stored text is read up to its first NUL, as every
  // reader of the record does.
  const char* raw = Z_STRVAL_P(value);
  const std::string masked =
      tarvek_db_mask_connection(std::string_view(raw, strnlen(raw, Z_STRLEN_P(value))));
  return estrndup(masked.data(), static_cast<uint>(masked.size()));
}

char* tarvek_prof_sql_param_str(HashTable* params) {
  if (params == nullptr) return nullptr;
  smart_str text = {nullptr, 0, 0};
  tarvek_smart_str_limit_zval_array(&text, params, kTarvekSqlParamItems, kTarvekSqlParamValueMax);
  if (text.len == 0) {
    smart_str_free(&text);
    return nullptr;
  }
  smart_str_0(&text);
  return text.c;
}

int tarvek_prof_sql_attach_param(zval* params) {
  if (params == nullptr || Z_TYPE_P(params) != IS_ARRAY) return 0;
  tarvek_sql_step& step = SqlStep();
  char* text = tarvek_prof_sql_param_str(Z_ARRVAL_P(params));
  FreeText(&step.param_str);
  step.param_str = text;
  step.param_flag = 1;
  step.param_type = 0;
  return 1;
}

void tarvek_prof_sql_clear_param() {
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.param_str);
  step.param_flag = 0;
  step.param_type = 0;
}

void tarvek_prof_sql_exec_start(tarvek_func* func) {
  ReportSql(1);
  if (TARVEK_G(profile_sql_resource_enabled)) {
    tarvek_prof_res_start_all(&SqlStep().res);
  } else {
    tarvek_prof_res_start(&SqlStep().res);
  }
  if (func != nullptr) func->result_flag = 1;
}

void tarvek_prof_sql_exec_end(tarvek_func* func, int32_t db_type) {
  ReportSql(0);
  if (TARVEK_G(profile_sql_resource_enabled)) {
    tarvek_prof_res_end_all(&SqlStep().res);
  } else {
    tarvek_prof_res_end(&SqlStep().res);
  }
  tarvek_prof_sql_result_false(func, db_type);
  tarvek_socket_send_type(PACKET_DB_SQL);
  // The step is written: its parameters must not travel with the next one.
  tarvek_prof_sql_clear_param();
}

void tarvek_prof_sql_set_sql(const zval* value) {
  tarvek_sql_step& step = SqlStep();
  FreeText(&step.sql);
  if (value != nullptr && Z_TYPE_P(value) == IS_STRING) {
    step.sql = estrndup(Z_STRVAL_P(value), static_cast<uint>(Z_STRLEN_P(value)));
  }
}

zval* tarvek_prof_arg(zval* arg_top, int position) {
  HashTable* args = ArgTable(arg_top);
  void* data = nullptr;
  if (args == nullptr || position < 0 ||
      zend_hash_index_find(args, static_cast<ulong>(position), &data) != SUCCESS) {
    return nullptr;
  }
  return *static_cast<zval**>(data);
}

// ---- Queries -----------------------------------------------------------------------------------

int tarvek_prof_exec_mysql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MYSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MYSQL);
  }
  return 1;
}

int tarvek_prof_exec_mysql_db_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  if (arg_count >= 3) {
    KeyOfArg(func, arg_top, 2, TARVEK_DB_MYSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MYSQL);
  }
  return 1;
}

int tarvek_prof_exec_mysqli_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI_FN), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  return 1;
}

int tarvek_prof_exec_mysqli_obj_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  return 1;
}

int tarvek_prof_exec_pdo_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PDO), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_PDO);
  return 1;
}

int tarvek_prof_exec_psql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 2) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
  }
  return 1;
}

int tarvek_prof_exec_mssql_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MSSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MSSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MSSQL);
  }
  return 1;
}

int tarvek_prof_exec_odbc_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_ODBC), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_ODBC, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_redis_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/false);
}

int tarvek_prof_exec_redis_command(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/true);
}

int tarvek_prof_exec_redis_rawcommand(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return RedisRoutine(func, arg_top, arg_count, start, /*command=*/true);
}

// ---- Queries with their parameters in the call -------------------------------------------------

int tarvek_prof_exec_odbc_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_ODBC), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  return 1;
}

int tarvek_prof_exec_psql_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    const zval* link = tarvek_prof_arg(arg_top, 0);
    if (link != nullptr && Z_TYPE_P(link) == IS_RESOURCE) {
      tarvek_zval_set_resource(func, ArgTable(arg_top), 0);
    }
  }
  AttachIfEnabled(tarvek_prof_arg(arg_top, arg_count >= 3 ? 2 : 1));
  return 1;
}

int tarvek_prof_exec_psql_query_param(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_PGSQL), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
    AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
    AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  }
  return 1;
}

int tarvek_prof_exec_sqlsrv_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_SQLSRV), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_SQLSRV, /*newest=*/false);
  AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  return 1;
}

int tarvek_prof_exec_mysqli_exec_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI_FN), 1;
  tarvek_prof_sql_exec_start(func);
  // The SQL text goes before the test for arguments: a call without them sends no SQL text.
  FreeText(&SqlStep().sql);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  if (arg_count >= 3) AttachIfEnabled(tarvek_prof_arg(arg_top, 2));
  return 1;
}

int tarvek_prof_exec_mysqli_obj_exec_query(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start) {
  if (!start) return tarvek_prof_sql_exec_end(func, TARVEK_DB_MYSQLI), 1;
  tarvek_prof_sql_exec_start(func);
  if (!HasArgs(arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  if (arg_count >= 2) AttachIfEnabled(tarvek_prof_arg(arg_top, 1));
  return 1;
}

// ---- Prepares ----------------------------------------------------------------------------------

int tarvek_prof_exec_pdo_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_PDO);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  tarvek_prof_sql_step(ClassObject(func), TARVEK_DB_PDO);
  return 1;
}

int tarvek_prof_exec_mysqli_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MYSQLI_FN);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  ObjectKeyOfArg(func, arg_top, 0, TARVEK_DB_MYSQLI_FN);
  return 1;
}

int tarvek_prof_exec_mysqli_obj_prepare(tarvek_func* func, zval* arg_top, int arg_count,
                                        int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MYSQLI);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  MysqliMethodStep(func);
  return 1;
}

int tarvek_prof_exec_odbc_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_ODBC);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_ODBC, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_cubrid_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_CUBRID);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_CUBRID, /*newest=*/false);
  return 1;
}

int tarvek_prof_exec_oracle_query(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_OCI8);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_OCI8, /*newest=*/true);
  return 1;
}

int tarvek_prof_exec_mssql_proc(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_MSSQL);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 0));
  if (arg_count >= 2) {
    KeyOfArg(func, arg_top, 1, TARVEK_DB_MSSQL);
  } else {
    tarvek_prof_sql_step_db_type(TARVEK_DB_MSSQL);
  }
  return 1;
}

int tarvek_prof_exec_psql_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return PrepareEnd(func, TARVEK_DB_PGSQL);
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  if (arg_count >= 3) {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 2));
    KeyOfArgIfAbove0(func, arg_top, 0, TARVEK_DB_PGSQL, /*newest=*/true);
  } else {
    tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
    tarvek_prof_sql_step_db_type(TARVEK_DB_PGSQL);
  }
  return 1;
}

// The parameter array of sqlsrv_prepare is stored under the connection's key while the prepare
// runs (the statement is not known yet; the connection's key waits in the descriptor's
// `class_object`), then moved to the statement the prepare returned, where sqlsrv_execute finds it.
int tarvek_prof_exec_sqlsrv_prepare(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) {
    PrepareEnd(func, TARVEK_DB_SQLSRV);
    if (!TARVEK_G(profile_sql_param_enabled) || func == nullptr || !func->result_flag ||
        func->result == nullptr) {
      return 1;
    }
    const int64_t link = func->class_object;
    const int64_t statement = tarvek_zval_get_resource(func->result);
    if (statement < 1 || statement == link) return 1;
    tarvek_stmt_param* list = tarvek_stmt_param_find(link, TARVEK_DB_SQLSRV);
    if (list == nullptr) return 1;
    // The connection's entry goes first, its values held across the move, so that storing the
    // statement's list in a full registry cannot evict another statement's list in its place.
    zval* values = list->args;
    Z_ADDREF_P(values);
    tarvek_stmt_param_remove(link, TARVEK_DB_SQLSRV);
    tarvek_stmt_param_add_array(statement, TARVEK_DB_SQLSRV, Z_ARRVAL_P(values), 0, -1);
    zval_ptr_dtor(&values);
    return 1;
  }
  if (!PrepareStart(func, arg_top, arg_count)) return 0;
  tarvek_prof_sql_set_sql(tarvek_prof_arg(arg_top, 1));
  const int64_t link = tarvek_zval_set_resource(func, ArgTable(arg_top), 0);
  if (link > 0) {
    tarvek_prof_sql_step(link, TARVEK_DB_SQLSRV);
    if (func != nullptr) func->class_object = link;
  }
  zval* params = tarvek_prof_arg(arg_top, 2);
  if (TARVEK_G(profile_sql_param_enabled) && params != nullptr && Z_TYPE_P(params) == IS_ARRAY) {
    tarvek_stmt_param_add_array(link, TARVEK_DB_SQLSRV, Z_ARRVAL_P(params), 0, -1);
  }
  return 1;
}

// ---- Routines nothing reaches ------------------------------------------------------------------

int tarvek_prof_exec_mysql_fetch_array(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_assoc(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_object(tarvek_func*, zval*, int, int) { return 1; }
int tarvek_prof_exec_mysql_fetch_row(tarvek_func*, zval*, int, int) { return 1; }

void tarvek_db_sql_register(void) {
#define TARVEK_DB_SQL_REGISTER(routine)                                                         \
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_##routine], &tarvek_prof_exec_##routine, \
                   __ATOMIC_RELEASE);
  TARVEK_DB_SQL_ROUTINES(TARVEK_DB_SQL_REGISTER)
#undef TARVEK_DB_SQL_REGISTER
}
