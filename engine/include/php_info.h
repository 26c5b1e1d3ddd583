// The information-table printers. Nothing is printed: each call becomes one captured record of
// the runtime (engine/runtime.h), a header or row carrying its cells in order.
#pragma once

#include "php.h"

extern "C" {

void php_info_print_table_start(void);
void php_info_print_table_end(void);
// num_cols cells, each a const char* (NULL reads as "").
void php_info_print_table_header(int num_cols, ...);
void php_info_print_table_row(int num_cols, ...);
void php_info_print_table_colspan_header(int num_cols, const char* header);

}  // extern "C"
