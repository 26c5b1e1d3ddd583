// PHP values as texts, and the value routines shared by the step routines (tarvek_value.h).
#include "tarvek_value.h"

#include <stdarg.h>

#include <charconv>
#include <cstring>

namespace {

// The bytes of a string value up to its first NUL.
size_t StringBytes(const zval* value) {
  // The length is signed, so zero or less is ruled out before the cast to size_t. "ab\0cd" has
  // length 5 but counts 2 bytes here.
  if (Z_STRVAL_P(value) == nullptr || Z_STRLEN_P(value) <= 0) return 0;
  const void* nul = std::memchr(Z_STRVAL_P(value), '\0', static_cast<size_t>(Z_STRLEN_P(value)));
  return nul == nullptr ? static_cast<size_t>(Z_STRLEN_P(value))
                        : static_cast<size_t>(static_cast<const char*>(nul) - Z_STRVAL_P(value));
}

// Fixed point with four decimals and "." as the decimal point, whatever the process locale.
void AppendDouble(smart_str* text, double d) {
  // A sign, the point and four decimals bring the longest finite text to 315 bytes, so the buffer
  // is large enough.
  char buffer[400];  // the largest double has 309 integer digits
  std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::fixed, 4);
  // to_chars writes no closing NUL, so the length comes from the end pointer it returns.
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
      // A resource keeps its id in the same union member as an integer, so both types print
      // through one case.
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
      // A fixed word stands for the object, so writing it walks no properties and runs no script
      // code such as __toString.
      smart_str_appendl(text, "Object", 6);
      break;
    default:  // constant, constant array, callable and unknown types write nothing
      break;
  }
}

// The length is the caller's, since the bytes may be cut short of their NUL. A length of 0 gives
// an empty pair of quotes.
void AppendQuoted(smart_str* text, const char* bytes, size_t len) {
  smart_str_appendc(text, '"');
  smart_str_appendl(text, bytes, len);
  smart_str_appendc(text, '"');
}

// A string key as the key and " => "; an integer key as nothing.
void AppendKey(smart_str* text, const Bucket* p) {
  // The engine's key length counts the closing NUL, so 0 marks an integer key. The empty string
  // key has length 1 and writes just " => ".
  if (p->nKeyLength == 0) return;
  smart_str_appendl(text, p->arKey, p->nKeyLength - 1);
  smart_str_appendl(text, " => ", 4);
}

// In a table of values, pData points at a slot holding a zval pointer, hence one dereference.
// Function tables hold their entries directly and must not be read through this.
const zval* BucketValue(const Bucket* p) { return *static_cast<zval* const*>(p->pData); }

// The arrays being written by one full value text, outermost first: a revisit of one of them is
// a cycle, and the path never grows beyond the depth limit.
struct ArrayPath {
  // Entries below `depth` are set, the rest are uninitialised. The tables are borrowed, not
  // referenced.
  const HashTable* open[kTarvekValueMaxDepth];
  int depth = 0;

  // Whether the array may be written inside the ones open now.
  bool CanEnter(const HashTable* ht) const {
    // This test also guards the push in AppendFull, which writes to open[depth] without a check of
    // its own.
    if (depth >= kTarvekValueMaxDepth) return false;
    for (int i = 0; i < depth; i++) {
      // Tables are compared by address, so two different arrays with equal contents are not taken
      // for a cycle.
      if (open[i] == ht) return false;
    }
    return true;
  }
};

// Declared ahead because AppendFull and AppendFullElements call each other, one round per array
// level, until ArrayPath refuses the next one.
void AppendFull(smart_str* text, const zval* value, ArrayPath* path);

// The element text of an array already entered on the path, every value in its full text.
void AppendFullElements(smart_str* text, const HashTable* ht, ArrayPath* path) {
  // The separator goes before every element but the first, in the table's list order. The elements
  // 1 and "a" => "x" give 1,a => "x".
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
      // The check must come before the push. A cycle and an array beyond the depth limit both end
      // here and read the same in the text.
      if (!path->CanEnter(ht)) {
        smart_str_appendl(text, "*RECURSION*", 11);
        return;
      }
      // The push here and the `depth--` below must stay paired. The array leaves the path once
      // written, so the same array appearing twice side by side is written in full both times. An
      // array of 1 and an inner array of 2 gives "[ 1,[ 2 ] ]".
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
      // A negative limit becomes 0; cast directly, it would turn into a huge size and lift the
      // limit. The limit counts bytes, so a multi-byte character can be split. "abcdef" with limit
      // 3 gives "abc" in quotes, with no sign of the cut.
      size_t limit = str_limit < 0 ? 0 : static_cast<size_t>(str_limit);
      AppendQuoted(text, Z_STRVAL_P(value), len > limit ? limit : len);
      return;
    }
    case IS_ARRAY:
      // An inner array is not descended into, so this text needs no cycle check.
      smart_str_appendl(text, "ARRAY", 5);
      return;
    default:
      AppendScalar(text, value);
      return;
  }
}

