/*
 * Puts profiling functions in front of the engine's compile, execute, error and exception entry
 * points and chains each one to the function it displaced. At run time a hook reads the thread's
 * request state, fills the step that fits the event, sends its packet and passes the engine's call
 * on. The executor hooks bracket that call: tarvek_build_fname starts a step before it, and the
 * hook ends the step and destroys the descriptor after it. Error, message and active-stack steps
 * live in the request globals and are reused, so a new event frees the earlier texts first.
 */
#include "tarvek_hooks.h"

#include <string.h>

#include "tarvek_call.h"
#include "tarvek_clock.h"
#include "tarvek_dispatch.h"
#include "tarvek_handler.h"
#include "tarvek_meter.h"
#include "tarvek_method.h"
#include "tarvek_shm.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

void (*tarvek_zend_execute_ex)(zend_execute_data* execute_data) = nullptr;
void (*tarvek_zend_execute_internal)(zend_execute_data* execute_data, struct _zend_fcall_info* fci,
                                     int return_value_used) = nullptr;
void (*tarvek_zend_error_cb)(int type, const char* error_filename, const uint error_lineno,
                             const char* format, va_list args) = nullptr;
zend_op_array* (*tarvek_zend_compile_file)(zend_file_handle* file_handle, int type) = nullptr;
zend_op_array* (*tarvek_zend_compile_string)(zval* source_string, char* filename) = nullptr;
void (*tarvek_zend_throw_exception_hook)(zval* ex) = nullptr;

namespace {

// Longest compiled file name a compile message keeps, and longest sampled stack text, in bytes.
constexpr size_t kCompileNameMax = 2048;
constexpr size_t kActiveStackMax = 32768;

// What module start installed, by the switches it read then; shutdown puts back exactly these.
struct Installed {
  bool compile = false;
  bool execute_ex = false;
  bool execute_internal = false;
  bool error_cb = false;
  bool exception = false;
};
// Kept apart from the saved pointers because a saved pointer may rightly be null, so null cannot
// tell that a hook was not installed.
Installed installed;

// Takes the address of the field so that it can be nulled: a second call on the same field does
// nothing. The text must come from the request allocator.
void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

// Starts the error step's meter and frees its texts, for a new error.
void ResetErrorStep(tarvek_error_step& step) {
  tarvek_prof_res_start(&step.res);
  FreeText(&step.error_type);
  FreeText(&step.error_message);
  FreeText(&step.error_filename);
  FreeText(&step.error_stack);
}

// The error kind's type text and whether it makes an error step; none for the warning kinds.
const char* ErrorTypeName(int type, bool* send) {
  *send = true;
  // Kinds not listed here are sent too, as UNKNOWN_ERROR; only the kinds named in the second group
  // are held back.
  switch (type) {
    case E_ERROR:
      return "E_ERROR";
    case E_PARSE:
      return "E_PARSE";
    case E_CORE_ERROR:
      return "E_CORE_ERROR";
    case E_COMPILE_ERROR:
      return "E_COMPILE_ERROR";
    case E_USER_ERROR:
      return "E_USER_ERROR";
    case E_RECOVERABLE_ERROR:
      return "E_RECOVERABLE_ERROR";
    case E_WARNING:
    case E_NOTICE:
    case E_CORE_WARNING:
    case E_COMPILE_WARNING:
    case E_USER_WARNING:
    case E_USER_NOTICE:
    case E_STRICT:
    case E_DEPRECATED:
    case E_USER_DEPRECATED:
      *send = false;
      return nullptr;
    default:
      return "UNKNOWN_ERROR";
  }
}

// A property of an exception read as the default exception class declares it; none when the
// object has no such property.
zval* ExceptionProperty(zval* exception, const char* name) {
  // The last argument asks for a silent read. A notice about a missing property would enter
  // tarvek_error_cb, which resets the very error step being filled.
  zval* value = zend_read_property(zend_exception_get_default(), exception, name,
                                   static_cast<int>(strlen(name)), 1);
  return value == nullptr || Z_TYPE_P(value) == IS_NULL ? nullptr : value;
}

// Appends a value as a text (a copy converted when it is not a string already).
void AppendAsText(smart_str* out, zval* value) {
  if (Z_TYPE_P(value) == IS_STRING) {
    smart_str_appendl(out, Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)));
    return;
  }
  // The conversion works on a duplicate, so the exception's own property keeps its type.
  // zval_copy_ctor gives the duplicate its own contents, which zval_dtor then releases.
  zval copy = *value;
  zval_copy_ctor(&copy);
  convert_to_string(&copy);
  smart_str_appendl(out, Z_STRVAL(copy), static_cast<size_t>(Z_STRLEN(copy)));
  zval_dtor(&copy);
}

