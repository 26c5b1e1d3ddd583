// The extension's per-thread state: the globals record `zend_tarvek_globals` with every setting in
// field order, the request record `tarvek_request` and its step records, the request counters and
// the per-thread packet buffer.
//
// Conventions of every record here:
//   - on/off settings are one byte holding 0 or 1; number settings are 64-bit, the width of the
//     `long` that the engine's OnUpdateLong writes whole whatever the field (a narrower field would
//     have its neighbour overwritten);
//   - texts are NUL-terminated; "none" is a null pointer. Setting texts point at the engine's value
//     text; request texts are copies in request memory, owned by the record, freed and set to none
//     at request end or when replaced;
//   - every record is cleared whole (memset) at request start, so zero is each field's start value.
//
// One engine thread serves one request at a time, and every thread has its own record: nothing here
// is shared between threads and no field needs a lock.
#ifndef TARVEK_EXTENSION_PHP_TARVEK_H_
#define TARVEK_EXTENSION_PHP_TARVEK_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

struct _zval_struct;
union _zend_function;

// One byte holding 0 or 1 (the engine's boolean setting width).
typedef unsigned char tarvek_bool;

// A step meter: start values and the elapsed values measured over one step (tarvek_meter.h).
typedef struct tarvek_profile_res {
  int64_t begin_time;    // start, wall-clock ms (derived from the monotonic clock)
  int64_t begin_clock;   // start, monotonic ms
  int64_t begin_mem;     // engine memory in use at the start, bytes
  int64_t begin_pmem;    // engine peak memory at the start, bytes
  int64_t begin_ru;      // process CPU (user + system) at the start, ms
  int64_t begin_rs;      // never written
  int32_t elapsed_time;  // ms
  int64_t elapsed_mem;   // bytes, may be negative
  int64_t elapsed_pmem;  // bytes
  int64_t elapsed_ru;    // ms
  int64_t elapsed_rs;    // never written
} tarvek_profile_res;

// Singly linked list in request memory; the list is a pointer to its head (none when empty) and new
// elements go to the head, so the tail holds the oldest (tarvek_util.h).
typedef struct tarvek_llist_node {
  void* data;                      // the element; owned by the list's user
  struct tarvek_llist_node* next;  // none at the tail
} tarvek_llist_node;
typedef tarvek_llist_node tarvek_llist;

// One remembered database connection of the request's connection registry.
typedef struct tarvek_db_con {
  int64_t id;         // key of the connection, above 0
  int32_t db_type;    // database type code
  int32_t ref_count;  // registrations of the same key and type not yet closed
  char* con_str;      // connection text given at registration, copied; may be none
} tarvek_db_con;

// The values bound to one prepared statement.
typedef struct tarvek_stmt_param {
  int64_t id;                 // key of the statement, 1 or more
  int32_t db_type;            // database type code
  int32_t ref_count;          // 0; nothing reads it
  struct _zval_struct* args;  // PHP array of the bound values, one reference held
} tarvek_stmt_param;

// A method-like step: user function, native function, session call or curl multi run.
typedef struct tarvek_method_step {
  int32_t flag;  // 1 while the step is open
  char* name;
  uint64_t hash;             // full-name hash of the open call
  uint64_t zend_name_hash;   // stays 0
  uint64_t zend_class_hash;  // stays 0
  int32_t count;             // stays 0
  int32_t stack_flag;        // stays 0
  char* stack;
  int32_t step_index;  // the step's own place among the request's steps
  int32_t step_parent;
  tarvek_profile_res res;
} tarvek_method_step;

// The descriptor of one intercepted call, filled by the call hooks; it lives on the hook's frame
// for one call. A text is either the engine's own (the function's name and its class's, which
// outlive the call) or a request-memory copy owned by the descriptor (`owned_texts` says which).
typedef struct tarvek_func {
  char* name;                   // the function or method name
  char* class_name;             // the declaring class of a method; none for a function
  char* full_name;              // "class::name", or the name alone
  uint64_t hash;                // hash of full_name
  uint64_t zend_name_hash;      // stays 0
  uint64_t zend_class_hash;     // stays 0
  struct _zval_struct* object;  // the object of a method call; none otherwise
  void* z_object;               // stays none
  int64_t class_object;         // the address of object as a number, or 0
  int32_t call_type;            // 0 method on an object, 1 static or scoped method, 2 function
  struct _zval_struct* arg_top;
  int32_t arg_count;
  struct _zval_struct* z_resource;   // the argument (resource or object) keying the call
  union _zend_function* z_function;  // stays none
  int32_t result_flag;               // 1: the step routine wants the result at the end call
  struct _zval_struct* result;       // the call's return value at the end call
  uint32_t owned_texts;              // TARVEK_FUNC_OWNS_* bits: texts the destructor frees
} tarvek_func;

