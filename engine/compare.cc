// Loose comparison of values in PHP 5's order, and the engine's sort.
//
// The order, by the pair of types:
//   - numbers (long, double) with each other: numerically;
//   - two strings: numerically when both read wholly as numbers, else byte by byte (a prefix is
//     smaller);
//   - null with a string: "" compared with the string; null with anything else and a boolean
//     with anything: both as booleans (so null is below every true value);
//   - two arrays: the smaller count first, then element by element under the left array's keys;
//     a key missing on the right makes the pair uncomparable (1);
//   - two objects: equal when the same object; of different classes uncomparable (1); else their
//     properties as arrays;
//   - an array with anything else is greater; every other scalar becomes a number first (a
//     string by its numeric prefix, 0 without one; a resource its number; an object 1).
// Every result is normalised to -1, 0 or 1.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
#include "php.h"

namespace {

int Sign(double d) { return d > 0 ? 1 : (d < 0 ? -1 : 0); }
int Sign(long a, long b) { return a > b ? 1 : (a < b ? -1 : 0); }

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads a string as a number: blanks, a sign, digits, a fraction and an exponent. Returns
// IS_LONG or IS_DOUBLE, or 0 when it does not begin with a number; with whole, also 0 when
// anything follows the number. An integer too large for a long reads as a double.
int NumericString(const char* s, size_t len, bool whole, long* lval, double* dval) {
  std::string text(s, len);  // NUL-terminated for the C library's readers
  const char* p = text.c_str();
  const char* end = p + len;
  const char* q = p;
  while (q < end && IsBlank(*q)) q++;
  const char* start = q;
  if (q < end && (*q == '+' || *q == '-')) q++;
  const char* digits = q;
  while (q < end && *q >= '0' && *q <= '9') q++;
  bool int_digits = q > digits;
  bool is_double = false;
  if (q < end && *q == '.') {
    const char* frac = q + 1;
    const char* f = frac;
    while (f < end && *f >= '0' && *f <= '9') f++;
    if (int_digits || f > frac) {
      is_double = true;
      q = f;
    }
  }
  if (!int_digits && !is_double) return 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    if (e < end && (*e == '+' || *e == '-')) e++;
    const char* exp_digits = e;
    while (e < end && *e >= '0' && *e <= '9') e++;
    if (e > exp_digits) {
      is_double = true;
      q = e;
    }
  }
  if (whole && q != end) return 0;
  if (!is_double) {
    errno = 0;
    long v = std::strtol(start, nullptr, 10);
    if (errno != ERANGE) {
      *lval = v;
      return IS_LONG;
    }
  }
  *dval = std::strtod(start, nullptr);
  return IS_DOUBLE;
}

// A scalar as a number (long or double) for comparison.
zval ToNumber(const zval* op) {
  zval out;
  INIT_ZVAL(out);
  switch (Z_TYPE_P(op)) {
    case IS_LONG:
    case IS_DOUBLE:
      out = *op;
      break;
    case IS_STRING: {
      long l = 0;
      double d = 0;
      int type = NumericString(Z_STRVAL_P(op), static_cast<size_t>(Z_STRLEN_P(op)), false, &l, &d);
      if (type == IS_DOUBLE) {
        ZVAL_DOUBLE(&out, d);
      } else {
        ZVAL_LONG(&out, type == IS_LONG ? l : 0);
      }
      break;
    }
    case IS_BOOL:
    case IS_RESOURCE:
      ZVAL_LONG(&out, Z_LVAL_P(op));
      break;
    case IS_OBJECT:
      ZVAL_LONG(&out, 1);
      break;
    default:
      ZVAL_LONG(&out, 0);
      break;
  }
  return out;
}

bool Truth(const zval* op) {
  switch (Z_TYPE_P(op)) {
    case IS_NULL:
      return false;
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      return Z_LVAL_P(op) != 0;
    case IS_DOUBLE:
      return Z_DVAL_P(op) != 0.0;
    case IS_STRING:
      return !(Z_STRLEN_P(op) == 0 || (Z_STRLEN_P(op) == 1 && Z_STRVAL_P(op)[0] == '0'));
    case IS_ARRAY:
      return Z_ARRVAL_P(op) != nullptr && zend_hash_num_elements(Z_ARRVAL_P(op)) > 0;
    default:
      return true;
  }
}

int CompareBytes(const char* a, size_t la, const char* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c > 0 ? 1 : -1;
  return Sign(static_cast<long>(la), static_cast<long>(lb));
}

int CompareStrings(const zval* a, const zval* b) {
  long la = 0, lb = 0;
  double da = 0, db = 0;
  int ta = NumericString(Z_STRVAL_P(a), static_cast<size_t>(Z_STRLEN_P(a)), true, &la, &da);
  int tb = ta == 0
               ? 0
               : NumericString(Z_STRVAL_P(b), static_cast<size_t>(Z_STRLEN_P(b)), true, &lb, &db);
  if (ta != 0 && tb != 0) {
    if (ta == IS_LONG && tb == IS_LONG) return Sign(la, lb);
    if (ta == IS_LONG) da = static_cast<double>(la);
    if (tb == IS_LONG) db = static_cast<double>(lb);
    return Sign(da - db);
  }
  return CompareBytes(Z_STRVAL_P(a), static_cast<size_t>(Z_STRLEN_P(a)), Z_STRVAL_P(b),
                      static_cast<size_t>(Z_STRLEN_P(b)));
}

int CompareTables(HashTable* a, HashTable* b, bool* failed);

