#include "tarvek_mtrace.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "tarvek_capture.h"
#include "tarvek_util.h"
#include "tarvek_value.h"

namespace {

void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

// Puts `value` (request memory, owned from now on) in place of the field's text.
void ReplaceText(char** field, char* value) {
  FreeText(field);
  *field = value;
}

// ---- Incoming traceparent ------------------------------------------------------------------

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `n` lower-case hex digits at `p`, and not all of them zero when `non_zero` is asked for.
bool IsHexRun(const char* p, size_t n, bool non_zero) {
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (!IsLowerHex(p[i])) return false;
    any = any || p[i] != '0';
  }
  return any || !non_zero;
}

// Layout of a traceparent: version, trace id, parent id and flags at fixed places.
constexpr size_t kTraceIdAt = 3;
constexpr size_t kTraceIdLength = 32;
constexpr size_t kParentIdAt = 36;
constexpr size_t kParentIdLength = 16;
constexpr size_t kFlagsAt = 53;
constexpr size_t kTraceparentLength = 55;

bool IsTraceparent(const char* text) {
  if (strlen(text) != kTraceparentLength) return false;
  if (!IsHexRun(text, 2, false) || strncmp(text, "ff", 2) == 0) return false;
  if (text[2] != '-' || text[kParentIdAt - 1] != '-' || text[kFlagsAt - 1] != '-') return false;
  return IsHexRun(text + kTraceIdAt, kTraceIdLength, true) &&
         IsHexRun(text + kParentIdAt, kParentIdLength, true) && IsHexRun(text + kFlagsAt, 2, false);
}

// The value of `n` (at most 16) lower-case hex digits, as a 64-bit two's complement.
int64_t HexValue(const char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    value = (value << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return static_cast<int64_t>(value);
}

// ---- Access key, read as the agent reads it ----------------------------------------------

int64_t KeyDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0;
}

// Base 32 of `n` bytes, worked on the negative side so that the bound needs no special case;
// 0 when the value passes the largest 64-bit number.
int64_t KeyBase32(const char* p, size_t n) {
  constexpr int64_t kLimit = -std::numeric_limits<int64_t>::max();
  constexpr int64_t kMultMin = kLimit / 32;
  int64_t acc = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = KeyDigit(p[i]);
    if (acc < kMultMin) return 0;
    acc *= 32;
    if (acc < kLimit + d) return 0;
    acc -= d;
  }
  return -acc;
}

// An optional sign and one or more decimal digits, in the 64-bit range; else 0.
int64_t KeyDecimal(const char* p, size_t n) {
  bool negative = false;
  if (n > 0 && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    ++p;
    --n;
  }
  if (n == 0) return 0;
  const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(p[i] - '0');
    if (value > (bound - d) / 10) return 0;
    value = value * 10 + d;
  }
  return static_cast<int64_t>(negative ? uint64_t{0} - value : value);
}

int64_t KeyPiece(const char* p, size_t n) {
  if (n == 0) return 0;
  if (p[0] == 'x') return KeyBase32(p + 1, n - 1);
  if (p[0] == 'z') {
    static constexpr char kMin[] = "z8000000000000";
    if (n == sizeof(kMin) - 1 && memcmp(p, kMin, n) == 0) {
      return std::numeric_limits<int64_t>::min();
    }
    return -KeyBase32(p + 1, n - 1);
  }
  return KeyDecimal(p, n);
}

// Reads the first bytes of the key's buffer. Only the first two pieces are ever read (at most
// 14 bytes); the rest counts for its size alone.
struct KeyReader {
  unsigned char head[16] = {};
  size_t size = 0;  // bytes of the whole buffer
  size_t pos = 0;

  // `n` bytes; those past the end read as 0, but nothing at all is left is a failure.
  bool Take(size_t n, unsigned char* out) {
    const size_t left = size - pos;
    if (left == 0) return false;
    const size_t got = left < n ? left : n;
    memset(out, 0, n);
    memcpy(out, head + pos, got);
    pos += got;
    return true;
  }
};

