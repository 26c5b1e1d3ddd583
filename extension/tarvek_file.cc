/*
 * Builds the steps for file, socket and session calls out of a start call and a later end call.
 * The start call starts the meter and writes the texts into a record kept in the request, and the
 * end call stops the meter and sends that record. Nothing else links the two calls, so a second
 * message step started in between would replace the first one's meter and texts. Session calls use
 * a record of their own and clear it after the send.
 */
#include "tarvek_file.h"

#include <string.h>

#include <string>
#include <string_view>

#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_shm.h"
#include "tarvek_util.h"
#include "tarvek_writer.h"

namespace {

// Being constexpr, it can form case labels, and it uses the same function as the dispatch list, so
// the labels compare directly with func->hash.
constexpr uint64_t Hash(std::string_view name) {
  return tarvek_inline_hash_func(name.data(), name.size());
}

// A path as the message shows it: a URL loses its "user:password@" part.
std::string StripUserinfo(const zval* path) {
  // The helper's buffer is released with efree once copied. The copy ends at the first null byte,
  // unlike View, which goes by the stored length.
  char* stripped = tarvek_url_strip_userinfo(Z_STRVAL_P(path));
  std::string out(stripped);
  efree(stripped);
  return out;
}

char* CopyText(const std::string& text) {
  return estrndup(text.data(), static_cast<uint>(text.size()));
}

// Takes the pointer by reference and nulls it, so emptying a text twice is harmless.
void FreeText(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

tarvek_msg_step& MessageStep() { return TARVEK_REQ(msg_step); }

// The meter started and the texts emptied: the start of every message step here. 0 when the call
// came without arguments.
int StartMessage(zval* arg_top, int arg_count) {
  tarvek_msg_step& step = MessageStep();
  // The meter starts before the arguments are checked, so the end call has a started meter even
  // when this returns 0.
  tarvek_prof_res_start(&step.res);
  FreeText(step.msg);
  FreeText(step.msg_desc);
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY && arg_count >= 1 ? 1 : 0;
}

int EndMessage() {
  // The meter stops before the send, so the packet carries the finished figures.
  tarvek_prof_res_end(&MessageStep().res);
  tarvek_socket_send_type(PACKET_MESSAGE);
  return 1;
}

// Overwrites both pointers without freeing them, so StartMessage must have emptied them first. The
// copies come from the engine's allocator because FreeText releases them with efree.
void SetMessage(const char* title, const std::string& desc) {
  tarvek_msg_step& step = MessageStep();
  step.msg = estrdup(title);
  step.msg_desc = CopyText(desc);
}

// Does no type conversion: an integer or null argument gives nullptr, just as an absent one does.
const zval* StringArg(zval* arg_top, int position) {
  const zval* arg = tarvek_prof_arg(arg_top, position);
  return arg != nullptr && Z_TYPE_P(arg) == IS_STRING ? arg : nullptr;
}

// Borrows the PHP string's bytes, so the view must not outlive the value.
std::string_view View(const zval* text) {
  return std::string_view(Z_STRVAL_P(text), static_cast<size_t>(Z_STRLEN_P(text)));
}

void FileTexts(const tarvek_func* func, zval* arg_top) {
  const zval* path = StringArg(arg_top, 0);
  if (func == nullptr || path == nullptr) return;
  const char* title = nullptr;
  switch (func->hash) {
    case Hash("fopen"): {
      const zval* mode = StringArg(arg_top, 1);
      // Returning before SetMessage leaves both texts empty rather than showing a path without its
      // mode. With "/tmp/a" and "r" the description becomes "/tmp/a, r".
      if (mode == nullptr) return;
      std::string desc = StripUserinfo(path);
      desc.append(", ").append(View(mode));
      SetMessage("fopen()", desc);
      return;
    }
    case Hash("file"):
      title = "file()";
      break;
    case Hash("file_get_contents"):
      title = "file_get_contents()";
      break;
    case Hash("file_put_contents"):
      title = "file_put_contents()";
      break;
    default:
      return;
  }
  SetMessage(title, StripUserinfo(path));
}

// Where a socket routine finds its host and port among the arguments.
struct SocketLayout {
  int host;
  int port;
  const char* title;
};

constexpr SocketLayout kFsockOpen{0, 1, "FSock Open"};
// Positions are one higher than for fsockopen because argument 0 of socket_connect is the socket
// itself.
constexpr SocketLayout kSocketConnect{1, 2, "Socket Connect"};

int RunSocket(const SocketLayout& layout, zval* arg_top, int arg_count, int start) {
  // Runs ahead of both early returns, so the shared record is told of the start and the end even
  // when the arguments are unusable.
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_SOCKET);
  if (!start) return EndMessage();
  if (!StartMessage(arg_top, arg_count)) return 0;
  const zval* host = StringArg(arg_top, layout.host);
  if (host == nullptr) return 1;
  long port = 0;
  // With only a host given to fsockopen, arg_count is 1 and 1 > 1 fails, so host "db" is shown as
  // "db:0".
  if (arg_count > layout.port) {
    const zval* value = tarvek_prof_arg(arg_top, layout.port);
    if (value != nullptr && Z_TYPE_P(value) == IS_LONG) port = Z_LVAL_P(value);
  }
  std::string desc(View(host));
  desc.append(":").append(std::to_string(port));
  SetMessage(layout.title, desc);
  return 1;
}

}  // namespace

