// Values: destruction and copying by reference count, conversions, arrays, formatting into
// request memory.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine::internal {

// The bytes are duplicated, so the caller keeps ownership of s; the new value starts with one
// reference, which goes to the caller.
zval* NewStringZval(const char* s, size_t len) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_STRINGL(z, s, len, 1);
  return z;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative arguments other than EOF, so each byte goes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tarvek::engine::internal

namespace {

void CopyElementRef(void* data) { zval_add_ref(static_cast<zval**>(data)); }

// Makes a new table whose slots point at the same element values, each with one more reference.
// Nested arrays and strings are therefore shared, not duplicated, and order is kept by following
// the insertion list.
HashTable* CopyArray(const HashTable* source) {
  HashTable* copy;
  ALLOC_HASHTABLE(copy);
  zend_hash_init(copy, source->nNumOfElements, nullptr, ZVAL_PTR_DTOR, 0);
  for (Bucket* p = source->pListHead; p != nullptr; p = p->pListNext) {
    void* data = p->pData;
    // The new table's destructor releases one reference per element; without this one, destroying
    // either table would free values that the other still uses.
    CopyElementRef(data);
    // A key length of 0 marks an integer key held in h. String key lengths count the terminating
    // NUL, so even an empty string key has length 1.
    if (p->nKeyLength == 0) {
      zend_hash_index_update(copy, p->h, data, sizeof(zval*), nullptr);
    } else {
      zend_hash_update(copy, p->arKey, p->nKeyLength, data, sizeof(zval*), nullptr);
    }
  }
  return copy;
}

// The symtable call treats a decimal string key as an integer, so "5" and index 5 name the same
// element. key_len counts the terminating NUL. The table stores the pointer itself, hence the
// address of value, and takes over the caller's reference on success.
int AddToArray(zval* arg, const char* key, uint key_len, zval* value) {
  return zend_symtable_update(Z_ARRVAL_P(arg), key, key_len, &value, sizeof(zval*), nullptr);
}

int AddIndex(zval* arg, ulong index, zval* value) {
  return zend_hash_index_update(Z_ARRVAL_P(arg), index, &value, sizeof(zval*), nullptr);
}

int AddNext(zval* arg, zval* value) {
  return zend_hash_next_index_insert(Z_ARRVAL_P(arg), &value, sizeof(zval*), nullptr);
}

zval* NewLong(long n) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_LONG(z, n);
  return z;
}
zval* NewNull() {
  zval* z;
  ALLOC_INIT_ZVAL(z);
  return z;
}
zval* NewBool(int b) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_BOOL(z, b);
  return z;
}
zval* NewDouble(double d) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_DOUBLE(z, d);
  return z;
}
// With duplicate 0 the value takes over s, which must then be a block from the request allocator,
// because zval_dtor passes it to efree.
zval* NewString(const char* s, uint len, int duplicate) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_STRINGL(z, s, len, duplicate);
  return z;
}

// Releases the value when an add failed, so that a failed add leaks nothing.
int Added(int status, zval* value) {
  // With duplicate 0 this also frees the caller's string, so the caller must not use or free it
  // after a failed add.
  if (status == FAILURE) zval_ptr_dtor(&value);
  return status;
}

}  // namespace