long AsLong(zval* value) {
  if (value == nullptr) return 0;
  if (Z_TYPE_P(value) == IS_LONG) return Z_LVAL_P(value);
  zval copy = *value;
  zval_copy_ctor(&copy);
  convert_to_long(&copy);
  // Nothing is left to destroy here: the conversion released what the copy held, and an integer
  // owns no memory.
  return Z_LVAL(copy);
}

// Calls the saved pointer and not zend_execute_ex, which now points at the hook and would recurse
// without end.
void CallExecuteEx(zend_execute_data* execute_data) {
  if (tarvek_zend_execute_ex != nullptr) {
    tarvek_zend_execute_ex(execute_data);
  } else {
    execute_ex(execute_data);
  }
}

void CallExecuteInternal(zend_execute_data* execute_data, struct _zend_fcall_info* fci,
                         int return_value_used) {
  if (tarvek_zend_execute_internal != nullptr) {
    tarvek_zend_execute_internal(execute_data, fci, return_value_used);
  } else {
    execute_internal(execute_data, fci, return_value_used);
  }
}

// A native call whose handler is one of the extension's wrappers: the wrapper profiles it.
bool GoesThroughWrapper(const zend_execute_data* execute_data) {
  const zend_function* function = execute_data->function_state.function;
  // The type test has to come first, because the handler field of the union is meaningful only for
  // a native function.
  return function != nullptr && function->type == ZEND_INTERNAL_FUNCTION &&
         tarvek_prof_handler_is_wrapper(
             __atomic_load_n(&function->internal_function.handler, __ATOMIC_ACQUIRE));
}

// What both compile hooks do: the message step of one compile, when it took longer than
// `tarvek.profile_compile_file_basetime` ms.
template <typename Compile>
zend_op_array* TimedCompile(const char* name, size_t name_max, const char* title, Compile compile) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  // Only a traced request's compiles are timed: nothing else could be sent.
  const bool timed = TARVEK_G(profile_compile_file_enabled) && req.start_sent;
  char* copy = nullptr;
  if (timed) {
    tarvek_prof_res_start(&req.msg_step.res);
    // The name is copied before compiling, so the message does not depend on what the compile does
    // to the caller's text. If a fatal error unwinds past the efree below, the copy goes with the
    // request's memory.
    if (name != nullptr) copy = estrndup(name, static_cast<uint>(strnlen(name, name_max)));
  }
  zend_op_array* compiled = compile();
  // Tests the value taken before the compile instead of reading the settings again, so the meter
  // is ended only if it was started.
  if (timed) {
    tarvek_msg_step& msg = req.msg_step;
    tarvek_prof_res_end(&msg.res);
    // The comparison is strict: with a base time of 20, a compile measured at 20 sends nothing and
    // one at 21 does. A compile without a name is never sent.
    if (msg.res.elapsed_time > TARVEK_G(profile_compile_file_basetime) && copy != nullptr) {
      FreeText(&msg.msg);
      FreeText(&msg.msg_desc);
      msg.msg = estrdup(title);
      msg.msg_desc = estrdup(copy);
      tarvek_socket_send_type(PACKET_MESSAGE);
    }
  }
  if (copy != nullptr) efree(copy);
  return compiled;
}

