// File, socket and session steps: opening or reading a file and opening a network socket become
// message steps (packet 11) with the call's name and target, and the two session calls become
// method steps (packet 204, sent as a method packet).
//
// Message steps use the request's one message record (`msg_step`): its meter times the call from
// the start call to the end call, its texts are replaced at every start call and the writer frees
// them after the send. Every start call empties the texts first, so a call whose arguments are
// missing or of the wrong type still sends its step at the end, with its duration and no texts.
//
// Texts:
//   fopen                        "fopen()"              path ", " mode (both strings)
//   file, file_get_contents,     "file()", ...          path (a string)
//   file_put_contents
//   fsockopen, pfsockopen        "FSock Open"           host ":" port (arguments 0 and 1)
//   socket_connect               "Socket Connect"       address ":" port (arguments 1 and 2)
// A path that is a URL keeps no "user:password@" before its host. A port that is not an integer
// is 0; a negative one is written with its "-".
//
// The socket routines move the request into the active state socket of the shared record (state
// 4) at their start call while `tarvek.shm_enabled` is on.
//
// A session call opens the request's session step at its start call (the next step index, parent
// -1, the call's full name) and sends and clears it at its end call; each call is a step of its
// own.
//
// Every routine has the step-routine signature of tarvek_dispatch.h and runs on the request's
// thread; its result is not used by any caller.
#ifndef TARVEK_EXTENSION_TARVEK_FILE_H_
#define TARVEK_EXTENSION_TARVEK_FILE_H_

#include "php.h"
#include "php_tarvek.h"

// The routines the dispatch knows, by the name after `tarvek_prof_exec_`.
#define TARVEK_FILE_ROUTINES(X) \
  X(file)                       \
  X(fclose)                     \
  X(fsockopen)                  \
  X(socket_connect)             \
  X(session)

// Routines of the family that no wrapper or dispatch name reaches. The first nine return 1 and do
// nothing. file_read and file_write time a message step whose title and description are both the
// full name followed by "()". sleep sends at its start call a message step "Sleep" whose
// description is "SLEEP(" the integer argument 0 (0 when it is no integer) ")".
#define TARVEK_FILE_IDLE_ROUTINES(X) \
  X(usleep)                          \
  X(time_nanosleep)                  \
  X(time_sleep)                      \
  X(set_time_limit)                  \
  X(socket_create)                   \
  X(socket_create_listen)            \
  X(socket_create_pair)              \
  X(socket_bind)                     \
  X(socket_close)
#define TARVEK_FILE_OTHER_ROUTINES(X) \
  X(file_read)                        \
  X(file_write)                       \
  X(sleep)

#define TARVEK_FILE_DECLARE(routine) \
  int tarvek_prof_exec_##routine(tarvek_func* func, zval* arg_top, int arg_count, int start);
TARVEK_FILE_ROUTINES(TARVEK_FILE_DECLARE)
TARVEK_FILE_IDLE_ROUTINES(TARVEK_FILE_DECLARE)
TARVEK_FILE_OTHER_ROUTINES(TARVEK_FILE_DECLARE)
#undef TARVEK_FILE_DECLARE

// Puts the routines the dispatch knows into their slots of `tarvek_prof_exec_table`. Module
// start, before any request runs.
void tarvek_file_register(void);

#endif  // TARVEK_EXTENSION_TARVEK_FILE_H_
