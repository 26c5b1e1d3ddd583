// A small module for the engine's tests, written against the engine API as an extension is:
// per-thread globals with settings of every kind (sentinel fields around a number, and a 32-bit
// field that a number setting writes past, as a module must not declare one), and functions that
// parse parameters, inspect their call frame, leak request memory and change a setting as a script
// would.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime.h"
#include "php.h"
#include "php_info.h"

namespace tarvek::engine::testing {

constexpr long kSentinel = 0x5a5a5a5a;

typedef struct {
  long before;
  long number;  // number setting
  long after;
  long wide;  // number setting
  zend_bool flag;
  char* text;
  char* unset_text;
  long system_only;
  int32_t narrow;       // a 32-bit field under OnUpdateLong: the whole long it writes
  int32_t past_narrow;  // runs into this one
  int requests;
} zend_enginetest_globals;

inline ts_rsrc_id enginetest_globals_id;
inline std::atomic<int> enginetest_dtor_calls{0};

#define ENGINETEST_G(v) TSRMG(enginetest_globals_id, zend_enginetest_globals*, v)

// The calling thread's globals of the module.
inline zend_enginetest_globals* Globals() {
  return static_cast<zend_enginetest_globals*>(ts_resource(enginetest_globals_id));
}

PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("enginetest.number", "7", PHP_INI_ALL, OnUpdateLong, number,
                  zend_enginetest_globals, enginetest_globals)
STD_PHP_INI_ENTRY("enginetest.wide", "8", PHP_INI_ALL, OnUpdateLong, wide, zend_enginetest_globals,
                  enginetest_globals)
STD_PHP_INI_BOOLEAN("enginetest.flag", "1", PHP_INI_ALL, OnUpdateBool, flag,
                    zend_enginetest_globals, enginetest_globals)
STD_PHP_INI_ENTRY("enginetest.text", "default", PHP_INI_ALL, OnUpdateString, text,
                  zend_enginetest_globals, enginetest_globals)
STD_PHP_INI_ENTRY("enginetest.unset_text", NULL, PHP_INI_ALL, OnUpdateString, unset_text,
                  zend_enginetest_globals, enginetest_globals)
STD_PHP_INI_ENTRY("enginetest.system_only", "3", PHP_INI_SYSTEM, OnUpdateLong, system_only,
                  zend_enginetest_globals, enginetest_globals)
STD_PHP_INI_ENTRY("enginetest.narrow", "5", PHP_INI_ALL, OnUpdateLong, narrow,
                  zend_enginetest_globals, enginetest_globals)
PHP_INI_END()

// enginetest_echo(name, upper = true): name, or its length when upper is false.
inline PHP_FUNCTION(enginetest_echo) {
  char* name;
  int name_len;
  zend_bool as_text = 1;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|b", &name, &name_len, &as_text) == FAILURE) {
    return;
  }
  if (!as_text) RETURN_LONG(name_len);
  RETURN_STRINGL(name, name_len, 1);
}

// enginetest_one(name): the length of name.
inline PHP_FUNCTION(enginetest_one) {
  char* name;
  int name_len;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_len) == FAILURE) return;
  RETURN_LONG(name_len);
}

// enginetest_frame(...): what the call frame shows, as an array.
inline PHP_FUNCTION(enginetest_frame) {
  zend_execute_data* ex = EG(current_execute_data);
  array_init(return_value);
  if (ex == NULL) return;
  void** count_slot = ex->function_state.arguments;
  long count = (long)(zend_uintptr_t)*count_slot;
  add_assoc_long(return_value, "count", count);
  add_assoc_long(return_value, "ht", ht);
  add_assoc_string(return_value, "function",
                   const_cast<char*>(ex->function_state.function->common.function_name), 1);
  add_assoc_long(return_value, "opcode", ex->opline->opcode);
  add_assoc_long(return_value, "extended_value", (long)ex->opline->extended_value);
  add_assoc_bool(return_value, "result_slot",
                 EX_TMP_VAR(ex, ex->opline->result.var)->var.ptr == return_value);
  add_assoc_bool(return_value, "count_on_top", count_slot + 1 == zend_vm_stack_top());
  add_assoc_string(return_value, "file", const_cast<char*>(ex->op_array->filename), 1);
  for (long i = 0; i < count; i++) {
    zval* arg = (zval*)count_slot[i - count];
    Z_ADDREF_P(arg);
    add_next_index_zval(return_value, arg);
  }
}

