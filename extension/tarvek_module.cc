#include "tarvek_module.h"

#include <string.h>
#include <sys/shm.h>
#include <unistd.h>

#include "php_info.h"
#include "php_ini.h"
#include "tarvek_capture.h"
#include "tarvek_clock.h"
#include "tarvek_db_bind.h"
#include "tarvek_db_connect.h"
#include "tarvek_db_sql.h"
#include "tarvek_file.h"
#include "tarvek_handler.h"
#include "tarvek_hooks.h"
#include "tarvek_httpc.h"
#include "tarvek_method.h"
#include "tarvek_mtrace.h"
#include "tarvek_registry.h"
#include "tarvek_settings.h"
#include "tarvek_shm.h"
#include "tarvek_util.h"
#include "tarvek_writer.h"

ZEND_DECLARE_MODULE_GLOBALS(tarvek)

thread_local zend_tarvek_globals* tarvek_globals_of_thread = nullptr;

zend_tarvek_globals* tarvek_globals_lookup() {
  return static_cast<zend_tarvek_globals*>(ts_resource(tarvek_globals_id));
}

namespace {

// Frees a request text in request memory and sets it to none.
void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

void FreeMethodStep(tarvek_method_step* step) {
  FreeText(&step->name);
  FreeText(&step->stack);
}

// The usage values of one instant: time of day, engine memory in use and its peak (not the real
// sizes), the process's resource usage.
void TakeUsage(struct timeval* tp, int64_t* mem, int64_t* pmem, struct rusage* ru) {
  tarvek_sys_gettimeofday(tp, nullptr);
  *mem = static_cast<int64_t>(zend_memory_usage(0));
  *pmem = static_cast<int64_t>(zend_memory_peak_usage(0));
  tarvek_sys_getrusage(RUSAGE_SELF, ru);
}

// Puts the current value of the on/off setting `name` into its field again, through the setting's
// own update handler: a field that the request changed directly (an ignored URI) does not carry
// over into the next request.
void ReapplySetting(const char* name, size_t name_len_with_nul) {
  zend_ini_entry* entry = nullptr;
  if (zend_hash_find(EG(ini_directives), name, name_len_with_nul,
                     reinterpret_cast<void**>(&entry)) == SUCCESS &&
      entry->on_modify != nullptr) {
    entry->on_modify(entry, const_cast<char*>(entry->value), entry->value_length, entry->mh_arg1,
                     entry->mh_arg2, entry->mh_arg3, ZEND_INI_STAGE_ACTIVATE);
  }
}

// Request start, steps 5 to 8: start values, active-stack preparation, thread and identity.
void TakeRequestStart() {
  tarvek_request& req = TARVEK_G(tarvek_req);
  req.pid = tarvek_process_id();
  req.iid = tarvek_keygen(req.pid);
  TakeUsage(&req.begin_tp, &req.begin_mem, &req.begin_pmem, &req.begin_ru);
  req.start_time = tarvek_timeval_ms(req.begin_tp);
  req.start_clock_time = tarvek_monotonic_ms();

  // Sampling floors; the raised values stay in the globals for the thread's later requests.
  if (TARVEK_G(active_stack_start_resp_time) < 1000) TARVEK_G(active_stack_start_resp_time) = 1000;
  if (TARVEK_G(active_stack_interval) < 200) TARVEK_G(active_stack_interval) = 200;
  req.active_stack.next_time =
      static_cast<uint64_t>(req.start_time + (TARVEK_G(active_stack_resp_time_enabled)
                                                  ? TARVEK_G(active_stack_start_resp_time)
                                                  : TARVEK_G(active_stack_interval)));

  req.tid = tarvek_thread_id();

  // Identity: the project code from the access key, the kind and node hashes of their names.
  TARVEK_G(pcode) = tarvek_get_pcode(TARVEK_G(accesskey));
  TARVEK_G(okind) = tarvek_hash(TARVEK_G(okind_name));
  TARVEK_G(onode) = tarvek_hash(TARVEK_G(onode_name));
}

// Ends the open daemon transaction, if any, and gives the record back to the request's own
// transaction. The daemon transaction's end modes leave the request's ignore and base-time marks,
// which only request end sets, as they were.
void EndDaemonTx() {
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (!req.daemon_open) return;
  TakeUsage(&req.end_tp, &req.end_mem, &req.end_pmem, &req.end_ru);
  const int32_t ignore_flag = req.ignore_flag;
  const int32_t basetime_flag = req.basetime_flag;
  const uint64_t ignore_resp_sum = req.ignore_resp_sum;
  tarvek_socket_send_type(PACKET_REQUEST_END);
  req.ignore_flag = ignore_flag;
  req.basetime_flag = basetime_flag;
  req.ignore_resp_sum = ignore_resp_sum;

  tarvek_tx_frame& outer = req.daemon_outer;
  FreeText(&req.host);
  FreeText(&req.uri);
  req.iid = outer.iid;
  req.begin_tp = outer.begin_tp;
  req.begin_mem = outer.begin_mem;
  req.begin_pmem = outer.begin_pmem;
  req.begin_ru = outer.begin_ru;
  req.host = outer.host;
  req.uri = outer.uri;
  req.error_flag = outer.error_flag;
  req.step_index = outer.step_index;
  req.step_parent = outer.step_parent;
  TARVEK_G(tarvek_send_packet).sent += outer.sent;
  memset(&outer, 0, sizeof(outer));
  req.daemon_open = 0;
}

// Starts a daemon transaction in the record's place of the request's own transaction, which is
// kept aside until the daemon transaction ends. The request's pending packets leave first, so the
// short end modes of the daemon transaction can drop only its own packets. A daemon transaction
// still open is ended first.
void BeginDaemonTx(const char* name, int name_len) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  EndDaemonTx();
  tarvek_socket_flush();

