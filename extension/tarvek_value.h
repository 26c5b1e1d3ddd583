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
