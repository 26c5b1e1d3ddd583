// The call descriptor of an intercepted call and the PHP call stack as text.
//
// A descriptor (`tarvek_func`, php_tarvek.h) tells the step routines which function or method a
// call is, under which full name and hash, and on which object; it lives on the frame of the
// wrapper or hook that made it, for one call, and its texts are request-memory copies that
// `tarvek_func_dtor_ptr` releases.
//
// Stack text: one line per frame, innermost first, each "Class->name() called at [file:line]"
// ("::" for a call without an object; no class for a function) and a line break. A frame without
// a file gets no location and no line break, so the next frame's text follows on its line. Call
// arguments are never written.
#ifndef TARVEK_EXTENSION_TARVEK_CALL_H_
#define TARVEK_EXTENSION_TARVEK_CALL_H_

#include "php.h"
#include "php_tarvek.h"

// Empties a descriptor: every field zero or none.
void tarvek_func_ctor_ptr(tarvek_func* func);
// Frees `name`, `class_name`, `full_name` and `arg_top` from request memory and sets each to none;
// a missing descriptor is ignored.
void tarvek_func_dtor_ptr(tarvek_func* func);

// Fills `name`, `class_name`, `full_name`, `hash`, `object`, `class_object` and `call_type` of an
// emptied descriptor from execute data (the frame that is calling the function now). Null execute
// data, or a function without a name, leaves the descriptor empty.
void tarvek_zend_function(tarvek_func* func, zend_execute_data* execute_data);

// Appends the stack text of the engine's frame chain, from the current frame outward, to `text`.
// `name` (may be none) stands in for the innermost frame when it has no function name.
void tarvek_append_backtrace(const char* name, smart_str* text);

// The arguments of a frame as a new array (one reference), read from the argument stack at
// `arguments` (the count slot, the arguments below it); a missing argument is added as null.
// Each argument is added shared, as the engine's own backtrace does.
zval* tarvek_debug_backtrace_get_args(void** arguments);

// Appends the stack text of the engine's debug backtrace (at most 50 frames; frames without a
// file are left out) to `text`.
void tarvek_fetch_debug_backtrace(smart_str* text);
// Appends the line of one frame of the debug backtrace (an array with "class", "type", "file",
// "line", "function"); nothing without "function" or "file".
void tarvek_fetch_bactrace(smart_str* text, zval* frame);

#endif  // TARVEK_EXTENSION_TARVEK_CALL_H_