  tarvek_tx_frame& outer = req.daemon_outer;
  outer.iid = req.iid;
  outer.begin_tp = req.begin_tp;
  outer.begin_mem = req.begin_mem;
  outer.begin_pmem = req.begin_pmem;
  outer.begin_ru = req.begin_ru;
  outer.host = req.host;
  outer.uri = req.uri;
  outer.error_flag = req.error_flag;
  outer.step_index = req.step_index;
  outer.step_parent = req.step_parent;
  outer.sent = TARVEK_G(tarvek_send_packet).sent;
  TARVEK_G(tarvek_send_packet).sent = 0;
  req.daemon_open = 1;

  req.iid = tarvek_keygen(req.pid);
  TakeUsage(&req.begin_tp, &req.begin_mem, &req.begin_pmem, &req.begin_ru);
  req.host = estrdup("CLI");
  req.uri = name_len > 0 ? estrndup(name, name_len) : nullptr;
  req.error_flag = 0;
  req.step_index = 10;
  req.step_parent = -1;
  tarvek_socket_send_type(PACKET_REQUEST);
}

}  // namespace

void zm_globals_ctor_tarvek(zend_tarvek_globals* globals) {
  globals->shm_id = -1;
  globals->sem_id = -1;
  globals->shm_held = nullptr;
  globals->shm_held_id = -1;
  tarvek_globals_of_thread = globals;
}

void zm_globals_dtor_tarvek(zend_tarvek_globals* globals) {
  if (globals->shm_held != nullptr) shmdt(globals->shm_held);
  globals->shm_held = nullptr;
  if (tarvek_globals_of_thread == globals) tarvek_globals_of_thread = nullptr;
}

void tarvek_init() {
  // Compile file and string always; executor, native-call executor, error callback and exception
  // hook as their switches say now.
  tarvek_hooks_install();
  memset(&TARVEK_G(tarvek_req), 0, sizeof(tarvek_request));
  tarvek_socket_init();
}

void tarvek_destroy() {
  // Exactly what tarvek_init replaced, whatever the switches say by now.
  tarvek_hooks_restore();
}