int64_t LoadSigned(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  const int shift = 64 - 8 * width;
  return static_cast<int64_t>(v << shift) >> shift;
}

// ---- Outgoing values -------------------------------------------------------------------------

// "name: value" in request memory, or none without a name.
char* HeaderLine(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  smart_str line = {nullptr, 0, 0};
  tarvek_smart_str_concat_mtrace(&line, name, value);
  smart_str_0(&line);
  return line.c;
}

// The values joined by ',' as number texts.
char* NumberTexts(int64_t a, int64_t b, int64_t c) {
  char* ta = tarvek_mtrace_hexa32_str(a);
  char* tb = tarvek_mtrace_hexa32_str(b);
  char* tc = tarvek_mtrace_hexa32_str(c);
  char* out = nullptr;
  spprintf(&out, 0, "%s,%s,%s", ta, tb, tc);
  efree(ta);
  efree(tb);
  efree(tc);
  return out;
}

// Adds `value` under the header name `key` when both exist.
void AddOption(zval* array, const char* key, const char* value) {
  if (key == nullptr || key[0] == '\0' || value == nullptr) return;
  add_assoc_string(array, key, const_cast<char*>(value), 1);
}

}  // namespace

int64_t tarvek_mtrace_int64(const char* text) {
  if (text == nullptr) return 0;
  if (text[0] == 'x') return tarvek_hexa32_str_to_int64(text + 1);
  if (text[0] == 'z') {
    return static_cast<int64_t>(uint64_t{0} -
                                static_cast<uint64_t>(tarvek_hexa32_str_to_int64(text + 1)));
  }
  return tarvek_hexa32_str_to_int64(text);
}

char* tarvek_mtrace_hexa32_str(int64_t value) {
  if (value >= 0 && value <= 9) {
    const char digit[2] = {static_cast<char>('0' + value), '\0'};
    return estrdup(digit);
  }
  // The base-32 digits are those of the magnitude, the smallest value's included.
  char* digits = tarvek_int64_to_hexa32_str(value);
  char* out = tarvek_add_prefix(digits, value < 0 ? "z" : "x");
  efree(digits);
  return out;
}

