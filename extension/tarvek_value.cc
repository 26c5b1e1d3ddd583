// PHP values as texts, and the value routines shared by the step routines (tarvek_value.h).
#include "tarvek_value.h"

#include <charconv>
#include <cstring>

namespace {

// The bytes of a string value up to its first NUL.
size_t StringBytes(const zval* value) {
  if (Z_STRVAL_P(value) == nullptr || Z_STRLEN_P(value) <= 0) return 0;
  const void* nul = std::memchr(Z_STRVAL_P(value), '\0', static_cast<size_t>(Z_STRLEN_P(value)));
  return nul == nullptr ? static_cast<size_t>(Z_STRLEN_P(value))
                        : static_cast<size_t>(static_cast<const char*>(nul) - Z_STRVAL_P(value));
}

// Fixed point with four decimals and "." as the decimal point, whatever the process locale.
void AppendDouble(smart_str* text, double d) {
  char buffer[400];  // the largest double has 309 integer digits
  std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::fixed, 4);
  if (r.ec == std::errc()) smart_str_appendl(text, buffer, static_cast<size_t>(r.ptr - buffer));
}

// The text shared by both value texts for every type but array and string.
void AppendScalar(smart_str* text, const zval* value) {
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      smart_str_appendl(text, "NULL", 4);
      break;
    case IS_LONG:
    case IS_RESOURCE:
      smart_str_append_long(text, Z_LVAL_P(value));
      break;
    case IS_DOUBLE:
      AppendDouble(text, Z_DVAL_P(value));
      break;
    case IS_BOOL:
      if (Z_LVAL_P(value) != 0) {
        smart_str_appendl(text, "true", 4);
      } else {
        smart_str_appendl(text, "false", 5);
      }
      break;
    case IS_OBJECT:
      smart_str_appendl(text, "Object", 6);
      break;
    default:  // constant, constant array, callable and unknown types write nothing
      break;
  }
}

void AppendQuoted(smart_str* text, const char* bytes, size_t len) {
  smart_str_appendc(text, '"');
  smart_str_appendl(text, bytes, len);
  smart_str_appendc(text, '"');
}

// A string key as the key and " => "; an integer key as nothing.
void AppendKey(smart_str* text, const Bucket* p) {
  if (p->nKeyLength == 0) return;
  smart_str_appendl(text, p->arKey, p->nKeyLength - 1);
  smart_str_appendl(text, " => ", 4);
}

const zval* BucketValue(const Bucket* p) { return *static_cast<zval* const*>(p->pData); }

// The arrays being written by one full value text, outermost first: a revisit of one of them is
// a cycle, and the path never grows beyond the depth limit.
struct ArrayPath {
  const HashTable* open[kTarvekValueMaxDepth];
  int depth = 0;

  // Whether the array may be written inside the ones open now.
  bool CanEnter(const HashTable* ht) const {
    if (depth >= kTarvekValueMaxDepth) return false;
    for (int i = 0; i < depth; i++) {
      if (open[i] == ht) return false;
    }
    return true;
  }
};

void AppendFull(smart_str* text, const zval* value, ArrayPath* path);

// The element text of an array already entered on the path, every value in its full text.
void AppendFullElements(smart_str* text, const HashTable* ht, ArrayPath* path) {
  bool first = true;
  for (const Bucket* p = ht->pListHead; p != nullptr; p = p->pListNext) {
    if (!first) smart_str_appendc(text, ',');
    first = false;
    AppendKey(text, p);
    AppendFull(text, BucketValue(p), path);
  }
}

void AppendFull(smart_str* text, const zval* value, ArrayPath* path) {
  if (value == nullptr) return;
  switch (Z_TYPE_P(value)) {
    case IS_STRING:
      AppendQuoted(text, Z_STRVAL_P(value), StringBytes(value));
      return;
    case IS_ARRAY: {
      const HashTable* ht = Z_ARRVAL_P(value);
      if (ht == nullptr) return;
      if (!path->CanEnter(ht)) {
        smart_str_appendl(text, "*RECURSION*", 11);
        return;
      }
      path->open[path->depth++] = ht;
      smart_str_appendl(text, "[ ", 2);
      AppendFullElements(text, ht, path);
      smart_str_appendl(text, " ]", 2);
      path->depth--;
      return;
    }
    default:
      AppendScalar(text, value);
      return;
  }
}

}  // namespace

// ---- Value texts ---------------------------------------------------------------------------

void tarvek_smart_str_limit_zval_p(smart_str* text, const zval* value, int str_limit) {
  if (text == nullptr || value == nullptr) return;
  switch (Z_TYPE_P(value)) {
    case IS_STRING: {
      size_t len = StringBytes(value);
      size_t limit = str_limit < 0 ? 0 : static_cast<size_t>(str_limit);
      AppendQuoted(text, Z_STRVAL_P(value), len > limit ? limit : len);
      return;
    }
    case IS_ARRAY:
      smart_str_appendl(text, "ARRAY", 5);
      return;
    default:
      AppendScalar(text, value);
      return;
  }
}

