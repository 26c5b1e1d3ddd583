// The module: the entry `tarvek_module_entry` that `get_module` hands to the engine, the per-thread
// globals (constructor and destructor), the four engine entry points and the information table, and
// the PHP functions the extension adds to the language.
//
// Order of the work at each entry point:
//   module start    register the settings; open the socket; reset the packet buffer; tarvek_init;
//                   look up the shared record's semaphore and segment
//   request start   install the function wrappers (tarvek_handler.h) when the replacement setting
//                   is on; clear the request record and the packet buffer; the extension, trace and
//                   profile switches back to their settings; stop when the extension is off; take
//                   the start values, the active-stack floors, the thread and the identity; attach
//                   the shared record, take the agent's switches (stop, detached and uncounted,
//                   when they turn the extension off) and count the start; capture the request
//                   values; the ignore lists; the trace headers, the start packet and the
//                   parameter and header messages when the request is traced
//   request end     restore the native handlers when the replacement setting is on (else only give
//                   back the request's count); stop when the extension is off; take the end values
//                   and the counters; the end packet when the start packet went out and the request
//                   is still traced; free every request text; count the end and detach when the
//                   request attached
//   module shutdown unregister the settings; close the socket; tarvek_destroy (the shared record's
//                   objects stay: they are the agent's)
// Everything runs on the engine thread that owns the globals record; the only lock taken is the one
// of the process's count of running requests, inside the wrappers' install and restore.
#ifndef TARVEK_EXTENSION_TARVEK_MODULE_H_
#define TARVEK_EXTENSION_TARVEK_MODULE_H_

#include "php.h"
#include "php_tarvek.h"

extern zend_module_entry tarvek_module_entry;

extern "C" zend_module_entry* get_module(void);

void zm_globals_ctor_tarvek(zend_tarvek_globals* globals);
void zm_globals_dtor_tarvek(zend_tarvek_globals* globals);

int zm_startup_tarvek(int type, int module_number);
int zm_shutdown_tarvek(int type, int module_number);
int zm_activate_tarvek(int type, int module_number);
int zm_deactivate_tarvek(int type, int module_number);
void zm_info_tarvek(zend_module_entry* zend_module);

// Module start's engine work: put the engine hooks in place, clear the whole request record and
// reset the packet buffer. tarvek_destroy puts back what tarvek_init replaced.
void tarvek_init();
void tarvek_destroy();

#endif  // TARVEK_EXTENSION_TARVEK_MODULE_H_
