// The extension's PHP settings: the table `ini_entries` of the 124 "tarvek." keys, in the order the
// information table lists them, each with its update handler, default text, level (system or all)
// and the field of `zend_tarvek_globals` it fills. Module start registers the table and module
// shutdown unregisters it; every other component reads the fields through TARVEK_G at the moment
// of use.
//
// Number settings are written at their field's width (64 or 32 bits); on/off settings are one
// byte and are shown with the engine's boolean displayer. The access key and the licence text
// never appear in the information table: when set, both columns show a fixed mask.
#ifndef TARVEK_EXTENSION_TARVEK_SETTINGS_H_
#define TARVEK_EXTENSION_TARVEK_SETTINGS_H_

#include "php.h"
#include "php_ini.h"

// The number of rows of the table.
inline constexpr int kTarvekSettingCount = 124;

// Registers the table with the engine for the module `module_number` (module start) and
// unregisters it again (module shutdown).
int tarvek_settings_register(int module_number);
void tarvek_settings_unregister(int module_number);

// The table itself, in row order, ending with the engine's empty terminator row.
const zend_ini_entry* tarvek_settings_table();

// The mask that the information table shows for a set secret.
inline constexpr const char kTarvekSecretMask[] = "********";

#endif  // TARVEK_EXTENSION_TARVEK_SETTINGS_H_