enum {
  TARVEK_FUNC_OWNS_NAME = 1,
  TARVEK_FUNC_OWNS_CLASS_NAME = 2,
  TARVEK_FUNC_OWNS_FULL_NAME = 4,
};

typedef struct tarvek_sql_step {
  char* db_connection;  // at most 4096 bytes
  char* sql;
  char* error_type;
  char* error_message;
  char* error_stack;
  int32_t param_flag;  // 1 when `param_str` travels with the step (packet 14)
  int32_t param_type;
  char* param_str;
  tarvek_profile_res res;
} tarvek_sql_step;

// The connection step, with the request's connection and bound-parameter registries.
typedef struct tarvek_db_step {
  char* con_str;
  int32_t con_list_count;
  tarvek_llist* con_list;  // of tarvek_db_con
  int32_t stmt_list_count;
  tarvek_llist* stmt_list;  // of tarvek_stmt_param
  char* error_type;
  char* error_message;
  char* error_stack;
  tarvek_profile_res res;
} tarvek_db_step;

typedef struct tarvek_httpc_step {
  char* httpc_url;  // the last URL captured by any curl call of the request
  char* error_type;
  char* error_message;
  char* error_stack;
  tarvek_profile_res res;
  // The URL of each curl handle, newest first (tarvek_db_con entries: the handle's number, its
  // kind, its URL or none), bounded like the connection registry (tarvek_httpc.h).
  tarvek_llist* url_list;
  int32_t url_list_count;
} tarvek_httpc_step;

typedef struct tarvek_error_step {
  char* error_type;
  char* error_message;
  char* error_filename;
  int32_t error_lineno;
  char* error_stack;
  tarvek_profile_res res;
} tarvek_error_step;

// The one message record shared by every part that sends message steps; the writer zeroes its meter
// and frees its texts after a successful send.
typedef struct tarvek_msg_step {
  char* msg;       // title
  char* msg_desc;  // text
  tarvek_profile_res res;
} tarvek_msg_step;

typedef struct tarvek_active_stack {
  char* stack;         // the sampled stack text
  uint64_t count;      // samples taken
  int64_t begin_time;  // wall-clock ms of the current sample
  uint64_t next_time;  // earliest wall-clock ms of the next sample
  uint64_t last_time;  // the agent's time last seen
} tarvek_active_stack;

// The request's multi-service trace values and outgoing header texts.
typedef struct tarvek_mtrace {
  char* caller_key;       // outgoing caller header value
  char* info_key;         // never filled
  char* poid_key;         // outgoing project header value
  char* spec_key;         // outgoing service value: version and URI hash of this request
  char* traceparent_key;  // outgoing traceparent value
  int64_t mtid;           // 0 when the request takes no part in a trace
  int32_t mdepth;
  int64_t mcallee;  // never filled
  int64_t step_id;  // id of the most recent outgoing call
  int64_t mcaller_txid;
  int64_t mcaller_pcode;  // never filled
  char* mcaller_poid_key;
  char* mcaller_spec;
  char* mcaller_url;
  int64_t mcaller_step_id;
  char* mcaller_trace_id;   // trace id of an incoming traceparent, whole
  char* header_str_caller;  // outgoing header lines
  char* header_str_spec;
  char* header_str_poid;
  char* header_str_callee;  // never filled
  char* header_str_traceparent;
  int64_t x_trace_id;   // never filled
  int64_t x_parent_id;  // never filled
} tarvek_mtrace;

// The request's own transaction, kept aside while a daemon transaction (tarvek_begin_daemon_tx)
// takes its place in the record: what the daemon transaction replaces and request end needs back.
typedef struct tarvek_tx_frame {
  int64_t iid;
  struct timeval begin_tp;
  int64_t begin_mem;
  int64_t begin_pmem;
  struct rusage begin_ru;
  char* host;
  char* uri;
  int32_t error_flag;
  int32_t step_index;
  int32_t step_parent;
  uint32_t sent;  // datagrams of the request's transaction sent before the daemon transaction
} tarvek_tx_frame;

