// PHP values as the texts that packets carry (SQL parameters, Redis commands, driver errors,
// request parameters, header lines), and the small value routines the step routines share.
//
// Every text routine appends to a `smart_str` in request memory and never adds a terminating NUL:
// the caller terminates (smart_str_0), copies and frees the text. A null value, array or text
// appends nothing. "Array" arguments are the engine's `HashTable*`; "array value" arguments are a
// `zval*` holding an array.
//
// Value texts, by type: null "NULL"; integer in decimal; double in fixed point with four
// decimals, "." as the decimal point whatever the locale; boolean "true"/"false"; string in
// double quotes, taken up to its first NUL; object "Object"; resource its number in decimal;
// constant, constant array, callable and unknown types nothing. The limited text writes an array
// as "ARRAY" and cuts a string to the string limit (bytes); the full text writes an array as
// "[ " elements " ]", nested arrays inside one another, and "*RECURSION*" in place of an array
// that is already being written (an array holding itself through a reference) or that would open
// a 65th level.
#pragma once

#include <cstdint>

#include "php.h"
#include "php_tarvek.h"

// Deepest nesting of arrays that the full value text opens.
constexpr int kTarvekValueMaxDepth = 64;

// ---- Value texts ---------------------------------------------------------------------------

// The limited value text of value; strings cut to str_limit bytes (a negative limit as 0).
void tarvek_smart_str_limit_zval_p(smart_str* text, const zval* value, int str_limit);
// The first elem_limit elements of array, separated by ",": a string key as the key and " => ",
// an integer key as nothing, then the element's limited value text.
void tarvek_smart_str_limit_zval_array(smart_str* text, HashTable* array, int elem_limit,
                                       int str_limit);
// The full value text of value.
void tarvek_smart_str_zval_p(smart_str* text, const zval* value);
// Every element of array in its full value text, separated by "," (no brackets around them).
void tarvek_smart_str_zval_array(smart_str* text, HashTable* array);
// The elements at positions offset .. offset + count - 1 (to the end when count <= 0), separator
// (none: nothing) before each but the first written, a string key as the key and " => ", each
// value in its full text.
void tarvek_smart_str_zval_array_len(smart_str* text, HashTable* array, const char* separator,
                                     int offset, int count);
// "NULL", "LONG", "DOUBLE", "BOOL", "ARRAY", "OBJECT", "STRING", "RESOURCE", "CONSTANT",
// "CONSTANT_ARRAY", "CALLABLE" by type number, "UNKNWON" for any other; a missing value is
// "NULL". A constant text.
const char* tarvek_zval_type_str_p(const zval* value);

// ---- Error and header texts ----------------------------------------------------------------

// type, then "(" code ")" when code is not 0; nothing when type is none.
void tarvek_smart_str_concat_error_type(smart_str* text, int64_t code, const char* type);
// type, then "(" code ")" when code is not none; nothing when type is none.
void tarvek_smart_str_concat_error_type_s(smart_str* text, const char* code, const char* type);
// code in decimal, then ":" message when message is not none.
void tarvek_smart_str_concat_error_message(smart_str* text, int64_t code, const char* message);
// code, then ":" message when message is not none; nothing when code is none.
void tarvek_smart_str_concat_error_message_s(smart_str* text, const char* code,
                                             const char* message);
// name, then ": " value when value is not none; nothing when name is none.
void tarvek_smart_str_concat_mtrace(smart_str* text, const char* name, const char* value);

// ---- Tests of values -----------------------------------------------------------------------

// 1 for a boolean false, else 0 (also for a missing value).
int tarvek_zval_is_false(const zval* value);
// 1 for boolean true, 0 for boolean false, -1 for anything else (a missing value included).
int tarvek_zval_bool(const zval* value);
// The resource number of a resource value, else 0.
int32_t tarvek_zval_get_resource(const zval* value);
// The registry key of an object: its handle with bit 32 set, so that an object's key never equals
// a resource number (a positive 32-bit number) and one kind of link is never taken for the other.
// 0 for anything else.
int64_t tarvek_zval_object_key(const zval* value);
// Looks up the element at integer index position of array (a call's arguments): an object
// element becomes the descriptor's z_resource and gives the object's key (above); a resource
// element becomes z_resource and gives the resource number. Anything else, a missing element or
// array: 0, z_resource unchanged.
int64_t tarvek_zval_set_resource(tarvek_func* func, HashTable* array, long position);

// ---- Calling PHP -----------------------------------------------------------------------------