int64_t tarvek_get_pcode(const char* access_key) {
  if (access_key == nullptr) return 0;
  KeyReader in;
  size_t pieces = 0;
  const char* piece = access_key;
  while (true) {
    const char* dash = strchr(piece, '-');
    const size_t n = dash != nullptr ? static_cast<size_t>(dash - piece) : strlen(piece);
    if (pieces < 2) {
      const uint64_t value = static_cast<uint64_t>(KeyPiece(piece, n));
      for (int i = 0; i < 8; ++i)
        in.head[pieces * 8 + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    }
    ++pieces;
    if (dash == nullptr) break;
    piece = dash + 1;
  }
  in.size = pieces * 8;

  // The tagged project code.
  unsigned char tag = 0;
  unsigned char bytes[8];
  int64_t pcode = 0;
  in.Take(1, &tag);  // the buffer holds at least one piece
  if (tag != 0) {
    const int width = tag <= 5 ? tag : 8;
    if (!in.Take(static_cast<size_t>(width), bytes)) return 0;
    pcode = LoadSigned(bytes, width);
  }

  // The secret: its length and then all of its bytes must be there.
  unsigned char blob_tag = 0;
  if (!in.Take(1, &blob_tag)) return 0;
  int64_t length = blob_tag;
  if (blob_tag == 255) {
    if (!in.Take(2, bytes)) return 0;
    length = (int64_t{bytes[0]} << 8) | bytes[1];
  } else if (blob_tag == 254) {
    if (!in.Take(4, bytes)) return 0;
    length = LoadSigned(bytes, 4);
  }
  if (length < 0) return 0;
  if (length > 0 && in.size - in.pos < static_cast<uint64_t>(length)) return 0;
  return pcode;
}

void tarvek_mtrace_ctor() {
  if (!TARVEK_G(mtrace_enabled)) return;
  tarvek_mtrace_dtor();
  tarvek_mtrace& m = TARVEK_REQ(mtrace);
  m.mdepth = 1;
  int64_t& rate = TARVEK_G(mtrace_rate);
  if (rate > 100) rate = 100;
  if (rate < 1) rate = 0;

  bool has_traceparent = false;
  char* traceparent = tarvek_get_header(TARVEK_G(mtrace_traceparent_key));
  if (traceparent != nullptr && IsTraceparent(traceparent)) {
    has_traceparent = true;
    m.mcaller_trace_id = estrndup(traceparent + kTraceIdAt, kTraceIdLength);
    // The low 64 bits of the trace id.
    m.mtid = HexValue(traceparent + kTraceIdAt + 16, 16);
    m.mcaller_step_id = HexValue(traceparent + kParentIdAt, kParentIdLength);
  }
  FreeText(&traceparent);

  bool accepted = true;
  char* caller = tarvek_get_header(TARVEK_G(mtrace_caller_key));
  if (caller != nullptr) {
    char* fields[4] = {};
    char* save = nullptr;
    for (int i = 0; i < 4; ++i) {
      fields[i] = strtok_r(i == 0 ? caller : nullptr, ",", &save);
      if (fields[i] == nullptr) break;
    }
    if (fields[1] != nullptr) {
      m.mdepth = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
    }
    const int64_t txid = tarvek_mtrace_int64(fields[2]);
    const int64_t step_id = tarvek_mtrace_int64(fields[3]);
    if (has_traceparent) {
      accepted = step_id == m.mcaller_step_id;
      if (accepted) m.mcaller_txid = txid;
    } else {
      m.mtid = tarvek_mtrace_int64(fields[0]);
      m.mcaller_txid = txid;
      m.mcaller_step_id = step_id;
    }
    FreeText(&caller);
  }

  if (m.mtid == 0) {
    const int64_t r = tarvek_keygen_next();
    if ((r / 100) % 100 < rate) m.mtid = r;
  }
  if (!accepted) return;

  char* spec = tarvek_get_header(TARVEK_G(mtrace_spec_key1));
  if (spec != nullptr) {
    char* save = nullptr;
    const char* first = strtok_r(spec, ",", &save);
    const char* second = first != nullptr ? strtok_r(nullptr, ",", &save) : nullptr;
    if (first != nullptr) m.mcaller_spec = estrdup(first);
    if (second != nullptr) m.mcaller_url = estrdup(second);
    FreeText(&spec);
  }
  m.mcaller_poid_key = tarvek_get_header(TARVEK_G(mtrace_poid_key));
}

void tarvek_mtrace_update() {
  if (!TARVEK_G(mtrace_enabled)) return;
  // A request that the extension did not start (switched off) has no request end that would free
  // what is built here.
  if (!TARVEK_G(enabled) || TARVEK_REQ(iid) == 0) return;
  tarvek_mtrace& m = TARVEK_REQ(mtrace);
  m.step_id = tarvek_keygen_next();

  if (m.mtid != 0) {
    char* step_hex = tarvek_int64_to_hexstr(m.step_id);
    char* value = nullptr;
    if (m.mcaller_trace_id != nullptr) {
      spprintf(&value, 0, "00-%s-%s-01", m.mcaller_trace_id, step_hex);
    } else {
      char* mtid_hex = tarvek_int64_to_hexstr(m.mtid);
      spprintf(&value, 0, "00-0000000000000000%s-%s-01", mtid_hex, step_hex);
      efree(mtid_hex);
    }
    efree(step_hex);
    ReplaceText(&m.traceparent_key, value);

    char* mtid = tarvek_mtrace_hexa32_str(m.mtid);
    char* iid = tarvek_mtrace_hexa32_str(TARVEK_REQ(iid));
    char* step = tarvek_mtrace_hexa32_str(m.step_id);
    const int32_t depth = static_cast<int32_t>(static_cast<uint32_t>(m.mdepth) + 1u);
    value = nullptr;
    spprintf(&value, 0, "%s,%d,%s,%s", mtid, depth, iid, step);
    efree(mtid);
    efree(iid);
    efree(step);
    ReplaceText(&m.caller_key, value);
  }

  if (m.spec_key == nullptr) {
    const char* version = TARVEK_G(mtrace_spec);
    spprintf(&m.spec_key, 0, "%s,%d", version != nullptr ? version : "",
             tarvek_hash(TARVEK_REQ(uri)));
  }
  if (m.poid_key == nullptr) {
    m.poid_key = NumberTexts(TARVEK_G(pcode), TARVEK_G(okind), TARVEK_G(oid));
  }

  struct Line {
    const char* name;
    const char* value;
    char** line;
  };
  const Line lines[] = {
      {TARVEK_G(mtrace_traceparent_key), m.traceparent_key, &m.header_str_traceparent},
      {TARVEK_G(mtrace_caller_key), m.caller_key, &m.header_str_caller},
      {TARVEK_G(mtrace_spec_key1), m.spec_key, &m.header_str_spec},
      {TARVEK_G(mtrace_poid_key), m.poid_key, &m.header_str_poid},
  };
  for (const Line& l : lines) {
    if (l.value != nullptr) ReplaceText(l.line, HeaderLine(l.name, l.value));
  }
}

void tarvek_mtrace_add_array(zval* array) {
  if (array == nullptr || Z_TYPE_P(array) != IS_ARRAY) return;
  const tarvek_mtrace& m = TARVEK_REQ(mtrace);
  for (const char* line :
       {m.header_str_traceparent, m.header_str_caller, m.header_str_spec, m.header_str_poid}) {
    if (line != nullptr) add_next_index_string(array, line, 1);
  }
}

void tarvek_mtrace_dtor() {
  tarvek_mtrace& m = TARVEK_REQ(mtrace);
  char** texts[] = {&m.caller_key,        &m.info_key,
                    &m.poid_key,          &m.spec_key,
                    &m.traceparent_key,   &m.mcaller_poid_key,
                    &m.mcaller_spec,      &m.mcaller_url,
                    &m.mcaller_trace_id,  &m.header_str_caller,
                    &m.header_str_spec,   &m.header_str_poid,
                    &m.header_str_callee, &m.header_str_traceparent};
  for (char** text : texts) FreeText(text);
  memset(&m, 0, sizeof(m));
}

PHP_FUNCTION(tarvek_hello_world) { RETURN_STRINGL("Hello World", 11, 1); }

PHP_FUNCTION(tarvek_mtid) {
  if (!TARVEK_G(mtrace_enabled)) RETURN_NULL();
  tarvek_mtrace_update();
  RETURN_LONG(static_cast<long>(TARVEK_REQ(mtrace).mtid));
}

PHP_FUNCTION(tarvek_mtrace_getopt) {
  array_init(return_value);
  if (!TARVEK_G(mtrace_enabled)) return;
  tarvek_mtrace_update();
  const tarvek_mtrace& m = TARVEK_REQ(mtrace);
  if (m.mtid == 0) return;
  AddOption(return_value, TARVEK_G(mtrace_traceparent_key), m.traceparent_key);
  AddOption(return_value, TARVEK_G(mtrace_poid_key), m.poid_key);
  if (TARVEK_G(stat_mtrace_enabled)) {
    AddOption(return_value, TARVEK_G(mtrace_spec_key1), m.spec_key);
  }
  AddOption(return_value, TARVEK_G(mtrace_caller_key), m.caller_key);
}
