/*
 * Gives the engine the module's table of PHP settings and ties each row to a field of the module's
 * globals, so other code reads plain fields and does not look settings up by name. A row holds the
 * name, the default text, who may change it (PHP_INI_SYSTEM keeps it to the server configuration,
 * PHP_INI_ALL also lets scripts) and the handler that turns text into a string, number or flag.
 * Registration runs those handlers on the configured or default texts, so the globals must exist
 * before it. Later changes pass through the same handlers. Two rows use a displayer that masks
 * their text.
 */
#include "tarvek_settings.h"

#include <stddef.h>

#include "php_tarvek.h"

// OnUpdateLong writes a whole long into the field of a number setting: those fields are int64_t.
static_assert(sizeof(long) == sizeof(int64_t), "number settings are longs of 64 bits");

namespace {

// Shows a secret setting: the mask when the shown value (configured or current) is set and not
// empty, else what the engine shows for a value that is not set.
ZEND_INI_DISP(tarvek_ini_displayer_secret) {
  // Starts from the value in force now, which is right for the current column and also for the
  // configured column as long as nothing has changed the setting. The pointer is borrowed from the
  // engine's entry and must not be freed or written through. It can be null: both rows that use
  // this displayer, the access key and the license, have NULL as their default, so it stays null
  // until a configuration file or a script gives a text.
  const char* value = ini_entry->value;
  // The engine calls a displayer once for each column it shows, and `type` tells which one is
  // wanted. On the first runtime change it moves the configured text to `orig_value` and sets
  // `modified`; before that `orig_value` holds nothing useful, so both conditions are needed.
  // Without the test on `modified`, a configured key that was never changed would show as not set
  // in the configured column. Without the switch to `orig_value`, that column would report on the
  // script's value instead of the configured one.
  if (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified) value = ini_entry->orig_value;
  // The null test must come first, since the second test reads the first byte. An empty text
  // counts as not set, just like null. For example, with no access key configured and a script
  // that sets "abc", the current column has value "abc" and takes the mask branch, while the
  // configured column switches to `orig_value`, which is null, and takes the other. With "abc"
  // configured and a script that sets an empty text, the two results swap.
  if (value != nullptr && value[0] != '\0') {
    // Prints a constant and not anything derived from `value`, so the output gives away neither
    // the characters of the secret nor its length; it tells only that one is set. Printing `value`
    // or a part of it here would put the secret into phpinfo() output. Only the display is masked:
    // the engine's entry and the globals field keep the real text for the code that uses it. A new
    // setting that holds a secret needs STD_PHP_INI_ENTRY_EX with this displayer, because the
    // plain row macro shows the text as it is.
    PUTS(kTarvekSecretMask);
  } else {
    // Something has to be written in this branch too, because a row with its own displayer gets no
    // text from the engine: printing nothing would leave the column blank. Null and empty give the
    // same words, so the output does not tell a setting that was never given from one set to an
    // empty text.
    PUTS("no value");
  }
}

}  // namespace

