// The extension's hooks on the engine, put in place at module start and taken out at shutdown:
//
//   exception hook      a thrown exception becomes an error step (packet 10)
//   error callback      an error of a fatal kind becomes an error step (packet 10)
//   compile hooks       a slow include/require (compile file) or eval (compile string) becomes a
//                       message step (packet 11)
//   executor hook       every user function: the method step (tarvek_method.h) and, after each
//                       call returns, the active-stack sampling (packet 39)
//   native-call hook    every native call through the enable check and the dispatch
//                       (tarvek_dispatch.h), the second road beside the function wrappers
//
// Every hook chains to what it replaced, with the arguments as received, and hands its result
// back unchanged: the error callback formats from a copy of its argument list, so the callback it
// replaced still gets an unconsumed list, and the exception hook calls the hook that was there
// before it. A hook sends only for a request whose start packet went out (`start_sent`): an
// untraced request, an ignored URI or an error at module start sends nothing.
//
// A fatal error inside a hooked call unwinds through the hook: the call's descriptor texts stay
// in request memory and go with the request, as for the wrappers.
//
// With both roads on, a native call whose handler is one of the extension's wrappers is passed on
// by the native-call hook unprofiled: the wrapper makes its step, so each call gives one step.
//
// Active-stack sampling runs when a user function returns, never on a timer. Own-clock mode
// (`tarvek.ext.active_stack_clock_enabled`) reads the request's clock; agent-time mode
// (`tarvek.ext.active_stack_shm_time_enabled`) samples only when the agent's `current_time` of the
// shared record has moved. A sample is due at `next_time` and then every
// `tarvek.ext.active_stack_interval` ms, at most `tarvek.ext.active_stack_max_count` + 1 times.
//
// The saved pointers are process-wide and written only at module start and shutdown; the hooks
// run on the request's thread and touch only that thread's globals.
#ifndef TARVEK_EXTENSION_TARVEK_HOOKS_H_
#define TARVEK_EXTENSION_TARVEK_HOOKS_H_

#include <stdarg.h>
#include <stdint.h>

#include "php.h"
#include "php_tarvek.h"

// What module start replaced. The native-call executor may be none (the engine then calls the
// handler itself); the hooks use the engine's execute_internal in its place.
extern void (*tarvek_zend_execute_ex)(zend_execute_data* execute_data);
extern void (*tarvek_zend_execute_internal)(zend_execute_data* execute_data,
                                            struct _zend_fcall_info* fci, int return_value_used);
extern void (*tarvek_zend_error_cb)(int type, const char* error_filename, const uint error_lineno,
                                    const char* format, va_list args);
extern zend_op_array* (*tarvek_zend_compile_file)(zend_file_handle* file_handle, int type);
extern zend_op_array* (*tarvek_zend_compile_string)(zval* source_string, char* filename);
// The exception hook that was set before module start (none when there was none).
extern void (*tarvek_zend_throw_exception_hook)(zval* ex);

// Module start: saves the engine's functions and puts the hooks in their place, the compile hooks
// always and the others as `tarvek.ext.hook_zend_execute_ex_enabled`,
// `tarvek.ext.hook_zend_execute_internal_enabled`, `tarvek.ext.error_enabled` and
// `tarvek.ext.exception_enabled` say now. Shutdown puts back exactly what start replaced.
void tarvek_hooks_install();
void tarvek_hooks_restore();

void tarvek_throw_exception_hook(zval* exception);
void tarvek_error_cb(int type, const char* error_filename, const uint error_lineno,
                     const char* format, va_list args);
zend_op_array* tarvek_compile_file(zend_file_handle* file_handle, int type);
zend_op_array* tarvek_compile_string(zval* source_string, char* filename);
void tarvek_execute_ex(zend_execute_data* execute_data);
void tarvek_execute_internal(zend_execute_data* execute_data, struct _zend_fcall_info* fci,
                             int return_value_used);

// Fills the descriptor for the call the engine is about to run (`internal` 1 for a native call)
// and starts its step. None for a closure, a function without a name, or a native call that is
// not profiled while `tarvek.profile_internal_method_enabled` is off (its texts then released);
// otherwise the descriptor, filled unless the engine has no current frame.
tarvek_func* tarvek_build_fname(tarvek_func* func, int internal, zend_execute_data* execute_data);

// The monotonic clock, ms (seconds x 1000 + nanoseconds / 10^6 rounded to the nearest).
int64_t tarvek_clock();

// One turn of the active-stack sampling (the executor hook's, after a user function returns).
void tarvek_active_stack_sample();

#endif  // TARVEK_EXTENSION_TARVEK_HOOKS_H_