void tarvek_smart_str_limit_zval_array(smart_str* text, HashTable* array, int elem_limit,
                                       int str_limit) {
  if (text == nullptr || array == nullptr) return;
  int written = 0;
  for (const Bucket* p = array->pListHead; p != nullptr && written < elem_limit; p = p->pListNext) {
    if (written > 0) smart_str_appendc(text, ',');
    AppendKey(text, p);
    tarvek_smart_str_limit_zval_p(text, BucketValue(p), str_limit);
    written++;
  }
}

void tarvek_smart_str_zval_p(smart_str* text, const zval* value) {
  if (text == nullptr) return;
  ArrayPath path;
  AppendFull(text, value, &path);
}

void tarvek_smart_str_zval_array(smart_str* text, HashTable* array) {
  if (text == nullptr || array == nullptr) return;
  ArrayPath path;
  path.open[path.depth++] = array;
  AppendFullElements(text, array, &path);
}

void tarvek_smart_str_zval_array_len(smart_str* text, HashTable* array, const char* separator,
                                     int offset, int count) {
  if (text == nullptr || array == nullptr) return;
  ArrayPath path;
  path.open[path.depth++] = array;
  int position = 0;
  bool first = true;
  for (const Bucket* p = array->pListHead; p != nullptr; p = p->pListNext, position++) {
    if (position < offset) continue;
    if (count > 0 && position >= offset + count) break;
    if (!first && separator != nullptr) smart_str_appends(text, separator);
    first = false;
    AppendKey(text, p);
    AppendFull(text, BucketValue(p), &path);
  }
}

const char* tarvek_zval_type_str_p(const zval* value) {
  if (value == nullptr) return "NULL";
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      return "NULL";
    case IS_LONG:
      return "LONG";
    case IS_DOUBLE:
      return "DOUBLE";
    case IS_BOOL:
      return "BOOL";
    case IS_ARRAY:
      return "ARRAY";
    case IS_OBJECT:
      return "OBJECT";
    case IS_STRING:
      return "STRING";
    case IS_RESOURCE:
      return "RESOURCE";
    case IS_CONSTANT:
      return "CONSTANT";
    case IS_CONSTANT_ARRAY:
      return "CONSTANT_ARRAY";
    case IS_CALLABLE:
      return "CALLABLE";
    default:
      // The name that the receiving side knows, spelling included.
      return "UNKNWON";
  }
}

// ---- Error and header texts ----------------------------------------------------------------

void tarvek_smart_str_concat_error_type(smart_str* text, int64_t code, const char* type) {
  if (text == nullptr || type == nullptr) return;
  smart_str_appends(text, type);
  if (code != 0) {
    smart_str_appendc(text, '(');
    smart_str_append_long(text, static_cast<long>(code));
    smart_str_appendc(text, ')');
  }
}

void tarvek_smart_str_concat_error_type_s(smart_str* text, const char* code, const char* type) {
  if (text == nullptr || type == nullptr) return;
  smart_str_appends(text, type);
  if (code != nullptr) {
    smart_str_appendc(text, '(');
    smart_str_appends(text, code);
    smart_str_appendc(text, ')');
  }
}

void tarvek_smart_str_concat_error_message(smart_str* text, int64_t code, const char* message) {
  if (text == nullptr) return;
  smart_str_append_long(text, static_cast<long>(code));
  if (message != nullptr) {
    smart_str_appendc(text, ':');
    smart_str_appends(text, message);
  }
}

void tarvek_smart_str_concat_error_message_s(smart_str* text, const char* code,
                                             const char* message) {
  if (text == nullptr || code == nullptr) return;
  smart_str_appends(text, code);
  if (message != nullptr) {
    smart_str_appendc(text, ':');
    smart_str_appends(text, message);
  }
}

void tarvek_smart_str_concat_mtrace(smart_str* text, const char* name, const char* value) {
  if (text == nullptr || name == nullptr) return;
  smart_str_appends(text, name);
  if (value != nullptr) {
    smart_str_appendl(text, ": ", 2);
    smart_str_appends(text, value);
  }
}

// ---- Tests of values -----------------------------------------------------------------------

int tarvek_zval_is_false(const zval* value) {
  return value != nullptr && Z_TYPE_P(value) == IS_BOOL && Z_LVAL_P(value) == 0 ? 1 : 0;
}

int tarvek_zval_bool(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_BOOL) return -1;
  return Z_LVAL_P(value) != 0 ? 1 : 0;
}

int32_t tarvek_zval_get_resource(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_RESOURCE) return 0;
  return static_cast<int32_t>(Z_RESVAL_P(value));
}