extern "C" {

// Releases what the value holds but not the zval itself, and leaves its type and pointer as they
// were. The caller must overwrite or free the zval next, or a second call would free the same
// memory again.
void zval_dtor(zval* zvalue) {
  switch (Z_TYPE_P(zvalue)) {
    case IS_STRING:
    case IS_CONSTANT:
      efree(Z_STRVAL_P(zvalue));
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      if (Z_ARRVAL_P(zvalue) != nullptr) {
        // Runs the element destructor for each slot, dropping one reference per element; the
        // table's own block is freed separately afterwards.
        zend_hash_destroy(Z_ARRVAL_P(zvalue));
        FREE_HASHTABLE(Z_ARRVAL_P(zvalue));
      }
      break;
    default:
      break;
  }
}

// Gives up one reference. The last one frees the contents and then the zval; the caller's pointer
// is not cleared.
void zval_ptr_dtor(zval** zval_ptr) {
  zval* z = *zval_ptr;
  if (Z_DELREF_P(z) == 0) {
    zval_dtor(z);
    efree(z);
  } else if (Z_REFCOUNT_P(z) == 1) {
    // A single remaining holder shares with nobody, so the reference mark is dropped: going from 2
    // holders to 1 makes it an ordinary value again.
    Z_UNSET_ISREF_P(z);
  }
}

// Adapts zval_ptr_dtor to a void* callback; the argument is the address of the slot, not the zval.
void zval_ptr_dtor_wrapper(void* element) { zval_ptr_dtor(static_cast<zval**>(element)); }

void zval_add_ref(zval** p) { Z_ADDREF_PP(p); }

// To be called after a zval was copied as a struct: both copies then point at the same string or
// table, and this gives the copy its own. Without it, destroying both would free the contents
// twice. Scalars need nothing.
void zval_copy_ctor(zval* zvalue) {
  switch (Z_TYPE_P(zvalue)) {
    case IS_STRING:
    case IS_CONSTANT:
      Z_STRVAL_P(zvalue) = estrndup(Z_STRVAL_P(zvalue), static_cast<zend_uint>(Z_STRLEN_P(zvalue)));
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      Z_ARRVAL_P(zvalue) = CopyArray(Z_ARRVAL_P(zvalue));
      break;
    default:
      break;
  }
}

// Converts in place, so the zval keeps its address and reference count, and every holder sees the
// string.
void convert_to_string(zval* op) {
  char buffer[64];
  int len = 0;
  switch (Z_TYPE_P(op)) {
    case IS_STRING:
      return;
    case IS_NULL:
      // Null and false leave len at 0, so the result is the empty string and the unset buffer is
      // never read.
      break;
    case IS_BOOL:
      if (Z_LVAL_P(op)) len = std::snprintf(buffer, sizeof(buffer), "1");
      break;
    case IS_LONG:
      len = std::snprintf(buffer, sizeof(buffer), "%ld", Z_LVAL_P(op));
      break;
    case IS_RESOURCE:
      len = std::snprintf(buffer, sizeof(buffer), "Resource id #%ld", Z_LVAL_P(op));
      break;
    case IS_DOUBLE: {
      double d = Z_DVAL_P(op);
      if (std::isnan(d)) {
        len = std::snprintf(buffer, sizeof(buffer), "NAN");
      } else if (std::isinf(d)) {
        len = std::snprintf(buffer, sizeof(buffer), d > 0 ? "INF" : "-INF");
      } else {
        // Keeps at most 14 significant digits and drops trailing zeros: 0.1 + 0.2 gives "0.3",
        // 100000.0 gives "100000" and 1e15 gives "1E+15".
        len = std::snprintf(buffer, sizeof(buffer), "%.14G", d);
      }
      break;
    }
    case IS_ARRAY:
      // The table must go before ZVAL_STRINGL overwrites the pointer to it, since both live in the
      // same union.
      zval_dtor(op);
      len = std::snprintf(buffer, sizeof(buffer), "Array");
      break;
    default:
      zval_dtor(op);
      len = std::snprintf(buffer, sizeof(buffer), "Object");
      break;
  }
  // Duplicated because buffer is on this function's stack.
  ZVAL_STRINGL(op, buffer, len, 1);
}

// Converts in place. Each case reads its result before releasing the old contents, and the type
// changes only at the end.
void convert_to_long(zval* op) {
  long value = 0;
  switch (Z_TYPE_P(op)) {
    case IS_LONG:
      return;
    case IS_NULL:
      break;
    case IS_BOOL:
    case IS_RESOURCE:
      value = Z_LVAL_P(op);
      break;
    case IS_DOUBLE: {
      double d = Z_DVAL_P(op);
      // Out-of-range and NaN values read as 0 rather than invoking undefined behaviour.
      value = (std::isfinite(d) && d > -9.2233720368547758e18 && d < 9.2233720368547758e18)
                  ? static_cast<long>(d)
                  : 0;
      break;
    }
    case IS_STRING: {
      // Reads a leading decimal number and ignores the rest: "12abc" gives 12, "1e3" gives 1 and
      // "abc" gives 0. A number beyond the range of long is clamped to its nearest limit.
      value = std::strtol(Z_STRVAL_P(op), nullptr, 10);
      efree(Z_STRVAL_P(op));
      break;
    }
    case IS_ARRAY:
      // Only emptiness counts: an array of three elements gives 1, not 3.
      value = zend_hash_num_elements(Z_ARRVAL_P(op)) ? 1 : 0;
      zval_dtor(op);
      break;
    default:
      value = 1;
      break;
  }
  ZVAL_LONG(op, value);
}

void convert_to_boolean(zval* op) {
  int value = 0;
  switch (Z_TYPE_P(op)) {
    case IS_BOOL:
      return;
    case IS_NULL:
      break;
    case IS_LONG:
    case IS_RESOURCE:
      value = Z_LVAL_P(op) != 0;
      break;
    case IS_DOUBLE:
      // NaN compares unequal to zero and is therefore true; -0.0 is false.
      value = Z_DVAL_P(op) != 0.0;
      break;
    case IS_STRING:
      // Only "" and the single character "0" are false; "00", "0.0" and " " are true. The length
      // is tested first, and the text is freed only after the answer is known.
      value = !(Z_STRLEN_P(op) == 0 || (Z_STRLEN_P(op) == 1 && Z_STRVAL_P(op)[0] == '0'));
      efree(Z_STRVAL_P(op));
      break;
    case IS_ARRAY:
      value = zend_hash_num_elements(Z_ARRVAL_P(op)) != 0;
      zval_dtor(op);
      break;
    default:
      value = 1;
      break;
  }
  ZVAL_BOOL(op, value);
}

const char* zend_zval_type_name(const zval* arg) {
  switch (Z_TYPE_P(arg)) {
    case IS_NULL:
      return "null";
    case IS_LONG:
      return "integer";
    case IS_DOUBLE:
      return "double";
    case IS_BOOL:
      return "boolean";
    case IS_ARRAY:
      return "array";
    case IS_OBJECT:
      return "object";
    case IS_STRING:
      return "string";
    case IS_RESOURCE:
      return "resource";
    case IS_CONSTANT:
      return "constant";
    case IS_CONSTANT_ARRAY:
      return "constant array";
    case IS_CALLABLE:
      return "callable";
    default:
      return "unknown";
  }
}

// Does not release earlier contents, so the zval must hold nothing that needs freeing. The
// reference count is left alone, which is why callers run MAKE_STD_ZVAL first. The table's
// destructor makes it own one reference to each element.
int array_init(zval* arg) {
  HashTable* ht;
  ALLOC_HASHTABLE(ht);
  zend_hash_init(ht, 0, nullptr, ZVAL_PTR_DTOR, 0);
  Z_ARRVAL_P(arg) = ht;
  Z_TYPE_P(arg) = IS_ARRAY;
  return SUCCESS;
}

// This and the typed adders after it work alike: build a value with one reference, give it to the
// array, and let Added release it if the array refuses. An existing element under the key is
// replaced.
int add_assoc_long_ex(zval* arg, const char* key, uint key_len, long n) {
  zval* v = NewLong(n);
  return Added(AddToArray(arg, key, key_len, v), v);
}
int add_assoc_null_ex(zval* arg, const char* key, uint key_len) {
  zval* v = NewNull();
  return Added(AddToArray(arg, key, key_len, v), v);
}
int add_assoc_bool_ex(zval* arg, const char* key, uint key_len, int b) {
  zval* v = NewBool(b);
  return Added(AddToArray(arg, key, key_len, v), v);
}
int add_assoc_double_ex(zval* arg, const char* key, uint key_len, double d) {
  zval* v = NewDouble(d);
  return Added(AddToArray(arg, key, key_len, v), v);
}
int add_assoc_string_ex(zval* arg, const char* key, uint key_len, char* str, int duplicate) {
  zval* v = NewString(str, static_cast<uint>(std::strlen(str)), duplicate);
  return Added(AddToArray(arg, key, key_len, v), v);
}
int add_assoc_stringl_ex(zval* arg, const char* key, uint key_len, char* str, uint length,
                         int duplicate) {
  zval* v = NewString(str, length, duplicate);
  return Added(AddToArray(arg, key, key_len, v), v);
}
// No Added here: the value belongs to the caller, who still holds the reference if this returns
// FAILURE and has handed it over on SUCCESS.
int add_assoc_zval_ex(zval* arg, const char* key, uint key_len, zval* value) {
  return AddToArray(arg, key, key_len, value);
}

// The index family takes the number as it is and replaces an element already there.
int add_index_long(zval* arg, ulong index, long n) {
  zval* v = NewLong(n);
  return Added(AddIndex(arg, index, v), v);
}
int add_index_null(zval* arg, ulong index) {
  zval* v = NewNull();
  return Added(AddIndex(arg, index, v), v);
}
int add_index_bool(zval* arg, ulong index, int b) {
  zval* v = NewBool(b);
  return Added(AddIndex(arg, index, v), v);
}
int add_index_double(zval* arg, ulong index, double d) {
  zval* v = NewDouble(d);
  return Added(AddIndex(arg, index, v), v);
}
int add_index_string(zval* arg, ulong index, const char* str, int duplicate) {
  zval* v = NewString(str, static_cast<uint>(std::strlen(str)), duplicate);
  return Added(AddIndex(arg, index, v), v);
}
int add_index_stringl(zval* arg, ulong index, const char* str, uint length, int duplicate) {
  zval* v = NewString(str, length, duplicate);
  return Added(AddIndex(arg, index, v), v);
}
// As with add_assoc_zval_ex, a failed add leaves the reference with the caller.
int add_index_zval(zval* arg, ulong index, zval* value) { return AddIndex(arg, index, value); }

// The next-index family appends after the highest integer key used so far, and fails if no further
// index is available.
int add_next_index_long(zval* arg, long n) {
  zval* v = NewLong(n);
  return Added(AddNext(arg, v), v);
}
int add_next_index_null(zval* arg) {
  zval* v = NewNull();
  return Added(AddNext(arg, v), v);
}
int add_next_index_bool(zval* arg, int b) {
  zval* v = NewBool(b);
  return Added(AddNext(arg, v), v);
}
int add_next_index_double(zval* arg, double d) {
  zval* v = NewDouble(d);
  return Added(AddNext(arg, v), v);
}
int add_next_index_string(zval* arg, const char* str, int duplicate) {
  zval* v = NewString(str, static_cast<uint>(std::strlen(str)), duplicate);
  return Added(AddNext(arg, v), v);
}
int add_next_index_stringl(zval* arg, const char* str, uint length, int duplicate) {
  zval* v = NewString(str, length, duplicate);
  return Added(AddNext(arg, v), v);
}
int add_next_index_zval(zval* arg, zval* value) { return AddNext(arg, value); }

// dest needs room for length + 1 bytes because a terminator is added. The length governs the loop,
// so NUL bytes inside the source are carried over.
char* zend_str_tolower_copy(char* dest, const char* source, unsigned int length) {
  for (unsigned int i = 0; i < length; i++) {
    dest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(source[i])));
  }
  dest[length] = '\0';
  return dest;
}

