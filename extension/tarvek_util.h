// Small routines shared by the extension: text helpers, the two number codecs of the trace
// headers, transaction ids, the CRC-32 text hash and the request's singly linked list.
//
// Texts are NUL-terminated byte strings; "none" is a null pointer. A text returned "in request
// memory" comes from emalloc and belongs to the caller (efree, or the engine at request end).
// In-place helpers write into the caller's text. Nothing here raises: none in gives none or 0 out.
//
// Transaction ids are 63-bit positive numbers with bit 31 also clear: two 31-bit draws, the first
// in the high word. Each thread draws from its own generator, seeded once from the kernel's random
// source (again after a fork), so no thread touches the C library's rand() state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "php_tarvek.h"

// Text helpers.
// Skips leading white space (blank, \t, \n, \v, \f, \r); a text of white space only is returned as
// given.
char* tarvek_util_ltrim(char* text);
// Overwrites trailing blanks (' ' only) with NUL in place and returns the text.
char* tarvek_util_rtrim(char* text);
// tarvek_util_ltrim(tarvek_util_rtrim(text)).
char* tarvek_util_trim(char* text);
// 1 when the trimmed target equals one trimmed entry of the comma-separated list, else 0. The
// target's trailing blanks are cut in place; the list is left unchanged. Empty entries are skipped.
int tarvek_str_exists(const char* list, char* target);
// 1 when both exist and text begins with prefix (an empty prefix matches), else 0.
int tarvek_starts_with(const char* text, const char* prefix);
// prefix followed by text, in request memory; none when either is none.
char* tarvek_add_prefix(const char* text, const char* prefix);
// In place, from the second byte on: a-z to upper case, '-' to '_'.
void tarvek_str_header(char* text);
// A copy of text, in request memory, with the user information ("user:password@") of every URL
// in it taken out, found by the rule the agent's URL split and connection masking use
// (contract::UserinfoEnd: after each "://", up to the last '@' of the authority, which runs to the
// first '/', '?', '#', '\\', quote, '<', '>' or white space). Texts without such a URL come back
// unchanged; none gives none.
char* tarvek_url_strip_userinfo(const char* text);
// Makes `*text` the request-memory text of the first `length` bytes of `source` (up to a NUL among
// them; none when `source` is none). A text that reads the same already is kept, so a step that
// repeats its texts call after call allocates nothing; any other is freed and replaced.
void tarvek_set_text(char** text, const char* source, size_t length);
// "HTTP_" + name passed through tarvek_str_header (x-user-id gives HTTP_X_USER_ID), in request
// memory; none for none or an empty name.
char* tarvek_get_header_ticket(const char* name);

// Number codecs. Base 32 uses the digits 0-9 then a-v.
// Base-32 digits of |value|, most significant first, no leading zeros (0 gives "0"; the smallest
// value gives the digits of 2^63), in request memory.
char* tarvek_int64_to_hexa32_str(int64_t value);
// Sum of digit value x 32^position (position 0 at the last byte); bytes that are not 1-9 or a-v
// are worth 0. Wraps modulo 2^64 past 13 digits. None or empty gives 0.
int64_t tarvek_hexa32_str_to_int64(const char* text);
// Exactly 16 lower-case hexadecimal digits of the 64-bit two's complement, in request memory.
char* tarvek_int64_to_hexstr(int64_t value);
// Unsigned hexadecimal after optional white space, sign and 0x/0X; stops at the first non-digit;
// a minus negates. No digits, or more than 64 bits, gives 0.
int64_t tarvek_hexstr_to_int64(const char* text);

// The calling process's id and the calling thread's kernel id, as getpid and gettid give them; the
// kernel is asked once per thread and again after a fork.
int64_t tarvek_process_id();
int64_t tarvek_thread_id();

// Transaction ids: positive, bits 31 and 63 clear. `pid` is accepted for the callers' sake; the
// thread's generator does not depend on it.
int64_t tarvek_keygen(int64_t pid);
int64_t tarvek_keygen_next();

// CRC-32 (IEEE 802.3, reflected 0xEDB88320) of the text's bytes as a signed number; 0 for none or
// an empty text.
int32_t tarvek_hash(const char* text);

// Singly linked list in request memory. A list is the address of its head pointer (none when
// empty); new elements go to the head, so the tail is the oldest. A destructor receives the node,
// releases what `data` points to and never frees the node; a null destructor is not called.
typedef void (*tarvek_llist_dtor)(tarvek_llist_node* node);
void tarvek_llist_push(tarvek_llist_node** list, void* data);
void tarvek_llist_remove_last(tarvek_llist_node** list, tarvek_llist_dtor dtor);
// Unlinks `node` when it is in the list (found by identity); otherwise does nothing.
void tarvek_llist_remove(tarvek_llist_node** list, tarvek_llist_node* node, tarvek_llist_dtor dtor);
// Frees every node, calling the destructor on those whose data is set; the list becomes empty.
void tarvek_llist_free(tarvek_llist_node** list, tarvek_llist_dtor dtor);