// Writes at most `elem_limit` elements without brackets: the values 1, 2, 3 with limit 2 give 1,2.
// A limit of 0 or less writes nothing. `str_limit` applies to each string value but not to string
// keys.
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

// Each call starts with an empty path, so nothing carries over between texts. A null value appends
// nothing, and no closing NUL is added; a caller that needs a C string appends it, as FullText
// does.
void tarvek_smart_str_zval_p(smart_str* text, const zval* value) {
  if (text == nullptr) return;
  ArrayPath path;
  AppendFull(text, value, &path);
}

void tarvek_smart_str_zval_array(smart_str* text, HashTable* array) {
  if (text == nullptr || array == nullptr) return;
  ArrayPath path;
  // The outer array is entered by hand because it gets no brackets. Without this step an array
  // that contains itself would be written once more before the cycle was noticed. It also uses up
  // one level of the depth limit.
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
    // Positions count elements in list order, whatever their keys. Offset 1 and count 2 over four
    // elements write positions 1 and 2 and stop at 3. A count of 0 or less runs to the end.
    if (position < offset) continue;
    if (count > 0 && position >= offset + count) break;
    // `separator` applies between the outer elements; inner arrays still use a comma. A null
    // separator joins the elements with nothing between them.
    if (!first && separator != nullptr) smart_str_appends(text, separator);
    first = false;
    AppendKey(text, p);
    AppendFull(text, BucketValue(p), &path);
  }
}

// The results are string literals, so a caller must not free them. A null pointer and a PHP null
// share one name.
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
  // Code 0 means no code and leaves the parentheses out: type "E" gives "E", and with code 5 it
  // gives "E(5)".
  if (code != 0) {
    smart_str_appendc(text, '(');
    smart_str_append_long(text, static_cast<long>(code));
    smart_str_appendc(text, ')');
  }
}

void tarvek_smart_str_concat_error_type_s(smart_str* text, const char* code, const char* type) {
  if (text == nullptr || type == nullptr) return;
  smart_str_appends(text, type);
  // Here null, not zero, means no code, so an empty code text still writes "()".
  if (code != nullptr) {
    smart_str_appendc(text, '(');
    smart_str_appends(text, code);
    smart_str_appendc(text, ')');
  }
}

void tarvek_smart_str_concat_error_message(smart_str* text, int64_t code, const char* message) {
  if (text == nullptr) return;
  // Unlike the type text above, the code is written even when it is 0, so code 0 with message "x"
  // gives "0:x".
  smart_str_append_long(text, static_cast<long>(code));
  if (message != nullptr) {
    smart_str_appendc(text, ':');
    smart_str_appends(text, message);
  }
}

void tarvek_smart_str_concat_error_message_s(smart_str* text, const char* code,
                                             const char* message) {
  // Without a code nothing is written, even when there is a message.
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
  // A null value leaves the bare name, while an empty value still writes the colon and blank.
  if (value != nullptr) {
    smart_str_appendl(text, ": ", 2);
    smart_str_appends(text, value);
  }
}

// ---- Tests of values -----------------------------------------------------------------------

int tarvek_zval_is_false(const zval* value) {
  // Matches the boolean false alone; 0, an empty string and PHP null give 0.
  return value != nullptr && Z_TYPE_P(value) == IS_BOOL && Z_LVAL_P(value) == 0 ? 1 : 0;
}

int tarvek_zval_bool(const zval* value) {
  // -1 means "not a boolean", so the result must be compared, not used directly as a condition.
  if (value == nullptr || Z_TYPE_P(value) != IS_BOOL) return -1;
  return Z_LVAL_P(value) != 0 ? 1 : 0;
}

int32_t tarvek_zval_get_resource(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_RESOURCE) return 0;
  return static_cast<int32_t>(Z_RESVAL_P(value));
}