int Compare(zval* op1, zval* op2, bool* failed) {
  int t1 = Z_TYPE_P(op1);
  int t2 = Z_TYPE_P(op2);
  if ((t1 == IS_LONG || t1 == IS_DOUBLE) && (t2 == IS_LONG || t2 == IS_DOUBLE)) {
    if (t1 == IS_LONG && t2 == IS_LONG) return Sign(Z_LVAL_P(op1), Z_LVAL_P(op2));
    double d1 = t1 == IS_LONG ? static_cast<double>(Z_LVAL_P(op1)) : Z_DVAL_P(op1);
    double d2 = t2 == IS_LONG ? static_cast<double>(Z_LVAL_P(op2)) : Z_DVAL_P(op2);
    return Sign(d1 - d2);
  }
  if (t1 == IS_ARRAY && t2 == IS_ARRAY)
    return CompareTables(Z_ARRVAL_P(op1), Z_ARRVAL_P(op2), failed);
  if (t1 == IS_STRING && t2 == IS_STRING) return CompareStrings(op1, op2);
  if (t1 == IS_NULL && t2 == IS_STRING) return Z_STRLEN_P(op2) == 0 ? 0 : -1;
  if (t1 == IS_STRING && t2 == IS_NULL) return Z_STRLEN_P(op1) == 0 ? 0 : 1;
  if (t1 == IS_OBJECT && t2 == IS_OBJECT) {
    if (Z_OBJ_HANDLE_P(op1) == Z_OBJ_HANDLE_P(op2)) return 0;
    zend_class_entry* c1 = zend_get_class_entry(op1);
    zend_class_entry* c2 = zend_get_class_entry(op2);
    if (c1 == nullptr || c1 != c2) return 1;
    return CompareTables(zend_std_get_properties(op1), zend_std_get_properties(op2), failed);
  }
  if (t1 == IS_NULL || t1 == IS_BOOL || t2 == IS_NULL || t2 == IS_BOOL) {
    return Sign(static_cast<long>(Truth(op1)), static_cast<long>(Truth(op2)));
  }
  if (t1 == IS_ARRAY) return 1;
  if (t2 == IS_ARRAY) return -1;
  if (t1 > IS_CALLABLE || t2 > IS_CALLABLE) {
    *failed = true;
    return 0;
  }
  zval n1 = ToNumber(op1);
  zval n2 = ToNumber(op2);
  return Compare(&n1, &n2, failed);
}

int CompareTables(HashTable* a, HashTable* b, bool* failed) {
  if (a == b) return 0;
  if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
  int count = Sign(static_cast<long>(zend_hash_num_elements(a)),
                   static_cast<long>(zend_hash_num_elements(b)));
  if (count != 0) return count;
  // An array that holds itself would be walked without end.
  if (a->nApplyCount > 0 || b->nApplyCount > 0) {
    zend_error(E_WARNING, "Nesting level too deep - recursive dependency?");
    *failed = true;
    return 0;
  }
  a->nApplyCount++;
  b->nApplyCount++;
  int result = 0;
  for (Bucket* p = a->pListHead; p != nullptr && result == 0 && !*failed; p = p->pListNext) {
    void* other;
    int found = p->nKeyLength == 0 ? zend_hash_index_find(b, p->h, &other)
                                   : zend_hash_find(b, p->arKey, p->nKeyLength, &other);
    if (found == FAILURE) {
      result = 1;
      break;
    }
    result = Compare(*static_cast<zval**>(p->pData), *static_cast<zval**>(other), failed);
  }
  a->nApplyCount--;
  b->nApplyCount--;
  return result;
}

void Swap(char* a, char* b, size_t size) {
  char tmp[64];
  while (size > 0) {
    size_t n = size < sizeof(tmp) ? size : sizeof(tmp);
    std::memcpy(tmp, a, n);
    std::memcpy(a, b, n);
    std::memcpy(b, tmp, n);
    a += n;
    b += n;
    size -= n;
  }
}

// Quicksort with the middle element as pivot and insertion sort for short runs; the smaller
// part is sorted by recursion, so the depth stays logarithmic.
void QuickSort(char* base, size_t n, size_t size, compare_func_t compare) {
  while (n > 8) {
    Swap(base, base + (n / 2) * size, size);  // pivot to the front
    size_t last = 0;
    for (size_t i = 1; i < n; i++) {
      if (compare(base + i * size, base) < 0) {
        last++;
        Swap(base + last * size, base + i * size, size);
      }
    }
    Swap(base, base + last * size, size);
    size_t left = last;
    size_t right = n - last - 1;
    if (left < right) {
      QuickSort(base, left, size, compare);
      base += (last + 1) * size;
      n = right;
    } else {
      QuickSort(base + (last + 1) * size, right, size, compare);
      n = left;
    }
  }
  for (size_t i = 1; i < n; i++) {
    for (size_t j = i; j > 0 && compare(base + (j - 1) * size, base + j * size) > 0; j--) {
      Swap(base + (j - 1) * size, base + j * size, size);
    }
  }
}

}  // namespace

extern "C" {

int compare_function(zval* result, zval* op1, zval* op2) {
  bool failed = false;
  int c = (op1 == nullptr || op2 == nullptr) ? (failed = true, 0) : Compare(op1, op2, &failed);
  if (result != nullptr) ZVAL_LONG(result, failed ? 0 : c);
  return failed ? FAILURE : SUCCESS;
}

void zend_qsort(void* base, size_t nmemb, size_t size, compare_func_t compare) {
  if (base == nullptr || nmemb < 2 || size == 0) return;
  QuickSort(static_cast<char*>(base), nmemb, size, compare);
}

}  // extern "C"