// Sends one stack sample and sets when the next is due. The caller must have set begin_time and
// raised the count already.
void TakeSample(tarvek_active_stack& active) {
  smart_str text = {};
  tarvek_fetch_debug_backtrace(&text);
  FreeText(&active.stack);
  if (text.len > 0) {
    active.stack = estrndup(
        text.c, static_cast<uint>(text.len < kActiveStackMax ? text.len : kActiveStackMax));
  }
  smart_str_free(&text);
  if (active.stack != nullptr) tarvek_socket_send_type(PACKET_ACTIVE_STACK_1);
  // Counted from the moment of this sample, not from when it was due: with an interval of 100, a
  // sample due at 200 but taken at 250 makes the next one due at 350. It moves on even when there
  // was no stack text to send.
  active.next_time = static_cast<uint64_t>(active.begin_time + TARVEK_G(active_stack_interval));
  FreeText(&active.stack);  // still set after a failed send
}

}  // namespace

// Must not run twice without a restore between: the second run would save the hooks themselves as
// the previous functions, and each hook would then call itself.
void tarvek_hooks_install() {
  installed = Installed{};
  tarvek_zend_compile_file = zend_compile_file;
  zend_compile_file = tarvek_compile_file;
  tarvek_zend_compile_string = zend_compile_string;
  zend_compile_string = tarvek_compile_string;
  installed.compile = true;
  if (TARVEK_G(hook_zend_execute_ex_enabled)) {
    tarvek_zend_execute_ex = zend_execute_ex;
    zend_execute_ex = tarvek_execute_ex;
    installed.execute_ex = true;
  }
  if (TARVEK_G(hook_zend_execute_internal_enabled)) {
    tarvek_zend_execute_internal = zend_execute_internal;
    zend_execute_internal = tarvek_execute_internal;
    installed.execute_internal = true;
  }
  if (TARVEK_G(error_enabled)) {
    tarvek_zend_error_cb = zend_error_cb;
    zend_error_cb = tarvek_error_cb;
    installed.error_cb = true;
  }
  if (TARVEK_G(exception_enabled)) {
    tarvek_zend_throw_exception_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = tarvek_throw_exception_hook;
    installed.exception = true;
  }
}

// Writes the saved pointers back without looking at what is installed now, so a hook that was put
// on top of these has to be gone by then. Clearing the record makes a second call do nothing.
void tarvek_hooks_restore() {
  if (installed.compile) {
    zend_compile_file = tarvek_zend_compile_file;
    zend_compile_string = tarvek_zend_compile_string;
  }
  if (installed.execute_ex) zend_execute_ex = tarvek_zend_execute_ex;
  if (installed.execute_internal) zend_execute_internal = tarvek_zend_execute_internal;
  if (installed.error_cb) zend_error_cb = tarvek_zend_error_cb;
  if (installed.exception) zend_throw_exception_hook = tarvek_zend_throw_exception_hook;
  installed = Installed{};
}

void tarvek_throw_exception_hook(zval* exception) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (exception != nullptr && req.start_sent) {
    tarvek_error_step& step = req.error_step;
    ResetErrorStep(step);
    zval* message = ExceptionProperty(exception, "message");
    zval* file = ExceptionProperty(exception, "file");
    zval* line = ExceptionProperty(exception, "line");

    const zend_class_entry* ce = Z_OBJCE_P(exception);
    // An object without a class entry is reported as Exception; a class entry with an empty name
    // leaves the type unset.
    if (ce == nullptr) {
      step.error_type = estrdup("Exception");
    } else if (ce->name != nullptr && ce->name[0] != '\0') {
      step.error_type = estrdup(ce->name);
    }
    if (message != nullptr) {
      smart_str text = {};
      AppendAsText(&text, message);
      if (file != nullptr) {
        smart_str_appends(&text, " at [");
        AppendAsText(&text, file);
        smart_str_appendc(&text, ':');
        smart_str_append_long(&text, AsLong(line));
        smart_str_appendc(&text, ']');
      }
      smart_str_0(&text);
      // The buffer can still be null after appending nothing, so an empty message becomes an
      // allocated empty text.
      step.error_message =
          text.c != nullptr ? estrndup(text.c, static_cast<uint>(text.len)) : estrdup("");
      smart_str_free(&text);
    }
    tarvek_socket_send_type(PACKET_ERROR);
  }
  if (tarvek_zend_throw_exception_hook != nullptr) tarvek_zend_throw_exception_hook(exception);
}

