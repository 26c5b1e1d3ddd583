// A minimal module for the loader's tests: an entry with no functions and no settings, and the
// time seam (libc by default). HOST_TEST_MODULE_NO_ENTRY leaves out get_module and
// HOST_TEST_MODULE_NO_SEAM the getrusage seam pointer; a test changes the entry's build fields
// through get_module before the host loads the same library.
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include "php.h"

namespace {

[[maybe_unused]] zend_module_entry host_test_module_entry = {
    STANDARD_MODULE_HEADER,
    "host_test",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

}  // namespace

extern "C" {

#ifndef HOST_TEST_MODULE_NO_ENTRY
ZEND_DLEXPORT zend_module_entry* get_module(void) { return &host_test_module_entry; }
#endif

ZEND_DLEXPORT int (*tarvek_sys_gettimeofday)(struct timeval*, void*) = &gettimeofday;
ZEND_DLEXPORT int (*tarvek_sys_clock_gettime)(clockid_t, struct timespec*) = &clock_gettime;
#ifndef HOST_TEST_MODULE_NO_SEAM
ZEND_DLEXPORT int (*tarvek_sys_getrusage)(int, struct rusage*) = &getrusage;
#endif

}  // extern "C"