PHP_MINIT_FUNCTION(tarvek) {
  tarvek_settings_register(module_number);
  // The step routines of the families that have them, before any request runs.
  tarvek_db_connect_register();
  tarvek_db_sql_register();
  tarvek_db_bind_register();
  tarvek_httpc_register();
  tarvek_file_register();
  tarvek_method_register();
  tarvek_socket_connect();  // a failure is logged by the writer; the module still starts
  tarvek_socket_init();
  tarvek_init();
  tarvek_shm_module_start();
  if (TARVEK_G(shm_enabled)) {
    // The segment is only looked up here; each request attaches it for itself.
    TARVEK_REQ(shm_data) = nullptr;
    tarvek_shm_open();
  }
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(tarvek) {
  tarvek_settings_unregister(module_number);
  tarvek_socket_close();
  tarvek_prof_handler_restore_methods_eg();
  // The shared record's segment and semaphore stay: the agent owns them and every other PHP
  // process of the host still uses them.
  tarvek_destroy();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(tarvek) {
  // The function wrappers first, also when the extension is off: in place (or put in) while the
  // replacement setting is on, taken out by a request that starts with it off.
  if (TARVEK_G(hook_overwrite_internal_function_enabled)) {
    tarvek_prof_handler_hook_methods_eg();
  } else {
    tarvek_prof_handler_restore_request();
  }

  tarvek_prof_handler_args_open();

  memset(&TARVEK_G(tarvek_req), 0, sizeof(tarvek_request));
  TARVEK_G(tarvek_req).step_index = 10;
  TARVEK_G(tarvek_req).step_parent = -1;
  tarvek_socket_init();
  TARVEK_G(pcode) = 0;
  TARVEK_G(oid) = 0;
  memset(&TARVEK_G(counter), 0, sizeof(tarvek_counter));

  // The agent's switch words of an earlier request may have turned these off; a configured off
  // stays final, since the words are read only after the enabled test below.
  ReapplySetting("tarvek.enabled", sizeof("tarvek.enabled"));
  ReapplySetting("tarvek.ext.trace_enabled", sizeof("tarvek.ext.trace_enabled"));
  ReapplySetting("tarvek.ext.profile_enabled", sizeof("tarvek.ext.profile_enabled"));

  if (!TARVEK_G(enabled)) return SUCCESS;

  TakeRequestStart();

  tarvek_request& req = TARVEK_G(tarvek_req);
  if (TARVEK_G(shm_enabled)) {
    TARVEK_G(shm_id) = -1;
    TARVEK_G(sem_id) = -1;
    req.shm_data = nullptr;
    tarvek_shm_open();
    tarvek_shm_attach();
    tarvek_shm_config();
    if (!TARVEK_G(enabled)) {
      // The agent switched the extension off: this request lets go of the record and stays
      // silent and uncounted; the next request reads the words again.
      tarvek_shm_detach();
      TARVEK_G(shm_id) = -1;
      TARVEK_G(sem_id) = -1;
      return SUCCESS;
    }
    req.prev_active_stat = -1;
    req.active_stat = -1;
    req.active_stat_count = 0;
    tarvek_shm_control(1, TARVEK_STAT_START);
  }

  // The request values: command line, host, URI, method, client, user agent, referer, user id.
  tarvek_capture_request();

  if (TARVEK_G(ignore_uris) != nullptr && req.uri != nullptr &&
      tarvek_str_exists(TARVEK_G(ignore_uris), req.uri)) {
    TARVEK_G(trace_enabled) = 0;
    return SUCCESS;
  }
  if (TARVEK_G(ignore_profile_uris) != nullptr && req.uri != nullptr &&
      tarvek_str_exists(TARVEK_G(ignore_profile_uris), req.uri)) {
    TARVEK_G(profile_enabled) = 0;
  }
  if (!TARVEK_G(trace_enabled)) return SUCCESS;

  tarvek_mtrace_ctor();

  tarvek_socket_send_type(PACKET_REQUEST);
  req.start_sent = 1;

  // The parameter and request-header messages, when their settings ask for them.
  tarvek_capture_send_messages();
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(tarvek) {
  // The request gives back its place among the running requests, also when the extension is off;
  // the wrappers stay for the thread's next request.
  tarvek_prof_handler_release_request();
  tarvek_prof_handler_args_close();

  if (!TARVEK_G(enabled)) return SUCCESS;

  // A daemon transaction the script left open ends here, before the request's own end.
  EndDaemonTx();

  tarvek_request& req = TARVEK_G(tarvek_req);
  TakeUsage(&req.end_tp, &req.end_mem, &req.end_pmem, &req.end_ru);

  tarvek_counter& counter = TARVEK_G(counter);
  counter.elapsed_utime =
      static_cast<int32_t>(tarvek_user_cpu_ms(req.end_ru) - tarvek_user_cpu_ms(req.begin_ru));
  counter.elapsed_stime =
      static_cast<int32_t>(tarvek_system_cpu_ms(req.end_ru) - tarvek_system_cpu_ms(req.begin_ru));
  counter.peak_memory = req.end_pmem;

  req.response_code = static_cast<int32_t>(SG(sapi_headers).http_response_code);

  // Every transaction whose start packet went out is ended, also when the script turned tracing
  // off meanwhile: without its end the agent would hold it open until it gives it up as lost.
  if (req.start_sent) tarvek_socket_send_type(PACKET_REQUEST_END);

  char** texts[] = {
      &req.cli_arg0,   &req.host,       &req.uri,        &req.method,         &req.remote_ip,
      &req.user_agent, &req.referer,    &req.cookies,    &req.headers,        &req.userid,
      &req.param_get,  &req.param_post, &req.param_file, &req.user_step_name, &req.user_step_stack};
  for (char** text : texts) FreeText(text);

  tarvek_mtrace_dtor();
  FreeMethodStep(&req.external_method_step);
  FreeMethodStep(&req.internal_method_step);
  FreeMethodStep(&req.curl_multi_step);
  FreeMethodStep(&req.session_method_step);

  // What this request took of the shared record is given back whatever the settings say by now
  // (a script may have turned tarvek.shm_enabled off).
  if (req.shm_data != nullptr) {
    tarvek_shm_control(0, TARVEK_STAT_END);
    tarvek_shm_detach();
  }
  req.shm_data = nullptr;
  TARVEK_G(shm_id) = -1;
  TARVEK_G(sem_id) = -1;

  tarvek_db_step& db = req.db_step;
  tarvek_llist_free(&db.con_list, tarvek_db_con_dtor);
  tarvek_llist_free(&db.stmt_list, tarvek_stmt_param_dtor);
  tarvek_llist_free(&req.httpc_step.url_list, tarvek_db_con_dtor);
  char** step_texts[] = {
      &db.con_str,
      &db.error_type,
      &db.error_message,
      &db.error_stack,
      &req.sql_step.db_connection,
      &req.sql_step.sql,
      &req.sql_step.error_type,
      &req.sql_step.error_message,
      &req.sql_step.error_stack,
      &req.sql_step.param_str,
      &req.httpc_step.httpc_url,
      &req.httpc_step.error_type,
      &req.httpc_step.error_message,
      &req.httpc_step.error_stack,
      &req.error_step.error_type,
      &req.error_step.error_message,
      &req.error_step.error_filename,
      &req.error_step.error_stack,
      &req.msg_step.msg,
      &req.msg_step.msg_desc,
      &req.active_stack.stack,
  };
  for (char** text : step_texts) FreeText(text);
  // The request is over: errors and exceptions from here on (later modules' request end, module
  // shutdown) belong to no transaction.
  req.start_sent = 0;
  return SUCCESS;
}

PHP_MINFO_FUNCTION(tarvek) {
  php_info_print_table_start();
  php_info_print_table_header(2, "Tarvek", TARVEK_VERSION);
  php_info_print_table_row(2, "Tarvek support", "enabled");
  php_info_print_table_row(2, "Version", TARVEK_VERSION);
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

// tarvek_begin_user_step(string name [, bool format = true]): opens a user step.
PHP_FUNCTION(tarvek_begin_user_step) {
  char* name = nullptr;
  int name_len = 0;
  zend_bool format = 1;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|b", &name, &name_len, &format) == FAILURE) return;
  // With the extension off, request end frees no request text: a step opened then would leave its
  // name behind, and could send nothing anyway.
  if (!TARVEK_G(enabled)) return;
  tarvek_request& req = TARVEK_G(tarvek_req);
  req.user_step_flag = 0;
  FreeText(&req.user_step_name);
  FreeText(&req.user_step_stack);
  if (name_len > 0) req.user_step_name = estrndup(name, name_len);
  req.user_step_flag = 1;
  req.user_step_stack_flag = format ? 1 : 0;
  tarvek_prof_user_step(1);
}

// tarvek_end_user_step(): closes the open user step, if any.
PHP_FUNCTION(tarvek_end_user_step) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (req.user_step_flag) tarvek_prof_user_step(0);
  req.user_step_flag = 0;
  FreeText(&req.user_step_name);
  FreeText(&req.user_step_stack);
}

// tarvek_begin_daemon_tx(string name): a further transaction inside the running request, with a
// new id, named by `name`, on host "CLI".
PHP_FUNCTION(tarvek_begin_daemon_tx) {
  char* name = nullptr;
  int name_len = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_len) == FAILURE) return;
  // With the extension off, request start took no process id or times: a daemon transaction of
  // such a request would be sent half empty, so it is not started at all.
  if (!TARVEK_G(enabled)) return;
  BeginDaemonTx(name, name_len);
}

// tarvek_end_daemon_tx(): ends the transaction of the last tarvek_begin_daemon_tx; without one
// open it does nothing (the request's own transaction ends only at request end).
PHP_FUNCTION(tarvek_end_daemon_tx) {
  if (!TARVEK_G(enabled)) return;
  EndDaemonTx();
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_tarvek_begin_user_step, 0, 0, 2)
ZEND_ARG_INFO(0, name)
ZEND_ARG_INFO(0, format)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_tarvek_begin_daemon_tx, 0, 0, 1)
ZEND_ARG_INFO(0, name)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_tarvek_none, 0)
ZEND_END_ARG_INFO()