// Calls the PHP function name (a method of object when object is given) with param_count
// arguments (params: pointers to the argument slots; ignored when param_count is 0). 1 when the
// engine ran the call, 0 when it failed (an unknown name warns). *result receives the engine's
// new return value, which the caller releases (zval_ptr_dtor); on failure it is as the engine
// left it.
int tarvek_zend_call_function(const char* name, zval* object, zval** result, zval*** params,
                              int param_count);

// The answer of a PHP function called by name (tarvek_zend_call_function), a method of `object`
// when one is given, with `handle` as its one argument when there is one. None when the call did
// not run; released with the holder.
class tarvek_call_answer {
 public:
  tarvek_call_answer(const char* name, zval* object, zval* handle) {
    zval** params[] = {&handle};
    const zval* pending = EG(exception);
    if (!tarvek_zend_call_function(name, object, &value_, params, handle != nullptr ? 1 : 0) ||
        EG(exception) != pending) {
      // A call that threw gave no answer; its exception stays pending for the application.
      Release();
    }
  }
  tarvek_call_answer(const tarvek_call_answer&) = delete;
  tarvek_call_answer& operator=(const tarvek_call_answer&) = delete;
  ~tarvek_call_answer() { Release(); }

  // The value answered, or none.
  const zval* value() const { return value_; }
  // The nonzero integer answered, else 0.
  long NonzeroLong() const {
    return value_ != nullptr && Z_TYPE_P(value_) == IS_LONG ? Z_LVAL_P(value_) : 0;
  }
  // The text answered (an empty one too), else none.
  const zval* Text() const {
    return value_ != nullptr && Z_TYPE_P(value_) == IS_STRING ? value_ : nullptr;
  }
  const zval* NonEmptyText() const {
    const zval* text = Text();
    return text != nullptr && Z_STRLEN_P(text) > 0 ? text : nullptr;
  }
  HashTable* Array() const {
    return value_ != nullptr && Z_TYPE_P(value_) == IS_ARRAY ? Z_ARRVAL_P(value_) : nullptr;
  }

 private:
  void Release() {
    if (value_ != nullptr) zval_ptr_dtor(&value_);
    value_ = nullptr;
  }
  zval* value_ = nullptr;
};

// ---- Arrays ----------------------------------------------------------------------------------

// Sorts array in place by key with the engine's regular comparison, ascending (reverse 0) or
// descending; keys are kept.
void tarvek_zend_hash_sort(HashTable* array, int reverse);
// The comparison of two entries (`Bucket**`) by key, -1, 0 or 1, and its negation.
int tarvek_php_array_key_compare(const void* a, const void* b);
int tarvek_php_array_reverse_key_compare(const void* a, const void* b);
// Adds the element at position val_pos of source to the array value target under the key that
// the element at key_pos gives (an integer element its value, a string element its text, any
// other element, or a key position after val_pos, the integer key 0), sharing it. Nothing when
// either array is missing or source has no element at val_pos.
void tarvek_copy_zval_array_key_val(zval* target, HashTable* source, int key_pos, int val_pos);
// Adds the elements at positions offset .. offset + count - 1 of source (to the end when count
// < 1) to the array value target under their own keys, sharing them.
void tarvek_copy_zval_array_len(zval* target, HashTable* source, int offset, int count);

// ---- Operands --------------------------------------------------------------------------------

// The value that an instruction operand designates in the frame: a constant's literal, the
// temporary slot's value, or the value that a variable slot points to; none for any other kind,
// an empty variable slot or a frame without a current instruction.
zval* tarvek_zval_ptr(int op_type, const znode_op* node, const zend_execute_data* execute_data);

// ---- Facilities for debugging (no path of the extension uses them) ---------------------------

// Each writes one error-log line per item, beginning with a code from KX1030 to KX1116.
void tarvek_print_zval_p(const zval* value);
void tarvek_print_zval_pp(zval** value);
void tarvek_print_zval_array(HashTable* array);
void tarvek_print_zval_array_keys(HashTable* array);
void tarvek_print_zval_resource_pp(zval** value);
void tarvek_print_zend_object(zval* object);
void tarvek_print_zend_op(const zend_op* op);
void tarvek_print_zend_op_array(const zend_op_array* op_array);
// Calls error_get_last and, when it gives an array, appends its message, " in " and the file
// (when there is one), " on line " and the line.
void tarvek_zend_call_error_get_last(smart_str* text);
// The descriptor's class, "->" (call type 0) or "::" (call type 1) and its name;
// "UNKNOWN_FUNCTION" when it has no name.
void tarvek_smart_str_full_function_name(smart_str* text, const tarvek_func* func);
