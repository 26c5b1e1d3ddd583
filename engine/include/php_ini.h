// Settings ("ini entries") as an extension declares, registers, reads and changes them.
//
// A module declares a table with PHP_INI_BEGIN() ... PHP_INI_END(); each STD_ entry names the
// field of the module's per-thread globals that its update handler fills. The entry knows the
// field's offset only, not its width: each handler writes its own type there whole (a `long`, a
// zend_bool, a char*), so the field must be of that type.
// zend_register_ini_entries takes each value from the host's configuration (engine/runtime.h)
// or the entry's default and applies it, through the update handler, to the registering thread
// and to every thread that attaches (or starts a request) later. A script changes a value with
// zend_alter_ini_entry at PHP_INI_USER level; such changes are put back at request end.
#pragma once

#include "php.h"

#define ZEND_INI_USER (1 << 0)
#define ZEND_INI_PERDIR (1 << 1)
#define ZEND_INI_SYSTEM (1 << 2)
#define ZEND_INI_ALL (ZEND_INI_USER | ZEND_INI_PERDIR | ZEND_INI_SYSTEM)
#define PHP_INI_USER ZEND_INI_USER
#define PHP_INI_PERDIR ZEND_INI_PERDIR
#define PHP_INI_SYSTEM ZEND_INI_SYSTEM
#define PHP_INI_ALL ZEND_INI_ALL

#define ZEND_INI_STAGE_STARTUP (1 << 0)
#define ZEND_INI_STAGE_SHUTDOWN (1 << 1)
#define ZEND_INI_STAGE_ACTIVATE (1 << 2)
#define ZEND_INI_STAGE_DEACTIVATE (1 << 3)
#define ZEND_INI_STAGE_RUNTIME (1 << 4)
#define ZEND_INI_STAGE_HTACCESS (1 << 5)
#define PHP_INI_STAGE_STARTUP ZEND_INI_STAGE_STARTUP
#define PHP_INI_STAGE_SHUTDOWN ZEND_INI_STAGE_SHUTDOWN
#define PHP_INI_STAGE_ACTIVATE ZEND_INI_STAGE_ACTIVATE
#define PHP_INI_STAGE_DEACTIVATE ZEND_INI_STAGE_DEACTIVATE
#define PHP_INI_STAGE_RUNTIME ZEND_INI_STAGE_RUNTIME

#define ZEND_INI_DISPLAY_ORIG 1
#define ZEND_INI_DISPLAY_ACTIVE 2

// Update handler: SUCCESS accepts new_value (NULL for an unset text); FAILURE refuses it.
// mh_arg1 is the field's offset in the globals, mh_arg2 the address of the globals' resource id.
#define ZEND_INI_MH(name)                                                              \
  int name(zend_ini_entry* entry ZEND_UNUSED_PARAM, char* new_value ZEND_UNUSED_PARAM, \
           uint new_value_length ZEND_UNUSED_PARAM, void* mh_arg1 ZEND_UNUSED_PARAM,   \
           void* mh_arg2 ZEND_UNUSED_PARAM, void* mh_arg3 ZEND_UNUSED_PARAM,           \
           int stage ZEND_UNUSED_PARAM)
// Displayer: writes the entry's value (ZEND_INI_DISPLAY_ORIG: the configured one) with
// ZEND_PUTS/php_printf; the information table captures the text as the cell.
#define ZEND_INI_DISP(name) \
  void name(zend_ini_entry* ini_entry ZEND_UNUSED_PARAM, int type ZEND_UNUSED_PARAM)
#define PHP_INI_MH ZEND_INI_MH
#define PHP_INI_DISP ZEND_INI_DISP

struct _zend_ini_entry {
  int module_number;
  int modifiable;  // the levels allowed to change it (ZEND_INI_USER, ...)
  const char* name;
  uint name_length;  // with the NUL
  ZEND_INI_MH((*on_modify));
  void* mh_arg1;
  void* mh_arg2;
  void* mh_arg3;
  const char* value;       // the active value; NULL: unset
  uint value_length;       // measured by the engine at registration
  const char* orig_value;  // the configured value while `modified`
  uint orig_value_length;
  int orig_modifiable;
  int modified;
  void (*displayer)(zend_ini_entry* ini_entry, int type);
};