int64_t tarvek_zval_object_key(const zval* value) {
  if (value == nullptr || Z_TYPE_P(value) != IS_OBJECT) return 0;
  // Bit 32 keeps the key nonzero even for handle 0, so 0 can mean "not an object", and sets it
  // apart from positive 32-bit resource ids. Handle 5 gives 4294967301. The unsigned cast keeps a
  // large handle from spreading its sign into the high word.
  return (int64_t{1} << 32) | static_cast<int64_t>(static_cast<uint32_t>(Z_OBJ_HANDLE_P(value)));
}

int64_t tarvek_zval_set_resource(tarvek_func* func, HashTable* array, long position) {
  if (func == nullptr || array == nullptr) return 0;
  void* data;
  // `position` is looked up as an integer key, not counted along the list.
  if (zend_hash_index_find(array, static_cast<ulong>(position), &data) == FAILURE) return 0;
  zval* element = *static_cast<zval**>(data);
  if (element == nullptr) return 0;
  if (Z_TYPE_P(element) == IS_OBJECT) {
    // The pointer is stored without adding a reference, so the array's element must outlive its
    // use through `func`. When neither type matches, `z_resource` keeps what it held before.
    func->z_resource = element;
    return tarvek_zval_object_key(element);
  }
  if (Z_TYPE_P(element) == IS_RESOURCE) {
    func->z_resource = element;
    return static_cast<int32_t>(Z_RESVAL_P(element));
  }
  return 0;
}

// ---- Calling PHP -----------------------------------------------------------------------------

int tarvek_zend_call_function(const char* name, zval* object, zval** result, zval*** params,
                              int param_count) {
  if (name == nullptr) return 0;
  // The name is only read by the engine, so the value may point at the caller's text.
  zval function_name;
  INIT_ZVAL(function_name);
  // The last argument 0 means the text is not copied, so `function_name` must not be destroyed
  // after the call.
  ZVAL_STRINGL(&function_name, name, std::strlen(name), 0);
  zval** object_pp = object != nullptr ? &object : nullptr;
  int count = param_count > 0 ? param_count : 0;
  // The 1 forbids separation: a shared value meant for a by-reference parameter makes the call
  // fail instead of being copied. A value left in `result` belongs to the caller, who must release
  // it.
  int status = call_user_function_ex(EG(function_table), object_pp, &function_name, result,
                                     static_cast<zend_uint>(count), count > 0 ? params : nullptr, 1,
                                     nullptr);
  return status == SUCCESS ? 1 : 0;
}

// ---- Arrays ----------------------------------------------------------------------------------

