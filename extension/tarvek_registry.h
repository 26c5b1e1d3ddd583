// The request's connection registry and bound-parameter registry, kept in `db_step` of the
// request record.
//
// Both are newest-first lists (tarvek_llist: a push goes to the head, the tail is the oldest) with
// a counter beside each. Every lookup walks from the head and takes the first entry whose key and
// type code both match, so a key may live under several type codes at once.
//
// Keys are numbers taken from the intercepted call: a resource number, an object's key (its handle
// with bit 32 set, tarvek_zval_object_key, so it never equals a resource number), or the address
// of the object value a method was called on (the call descriptor's `class_object`).
// Connection keys of 0 or below and statement keys below 1 are ignored everywhere.
//
// Capacity: `tarvek.profile_db_connection_map_size` bounds each list through its counter. While
// the counter is below the setting a push raises it; otherwise the tail entry is destroyed first
// and the counter stays. A removal lowers the counter, never below 0, so a setting of 0 or below
// keeps exactly the newest entry.
//
// Ownership: the lists own their nodes and entries; an entry owns its connection text or its
// array of bound values, whose elements are shared with the application (one reference each).
// Everything lives in request memory and is freed at request end with the two destructors.
// Nothing here reports an error.
#pragma once

#include <cstdint>

#include "php.h"
#include "php_tarvek.h"

// Database type codes; they never leave the process.
enum {
  TARVEK_DB_MYSQL = 10,
  TARVEK_DB_MYSQLI = 20,     // methods of mysqli; every mysqli statement
  TARVEK_DB_MYSQLI_FN = 22,  // procedural mysqli functions
  TARVEK_DB_PDO = 30,
  TARVEK_DB_PGSQL = 40,
  TARVEK_DB_OCI8 = 50,
  TARVEK_DB_MSSQL = 60,
  TARVEK_DB_SQLSRV = 70,
  TARVEK_DB_REDIS = 80,
  TARVEK_DB_CUBRID = 90,
  TARVEK_DB_ODBC = 110,
};

// The longest connection text an SQL step receives, in bytes.
constexpr size_t kTarvekSqlConnectionMax = 4096;

// ---- Connection registry -------------------------------------------------------------------

// A new unlinked entry with a copy of text (none stays none) and ref_count 0.
tarvek_db_con* tarvek_db_con_ctor(int64_t k, const char* v, int32_t db_type);
// Registers a connection: a key already registered under the type gains one reference and keeps
// its first text; otherwise a new entry with ref_count 1 goes to the head (capacity rule).
void tarvek_db_con_add(int64_t k, const char* v, int32_t db_type);
// The newest entry with both equal, or none.
tarvek_db_con* tarvek_db_con_find(int64_t k, int32_t db_type);
// The newest entry of the type (the last pushed: a repeated registration does not move an
// entry), or none.
tarvek_db_con* tarvek_db_con_find_db_type(int32_t db_type);
// Closes one registration: the entry of key k and the type loses a reference and is destroyed
// with its last. Key 0 with flag_remove_db_type 1 closes the newest entry of the type instead, as
// a close without a link argument closes the last link; anything else unknown changes nothing.
void tarvek_db_con_remove(int64_t k, int32_t db_type, int flag_remove_db_type);
// Frees the entry that the node holds and empties the node; an empty node is left alone.
void tarvek_db_con_dtor(tarvek_llist_node* node);

// ---- Bound-parameter registry --------------------------------------------------------------

// A new unlinked entry with a new empty array of bound values.
tarvek_stmt_param* tarvek_stmt_param_ctor(int64_t k, int32_t db_type);
// Stores one bound value of the statement k: in the call's argument array ht, the element at
// key_pos gives the key (an integer its value, a string its text, anything else 0) and the one at
// val_pos the value, shared and replacing what the key held. The statement's entry is made first
// when missing (capacity rule), even when ht has no element at val_pos. copy_value has no effect.
void tarvek_stmt_param_add_args(int64_t k, int32_t db_type, HashTable* ht, int key_pos, int val_pos,
                                int copy_value);
// Stores the elements of ht from position offset on (only len of them when len is 1 or more)
// under their own keys, shared, replacing what those keys held; the entry is made as above.
void tarvek_stmt_param_add_array(int64_t k, int32_t db_type, HashTable* ht, int offset, int len);
// The newest entry with both equal, or none.
tarvek_stmt_param* tarvek_stmt_param_find(int64_t k, int32_t db_type);
// The newest entry of the type, or none.
tarvek_stmt_param* tarvek_stmt_param_find_db_type(int32_t db_type);
// Destroys the newest entry with both equal, if any, and lowers the counter.
void tarvek_stmt_param_remove(int64_t k, int32_t db_type);
// Releases the entry's array, frees the entry and empties the node; an empty node is left alone.
void tarvek_stmt_param_dtor(tarvek_llist_node* node);

// ---- The SQL step's connection text --------------------------------------------------------

// Replaces `db_connection` of the request's SQL step with the text of the connection k of the
// type, or failing that of the newest connection of the type, cut to kTarvekSqlConnectionMax
// bytes; none when neither exists or has a text.
void tarvek_prof_sql_step(int64_t k, int32_t db_type);
// The same from the newest connection of the type.
void tarvek_prof_sql_step_db_type(int32_t db_type);
