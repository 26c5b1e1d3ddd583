// Request capture: who asked for what, read from the engine's request arrays at request start
// (command line, host, URI, method, client address, user agent, referer, user id), and the
// optional parameter and header messages sent right after the start packet. Also the lookup of
// one incoming header by its name, shared with the trace headers.
//
// Every text kept goes into the thread's request record as a copy in request memory, cut to the
// member's limit in bytes; a missing array, a missing entry or a value that is not a string (an
// array cookie or header among them) leaves the member empty. Nothing is logged and the request
// always goes on.
#pragma once

#include "php.h"

// Longest texts kept from the request, in bytes.
enum {
  TARVEK_CAPTURE_TEXT_MAX = 2048,  // host, URI, user agent, referer, user id from header/cookie
  TARVEK_CAPTURE_SHORT_MAX = 256,  // method, client address, user id from the address
  TARVEK_CAPTURE_LINES_MAX = 20,   // lines of one parameter or header message
  TARVEK_CAPTURE_KEY_MAX = 255,    // bytes of a key in such a line
  TARVEK_CAPTURE_VALUE_MAX = 256,  // bytes of a value text in such a line
  TARVEK_CAPTURE_DIGEST_HEX = 16,  // hex digits of a session cookie's digest
};

// Request start, capture steps: the command line, the request arrays asked for once, the server
// entries, the user-id header, the client-address header, the user id (with the "TARVEK" cookie
// handed out when so set) and the command line standing in for a missing URI. Fills the thread's
// request record, which request start cleared.
void tarvek_capture_request();

// After the start packet: the POST, GET and file parameter messages when
// `tarvek.profile_http_parameter_enabled` is on and the URI begins with
// `tarvek.profile_http_parameter_url_prefix`, then the request-header message when
// `tarvek.profile_http_header_enabled` is on.
void tarvek_capture_send_messages();

// One message each, sent only when it has a line: the POST, GET and uploaded-file parameters as
// secure messages (type 13, titles "POST Parameter", "GET Parameter", "FILE Parameter"), the
// incoming HTTP headers as a message (type 11, "HTTP-HEADERS") with the values of the credential
// headers hidden (tarvek_hide_secret_headers).
void tarvek_get_post_parameter();
void tarvek_get_get_parameter();
void tarvek_get_file_parameter();
void tarvek_get_request_header();

// Appends "key=value\n" for the string-keyed entries of `ht` (may be null) in its order, at most
// 20; integer keys are passed over. The key keeps 255 bytes; a string value 256 bytes; an array
// value its full value text cut to 256 bytes; any other value its type name. Returns the lines
// written.
int tarvek_get_str_hashtable(HashTable* ht, smart_str* text);
// The same for the entries whose string key begins with `prefix` (none matches nothing), every
// value that is not a string (arrays too) written as its type name.
int tarvek_get_str_hashtable_prefix(HashTable* ht, smart_str* text, const char* prefix);

// Appends `text` (`length` bytes) to `out` with the value of every credential-header line made
// "#": the lines are split at each line feed and a line's name ends at its first "=", exactly as
// the agent splits them, and the names are those the agent always hides (Authorization, Cookie,
// Proxy-Authorization: "HTTP_COOKIE=abc" becomes "HTTP_COOKIE=#"). The agent turns both into the
// same "cookie=#", but the datagram then carries no credential for whoever holds the port.
void tarvek_hide_secret_headers(const char* text, size_t length, smart_str* out);

// The copy, in request memory, of the server-array entry of header `name` (x-tvek-mst is looked
// up under HTTP_X_TVEK_MST); none when the name is none or empty, when the request has no server
// array, when the entry is missing or when its value is not a string. No length limit; the caller
// frees the copy.
char* tarvek_get_header(const char* name);

// Entries of one of the engine's request arrays by its track number (TRACK_VARS_*): a copy in
// request memory of a string entry (none when the array, the entry or a string value is missing),
// and the number of an entry (an integer or boolean as it is, a double cut toward zero, a string
// read as leading decimal digits, anything else 0; 0 when the array or the entry is missing).
char* tarvek_find_str_http_global(int track, const char* key);
long tarvek_find_long_http_global(int track, const char* key);
// Joins the lines of a response-header list (sapi_header_struct elements), each followed by a line
// break, into the request's `headers` text (replacing what was there; none when the list is none or
// empty) and gives the number of lines.
int tarvek_get_response_header(zend_llist* headers);