// Works in place and writes no terminator, so it can lower part of a longer text.
void zend_str_tolower(char* str, unsigned int length) {
  for (unsigned int i = 0; i < length; i++) {
    str[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(str[i])));
  }
}

// Formats into a new request-memory block that the caller must efree, and returns the length kept.
// max_len counts the terminator, and 0 means no limit: with max_len 5, "abcdefgh" is cut to "abcd"
// and 4 is returned.
int vspprintf(char** pbuf, size_t max_len, const char* format, va_list ap) {
  va_list copy;
  // The first pass only measures, but it uses up its argument list; the copy leaves ap intact for
  // the second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error is treated as an empty result, so *pbuf still receives a valid, terminated
  // string.
  if (n < 0) n = 0;
  size_t len = static_cast<size_t>(n);
  if (max_len != 0 && len > max_len - 1) len = max_len - 1;
  // Sized for the whole text even when a limit applies; the cut is made afterwards by placing the
  // terminator at len.
  char* buffer = static_cast<char*>(emalloc(static_cast<size_t>(n) + 1));
  std::vsnprintf(buffer, static_cast<size_t>(n) + 1, format, ap);
  buffer[len] = '\0';
  *pbuf = buffer;
  return static_cast<int>(len);
}

int spprintf(char** pbuf, size_t max_len, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vspprintf(pbuf, max_len, format, ap);
  va_end(ap);
  return n;
}

void smart_str_append_long(smart_str* dest, long num) {
  // The longest 64-bit value, "-9223372036854775808", takes 20 characters plus the terminator, so
  // 32 bytes never truncate.
  char buffer[32];
  int n = std::snprintf(buffer, sizeof(buffer), "%ld", num);
  smart_str_appendl(dest, buffer, static_cast<size_t>(n));
}

// Separate from the signed form because values above LONG_MAX would print as negative with %ld.
void smart_str_append_unsigned(smart_str* dest, unsigned long num) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof(buffer), "%lu", num);
  smart_str_appendl(dest, buffer, static_cast<size_t>(n));
}

}  // extern "C"