// Everything that belongs to one request.
typedef struct tarvek_request {
  int64_t pid;
  int64_t tid;      // kernel thread id
  int64_t iid;      // transaction id, the first field of every packet body
  FILE* debugfile;  // not used
  char* cli_arg0;
  char* host;
  char* uri;
  char* method;
  char* remote_ip;
  char* user_agent;
  char* referer;
  char* cookies;  // not used
  char* headers;
  char* userid;
  char* param_get;
  char* param_post;
  char* param_file;
  int32_t response_code;
  int32_t userid_flag;
  int32_t error_flag;  // set by the writer when a packet with an error is encoded
  int32_t basetime_flag;
  int32_t ignore_flag;
  uint64_t ignore_resp_sum;  // response time of an ignored request, ms
  struct timeval begin_tp;
  int64_t begin_mem;
  int64_t begin_pmem;
  struct rusage begin_ru;
  int64_t start_time;        // wall-clock ms
  int64_t start_clock_time;  // monotonic ms, rounded to the nearest
  struct timeval end_tp;
  int64_t end_mem;
  int64_t end_pmem;
  struct rusage end_ru;
  int32_t user_step_flag;
  char* user_step_name;
  tarvek_profile_res user_step_profile;
  int32_t user_step_stack_flag;
  char* user_step_stack;
  tarvek_mtrace mtrace;
  tarvek_method_step external_method_step;
  tarvek_method_step internal_method_step;
  tarvek_method_step session_method_step;
  tarvek_method_step curl_multi_step;
  tarvek_sql_step sql_step;
  tarvek_db_step db_step;
  tarvek_httpc_step httpc_step;
  tarvek_error_step error_step;
  tarvek_msg_step msg_step;
  int32_t active_stat;       // accepted state changes in the shared record
  int32_t prev_active_stat;  // occupied active-state slot, -1 none
  int32_t active_stat_count;
  void* shm_data;       // the attached shared record (tarvek_shm_data), or none
  int32_t start_sent;   // 1 once request start wrote the start packet
  int32_t step_index;   // index of the next step; 10 at request start
  int32_t step_parent;  // -1 at request start
  tarvek_active_stack active_stack;
  int32_t daemon_open;           // 1 while a daemon transaction runs in the record
  tarvek_tx_frame daemon_outer;  // the request's own transaction meanwhile
} tarvek_request;

typedef struct tarvek_counter {
  int32_t efunc_count;
  int32_t prof_efunc_count;
  int32_t ifunc_count;
  int32_t prof_ifunc_count;
  int32_t elapsed_utime;  // ms
  int32_t elapsed_stime;  // ms
  int64_t peak_memory;    // bytes
} tarvek_counter;

enum { TARVEK_PACKET_SIZE = 65536 };
enum { TARVEK_HANDLER_ARG_ARRAYS = 8 };

// The thread's pending packets, sent together as one datagram when a flush rule fires. The writer
// encodes each packet straight after the pending bytes, so `body` holds the most that can be
// pending (one packet of up to TARVEK_PACKET_SIZE bytes) and one more packet after it. Past
// `offset` the body is all zero between calls of the writer.
typedef struct tarvek_packet {
  unsigned char body[2 * TARVEK_PACKET_SIZE];
  uint32_t offset;    // pending bytes in `body`
  uint32_t count;     // packets appended since the buffer was last emptied
  uint32_t sent;      // datagrams sent (or tried) since the request start
  int64_t last_time;  // wall-clock ms of the last reset or send
} tarvek_packet;