// clang-format off
static const zend_function_entry tarvek_functions[] = {
    PHP_FE(tarvek_hello_world, arginfo_tarvek_none)
    PHP_FE(tarvek_begin_user_step, arginfo_tarvek_begin_user_step)
    PHP_FE(tarvek_end_user_step, arginfo_tarvek_none)
    PHP_FE(tarvek_begin_daemon_tx, arginfo_tarvek_begin_daemon_tx)
    PHP_FE(tarvek_end_daemon_tx, arginfo_tarvek_none)
    PHP_FE(tarvek_mtrace_getopt, arginfo_tarvek_none)
    PHP_FE(tarvek_mtid, arginfo_tarvek_none)
    PHP_FE_END};
// clang-format on

zend_module_entry tarvek_module_entry = {STANDARD_MODULE_HEADER,
                                         "tarvek",
                                         tarvek_functions,
                                         PHP_MINIT(tarvek),
                                         PHP_MSHUTDOWN(tarvek),
                                         PHP_RINIT(tarvek),
                                         PHP_RSHUTDOWN(tarvek),
                                         PHP_MINFO(tarvek),
                                         TARVEK_VERSION,
                                         PHP_MODULE_GLOBALS(tarvek),
                                         PHP_GINIT(tarvek),
                                         PHP_GSHUTDOWN(tarvek),
                                         nullptr,
                                         STANDARD_MODULE_PROPERTIES_EX};

ZEND_GET_MODULE(tarvek)
