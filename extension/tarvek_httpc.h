// HTTP-client steps of the curl family: a message step (packet 11) whenever a call makes a URL
// known, an HTTP-call step (packet 7) for every curl_exec, one HTTP-call step (packet 203, sent as
// 7) for a whole run of curl_multi_exec / curl_multi_select calls, and the outgoing trace headers
// (tarvek_mtrace.h) put on every new handle and added to every header list the application sets.
//
// URLs: every URL a call gives (curl_init, option 10002 of curl_setopt and curl_setopt_array) is
// kept without its user information (tarvek_url_strip_userinfo), as the request's last URL
// (`httpc_url`) and as the URL of the handle it belongs to. The handles' URLs live in the
// request's `url_list` (keyed by resource number, or object handle; the newest first; bounded by
// `tarvek.profile_db_connection_map_size` with the connection registry's rule; freed at request
// end), so curl_exec reports the URL of its own handle, and the request's last URL only for a
// handle it never saw. A curl_init without a URL, or an option 10002 that is no string, leaves
// its handle without a URL. The URL of a curl_init waits under key 0 until the call returns its
// handle.
//
// Header lists: the trace lines are appended only to an array that holds no integer-keyed line
// containing "x-tvek-". They go into the call's own argument, never into the application's
// variable: an argument that the engine's argument stack shares with anything else (the
// variable, or the options array of curl_setopt_array holding the list) is first replaced on the
// stack by a copy of its own, so the handle receives the lines while `$headers` stays as written,
// and a `$headers` set on a second handle gets fresh lines. This holds on both roads: the wrapper
// shares the stack's values in the routine's argument array, and the native-call hook has already
// given a shared argument a copy of its own (tarvek_debug_backtrace_get_args).
//
// Errors: each curl_exec step starts without error; the multi-run step too (its run clears the
// error fields when it opens). The type forms are "HttpConnectionReturnFalse" and
// "HttpConnectionServerError", with "(" code ")" behind them when there is a code; a message is
// the code, ":" and the text (tarvek_value.h), cut to kTarvekHttpcErrorMessageMax bytes, with URLs
// in it stripped of user information.
#ifndef TARVEK_EXTENSION_TARVEK_HTTPC_H_
#define TARVEK_EXTENSION_TARVEK_HTTPC_H_

#include <stddef.h>

#include "php.h"
#include "php_tarvek.h"

// The longest error message an HTTP-call step receives, in bytes.
constexpr size_t kTarvekHttpcErrorMessageMax = 4096;

// The curl option numbers the routines look at.
enum {
  TARVEK_CURLOPT_URL = 10002,
  TARVEK_CURLOPT_HTTPHEADER = 10023,
};

#define TARVEK_HTTPC_ROUTINES(X) \
  X(curl_init)                   \
  X(curl_setopt)                 \
  X(curl_setopt_array)           \
  X(curl_exec)                   \
  X(curl_multi)                  \
  X(curl_multi_close)

// The step routines (tarvek_dispatch.h):
//   curl_init          start: new trace values (tarvek_mtrace_update), the URL of a string
//                      argument ("CURL_INIT"); end: the handle gets the URL and the trace lines
//   curl_setopt        start: option 10002 empties the request's URL and takes a string as the
//                      new one ("CURL_SET_OPT"); option 10023 adds the trace lines to its array
//   curl_setopt_array  start: key 10002 holding a string ("CURL_SETOPT_ARRAY"; anything else
//                      changes nothing), key 10023 holding an array gets the trace lines
//   curl_exec          both calls: the active state HTTP call; start: meter; end: meter, error
//                      fields, packet 7 with the handle's URL
//   curl_multi         curl_multi_exec and curl_multi_select: the URL "CURL_MULTI"; the first
//                      start of a run starts its meter, every end ends it
//   curl_multi_close   start: packet 203 for an open run; the run is closed
// Without arguments a routine stops after the work that needs none and returns 0.
#define TARVEK_HTTPC_DECLARE(routine) \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start);
TARVEK_HTTPC_ROUTINES(TARVEK_HTTPC_DECLARE)
#undef TARVEK_HTTPC_DECLARE

// The error fields of the HTTP-call step after a call; `httpc_type` 1 is curl_exec: cleared, then,
// with `tarvek.profile_curl_return_enabled` on and a result, a false result asks curl_errno /
// curl_error (tarvek_prof_curl_error) and any other result curl_getinfo (tarvek_prof_curl_info),
// with `tarvek.profile_curl_error_info_enabled` on; with it off a false result gets
// "HttpConnectionReturnFalse" in both fields. Type 2 (multi handles) runs
// tarvek_prof_curl_multi_error, which does nothing.
void tarvek_prof_httpc_result_false(tarvek_func* func, int httpc_type);
void tarvek_prof_curl_multi_error(tarvek_func* func);
// curl_errno(handle) nonzero N: type "HttpConnectionReturnFalse(N)", message N ":" curl_error's
// text. Anything else: both fields "HttpConnectionReturnFalse" with
// `tarvek.profile_curl_error_ignore_empty` on, else no error.
void tarvek_prof_curl_error(tarvek_func* func);
// curl_getinfo(handle) an array whose "http_code" is an integer above 399 (as 32 bits): type
// "HttpConnectionServerError(code)", message the array's text. Anything else: no error.
void tarvek_prof_curl_info(tarvek_func* func);
// Sets the trace lines as the header list (option 10023) of the handle in `z_resource` through
// curl_setopt, with `tarvek.mtrace_auto_inject_enabled` on and the request in a trace; the
// call's outcome is ignored.
void tarvek_prof_curl_mtrace(tarvek_func* func);
// Appends the trace lines to `array` (the call's own header list) unless one of its
// integer-keyed lines contains "x-tvek-", with `tarvek.mtrace_auto_inject_enabled` on, a handle
// in `z_resource` and the request in a trace (outside one only the service and project lines
// exist, and none is added).
void tarvek_prof_curl_mtrace_add_opt(tarvek_func* func, zval* array);

// Puts the routines into their slots of `tarvek_prof_exec_table`. Module start.
void tarvek_httpc_register(void);

#endif  // TARVEK_EXTENSION_TARVEK_HTTPC_H_