// clang-format off
PHP_INI_BEGIN()
  STD_PHP_INI_ENTRY_EX("tarvek.accesskey", NULL, PHP_INI_ALL, OnUpdateString, accesskey, zend_tarvek_globals, tarvek_globals, tarvek_ini_displayer_secret)
  STD_PHP_INI_BOOLEAN("tarvek.enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.error_enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, error_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.exception_enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, exception_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek._trace_user_using_type", "1", PHP_INI_ALL, OnUpdateLong, _trace_user_using_type, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_user_enabled", "1", PHP_INI_ALL, OnUpdateBool, trace_user_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_user_using_ip", "1", PHP_INI_ALL, OnUpdateBool, trace_user_using_ip, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.trace_user_cookie_keys", "PHPSESSID,ci_session,laravel_session", PHP_INI_ALL, OnUpdateString, trace_user_cookie_keys, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_user_set_cookie", "0", PHP_INI_ALL, OnUpdateBool, trace_user_set_cookie, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.trace_user_header_ticket", "", PHP_INI_ALL, OnUpdateString, trace_user_header_ticket, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_http_client_ip_header_key_enabled", "1", PHP_INI_ALL, OnUpdateBool, trace_http_client_ip_header_key_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.trace_http_client_ip_header_key", "X_FORWARDED_FOR", PHP_INI_ALL, OnUpdateString, trace_http_client_ip_header_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_useragent_enabled", "0", PHP_INI_ALL, OnUpdateBool, trace_useragent_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.trace_referer_enabled", "0", PHP_INI_ALL, OnUpdateBool, trace_referer_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_host", "127.0.0.1", PHP_INI_ALL, OnUpdateString, udp_host, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_port", "6600", PHP_INI_ALL, OnUpdateLong, udp_port, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_send_time_limit", "5000", PHP_INI_ALL, OnUpdateLong, udp_send_time_limit, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_send_count_limit", "0", PHP_INI_ALL, OnUpdateLong, udp_send_count_limit, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.net_udp_flush_start", "1", PHP_INI_ALL, OnUpdateBool, udp_flush_start, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.net_udp_flush_end", "1", PHP_INI_ALL, OnUpdateBool, udp_flush_end, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.net_udp_flush_error", "0", PHP_INI_ALL, OnUpdateBool, udp_flush_error, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.net_udp_profile_basetime_enabled", "0", PHP_INI_ALL, OnUpdateBool, udp_profile_basetime_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_profile_basetime", "200", PHP_INI_ALL, OnUpdateLong, udp_profile_basetime, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.net_udp_trace_ignoretime_enabled", "0", PHP_INI_ALL, OnUpdateBool, udp_trace_ignoretime_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.net_udp_trace_ignoretime", "30", PHP_INI_ALL, OnUpdateLong, udp_trace_ignoretime, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_method_enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, profile_method_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.profile_method_time", "1000", PHP_INI_ALL, OnUpdateLong, profile_method_time, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_method_stack_enabled", "0", PHP_INI_SYSTEM, OnUpdateBool, profile_method_stack_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_internal_method_enabled", "0", PHP_INI_SYSTEM, OnUpdateBool, profile_internal_method_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_internal_method_param_enabled", "0", PHP_INI_SYSTEM, OnUpdateBool, profile_internal_method_param_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.profile_internal_method_time", "1000", PHP_INI_ALL, OnUpdateLong, profile_internal_method_time, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_http_parameter_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_http_parameter_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.profile_http_parameter_url_prefix", "/", PHP_INI_ALL, OnUpdateString, profile_http_parameter_url_prefix, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_http_header_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_http_header_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_compile_file_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_compile_file_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.profile_compile_file_basetime", "200", PHP_INI_ALL, OnUpdateLong, profile_compile_file_basetime, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.profile_db_connection_map_size", "20", PHP_INI_ALL, OnUpdateLong, profile_db_connection_map_size, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_session_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_session_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_curl_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_curl_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_curl_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_curl_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_curl_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_curl_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysql_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mysql_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysql_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mysql_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysql_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_mysql_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysqli_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mysqli_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysqli_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mysqli_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mysqli_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_mysqli_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pdo_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_pdo_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pdo_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_pdo_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pdo_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_pdo_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pgsql_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_pgsql_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pgsql_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_pgsql_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_pgsql_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_pgsql_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_oci8_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_oci8_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_oci8_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_oci8_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_oci8_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_oci8_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mssql_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mssql_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mssql_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_mssql_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_mssql_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_mssql_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_sqlsrv_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_sqlsrv_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_sqlsrv_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_sqlsrv_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_sqlsrv_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_sqlsrv_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_redis_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_redis_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_redis_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_redis_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_redis_error_ignore_empty", "0", PHP_INI_ALL, OnUpdateBool, profile_redis_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_cubrid_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_cubrid_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_cubrid_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_cubrid_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_cubrid_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_cubrid_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_odbc_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_odbc_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_odbc_error_info_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_odbc_error_info_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_odbc_error_ignore_empty", "1", PHP_INI_ALL, OnUpdateBool, profile_odbc_error_ignore_empty, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.mtrace_enabled", "0", PHP_INI_ALL, OnUpdateBool, mtrace_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.mtrace_auto_inject_enabled", "1", PHP_INI_ALL, OnUpdateBool, mtrace_auto_inject_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.stat_mtrace_enabled", "1", PHP_INI_ALL, OnUpdateBool, stat_mtrace_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_caller_key", "x-tvek-mst", PHP_INI_ALL, OnUpdateString, mtrace_caller_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_callee_key", "x-tvek-tx", PHP_INI_ALL, OnUpdateString, mtrace_callee_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_info_key", "x-tvek-inf", PHP_INI_ALL, OnUpdateString, mtrace_info_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_spec_key", "x-tvek-sp", PHP_INI_ALL, OnUpdateString, mtrace_spec_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_spec_key1", "x-tvek-sp1", PHP_INI_ALL, OnUpdateString, mtrace_spec_key1, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_poid_key", "x-tvek-po", PHP_INI_ALL, OnUpdateString, mtrace_poid_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_traceparent_key", "traceparent", PHP_INI_ALL, OnUpdateString, mtrace_traceparent_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_send_url_length", "80", PHP_INI_ALL, OnUpdateLong, mtrace_send_url_length, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_spec", "ver1.0", PHP_INI_ALL, OnUpdateString, mtrace_spec, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.mtrace_rate", "10", PHP_INI_ALL, OnUpdateLong, mtrace_rate, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.okind", NULL, PHP_INI_ALL, OnUpdateString, okind_name, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.onode", NULL, PHP_INI_ALL, OnUpdateString, onode_name, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_file_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_return_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_file_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_write_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_write_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_write_return_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_write_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_write_repeat_check_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_write_repeat_check_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_read_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_read_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_read_return_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_read_return_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_file_read_repeat_check_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_file_read_repeat_check_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.ext.ignore_uris", NULL, PHP_INI_ALL, OnUpdateString, ignore_uris, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.ext.ignore_profile_uris", NULL, PHP_INI_ALL, OnUpdateString, ignore_profile_uris, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.profile_sql_param_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_sql_param_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.trace_enabled", "1", PHP_INI_ALL, OnUpdateBool, trace_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.hook_zend_execute_internal_enabled", "0", PHP_INI_ALL, OnUpdateBool, hook_zend_execute_internal_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.hook_overwrite_internal_function_enabled", "1", PHP_INI_ALL, OnUpdateBool, hook_overwrite_internal_function_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.hook_zend_execute_ex_enabled", "1", PHP_INI_ALL, OnUpdateBool, hook_zend_execute_ex_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_sql_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_sql_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_httpc_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_httpc_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_socket_enabled", "1", PHP_INI_ALL, OnUpdateBool, profile_socket_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_sql_resource_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_sql_resource_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_method_resource_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_method_resource_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.profile_httpc_resource_enabled", "0", PHP_INI_ALL, OnUpdateBool, profile_httpc_resource_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.silence_handler_enabled", "0", PHP_INI_ALL, OnUpdateBool, silence_handler_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.active_stat_enabled", "1", PHP_INI_ALL, OnUpdateBool, active_stat_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.shm_enabled", "1", PHP_INI_ALL, OnUpdateBool, shm_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.shm_key", "6600", PHP_INI_ALL, OnUpdateLong, shm_key, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.shm_mode", "0660", PHP_INI_SYSTEM, OnUpdateString, shm_mode, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.shm_group", "", PHP_INI_SYSTEM, OnUpdateString, shm_group, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.apdex_time", "1200", PHP_INI_ALL, OnUpdateLong, apdex_time, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY_EX("tarvek.license", NULL, PHP_INI_ALL, OnUpdateString, license, zend_tarvek_globals, tarvek_globals, tarvek_ini_displayer_secret)
  STD_PHP_INI_BOOLEAN("tarvek.active_stack_enabled", "0", PHP_INI_ALL, OnUpdateBool, active_stack_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.trace_active_callstack_depth", "50", PHP_INI_ALL, OnUpdateLong, trace_active_callstack_depth, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.active_stack_resp_time_enabled", "1", PHP_INI_ALL, OnUpdateBool, active_stack_resp_time_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.active_stack_clock_enabled", "0", PHP_INI_ALL, OnUpdateBool, active_stack_clock_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_BOOLEAN("tarvek.ext.active_stack_shm_time_enabled", "1", PHP_INI_ALL, OnUpdateBool, active_stack_shm_time_enabled, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.ext.active_stack_start_resp_time", "5000", PHP_INI_ALL, OnUpdateLong, active_stack_start_resp_time, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.ext.active_stack_interval", "1000", PHP_INI_ALL, OnUpdateLong, active_stack_interval, zend_tarvek_globals, tarvek_globals)
  STD_PHP_INI_ENTRY("tarvek.ext.active_stack_max_count", "20", PHP_INI_ALL, OnUpdateLong, active_stack_max_count, zend_tarvek_globals, tarvek_globals)
PHP_INI_END()
// clang-format on

int tarvek_settings_register(int module_number) { return REGISTER_INI_ENTRIES(); }

// The parameter looks unused but the macro refers to it by the exact name `module_number`, as
// REGISTER_INI_ENTRIES does above, so renaming it in either function stops the build. It must be
// the number that was passed at registration, because the engine removes the entries recorded
// under that number and no others. This has to run before the module's code is unloaded: an entry
// left behind would still point to this module's displayer and to its globals. After it, the
// settings can no longer be looked up or changed by name.
void tarvek_settings_unregister(int module_number) { UNREGISTER_INI_ENTRIES(); }

// PHP_INI_BEGIN makes `ini_entries` a static array, visible in this source file only, so other
// code needs this function to reach it. No count is returned: the array ends with the zeroed row
// that PHP_INI_END adds, and a caller walks on until it meets a row whose name is null. The rows
// hold the defaults, not the values in force, because registration gives the engine its own copies
// and changes are made there. The row of "tarvek.mtrace_rate", for example, still reads "10" after
// the configuration sets 50; the current number is in the `mtrace_rate` field of the globals. The
// array is constant and lives as long as the module is loaded, so callers neither free nor change
// it.
const zend_ini_entry* tarvek_settings_table() { return ini_entries; }