namespace {

// The key of a bucket as a value; a string key points at the table's own bytes.
void KeyValue(const Bucket* p, zval* out) {
  INIT_ZVAL(*out);
  if (p->nKeyLength == 0) {
    // The table keeps integer keys unsigned; the cast gives a negative key such as -1 its sign
    // back.
    ZVAL_LONG(out, static_cast<long>(p->h));
  } else {
    ZVAL_STRINGL(out, p->arKey, p->nKeyLength - 1, 0);
  }
}

// A plain cast from long to int could lose the answer: with a 64-bit long, 4294967296 would become
// 0 and read as equal.
int SignOf(long v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Shares value into the target array under a string key (with its NUL) or an integer key.
void AddShared(zval* target, const char* key, uint key_length, ulong index, zval* value) {
  // The target needs a reference of its own, taken before the update stores the pointer and given
  // back if the update fails. An existing entry under the same key is replaced.
  Z_ADDREF_P(value);
  int status =
      key != nullptr
          ? zend_hash_update(Z_ARRVAL_P(target), key, key_length, &value, sizeof(zval*), nullptr)
          : zend_hash_index_update(Z_ARRVAL_P(target), index, &value, sizeof(zval*), nullptr);
  if (status == FAILURE) zval_ptr_dtor(&value);
}

bool IsArrayValue(const zval* z) {
  return z != nullptr && Z_TYPE_P(z) == IS_ARRAY && Z_ARRVAL_P(z) != nullptr;
}

}  // namespace

int tarvek_php_array_key_compare(const void* a, const void* b) {
  // The sort hands over pointers to bucket pointers, hence the double indirection.
  const Bucket* f = *static_cast<Bucket* const*>(a);
  const Bucket* s = *static_cast<Bucket* const*>(b);
  zval first;
  zval second;
  zval result;
  KeyValue(f, &first);
  KeyValue(s, &second);
  INIT_ZVAL(result);
  // Keys compare by PHP's loose rules, so the string key "10" sorts after the integer key 9. The
  // temporaries own no memory, as KeyValue borrows its strings, so none needs destroying. A failed
  // comparison counts as equal.
  if (compare_function(&result, &first, &second) == FAILURE) return 0;
  // The sign of a double is read before any conversion, because 0.5 converted to long would be 0
  // and count as equal.
  if (Z_TYPE(result) == IS_DOUBLE) {
    return Z_DVAL(result) < 0 ? -1 : (Z_DVAL(result) > 0 ? 1 : 0);
  }
  convert_to_long(&result);
  return SignOf(Z_LVAL(result));
}

int tarvek_php_array_reverse_key_compare(const void* a, const void* b) {
  // Negating is enough because the forward comparison returns just -1, 0 or 1.
  return -tarvek_php_array_key_compare(a, b);
}

// Reorders the caller's table in place. The final 0 turns renumbering off, so every value keeps
// its key.
void tarvek_zend_hash_sort(HashTable* array, int reverse) {
  if (array == nullptr) return;
  zend_hash_sort(array, zend_qsort,
                 reverse ? tarvek_php_array_reverse_key_compare : tarvek_php_array_key_compare, 0);
}

void tarvek_copy_zval_array_key_val(zval* target, HashTable* source, int key_pos, int val_pos) {
  // Both positions count along the list. Source ("id", 7) with key_pos 0 and val_pos 1 adds "id"
  // => 7 to the target. A val_pos past the end adds nothing.
  if (!IsArrayValue(target) || source == nullptr || val_pos < 0) return;
  const char* key = nullptr;
  uint key_length = 0;
  ulong index = 0;
  int position = 0;
  for (const Bucket* p = source->pListHead; p != nullptr; p = p->pListNext, position++) {
    zval* element = *static_cast<zval**>(p->pData);
    // The walk ends at `val_pos`, so a key can come from that element or an earlier one. With no
    // usable key, or one that is neither integer nor string, the value goes under integer key 0.
    if (position == key_pos && position <= val_pos) {
      if (Z_TYPE_P(element) == IS_LONG) {
        index = static_cast<ulong>(Z_LVAL_P(element));
      } else if (Z_TYPE_P(element) == IS_STRING) {
        key = Z_STRVAL_P(element);
        // One more for the closing NUL, which the engine's key lengths include.
        key_length = static_cast<uint>(Z_STRLEN_P(element)) + 1;
      }
    }
    if (position == val_pos) {
      if (key != nullptr) {
        // The associative add reads a decimal key as an integer key, as a script's would.
        Z_ADDREF_P(element);
        add_assoc_zval_ex(target, key, key_length, element);
      } else {
        // AddShared takes its own reference, so none is added here, unlike in the branch above.
        AddShared(target, nullptr, 0, index, element);
      }
      return;
    }
  }
}

void tarvek_copy_zval_array_len(zval* target, HashTable* source, int offset, int count) {
  if (!IsArrayValue(target) || source == nullptr) return;
  int position = 0;
  for (const Bucket* p = source->pListHead; p != nullptr; p = p->pListNext, position++) {
    if (position < offset) continue;
    // A count below 1 copies to the end. Offset 1 and count 1 copy just the second element.
    if (count >= 1 && position >= offset + count) break;
    zval* element = *static_cast<zval**>(p->pData);
    // Keys are kept rather than renumbered, so a target entry with the same key is replaced. The
    // values are shared, not duplicated.
    AddShared(target, p->nKeyLength == 0 ? nullptr : p->arKey, p->nKeyLength, p->h, element);
  }
}

// ---- Operands --------------------------------------------------------------------------------

zval* tarvek_zval_ptr(int op_type, const znode_op* node, const zend_execute_data* execute_data) {
  if (node == nullptr || execute_data == nullptr || execute_data->opline == nullptr) return nullptr;
  // The mask keeps the low four type bits. A compiled variable (IS_CV, 16) becomes 0 and falls to
  // the default, so it gives none.
  switch (op_type & 0x0F) {
    case IS_CONST:
      return node->zv;
    case IS_TMP_VAR:
      if (execute_data->Ts == nullptr) return nullptr;
      // A temporary's value lives inside its slot, so this is an address within the frame's
      // storage, valid no longer than the slot's content. A variable's slot below holds a pointer
      // to a separate value instead.
      return &EX_TMP_VAR(execute_data, node->var)->tmp_var;
    case IS_VAR:
      if (execute_data->Ts == nullptr) return nullptr;
      return EX_TMP_VAR(execute_data, node->var)->var.ptr;
    default:
      return nullptr;
  }
}

// ---- Facilities for debugging ------------------------------------------------------------------

namespace {

// One error-log line: the code, a blank and the formatted rest.
void LogLine(const char* code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLine(const char* code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* rest = nullptr;
  // The rest is formatted first because the code is not part of the caller's format. The limit 0
  // means no limit on length, and both texts are freed once the line is logged.
  vspprintf(&rest, 0, format, ap);
  va_end(ap);
  char* line = nullptr;
  spprintf(&line, 0, "%s %s", code, rest == nullptr ? "" : rest);
  php_log_err(line);
  efree(line);
  efree(rest);
}

// The full value text of a value as a NUL-terminated text in request memory.
char* FullText(const zval* value) {
  smart_str text = {nullptr, 0, 0};
  tarvek_smart_str_zval_p(&text, value);
  // The appended NUL also makes sure a buffer exists when the value wrote nothing, so callers can
  // print and efree the result without a null check.
  smart_str_appendc(&text, '\0');
  return text.c;
}

void LogKeyed(const char* code, const Bucket* p, const zval* value) {
  char* text = FullText(value);
  if (p->nKeyLength == 0) {
    LogLine(code, "[%lu] %s %s", static_cast<unsigned long>(p->h), tarvek_zval_type_str_p(value),
            text);
  } else {
    LogLine(code, "[%s] %s %s", p->arKey, tarvek_zval_type_str_p(value), text);
  }
  efree(text);
}

}  // namespace

void tarvek_print_zval_p(const zval* value) {
  if (value == nullptr) {
    LogLine("KX1030", "value none");
    return;
  }
  char* text = FullText(value);
  LogLine("KX1031", "value %s refcount=%u is_ref=%u %s", tarvek_zval_type_str_p(value),
          Z_REFCOUNT_P(value), static_cast<unsigned>(Z_ISREF_P(value)), text);
  efree(text);
}

void tarvek_print_zval_pp(zval** value) {
  if (value == nullptr) {
    LogLine("KX1032", "value pointer none");
    return;
  }
  // A pointer to a null value is logged there as KX1030, which keeps it apart from the missing
  // pointer, KX1032.
  tarvek_print_zval_p(*value);
}

void tarvek_print_zval_array(HashTable* array) {
  if (array == nullptr) {
    LogLine("KX1040", "array none");
    return;
  }
  // The count covers the outer elements; inner arrays appear within the line of the element that
  // holds them.
  LogLine("KX1041", "array count=%d", zend_hash_num_elements(array));
  for (const Bucket* p = array->pListHead; p != nullptr; p = p->pListNext) {
    LogKeyed("KX1042", p, BucketValue(p));
  }
}

void tarvek_print_zval_array_keys(HashTable* array) {
  if (array == nullptr) {
    LogLine("KX1050", "array none");
    return;
  }
  // An empty array logs nothing here, while a missing one logs KX1050.
  for (const Bucket* p = array->pListHead; p != nullptr; p = p->pListNext) {
    if (p->nKeyLength == 0) {
      LogLine("KX1051", "key %lu", static_cast<unsigned long>(p->h));
    } else {
      LogLine("KX1052", "key \"%s\"", p->arKey);
    }
  }
}

void tarvek_print_zval_resource_pp(zval** value) {
  // The order matters: each test dereferences what the one before has checked.
  if (value == nullptr || *value == nullptr || Z_TYPE_PP(value) != IS_RESOURCE) {
    LogLine("KX1060", "not a resource");
    return;
  }
  int id = static_cast<int>(Z_RESVAL_PP(value));
  // The lookup gives null when the id is no longer in the resource list, for example after the
  // resource was closed.
  const char* type = zend_rsrc_list_get_rsrc_type(id);
  LogLine("KX1061", "resource id=%d type=%s", id, type == nullptr ? "unknown" : type);
}

void tarvek_print_zend_object(zval* object) {
  zend_class_entry* ce = object == nullptr ? nullptr : zend_get_class_entry(object);
  if (ce == nullptr) {
    LogLine("KX1070", "not an object");
    return;
  }
  LogLine("KX1071", "object handle=%u class=%s parent=%s", Z_OBJ_HANDLE_P(object), ce->name,
          ce->parent == nullptr ? "none" : ce->parent->name);
  for (const Bucket* p = ce->function_table.pListHead; p != nullptr; p = p->pListNext) {
    // A function table stores the function itself in pData, so BucketValue's extra dereference
    // would be wrong here.
    const auto* function = static_cast<const zend_function*>(p->pData);
    LogLine("KX1072", "method %s", function->common.function_name);
  }
  // Calling the standard handler directly bypasses any get_properties handler the object's class
  // may have installed.
  HashTable* properties = zend_std_get_properties(object);
  for (const Bucket* p = properties == nullptr ? nullptr : properties->pListHead; p != nullptr;
       p = p->pListNext) {
    LogKeyed("KX1073", p, BucketValue(p));
  }
}

void tarvek_print_zend_op(const zend_op* op) {
  if (op == nullptr) {
    LogLine("KX1100", "op none");
    return;
  }
  LogLine("KX1101",
          "op opcode=%u op1_type=%u op2_type=%u result_type=%u result=%u extended_value=%lu "
          "line=%u",
          op->opcode, op->op1_type, op->op2_type, op->result_type, op->result.var,
          static_cast<unsigned long>(op->extended_value), op->lineno);
}

void tarvek_print_zend_op_array(const zend_op_array* op_array) {
  if (op_array == nullptr) {
    LogLine("KX1110", "function none");
    return;
  }
  // Code outside any function has no function name and is logged as "main".
  const char* name = op_array->function_name == nullptr ? "main" : op_array->function_name;
  LogLine("KX1111", "function %s file=%s lines=%u-%u ops=%u temporaries=%u", name,
          op_array->filename == nullptr ? "-" : op_array->filename, op_array->line_start,
          op_array->line_end, op_array->last, op_array->T);
  // The null test sits in the loop condition, so the header and end lines are logged even without
  // opcodes.
  for (zend_uint i = 0; op_array->opcodes != nullptr && i < op_array->last; i++) {
    tarvek_print_zend_op(&op_array->opcodes[i]);
  }
  LogLine("KX1116", "end of function %s", name);
}

void tarvek_zend_call_error_get_last(smart_str* text) {
  if (text == nullptr) return;
  zval* last = nullptr;
  if (!tarvek_zend_call_function("error_get_last", nullptr, &last, nullptr, 0)) {
    // A failed call may still have left a value, which has to be released on this path too.
    if (last != nullptr) zval_ptr_dtor(&last);
    return;
  }
  if (last == nullptr) return;
  // PHP returns null rather than an array when no error has occurred; nothing is appended then,
  // but the value is still released below.
  if (Z_TYPE_P(last) == IS_ARRAY) {
    void* data;
    if (zend_hash_find(Z_ARRVAL_P(last), "message", sizeof("message"), &data) == SUCCESS &&
        Z_TYPE_PP(static_cast<zval**>(data)) == IS_STRING) {
      smart_str_appendl(text, Z_STRVAL_PP(static_cast<zval**>(data)),
                        static_cast<size_t>(Z_STRLEN_PP(static_cast<zval**>(data))));
    }
    if (zend_hash_find(Z_ARRVAL_P(last), "file", sizeof("file"), &data) == SUCCESS &&
        Z_TYPE_PP(static_cast<zval**>(data)) == IS_STRING) {
      smart_str_appendl(text, " in ", 4);
      smart_str_appendl(text, Z_STRVAL_PP(static_cast<zval**>(data)),
                        static_cast<size_t>(Z_STRLEN_PP(static_cast<zval**>(data))));
    }
    if (zend_hash_find(Z_ARRVAL_P(last), "line", sizeof("line"), &data) == SUCCESS &&
        Z_TYPE_PP(static_cast<zval**>(data)) == IS_LONG) {
      smart_str_appendl(text, " on line ", 9);
      smart_str_append_long(text, Z_LVAL_PP(static_cast<zval**>(data)));
    }
  }
  // Released last, because the strings read above belong to this array.
  zval_ptr_dtor(&last);
}

void tarvek_smart_str_full_function_name(smart_str* text, const tarvek_func* func) {
  if (text == nullptr) return;
  if (func == nullptr || func->name == nullptr) {
    smart_str_appends(text, "UNKNOWN_FUNCTION");
    return;
  }
  // Class "A" and name "b" give "A->b" for call type 0 and "A::b" for 1. Any other call type
  // leaves the class out and gives "b".
  if (func->class_name != nullptr && (func->call_type == 0 || func->call_type == 1)) {
    smart_str_appends(text, func->class_name);
    smart_str_appends(text, func->call_type == 0 ? "->" : "::");
  }
  smart_str_appends(text, func->name);
}