#define ZEND_INI_BEGIN() static const zend_ini_entry ini_entries[] = {
#define ZEND_INI_END()                                                   \
  {0, 0, NULL, 0, NULL, NULL, NULL, NULL, NULL, 0, NULL, 0, 0, 0, NULL}, \
  }                                                                      \
  ;

#define ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, arg2, arg3,   \
                           displayer)                                                      \
  {0, modifiable, name, sizeof(name), on_modify, arg1, arg2, arg3, default_value, 0, NULL, \
   0, 0,          0,    displayer},
#define ZEND_INI_ENTRY(name, default_value, modifiable, on_modify) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, NULL, NULL, NULL, NULL)
#define ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, displayer) \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, NULL, NULL, NULL, displayer)
#define STD_ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, property_name,         \
                              struct_type, struct_ptr, displayer)                                \
  ZEND_INI_ENTRY3_EX(name, default_value, modifiable, on_modify,                                 \
                     (void*)offsetof(struct_type, property_name), (void*)&struct_ptr##_id, NULL, \
                     displayer)
#define STD_ZEND_INI_ENTRY(name, default_value, modifiable, on_modify, property_name, struct_type, \
                           struct_ptr)                                                             \
  STD_ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, property_name, struct_type,    \
                        struct_ptr, NULL)
#define STD_ZEND_INI_BOOLEAN(name, default_value, modifiable, on_modify, property_name,         \
                             struct_type, struct_ptr)                                           \
  STD_ZEND_INI_ENTRY_EX(name, default_value, modifiable, on_modify, property_name, struct_type, \
                        struct_ptr, zend_ini_boolean_displayer_cb)

#define PHP_INI_BEGIN ZEND_INI_BEGIN
#define PHP_INI_END ZEND_INI_END
#define PHP_INI_ENTRY ZEND_INI_ENTRY
#define PHP_INI_ENTRY_EX ZEND_INI_ENTRY_EX
#define STD_PHP_INI_ENTRY STD_ZEND_INI_ENTRY
#define STD_PHP_INI_ENTRY_EX STD_ZEND_INI_ENTRY_EX
#define STD_PHP_INI_BOOLEAN STD_ZEND_INI_BOOLEAN

#define REGISTER_INI_ENTRIES() zend_register_ini_entries(ini_entries, module_number)
#define UNREGISTER_INI_ENTRIES() zend_unregister_ini_entries(module_number)
#define DISPLAY_INI_ENTRIES() display_ini_entries(zend_module)

#define INI_INT(name) zend_ini_long((name), sizeof(name), 0)
#define INI_STR(name) zend_ini_string((name), sizeof(name), 0)
#define INI_BOOL(name) ((zend_bool)INI_INT(name))
#define INI_ORIG_INT(name) zend_ini_long((name), sizeof(name), 1)
#define INI_ORIG_STR(name) zend_ini_string((name), sizeof(name), 1)

extern "C" {

// Registers a module's table (ends at the entry with a NULL name). FAILURE when a name is
// registered already; the entries before it stay registered.
int zend_register_ini_entries(const zend_ini_entry* ini_entry, int module_number);
void zend_unregister_ini_entries(int module_number);
// Changes the calling thread's value. FAILURE (nothing changed) for an unknown name, when the
// entry's `modifiable` lacks modify_type, or when the update handler refuses the value.
int zend_alter_ini_entry(const char* name, uint name_length, const char* new_value,
                         uint new_value_length, int modify_type, int stage);
int zend_restore_ini_entry(const char* name, uint name_length, int stage);
// The calling thread's value (orig: the configured value); 0 or NULL for an unknown name.
long zend_ini_long(const char* name, uint name_length, int orig);
char* zend_ini_string(const char* name, uint name_length, int orig);

// Prints the module's settings as the table "Directive" | "Local Value" | "Master Value"
// through the information printers (php_info.h).
void display_ini_entries(zend_module_entry* module);

// Number reading of settings: leading decimal digits (optional sign), then a K, M or G suffix
// as the last character multiplies by 1024, 1024^2, 1024^3 (wrapping).
long zend_atol(const char* str, int str_len);

ZEND_INI_MH(OnUpdateLong);    // zend_atol, stored as a whole long (sizeof(long) bytes)
ZEND_INI_MH(OnUpdateBool);    // 1 for "on", "yes", "true" (any case), else atoi; one byte
ZEND_INI_MH(OnUpdateString);  // stores the value pointer (char*)
ZEND_INI_DISP(zend_ini_boolean_displayer_cb);  // "On" / "Off"

}  // extern "C"