void tarvek_error_cb(int type, const char* error_filename, const uint error_lineno,
                     const char* format, va_list args) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  if (req.start_sent) {
    // The saved callback gets `args` untouched: the message is formatted from a copy.
    char* message = nullptr;
    va_list copy;
    va_copy(copy, args);
    vspprintf(&message, 0, format, copy);
    va_end(copy);

    tarvek_error_step& step = req.error_step;
    // Happens before the kind is looked at, so a warning also replaces the step's texts although
    // it is not sent.
    ResetErrorStep(step);
    if (message != nullptr) {
      if (error_filename != nullptr) {
        spprintf(&step.error_message, 0, "%s at [%s:%u]", message, error_filename,
                 static_cast<unsigned>(error_lineno));
      } else {
        step.error_message = estrdup(message);
      }
      efree(message);
    }
    bool send = false;
    const char* name = ErrorTypeName(type, &send);
    if (name != nullptr) step.error_type = estrdup(name);
    if (send) tarvek_socket_send_type(PACKET_ERROR);
  }
  // Has to come last: for a fatal error the engine's callback may leave by a long jump and not
  // return here, so the packet must be out and the temporary message freed by now.
  if (tarvek_zend_error_cb != nullptr) {
    tarvek_zend_error_cb(type, error_filename, error_lineno, format, args);
  }
}

zend_op_array* tarvek_compile_file(zend_file_handle* file_handle, int type) {
  const char* name = file_handle != nullptr ? file_handle->filename : nullptr;
  return TimedCompile(name, kCompileNameMax, "Compile file",
                      [&] { return tarvek_zend_compile_file(file_handle, type); });
}

zend_op_array* tarvek_compile_string(zval* source_string, char* filename) {
  // The largest size_t as the limit means the name is not cut, unlike a file name.
  return TimedCompile(filename, static_cast<size_t>(-1), "Compile String",
                      [&] { return tarvek_zend_compile_string(source_string, filename); });
}

void tarvek_execute_ex(zend_execute_data* execute_data) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  if (!g->enabled || !g->trace_enabled || !g->profile_enabled || !g->profile_method_enabled) {
    CallExecuteEx(execute_data);
    return;
  }
  g->counter.efunc_count++;
  tarvek_func func;
  tarvek_func_ctor_ptr(&func);
  // Built before the call because the engine gives up the function's frame when it returns. The
  // result is null for a closure, yet the call still runs and is still followed by a sampling
  // turn.
  tarvek_func* filled = tarvek_build_fname(&func, 0, execute_data);
  CallExecuteEx(execute_data);
  if (g->active_stack_enabled) tarvek_active_stack_sample();
  // A last argument of 0 ends the step that tarvek_build_fname started with 1.
  tarvek_prof_external(filled, nullptr, 0, 0);
  tarvek_func_dtor_ptr(&func);
}

void tarvek_execute_internal(zend_execute_data* execute_data, struct _zend_fcall_info* fci,
                             int return_value_used) {
  zend_tarvek_globals* g = tarvek_globals_ptr();
  if (!g->enabled || !g->trace_enabled || !g->profile_enabled) {
    CallExecuteInternal(execute_data, fci, return_value_used);
    return;
  }
  // Counts native calls before the wrapper test, whereas prof_ifunc_count below leaves out the
  // calls handed to a wrapper.
  g->counter.ifunc_count++;
  if (GoesThroughWrapper(execute_data)) {
    CallExecuteInternal(execute_data, fci, return_value_used);
    return;
  }
  tarvek_func func;
  tarvek_func_ctor_ptr(&func);
  tarvek_func* filled = tarvek_build_fname(&func, 1, execute_data);
  CallExecuteInternal(execute_data, fci, return_value_used);
  // result_flag is raised by a start routine whose end half needs the return value, as the
  // curl_init and curl_exec routines do. The value exists only after the call, so it is looked up
  // here from the calling instruction.
  if (filled != nullptr && func.name != nullptr && func.result_flag) {
    const zend_op* opline = execute_data != nullptr ? execute_data->opline : nullptr;
    func.result = opline != nullptr
                      ? tarvek_zval_ptr(opline->result_type, &opline->result, execute_data)
                      : nullptr;
    // Lowered again when no value was found, so that an end routine testing the flag does not
    // expect one.
    func.result_flag = func.result != nullptr ? 1 : 0;
  }
  g->counter.prof_ifunc_count++;
  tarvek_prof_internal(filled, nullptr, 0, 0);
  tarvek_func_dtor_ptr(&func);
}

