// The settings table row by row, the defaults, the field widths, the levels, a script's changes
// and the information table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "module_fixture.h"
#include "php_ini.h"
#include "tarvek_settings.h"

namespace tarvek::testing {
namespace {

// Checks the extension's settings against a hand-written copy of its table, kRows, which gives
// each setting's key, field position, field size, kind, default and level. One test compares that
// copy with the registered entries without starting the module. The others start it, then read the
// thread's globals through the same rows, run requests that change settings from a script, or read
// the information output. Because kRows drives both sides, a setting added, removed or moved in
// the extension's table has to change here at the same position.
enum Kind { kBool, kLong, kText };
// Who may change a setting: kSystem stands for PHP_INI_SYSTEM, which a script's ini_set cannot
// change, and kAll for PHP_INI_ALL, which it can.
enum Level { kSystem, kAll };

// One expected setting. The order of the members matters because FIELD fills offset and width
// together, between the key and the kind. A null default is used by kText rows only, since
// ExpectField hands the text of the other kinds straight to strcmp or atol. Null and "" are
// different defaults: the first leaves the field a null pointer, the second makes it point to an
// empty string.
struct Row {
  const char* key;
  // Distance in bytes from the start of zend_tarvek_globals. The registered entry carries the same
  // number in mh_arg1, and ExpectField adds it to the thread's base address to reach the field.
  size_t offset;
  // Size of the field as the struct declares it. It is compared with the number of bytes the
  // update handler of this kind writes, so a field declared with the wrong type fails the table
  // test even when its value happens to read back correctly.
  size_t width;
  Kind kind;
  const char* default_value;  // nullptr: unset
  Level level;
};

// Expands to two initializers, so one FIELD(f) fills both offset and width of a Row. Taking both
// from the same member name keeps them from describing different fields, and a misspelt name does
// not compile.
#define FIELD(f) offsetof(zend_tarvek_globals, f), sizeof(zend_tarvek_globals::f)

// Every setting in table order.
const Row kRows[] = {
    {"tarvek.accesskey", FIELD(accesskey), kText, nullptr, kAll},
    {"tarvek.enabled", FIELD(enabled), kBool, "1", kSystem},
    {"tarvek.ext.error_enabled", FIELD(error_enabled), kBool, "1", kSystem},
    {"tarvek.ext.exception_enabled", FIELD(exception_enabled), kBool, "1", kSystem},
    {"tarvek._trace_user_using_type", FIELD(_trace_user_using_type), kLong, "1", kAll},
    {"tarvek.trace_user_enabled", FIELD(trace_user_enabled), kBool, "1", kAll},
    {"tarvek.trace_user_using_ip", FIELD(trace_user_using_ip), kBool, "1", kAll},
    {"tarvek.trace_user_cookie_keys", FIELD(trace_user_cookie_keys), kText,
     "PHPSESSID,ci_session,laravel_session", kAll},
    {"tarvek.trace_user_set_cookie", FIELD(trace_user_set_cookie), kBool, "0", kAll},
    {"tarvek.trace_user_header_ticket", FIELD(trace_user_header_ticket), kText, "", kAll},
    {"tarvek.trace_http_client_ip_header_key_enabled",
     FIELD(trace_http_client_ip_header_key_enabled), kBool, "1", kAll},
    {"tarvek.trace_http_client_ip_header_key", FIELD(trace_http_client_ip_header_key), kText,
     "X_FORWARDED_FOR", kAll},
    {"tarvek.trace_useragent_enabled", FIELD(trace_useragent_enabled), kBool, "0", kAll},
    {"tarvek.trace_referer_enabled", FIELD(trace_referer_enabled), kBool, "0", kAll},
    {"tarvek.net_udp_host", FIELD(udp_host), kText, "127.0.0.1", kAll},
    {"tarvek.net_udp_port", FIELD(udp_port), kLong, "6600", kAll},
    {"tarvek.net_udp_send_time_limit", FIELD(udp_send_time_limit), kLong, "5000", kAll},
    {"tarvek.net_udp_send_count_limit", FIELD(udp_send_count_limit), kLong, "0", kAll},
    {"tarvek.net_udp_flush_start", FIELD(udp_flush_start), kBool, "1", kAll},
    {"tarvek.net_udp_flush_end", FIELD(udp_flush_end), kBool, "1", kAll},
    {"tarvek.net_udp_flush_error", FIELD(udp_flush_error), kBool, "0", kAll},
    {"tarvek.net_udp_profile_basetime_enabled", FIELD(udp_profile_basetime_enabled), kBool, "0",
     kAll},
    {"tarvek.net_udp_profile_basetime", FIELD(udp_profile_basetime), kLong, "200", kAll},
    {"tarvek.net_udp_trace_ignoretime_enabled", FIELD(udp_trace_ignoretime_enabled), kBool, "0",
     kAll},
    {"tarvek.net_udp_trace_ignoretime", FIELD(udp_trace_ignoretime), kLong, "30", kAll},
    {"tarvek.profile_method_enabled", FIELD(profile_method_enabled), kBool, "1", kSystem},
    {"tarvek.profile_method_time", FIELD(profile_method_time), kLong, "1000", kAll},
    {"tarvek.profile_method_stack_enabled", FIELD(profile_method_stack_enabled), kBool, "0",
     kSystem},
    {"tarvek.profile_internal_method_enabled", FIELD(profile_internal_method_enabled), kBool, "0",
     kSystem},
    {"tarvek.profile_internal_method_param_enabled", FIELD(profile_internal_method_param_enabled),
     kBool, "0", kSystem},
    {"tarvek.profile_internal_method_time", FIELD(profile_internal_method_time), kLong, "1000",
     kAll},
    {"tarvek.profile_http_parameter_enabled", FIELD(profile_http_parameter_enabled), kBool, "0",
     kAll},
    {"tarvek.profile_http_parameter_url_prefix", FIELD(profile_http_parameter_url_prefix), kText,
     "/", kAll},
    {"tarvek.profile_http_header_enabled", FIELD(profile_http_header_enabled), kBool, "0", kAll},
    {"tarvek.profile_compile_file_enabled", FIELD(profile_compile_file_enabled), kBool, "0", kAll},
    {"tarvek.profile_compile_file_basetime", FIELD(profile_compile_file_basetime), kLong, "200",
     kAll},
    {"tarvek.profile_db_connection_map_size", FIELD(profile_db_connection_map_size), kLong, "20",
     kAll},
    {"tarvek.profile_session_enabled", FIELD(profile_session_enabled), kBool, "1", kAll},
    {"tarvek.profile_curl_return_enabled", FIELD(profile_curl_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_curl_error_info_enabled", FIELD(profile_curl_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_curl_error_ignore_empty", FIELD(profile_curl_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_mysql_return_enabled", FIELD(profile_mysql_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_mysql_error_info_enabled", FIELD(profile_mysql_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_mysql_error_ignore_empty", FIELD(profile_mysql_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_mysqli_return_enabled", FIELD(profile_mysqli_return_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_mysqli_error_info_enabled", FIELD(profile_mysqli_error_info_enabled), kBool,
     "1", kAll},
    {"tarvek.profile_mysqli_error_ignore_empty", FIELD(profile_mysqli_error_ignore_empty), kBool,
     "1", kAll},
    {"tarvek.profile_pdo_return_enabled", FIELD(profile_pdo_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_pdo_error_info_enabled", FIELD(profile_pdo_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_pdo_error_ignore_empty", FIELD(profile_pdo_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_pgsql_return_enabled", FIELD(profile_pgsql_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_pgsql_error_info_enabled", FIELD(profile_pgsql_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_pgsql_error_ignore_empty", FIELD(profile_pgsql_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_oci8_return_enabled", FIELD(profile_oci8_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_oci8_error_info_enabled", FIELD(profile_oci8_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_oci8_error_ignore_empty", FIELD(profile_oci8_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_mssql_return_enabled", FIELD(profile_mssql_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_mssql_error_info_enabled", FIELD(profile_mssql_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_mssql_error_ignore_empty", FIELD(profile_mssql_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.profile_sqlsrv_return_enabled", FIELD(profile_sqlsrv_return_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_sqlsrv_error_info_enabled", FIELD(profile_sqlsrv_error_info_enabled), kBool,
     "1", kAll},
    {"tarvek.profile_sqlsrv_error_ignore_empty", FIELD(profile_sqlsrv_error_ignore_empty), kBool,
     "1", kAll},
    {"tarvek.profile_redis_return_enabled", FIELD(profile_redis_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_redis_error_info_enabled", FIELD(profile_redis_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_redis_error_ignore_empty", FIELD(profile_redis_error_ignore_empty), kBool, "0",
     kAll},
    {"tarvek.profile_cubrid_return_enabled", FIELD(profile_cubrid_return_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_cubrid_error_info_enabled", FIELD(profile_cubrid_error_info_enabled), kBool,
     "1", kAll},
    {"tarvek.profile_cubrid_error_ignore_empty", FIELD(profile_cubrid_error_ignore_empty), kBool,
     "1", kAll},
    {"tarvek.profile_odbc_return_enabled", FIELD(profile_odbc_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_odbc_error_info_enabled", FIELD(profile_odbc_error_info_enabled), kBool, "1",
     kAll},
    {"tarvek.profile_odbc_error_ignore_empty", FIELD(profile_odbc_error_ignore_empty), kBool, "1",
     kAll},
    {"tarvek.mtrace_enabled", FIELD(mtrace_enabled), kBool, "0", kAll},
    {"tarvek.mtrace_auto_inject_enabled", FIELD(mtrace_auto_inject_enabled), kBool, "1", kAll},
    {"tarvek.stat_mtrace_enabled", FIELD(stat_mtrace_enabled), kBool, "1", kAll},
    {"tarvek.mtrace_caller_key", FIELD(mtrace_caller_key), kText, "x-tvek-mst", kAll},
    {"tarvek.mtrace_callee_key", FIELD(mtrace_callee_key), kText, "x-tvek-tx", kAll},
    {"tarvek.mtrace_info_key", FIELD(mtrace_info_key), kText, "x-tvek-inf", kAll},
    {"tarvek.mtrace_spec_key", FIELD(mtrace_spec_key), kText, "x-tvek-sp", kAll},
    {"tarvek.mtrace_spec_key1", FIELD(mtrace_spec_key1), kText, "x-tvek-sp1", kAll},
    {"tarvek.mtrace_poid_key", FIELD(mtrace_poid_key), kText, "x-tvek-po", kAll},
    {"tarvek.mtrace_traceparent_key", FIELD(mtrace_traceparent_key), kText, "traceparent", kAll},
    {"tarvek.mtrace_send_url_length", FIELD(mtrace_send_url_length), kLong, "80", kAll},
    {"tarvek.mtrace_spec", FIELD(mtrace_spec), kText, "ver1.0", kAll},
    {"tarvek.mtrace_rate", FIELD(mtrace_rate), kLong, "10", kAll},
    {"tarvek.okind", FIELD(okind_name), kText, nullptr, kAll},
    {"tarvek.onode", FIELD(onode_name), kText, nullptr, kAll},
    {"tarvek.profile_file_enabled", FIELD(profile_file_enabled), kBool, "1", kAll},
    {"tarvek.profile_file_return_enabled", FIELD(profile_file_return_enabled), kBool, "1", kAll},
    {"tarvek.profile_file_write_enabled", FIELD(profile_file_write_enabled), kBool, "0", kAll},
    {"tarvek.profile_file_write_return_enabled", FIELD(profile_file_write_return_enabled), kBool,
     "0", kAll},
    {"tarvek.profile_file_write_repeat_check_enabled",
     FIELD(profile_file_write_repeat_check_enabled), kBool, "0", kAll},
    {"tarvek.profile_file_read_enabled", FIELD(profile_file_read_enabled), kBool, "0", kAll},
    {"tarvek.profile_file_read_return_enabled", FIELD(profile_file_read_return_enabled), kBool, "0",
     kAll},
    {"tarvek.profile_file_read_repeat_check_enabled", FIELD(profile_file_read_repeat_check_enabled),
     kBool, "0", kAll},
    {"tarvek.ext.ignore_uris", FIELD(ignore_uris), kText, nullptr, kAll},
    {"tarvek.ext.ignore_profile_uris", FIELD(ignore_profile_uris), kText, nullptr, kAll},
    {"tarvek.profile_sql_param_enabled", FIELD(profile_sql_param_enabled), kBool, "0", kAll},
    {"tarvek.ext.trace_enabled", FIELD(trace_enabled), kBool, "1", kAll},
    {"tarvek.ext.profile_enabled", FIELD(profile_enabled), kBool, "1", kAll},
    {"tarvek.ext.hook_zend_execute_internal_enabled", FIELD(hook_zend_execute_internal_enabled),
     kBool, "0", kAll},
    {"tarvek.ext.hook_overwrite_internal_function_enabled",
     FIELD(hook_overwrite_internal_function_enabled), kBool, "1", kAll},
    {"tarvek.ext.hook_zend_execute_ex_enabled", FIELD(hook_zend_execute_ex_enabled), kBool, "1",
     kAll},
    {"tarvek.ext.profile_sql_enabled", FIELD(profile_sql_enabled), kBool, "1", kAll},
    {"tarvek.ext.profile_httpc_enabled", FIELD(profile_httpc_enabled), kBool, "1", kAll},
    {"tarvek.ext.profile_socket_enabled", FIELD(profile_socket_enabled), kBool, "1", kAll},
    {"tarvek.ext.profile_sql_resource_enabled", FIELD(profile_sql_resource_enabled), kBool, "0",
     kAll},
    {"tarvek.ext.profile_method_resource_enabled", FIELD(profile_method_resource_enabled), kBool,
     "0", kAll},
    {"tarvek.ext.profile_httpc_resource_enabled", FIELD(profile_httpc_resource_enabled), kBool, "0",
     kAll},
    {"tarvek.ext.silence_handler_enabled", FIELD(silence_handler_enabled), kBool, "0", kAll},
    {"tarvek.active_stat_enabled", FIELD(active_stat_enabled), kBool, "1", kAll},
    {"tarvek.shm_enabled", FIELD(shm_enabled), kBool, "1", kAll},
    {"tarvek.shm_key", FIELD(shm_key), kLong, "6600", kAll},
    {"tarvek.shm_mode", FIELD(shm_mode), kText, "0660", kSystem},
    {"tarvek.shm_group", FIELD(shm_group), kText, "", kSystem},
    {"tarvek.apdex_time", FIELD(apdex_time), kLong, "1200", kAll},
    {"tarvek.license", FIELD(license), kText, nullptr, kAll},
    {"tarvek.active_stack_enabled", FIELD(active_stack_enabled), kBool, "0", kAll},
    {"tarvek.trace_active_callstack_depth", FIELD(trace_active_callstack_depth), kLong, "50", kAll},
    {"tarvek.ext.active_stack_resp_time_enabled", FIELD(active_stack_resp_time_enabled), kBool, "1",
     kAll},
    {"tarvek.ext.active_stack_clock_enabled", FIELD(active_stack_clock_enabled), kBool, "0", kAll},
    {"tarvek.ext.active_stack_shm_time_enabled", FIELD(active_stack_shm_time_enabled), kBool, "1",
     kAll},
    {"tarvek.ext.active_stack_start_resp_time", FIELD(active_stack_start_resp_time), kLong, "5000",
     kAll},
    {"tarvek.ext.active_stack_interval", FIELD(active_stack_interval), kLong, "1000", kAll},
    {"tarvek.ext.active_stack_max_count", FIELD(active_stack_max_count), kLong, "20", kAll},
};

#undef FIELD

// The index may run from 0 to kTarvekSettingCount inclusive, the last one being the nameless entry
// that closes the table. Nothing here checks the range.
const zend_ini_entry& Entry(int i) { return tarvek_settings_table()[i]; }

// Whether the thread's field of `row` holds the value `text` as its update handler stores it.
void ExpectField(const Row& row, const char* text) {
  // The fields are reached by byte offset, not by name, so that one function can serve all rows.
  // The base comes from tarvek_globals_ptr() on each call, so the values read are those of the
  // calling thread at that moment.
  const auto* base = reinterpret_cast<const unsigned char*>(tarvek_globals_ptr());
  const unsigned char* field = base + row.offset;
  switch (row.kind) {
    case kBool:
      // Only the exact text "1" counts as true here, which fits the table because its boolean
      // defaults are all "0" or "1". A caller passing "On" would make this expect 0.
      EXPECT_EQ(*field, std::strcmp(text, "1") == 0 ? 1 : 0) << row.key;
      break;
    case kLong: {
      long v;
      // Copying the bytes out reads the field as a long without casting the byte pointer to
      // another type. It reads sizeof(long) bytes whatever the field's declared size, which is why
      // the table test checks the width separately.
      std::memcpy(&v, field, sizeof(v));
      EXPECT_EQ(v, std::atol(text)) << row.key;
      break;
    }
    case kText: {
      const char* v;
      std::memcpy(&v, field, sizeof(v));
      // A null text means the setting was never given a value, so the field itself must be null;
      // an empty string would fail here.
      if (text == nullptr) {
        EXPECT_EQ(v, nullptr) << row.key;
      } else {
        // A failed ASSERT leaves only this function, not the test that called it. It keeps STREQ
        // from running on a null pointer for this row, while the caller's loop goes on to the next
        // one.
        ASSERT_NE(v, nullptr) << row.key;
        EXPECT_STREQ(v, text) << row.key;
      }
      break;
    }
  }
}

// The value a row holds under ModuleFixture without any key given: its default, except the
// shared-record client, which the fixture keeps off (the host's default record is not the tests').
const char* FixtureDefault(const Row& row) {
  // The registered default stays "1", and the table test compares with that directly. Only tests
  // that start the module through the fixture should take their expected value from here.
  return std::strcmp(row.key, "tarvek.shm_enabled") == 0 ? "0" : row.default_value;
}

TEST(SettingsTable, EveryRowInOrderWithHandlerFieldDefaultAndLevel) {
  // The sizes are compared first because the loop indexes kRows by the extension's own count. With
  // fewer rows than settings, the loop would read past the end of kRows.
  ASSERT_EQ(std::size(kRows), static_cast<size_t>(kTarvekSettingCount));
  for (int i = 0; i < kTarvekSettingCount; ++i) {
    const Row& row = kRows[i];
    const zend_ini_entry& e = Entry(i);
    SCOPED_TRACE(row.key);
    ASSERT_NE(e.name, nullptr);
    EXPECT_STREQ(e.name, row.key);
    // The stored length includes the terminating zero byte, as this engine's hash keys do:
    // "tarvek.enabled" has 14 characters, so its entry must say 15.
    EXPECT_EQ(e.name_length, std::strlen(row.key) + 1);
    EXPECT_EQ(reinterpret_cast<size_t>(e.mh_arg1), row.offset);
    // The second handler argument is the address of the globals id, not of a globals struct. The
    // handler looks up the current thread's struct through that id and then adds the offset from
    // mh_arg1, so one table serves every thread.
    EXPECT_EQ(e.mh_arg2, static_cast<void*>(&tarvek_globals_id));
    EXPECT_EQ(e.modifiable, row.level == kSystem ? PHP_INI_SYSTEM : PHP_INI_ALL);
    // Unset and empty are kept apart: tarvek.license must have no value at all, while
    // tarvek.shm_group must have an empty one.
    if (row.default_value == nullptr) {
      EXPECT_EQ(e.value, nullptr);
    } else {
      ASSERT_NE(e.value, nullptr);
      EXPECT_STREQ(e.value, row.default_value);
    }
    switch (row.kind) {
      case kBool:
        EXPECT_EQ(e.on_modify, &OnUpdateBool);
        // The displayer turns the stored "1" or "0" into On or Off in the information table; the
        // last test relies on this when it expects "On" for tarvek.enabled.
        EXPECT_EQ(e.displayer, &zend_ini_boolean_displayer_cb);
        // OnUpdateBool stores a single byte, and ExpectField reads a single byte back, so a wider
        // field would be only partly written and checked.
        EXPECT_EQ(row.width, 1u);
        break;
      case kLong:
        // The handler writes a whole long: a narrower field would lose its neighbour to it.
        EXPECT_EQ(e.on_modify, &OnUpdateLong);
        EXPECT_EQ(row.width, sizeof(long));
        break;
      case kText:
        EXPECT_EQ(e.on_modify, &OnUpdateString);
        // The handler stores only a pointer to the setting's text, so the field has to be exactly
        // one pointer wide; the characters are not copied into the globals.
        EXPECT_EQ(row.width, sizeof(char*));
        break;
    }
  }
  // Code that walks the table stops at the first entry without a name, so the array needs one more
  // element than the number of settings.
  EXPECT_EQ(Entry(kTarvekSettingCount).name, nullptr) << "the table ends after its rows";
}

// Gives the tests below a module they can start, each with its own keys. The table test above is a
// plain TEST because it reads the registered rows without a running module.
class Settings : public ModuleFixture {};

TEST_F(Settings, DefaultsWithoutAnyTarvekKey) {
  // No key is passed, so what the fields hold comes from the defaults and the fixture. The tests
  // here that read packets call Start() with its default arguments instead.
  Start({}, /*to_sink=*/false);
  for (const Row& row : kRows) ExpectField(row, FixtureDefault(row));
  // These two ids are not settings and have no row in kRows, so the loop above does not cover
  // them. They are expected to stay at -1 while the shared-record client is off.
  EXPECT_EQ(TARVEK_G(shm_id), -1);
  EXPECT_EQ(TARVEK_G(sem_id), -1);
}

// Every number setting holds a value wider than 32 bits whole, and the long its handler writes
// leaves every other setting (the license text among them) as it was.
TEST_F(Settings, WideValueInEveryNumberSettingLeavesItsNeighboursIntact) {
  for (const Row& wide : kRows) {
    if (wide.kind != kLong) continue;
    SCOPED_TRACE(wide.key);
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would read back as 1, and written as a 64-bit long
    // into a 32-bit field it would put its upper half, also 1, into the next field. The module
    // starts afresh for each number setting, so only one wide value is in place at a time.
    Start({{wide.key, "4294967297"}, {"tarvek.license", "L-1"}}, /*to_sink=*/false);
    for (const Row& row : kRows) {
      const bool license = std::strcmp(row.key, "tarvek.license") == 0;
      // Rows are compared by address, which works because both loops take references into the same
      // array. The license can never be the wide row, since it is a text setting, so the order of
      // the two conditions does not matter.
      ExpectField(row, &row == &wide ? "4294967297" : license ? "L-1" : FixtureDefault(row));
    }
    // Ends this round's module before the next Start. The test framework calls TearDown once more
    // after the body, so the fixture's version has to accept a second call in a row.
    TearDown();
  }
}

TEST_F(Settings, ScriptCannotTurnTheExtensionOff) {
  Start();
  host::RequestResult r = Run(R"({"ops": [{"ini_set": "tarvek.enabled", "value": "0"}]})");
  ASSERT_EQ(r.ini_sets.size(), 1u);
  // The setting's level is PHP_INI_SYSTEM, so the engine refuses the runtime change and the field
  // keeps 1. The request is then reported as usual, with its start packet (type 1) followed by its
  // end packet (type 255).
  EXPECT_FALSE(r.ini_sets[0].ok);
  EXPECT_EQ(TARVEK_G(enabled), 1);
  EXPECT_EQ(Types(Received()), (std::vector<uint8_t>{1, 255}));
}

// Tracing switched off by the script still ends the transaction whose start went out (the agent
// would otherwise hold it open until it gives it up as lost); the next request is traced again.
TEST_F(Settings, TraceOffByScriptStillEndsTheStartedRequest) {
  Start();
  host::RequestResult r = Run(
      R"({"ops": [{"advance_ms": 70}, {"ini_set": "tarvek.ext.trace_enabled", "value": "0"}]})");
  ASSERT_EQ(r.ini_sets.size(), 1u);
  // Unlike tarvek.enabled, this setting is open to scripts, so the change does take effect in the
  // middle of the request.
  EXPECT_TRUE(r.ini_sets[0].ok);
  std::vector<Packet> first = Received();
  ASSERT_EQ(Types(first), (std::vector<uint8_t>{1, 255}));
  // Equal ids show that the end packet closes the very transaction the start packet opened.
  EXPECT_EQ(first[0].txid, first[1].txid);
  auto end = Decode<pack::udp::UdpTxEndPack>(first[1]);
  ASSERT_NE(end, nullptr);
  // The clock advances by 70 ms before the script turns tracing off, so the end packet must still
  // carry the time measured from the request's start, not zero.
  EXPECT_EQ(end->Elapsed, 70);

  // The script's change lasts only for its own request: the engine restores runtime settings at
  // request end. An empty request is therefore enough to show that tracing is back on.
  Run(R"({})");
  std::vector<Packet> second = Received();
  ASSERT_EQ(Types(second), (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(second[0].txid, second[1].txid);
  // A new id shows that the second pair belongs to a transaction of its own and does not continue
  // the first.
  EXPECT_NE(second[0].txid, first[0].txid);
}

// Returns the first information row whose first cell equals the given text, or null when there is
// none. The pointer refers into info, so that vector must stay alive and unchanged while the
// result is in use.
const engine::OutputRecord* FindRow(const std::vector<engine::OutputRecord>& info,
                                    const std::string& first) {
  for (const auto& r : info) {
    // The test for empty cells comes before the access to cells[0], so a row without cells is
    // skipped.
    if (r.kind == engine::OutputKind::kInfoRow && !r.cells.empty() && r.cells[0] == first) {
      return &r;
    }
  }
  return nullptr;
}

TEST_F(Settings, InformationTableShowsVersionAndSettingsButMasksSecrets) {
  const std::string secret = "4d2a3b-3t1v0s-secret";
  // Only the access key is set. The license stays unset, so one run covers both a secret that must
  // be masked and one that has nothing to hide.
  Start({{"tarvek.accesskey", secret}}, /*to_sink=*/false);
  std::vector<engine::OutputRecord> info = host_->Info();

  ASSERT_FALSE(info.empty());
  const engine::OutputRecord* header = nullptr;
  // Takes the first header in the output, which must be the module's own title line with its name
  // and version.
  for (const auto& r : info) {
    if (r.kind == engine::OutputKind::kInfoHeader) {
      header = &r;
      break;
    }
  }
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->cells, (std::vector<std::string>{"Tarvek", tarvek_module_entry.version}));
  const engine::OutputRecord* support = FindRow(info, "Tarvek support");
  ASSERT_NE(support, nullptr);
  EXPECT_EQ(support->cells[1], "enabled");
  const engine::OutputRecord* version = FindRow(info, "Version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->cells[1], tarvek_module_entry.version);

  int settings = 0;
  for (const auto& r : info) {
    // Searches each cell of each record, headers included, so the key cannot slip out through a
    // row other than its own. find also catches it inside a longer text.
    for (const auto& cell : r.cells) EXPECT_EQ(cell.find(secret), std::string::npos) << cell;
    // rfind with position 0 matches only at the start of the cell, so this counts setting rows and
    // leaves out "Tarvek support" and "Version". The total must equal the number of settings,
    // which shows that secrets are masked in place and their rows are not dropped.
    if (r.kind == engine::OutputKind::kInfoRow && r.cells[0].rfind("tarvek.", 0) == 0) ++settings;
  }
  EXPECT_EQ(settings, kTarvekSettingCount);

  const engine::OutputRecord* key = FindRow(info, "tarvek.accesskey");
  ASSERT_NE(key, nullptr);
  // The cells after the name are the current value and the configured one. Both must be masked,
  // because the key set at startup appears in each.
  EXPECT_EQ(key->cells,
            (std::vector<std::string>{"tarvek.accesskey", kTarvekSecretMask, kTarvekSecretMask}));
  const engine::OutputRecord* license = FindRow(info, "tarvek.license");
  // tarvek.okind is an ordinary text setting that also has no default, so it supplies the expected
  // text for an unset value. Comparing with it avoids fixing the engine's placeholder here and
  // shows that the mask appears only when a secret is really set.
  const engine::OutputRecord* unset_text = FindRow(info, "tarvek.okind");
  ASSERT_NE(license, nullptr);
  ASSERT_NE(unset_text, nullptr);
  EXPECT_EQ(license->cells[1], unset_text->cells[1]) << "an unset secret shows as any unset text";
  EXPECT_EQ(license->cells[2], unset_text->cells[2]);
  EXPECT_EQ(FindRow(info, "tarvek.enabled")->cells[1], "On");
}

}  // namespace
}  // namespace tarvek::testing