typedef struct _zend_tarvek_globals {
  int64_t pcode;
  char* accesskey;
  int32_t oid;
  int32_t okind;
  char* okind_name;
  int32_t onode;
  char* onode_name;
  char* udp_host;
  int64_t udp_port;
  int64_t udp_send_time_limit;
  int64_t udp_send_count_limit;
  int64_t _trace_user_using_type;
  char* trace_user_header_ticket;
  char* trace_http_client_ip_header_key;
  tarvek_bool enabled;
  tarvek_bool error_enabled;
  tarvek_bool exception_enabled;
  tarvek_bool trace_http_client_ip_header_key_enabled;
  tarvek_bool trace_user_enabled;
  tarvek_bool trace_user_using_ip;
  tarvek_bool trace_user_set_cookie;
  char* trace_user_cookie_keys;
  tarvek_bool profile_method_enabled;
  tarvek_bool profile_method_stack_enabled;
  tarvek_bool profile_internal_method_enabled;
  tarvek_bool profile_internal_method_param_enabled;
  int64_t profile_method_time;
  int64_t profile_internal_method_time;
  tarvek_bool profile_compile_file_enabled;
  tarvek_bool profile_http_header_enabled;
  tarvek_bool profile_http_parameter_enabled;
  tarvek_bool profile_session_enabled;
  char* profile_http_parameter_url_prefix;
  int64_t profile_compile_file_basetime;
  int64_t profile_db_connection_map_size;
  // Per driver: result checked, error details fetched, a failure without error text still reported.
  tarvek_bool profile_curl_return_enabled;
  tarvek_bool profile_curl_error_info_enabled;
  tarvek_bool profile_curl_error_ignore_empty;
  tarvek_bool profile_mysql_return_enabled;
  tarvek_bool profile_mysql_error_info_enabled;
  tarvek_bool profile_mysql_error_ignore_empty;
  tarvek_bool profile_mysqli_return_enabled;
  tarvek_bool profile_mysqli_error_info_enabled;
  tarvek_bool profile_mysqli_error_ignore_empty;
  tarvek_bool profile_pdo_return_enabled;
  tarvek_bool profile_pdo_error_info_enabled;
  tarvek_bool profile_pdo_error_ignore_empty;
  tarvek_bool profile_pgsql_return_enabled;
  tarvek_bool profile_pgsql_error_info_enabled;
  tarvek_bool profile_pgsql_error_ignore_empty;
  tarvek_bool profile_oci8_return_enabled;
  tarvek_bool profile_oci8_error_info_enabled;
  tarvek_bool profile_oci8_error_ignore_empty;
  tarvek_bool profile_mssql_return_enabled;
  tarvek_bool profile_mssql_error_info_enabled;
  tarvek_bool profile_mssql_error_ignore_empty;
  tarvek_bool profile_sqlsrv_return_enabled;
  tarvek_bool profile_sqlsrv_error_info_enabled;
  tarvek_bool profile_sqlsrv_error_ignore_empty;
  tarvek_bool profile_redis_return_enabled;
  tarvek_bool profile_redis_error_info_enabled;
  tarvek_bool profile_redis_error_ignore_empty;
  tarvek_bool profile_cubrid_return_enabled;
  tarvek_bool profile_cubrid_error_info_enabled;
  tarvek_bool profile_cubrid_error_ignore_empty;
  tarvek_bool profile_odbc_return_enabled;
  tarvek_bool profile_odbc_error_info_enabled;
  tarvek_bool profile_odbc_error_ignore_empty;
  tarvek_bool mtrace_auto_inject_enabled;
  tarvek_bool mtrace_enabled;
  tarvek_bool stat_mtrace_enabled;
  tarvek_bool active_stat_enabled;
  char* mtrace_caller_key;
  char* mtrace_callee_key;
  char* mtrace_info_key;
  char* mtrace_spec_key;
  char* mtrace_spec_key1;
  char* mtrace_traceparent_key;
  char* mtrace_poid_key;
  char* mtrace_spec;
  int64_t mtrace_send_url_length;
  int64_t mtrace_rate;
  tarvek_bool shm_enabled;
  int32_t shm_id;  // segment id, -1 none
  int64_t shm_key;
  char* shm_mode;         // octal mode of a semaphore set the extension makes ("0660")
  char* shm_group;        // the record's group: trusted owners, group of what is made (empty: own)
  int32_t sem_id;         // semaphore set id, -1 none
  void* shm_held;         // the segment this thread keeps attached across requests, or none
  int32_t shm_held_id;    // the id it was attached by
  char* tarvek_home;      // not used
  char* tarvek_log_file;  // not used
  int64_t today;          // not used
  tarvek_bool udp_flush_start;
  tarvek_bool udp_flush_end;
  tarvek_bool udp_flush_error;
  tarvek_bool udp_profile_basetime_enabled;
  int64_t udp_profile_basetime;
  tarvek_bool trace_useragent_enabled;
  tarvek_bool trace_referer_enabled;
  tarvek_bool udp_trace_ignoretime_enabled;
  int64_t udp_trace_ignoretime;
  int64_t apdex_time;
  char* license;
  tarvek_bool profile_file_enabled;
  tarvek_bool profile_file_return_enabled;
  tarvek_bool profile_file_write_enabled;
  tarvek_bool profile_file_write_return_enabled;
  tarvek_bool profile_file_write_repeat_check_enabled;
  tarvek_bool profile_file_read_enabled;
  tarvek_bool profile_file_read_return_enabled;
  tarvek_bool profile_file_read_repeat_check_enabled;
  char* ignore_uris;
  char* ignore_profile_uris;
  tarvek_bool hook_zend_execute_internal_enabled;
  tarvek_bool hook_zend_execute_ex_enabled;
  tarvek_bool hook_overwrite_internal_function_enabled;
  tarvek_bool silence_handler_enabled;
  tarvek_bool trace_enabled;
  tarvek_bool profile_enabled;
  tarvek_bool profile_sql_enabled;
  tarvek_bool profile_httpc_enabled;
  tarvek_bool profile_socket_enabled;
  tarvek_bool profile_sql_param_enabled;
  tarvek_bool profile_sql_resource_enabled;
  tarvek_bool profile_httpc_resource_enabled;
  tarvek_bool profile_method_resource_enabled;
  tarvek_bool active_stack_enabled;
  tarvek_bool active_stack_resp_time_enabled;
  tarvek_bool active_stack_clock_enabled;
  tarvek_bool active_stack_shm_time_enabled;
  int64_t active_stack_start_resp_time;
  int64_t active_stack_interval;
  int64_t active_stack_max_count;
  int64_t trace_active_callstack_depth;
  tarvek_request tarvek_req;
  tarvek_packet tarvek_send_packet;
  tarvek_counter counter;
  // 1 while the thread's request is counted among the process's running requests (it started with
  // the replacement setting on); cleared when its end gives the count back (tarvek_handler.h).
  tarvek_bool handler_request_counted;
  // 1 while the function wrappers are in the thread's own function table; the table's element
  // count when they went in (a table that grew since is walked again).
  tarvek_bool handler_functions_installed;
  uint32_t handler_function_count;
  // The wrappers' argument arrays, one per nesting depth (a native handler may run code that makes
  // another wrapped call), reused call after call: made on first use in a request, emptied after
  // each call and destroyed at request end (tarvek_handler.h).
  struct _zval_struct* handler_args[TARVEK_HANDLER_ARG_ARRAYS];
  struct _zval_struct* handler_args_none;  // null: what the arrays hold between calls
  uint32_t handler_args_depth;             // wrapped calls of the thread under way
  tarvek_bool handler_args_open;           // 1 from request start to request end
} zend_tarvek_globals;

