// Multi-service trace headers: how a request joins a trace that another service started, starts one
// by sampling, and hands the trace on to the services it calls. Also the project code taken from
// the access key and the small PHP functions around the trace.
//
// Headers read at request start and written on outgoing calls (names are settings):
//   traceparent   "00-" trace id "-" parent id "-" flags, W3C form only: a version of two
//                 lower-case hex digits other than "ff", a trace id of 32 and a parent id of 16
//                 lower-case hex digits (neither all zero), two hex flag digits. Any other text
//                 counts as an absent header, since the trace id travels on whole.
//                 Outgoing: "00-" trace id "-" step id as 16 hex digits "-01", where the trace id
//                 is the incoming one, else sixteen "0" and `mtid` as 16 hex digits.
//   x-tvek-mst    caller: trace id, depth (signed decimal), transaction id, step id.
//   x-tvek-sp1    service: the version text, the CRC-32 of the request's URI (signed decimal).
//   x-tvek-po     project: project code, kind hash, object id.
// Fields are joined by ','; on reading, a run of separators counts as one and leading ones are
// skipped, and a missing field counts as 0 (or none).
//
// Number texts of the headers: 0 to 9 as their digit, larger values "x" and base 32 (0-9, a-v),
// negative values "z" and the base-32 digits of the magnitude (the smallest 64-bit value
// "z8000000000000"). Read back: "x..." the base-32 value of the rest, "z..." its negation, any
// other text the base-32 value of the whole; none gives 0.
//
// Everything here works on the calling thread's request record (`mtrace` of `tarvek_request`);
// its texts live in request memory and belong to the record until tarvek_mtrace_dtor.
#ifndef TARVEK_EXTENSION_TARVEK_MTRACE_H_
#define TARVEK_EXTENSION_TARVEK_MTRACE_H_

#include <stdint.h>

#include "php.h"
#include "php_tarvek.h"

// Request start, after the request values are captured and before the start packet: with
// `tarvek.mtrace_enabled` on, builds the record from the incoming headers, or starts a trace for
// `tarvek.mtrace_rate` percent of the requests that bring none (the rate is first brought into 0
// to 100 and kept so). With the switch off, nothing happens.
void tarvek_mtrace_ctor();
// Before an outgoing call or when a script asks: draws a new step id and rebuilds the outgoing
// values and header lines ("name: value"). The service and project values are made once per
// request. Does nothing with `tarvek.mtrace_enabled` off or outside a request the extension
// started.
void tarvek_mtrace_update();
// Appends copies of the outgoing header lines that exist to the PHP array `array`, in the order
// traceparent, caller, service, project.
void tarvek_mtrace_add_array(zval* array);
// Request end: frees every text of the record and zeroes it.
void tarvek_mtrace_dtor();

// The number texts above: reading (none gives 0) and writing (a new text in request memory that
// the caller frees).
int64_t tarvek_mtrace_int64(const char* text);
char* tarvek_mtrace_hexa32_str(int64_t value);

// The project code of an access key, read exactly as the agent reads it: the key's pieces between
// '-' are 64-bit numbers ("x" base 32, "z" its negation, else signed decimal; letters count 10 to
// 35 in either case; what does not read, or passes the 64-bit range, is 0), laid one after another
// as 8 big-endian bytes each; the buffer opens with a tagged number (tag 0 the value 0, tags 1 to 5
// that many bytes, any other tag 8 bytes; signed, big-endian; bytes past the end read as 0) and a
// length-prefixed secret that must lie wholly inside it. The code, or 0 for a key the agent would
// not accept and for none.
int64_t tarvek_get_pcode(const char* access_key);

// tarvek_hello_world(): "Hello World".
PHP_FUNCTION(tarvek_hello_world);
// tarvek_mtid(): null with `tarvek.mtrace_enabled` off; else updates the outgoing values and
// returns the request's trace id (0 when it takes part in no trace).
PHP_FUNCTION(tarvek_mtid);
// tarvek_mtrace_getopt(): an array of outgoing header name => value; empty with
// `tarvek.mtrace_enabled` off or when the request takes part in no trace. Order: traceparent,
// project, service (only with `tarvek.stat_mtrace_enabled`), caller; each only when it exists.
PHP_FUNCTION(tarvek_mtrace_getopt);

#endif  // TARVEK_EXTENSION_TARVEK_MTRACE_H_