tarvek_func* tarvek_build_fname(tarvek_func* func, int internal, zend_execute_data* execute_data) {
  if (func == nullptr || execute_data == nullptr) return nullptr;
  const zend_function* function = execute_data->function_state.function;
  if (function == nullptr || function->common.function_name == nullptr ||
      (function->common.fn_flags & ZEND_ACC_CLOSURE)) {
    return nullptr;
  }
  // The checks above use the frame passed in, but the descriptor is filled from the engine's
  // current frame.
  zend_execute_data* current = EG(current_execute_data);
  if (current == nullptr) return func;
  tarvek_zend_function(func, current);
  if (func->name == nullptr) return func;

  if (!internal) {
    tarvek_prof_external(func, nullptr, 0, 1);
    return func;
  }
  // A native call goes on if either the enable check accepts it or all native methods are to be
  // profiled. User functions have returned above and skip this test.
  if (!tarvek_profile_enable(func, 1) && !TARVEK_G(profile_internal_method_enabled)) {
    // The hook destroys the same descriptor again after the call, so the destructor must leave it
    // fit for that.
    tarvek_func_dtor_ptr(func);
    return nullptr;
  }
  // The call's arguments, taken from the argument stack only for a call whose step starts.
  zval* args = nullptr;
  int count = 0;
  void** arguments = current->function_state.arguments;
  if (arguments != nullptr) {
    // The engine keeps the argument count, stored as a pointer value, in the slot that arguments
    // points to, with the arguments just below it. For a call with three arguments that slot holds
    // 3.
    count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*arguments));
    args = tarvek_debug_backtrace_get_args(arguments);
  }
  tarvek_prof_internal(func, args, count, 1);
  // The array must outlive the start step, since routines such as the curl_setopt one read
  // arguments from it and replace them in it. Releasing it now drops its holds on the arguments
  // before the native function runs.
  if (args != nullptr) zval_ptr_dtor(&args);
  return func;
}

int64_t tarvek_clock() { return tarvek_monotonic_ms(); }

void tarvek_active_stack_sample() {
  tarvek_request& req = TARVEK_G(tarvek_req);
  tarvek_active_stack& active = req.active_stack;
  const int64_t max_count = TARVEK_G(active_stack_max_count);
  if (TARVEK_G(active_stack_clock_enabled)) {
    // The request's start time plus the monotonic time elapsed since: a start of 1000000 with
    // clock readings 5000 then and 5250 now gives 1000250. Later changes to the system's time of
    // day do not shift it.
    const int64_t now = req.start_time + (tarvek_clock() - req.start_clock_time);
    active.begin_time = now;
    // The sign test guards the cast, as a negative time would turn into a huge unsigned one and
    // look due. The count is compared before it is raised, so a maximum of 2 lets counts 0, 1 and
    // 2 through.
    if (now >= 0 && static_cast<uint64_t>(now) >= active.next_time &&
        static_cast<int64_t>(active.count) <= max_count) {
      active.count++;
      TakeSample(active);
    }
    // When both modes are switched on, the own clock wins and the shared record is not read.
    return;
  }
  if (!TARVEK_G(active_stack_shm_time_enabled) || req.shm_data == nullptr) return;
  auto* record = static_cast<tarvek_shm_data*>(req.shm_data);
  // A relaxed load is enough, because only this one number is used and no other data depends on
  // its order.
  const uint64_t agent_time = __atomic_load_n(&record->current_time, __ATOMIC_RELAXED);
  // Most of the cost is avoided here: until the agent's time moves, a returning function does no
  // clock read and takes no stack.
  if (agent_time == active.last_time) return;
  active.last_time = agent_time;
  if (agent_time >= active.next_time && static_cast<int64_t>(active.count) <= max_count) {
    active.count++;
    // The agent's time only decides whether a sample is due. The sample's own time, and so the
    // next due time, comes from the request's clock, which means both must count from the same
    // origin in the same unit.
    active.begin_time = req.start_time + (tarvek_clock() - req.start_clock_time);
    TakeSample(active);
  }
}