// The thread's globals record and one of its fields; `tarvek_globals_id` is set when the engine
// registers the module (tarvek_module.cc).
extern int tarvek_globals_id;
// The calling thread's record: the engine's storage for the id, remembered by the thread when the
// engine makes it (the globals constructor runs on the owning thread) and forgotten when the engine
// destroys it, so the steady read is one thread-local load.
extern thread_local zend_tarvek_globals* tarvek_globals_of_thread;
zend_tarvek_globals* tarvek_globals_lookup();
inline zend_tarvek_globals* tarvek_globals_ptr() {
  zend_tarvek_globals* globals = tarvek_globals_of_thread;
  return globals != nullptr ? globals : tarvek_globals_lookup();
}
#define TARVEK_G(v) (tarvek_globals_ptr()->v)
#define TARVEK_REQ(v) (tarvek_globals_ptr()->tarvek_req.v)

// The time seam: every read of the time of day, the monotonic clock and the process's resource
// usage goes through these (libc by default). A host with a fake clock sets them after loading the
// module; they are the only symbols besides get_module that the module exports.
extern "C" {
extern int (*tarvek_sys_gettimeofday)(struct timeval* tv, void* tz);
extern int (*tarvek_sys_clock_gettime)(clockid_t clock, struct timespec* ts);
extern int (*tarvek_sys_getrusage)(int who, struct rusage* usage);
}

#endif  // TARVEK_EXTENSION_PHP_TARVEK_H_
