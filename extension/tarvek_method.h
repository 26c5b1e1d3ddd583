// Method, internal-method and user steps: the steps that belong to no one PHP extension.
//
//   method step           a user function, timed from its start to its end by the executor hook
//                         (tarvek_hooks.h); sent as packet 12 when it took at least
//                         `tarvek.profile_method_time` ms. While it is open the request's
//                         `step_parent` names it, so the steps written meanwhile hang under it.
//   internal-method step  a native function that has no routine of its own (the dispatch's
//                         default routine); named by its call text "full_name(arg,arg,...)", at
//                         most 918 bytes, and sent as packet 201 when it took at least
//                         `tarvek.profile_internal_method_time` ms.
//   user step             a span the application opens and closes itself
//                         (tarvek_begin_user_step / tarvek_end_user_step): two message packets,
//                         "Start USER STEP" and "End USER STEP".
//
// One method step and one internal-method step are open at a time: a call that starts while the
// step of its kind is open is not timed, and the first end of a call with the open step's hash
// closes it (so recursion is timed to the first nested end). A step under its threshold is not
// sent but keeps the index it took. Nothing is sent for a request whose start packet did not go
// out. Everything runs on the request's thread.
#ifndef TARVEK_EXTENSION_TARVEK_METHOD_H_
#define TARVEK_EXTENSION_TARVEK_METHOD_H_

#include "php.h"
#include "php_tarvek.h"

// The longest call text of an internal-method step, in bytes; a longer one is cut there.
inline constexpr size_t kTarvekInternalMethodTextMax = 918;
// The arguments an internal-method step writes, and the bytes of each argument text.
inline constexpr int kTarvekInternalMethodArgsMax = 10;
inline constexpr size_t kTarvekInternalMethodArgMax = 64;

// The executor hook's entry: 0 without a descriptor or full name; otherwise runs
// tarvek_prof_method when `tarvek.profile_method_enabled` is on, and gives 1.
int tarvek_prof_external(tarvek_func* func, zval* arg_top, int arg_count, int is_start);
// The method step's start (1) or end (0); the arguments are not used. 1.
int tarvek_prof_method(tarvek_func* func, zval* arg_top, int arg_count, int start);
// The internal-method step's start (1, `arg_top` the call's argument array) or end (0). 0 while
// `tarvek.profile_internal_method_enabled` is off, else 1.
int tarvek_prof_internal_method(tarvek_func* func, zval* arg_top, int arg_count, int start);
// Opens (1) or closes (0) the request's user step. 1.
int tarvek_prof_user_step(int start);

// Module start: puts tarvek_prof_internal_method into the dispatch's default slot.
void tarvek_method_register();

// Appends the argument text of one internal-call argument (at most 64 bytes): an integer in
// decimal, a double with two decimals ("." whatever the locale), "true"/"false", "Array", a
// string's first 64 bytes, "Unknown type" for anything else.
void tarvek_method_arg_text(smart_str* text, const zval* value);

#endif  // TARVEK_EXTENSION_TARVEK_METHOD_H_