// enginetest_leak(bytes): allocates request memory and forgets it.
inline PHP_FUNCTION(enginetest_leak) {
  long bytes;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "l", &bytes) == FAILURE) return;
  emalloc((size_t)bytes);
}

// enginetest_set(name, value): a script's ini_set.
inline PHP_FUNCTION(enginetest_set) {
  char* name;
  int name_len;
  char* value;
  int value_len;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "ss", &name, &name_len, &value, &value_len) ==
      FAILURE) {
    return;
  }
  RETURN_BOOL(zend_alter_ini_entry(name, name_len + 1, value, value_len, PHP_INI_USER,
                                   PHP_INI_STAGE_RUNTIME) == SUCCESS);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_enginetest_echo, 0, 0, 1)
ZEND_ARG_INFO(0, name)
ZEND_ARG_INFO(0, upper)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_enginetest_none, 0, 0, 0)
ZEND_END_ARG_INFO()

inline const zend_function_entry enginetest_functions[] = {
    PHP_FE(enginetest_echo, arginfo_enginetest_echo) PHP_FE(enginetest_one, arginfo_enginetest_echo)
        PHP_FE(enginetest_frame, arginfo_enginetest_none)
            PHP_FE(enginetest_leak, arginfo_enginetest_none)
                PHP_FE(enginetest_set, arginfo_enginetest_none) PHP_FE_END};

inline PHP_GINIT_FUNCTION(enginetest) {
  enginetest_globals->before = kSentinel;
  enginetest_globals->after = kSentinel;
}

inline PHP_GSHUTDOWN_FUNCTION(enginetest) { enginetest_dtor_calls++; }

inline PHP_MINIT_FUNCTION(enginetest) {
  REGISTER_INI_ENTRIES();
  return SUCCESS;
}

inline PHP_MSHUTDOWN_FUNCTION(enginetest) {
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

inline PHP_RINIT_FUNCTION(enginetest) {
  ENGINETEST_G(requests)++;
  return SUCCESS;
}

inline PHP_MINFO_FUNCTION(enginetest) {
  php_info_print_table_start();
  php_info_print_table_row(2, "enginetest support", "enabled");
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

inline zend_module_entry enginetest_module_entry = {STANDARD_MODULE_HEADER,
                                                    "enginetest",
                                                    enginetest_functions,
                                                    PHP_MINIT(enginetest),
                                                    PHP_MSHUTDOWN(enginetest),
                                                    PHP_RINIT(enginetest),
                                                    NULL,
                                                    PHP_MINFO(enginetest),
                                                    "1.0",
                                                    PHP_MODULE_GLOBALS(enginetest),
                                                    PHP_GINIT(enginetest),
                                                    PHP_GSHUTDOWN(enginetest),
                                                    NULL,
                                                    STANDARD_MODULE_PROPERTIES_EX};

// Registers, attaches the calling thread and starts the module; the reverse on destruction.
class ModuleScope {
 public:
  explicit ModuleScope(std::map<std::string, std::string> configuration = {}) {
    SetConfiguration(std::move(configuration));
    TakeOutput();
    error_ = RegisterModule(&enginetest_module_entry);
    ThreadAttach();
    ModuleStartup(&enginetest_module_entry);
  }
  ~ModuleScope() {
    ModuleShutdown(&enginetest_module_entry);
    ThreadDetach();
    UnregisterModule(&enginetest_module_entry);
    SetConfiguration({});
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Runs one request around body.
template <typename Body>
void InRequest(Body body, RequestData data = {}) {
  RequestStartup(data);
  body();
  RequestShutdown();
}

inline std::vector<OutputRecord> RecordsOf(OutputKind kind) {
  std::vector<OutputRecord> out;
  for (OutputRecord& r : TakeOutput()) {
    if (r.kind == kind) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvek::engine::testing