int tarvek_prof_exec_file(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!start) return EndMessage();
  if (!StartMessage(arg_top, arg_count)) return 0;
  FileTexts(func, arg_top);
  return 1;
}

// Fills the slot without making a step; since fclose has a routine of its own, it does not reach
// the default one either.
int tarvek_prof_exec_fclose(tarvek_func*, zval*, int, int) { return 1; }

int tarvek_prof_exec_fsockopen(tarvek_func*, zval* arg_top, int arg_count, int start) {
  return RunSocket(kFsockOpen, arg_top, arg_count, start);
}

int tarvek_prof_exec_socket_connect(tarvek_func*, zval* arg_top, int arg_count, int start) {
  return RunSocket(kSocketConnect, arg_top, arg_count, start);
}

int tarvek_prof_exec_session(tarvek_func* func, zval*, int, int start) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  tarvek_method_step& step = req.session_method_step;
  if (start) {
    tarvek_prof_res_start(&step.res);
    FreeText(step.name);
    if (func != nullptr && func->full_name != nullptr) step.name = estrdup(func->full_name);
    // The index is raised before it is stored, so with the request at 4 this step becomes 5 and
    // the next one counts on from there.
    req.step_index += 1;
    step.step_index = req.step_index;
    step.step_parent = -1;
    return 1;
  }
  tarvek_prof_res_end(&step.res);
  tarvek_socket_send_type(PACKET_SESSION_METHOD);
  // The texts are freed after the send, which needs them, and before the memset, which would lose
  // the pointers. The zeroed record then lets the next start call run FreeText on a null name.
  FreeText(step.name);
  FreeText(step.stack);
  memset(&step, 0, sizeof(step));
  return 1;
}

#define TARVEK_FILE_IDLE(routine) \
  int tarvek_prof_exec_##routine(tarvek_func*, zval*, int, int) { return 1; }
TARVEK_FILE_IDLE_ROUTINES(TARVEK_FILE_IDLE)
#undef TARVEK_FILE_IDLE

namespace {

int RunNamedMessage(tarvek_func* func, int start) {
  if (!start) return EndMessage();
  // Passing no arguments makes this return 0, which is ignored here: only the started meter and
  // emptied texts are wanted.
  StartMessage(nullptr, 0);
  if (func != nullptr && func->full_name != nullptr) {
    const std::string text = std::string(func->full_name) + "()";
    SetMessage(text.c_str(), text);
  }
  return 1;
}

}  // namespace

int tarvek_prof_exec_file_read(tarvek_func* func, zval*, int, int start) {
  return RunNamedMessage(func, start);
}

int tarvek_prof_exec_file_write(tarvek_func* func, zval*, int, int start) {
  return RunNamedMessage(func, start);
}

// The whole step opens and closes within the start call, so the end call must not send again. An
// argument of 3 gives "SLEEP(3)".
int tarvek_prof_exec_sleep(tarvek_func*, zval* arg_top, int, int start) {
  if (!start) return 1;
  StartMessage(nullptr, 0);
  const zval* seconds = tarvek_prof_arg(arg_top, 0);
  const long value = seconds != nullptr && Z_TYPE_P(seconds) == IS_LONG ? Z_LVAL_P(seconds) : 0;
  SetMessage("Sleep", "SLEEP(" + std::to_string(value) + ")");
  return EndMessage();
}

void tarvek_file_register(void) {
// Works only for routines that have a TARVEK_EXEC_ constant; an idle routine has none, so adding
// it to the registered list alone would not compile.
#define TARVEK_FILE_REGISTER(routine)                                                           \
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_##routine], &tarvek_prof_exec_##routine, \
                   __ATOMIC_RELEASE);
  TARVEK_FILE_ROUTINES(TARVEK_FILE_REGISTER)
#undef TARVEK_FILE_REGISTER
}
