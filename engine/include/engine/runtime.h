// The host side of the stand-in engine: what a program that loads extensions (the host, the
// tests) calls to run them. All functions are process-wide unless they say "calling thread".
//
// Order of use:
//   SetConfiguration(...)                 the settings text, before modules start
//   ValidateModule(m) / RegisterModule(m) once per module, on any thread
//   ThreadAttach()                        on every thread that runs engine code (also the one
//                                         that starts modules)
//   ModuleStartup(m)                      on an attached thread
//   RequestStartup(data) ... CallFunction(...) ... RequestShutdown()   per request, per thread
//   ModuleShutdown(m)                     on an attached thread, after the requests
//   ThreadDetach()                        on every attached thread (module globals' dtor runs)
// A module's library must stay loaded until every thread that attached after its registration
// has detached.
//
// Captured output: log lines (php_log_err), warnings (zend_error), written output
// (zend_write/php_printf), information-table records, leak reports and the cookies a request sets
// (php_setcookie) become OutputRecords, kept
// in one process-wide list in the order they were made (TakeOutput drains it) and passed to the
// output hook as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "php.h"

namespace tarvek::engine {

// ---- Configuration -------------------------------------------------------------------------

// Replaces the configuration: setting name -> value text. zend_register_ini_entries reads it.
void SetConfiguration(std::map<std::string, std::string> values);
void SetConfigurationValue(const std::string& name, const std::string& value);

// ---- Modules -------------------------------------------------------------------------------

// Checks that a module entry was built for this engine: API number 20121212, thread-safe
// build (zts 1), build id "API20121212,TS", a name. Returns "" when it was, else a sentence
// naming what differs and the values found and expected.
std::string ValidateModule(const zend_module_entry* module);

// Validates (see above) and registers a module: assigns module_number, allocates its globals'
// resource id (when globals_size > 0) and makes its functions known, so that every thread
// attaching (or starting a request) afterwards has them in EG(function_table). Returns "" or
// the error text; a second registration of the same name is refused.
std::string RegisterModule(zend_module_entry* module);

// Calls the module's startup (MINIT) or shutdown (MSHUTDOWN) with MODULE_PERSISTENT and its
// module number on the calling (attached) thread. Returns the function's result (SUCCESS when
// it has none); startup marks the module started, shutdown only acts on a started module.
int ModuleStartup(zend_module_entry* module);
int ModuleShutdown(zend_module_entry* module);

// Forgets a registered module (after its shutdown) so that it can be registered again, as a
// test that loads the same module many times does. Only while no thread is attached; its
// globals' resource id is not reused. Returns "" or the error text.
std::string UnregisterModule(zend_module_entry* module);

// ---- Threads -------------------------------------------------------------------------------

// Makes the calling thread an engine thread: its globals, argument stack, function table (the
// registered modules' functions), settings (each applied through its update handler) and every
// module's globals (zeroed, then the module's ctor). Attaching twice is a bug.
void ThreadAttach();
// Destroys what ThreadAttach made (module globals' dtor first); request memory still live is
// reported as a leak and freed.
void ThreadDetach();
// The calling thread's engine thread number (0, 1, ... in attach order), -1 when not attached.
int CurrentThreadNumber();

// ---- Requests (calling thread) -------------------------------------------------------------

struct RequestData {
  std::vector<std::string> argv;  // SG(request_info).argc/argv
  std::optional<std::string> request_method;
  std::optional<std::string> request_uri;
  std::optional<std::string> query_string;
  int http_response_code = 0;  // SG(sapi_headers).http_response_code at request start
  // Script name of the frame that calls module functions ("" : "-").
  std::string script_file;
  // Runs after request memory and SG are ready and before the modules' RINIT: fills
  // PG(http_globals)[TRACK_VARS_*] with arrays (request memory; the engine releases them at
  // request end) and anything else the host sets per request.
  std::function<void()> populate;
};

// Starts a request: resets request memory accounting (peak = live), sets SG from data, brings
// the thread's functions and settings up to the registered ones, calls `populate`, then every
// started module's RINIT in registration order. Returns FAILURE when one returned FAILURE (the
// others still run).
int RequestStartup(const RequestData& data);
// The running request's serial on the calling thread: unique among the requests of the process,
// counting from 1 in start order; 0 outside a request (or on a thread that is not attached).
uint64_t CurrentRequestSerial();
// Ends the request: every started module's RSHUTDOWN in reverse order, the settings changed
// during the request put back, SG/PG released, then the leak report: blocks of request memory
// still live are counted, reported (one record, also when zero) and freed.
int RequestShutdown();

// Calls a function of EG(function_table) by name (any case) as a script would: the arguments
// are pushed on the argument stack (each gains a reference for the call) with the count slot on
// top, a frame is made whose function_state names the function and whose opline is a call with
// its result in temporary slot 0, EG(current_execute_data) points at it during the call.
// Returns the result (refcount 1, request memory; release with zval_ptr_dtor) or nullptr when
// no such function exists.
zval* CallFunction(std::string_view name, const std::vector<zval*>& args);

// ---- User code (calling thread) --------------------------------------------------------------
// A user function's body: what the script's operations do when it is called. It gets the
// call's arguments (the values on the argument stack, no reference added) and $this, and
// returns its result with one reference (nullptr: null). The body runs with the function's own
// frame current; SetCurrentLine moves that frame's line.
struct UserCall {
  zend_function* function = nullptr;
  zval* this_ptr = nullptr;
  std::vector<zval*> args;
};
using UserBody = std::function<zval*(const UserCall& call)>;

struct UserFunctionSpec {
  std::string name;
  std::vector<std::string> params;
  UserBody body;
  std::string file;        // the file the function is declared in ("": the running code's file)
  uint32_t line = 1;       // its first line
  bool is_static = false;  // a static method
  bool closure = false;    // a closure: its name is "{closure}", callable under `name`
};

// Declares a user function in the calling thread's function table for the rest of the request.
// false when the name is taken.
bool DeclareUserFunction(const UserFunctionSpec& spec);

struct UserClassSpec {
  std::string name;
  zend_class_entry* parent = nullptr;
  std::vector<UserFunctionSpec> methods;
  // Trait aliases: {alias, method}, the method one of `methods`.
  std::vector<std::pair<std::string, std::string>> trait_aliases;
};
// Registers a class with user methods, process-wide like an internal class (register it before
// threads run requests). Returns the class.
zend_class_entry* RegisterUserClass(const UserClassSpec& spec);

// Calls a method on an object value (the variable's own zval is $this) or a static method of a
// class by name, through the same protocol as CallFunction. nullptr when there is no such method.
zval* CallMethod(zval* object, std::string_view name, const std::vector<zval*>& args);
zval* CallStatic(std::string_view class_name, std::string_view name,
                 const std::vector<zval*>& args);
// Moves the current line of the running code: the running user function's (or included
// code's) frame, or the request's script when no function runs.
void SetCurrentLine(uint32_t line);

// ---- Fatal errors and exceptions (calling thread) -----------------------------------------------

// What a fatal error (zend_error with E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR,
// E_PARSE or E_RECOVERABLE_ERROR) throws once the error callback has run: it unwinds the running
// script through native handlers and extension frames (which hold nothing to destroy) to the
// code that runs the request, while the engine restores its frames, argument stack and
// EG(current_execute_data). CallFunction, CallMethod, CallStatic, IncludeOrEval and
// call_user_function_ex let it pass; RequestStartup, RequestShutdown and ModuleStartup catch it
// (a module's RINIT, RSHUTDOWN or MINIT that fails this way counts as FAILURE). The request must
// still be ended with RequestShutdown; its leak report is marked `bailed_out`.
struct Bailout {
  int type = 0;         // the error kind
  std::string message;  // the error text
};

// When EG(exception) is set: the error callback gets E_ERROR "Uncaught exception 'C' with
// message 'm' in file:line" (at the exception's file and line), the exception is cleared and
// Bailout is thrown. Does nothing otherwise. A host calls it when an exception reaches the top
// of its script.
void RaiseUncaughtException();

// ---- include, require and eval (calling thread) -------------------------------------------------

struct IncludeSpec {
  // ZEND_INCLUDE, ZEND_INCLUDE_ONCE, ZEND_REQUIRE, ZEND_REQUIRE_ONCE or ZEND_EVAL.
  int kind = ZEND_INCLUDE;
  std::string target;  // the file to include, or the code text of eval
  // What the code does when it runs (its UserCall has the op array as function, no arguments
  // and no $this); its result (nullptr: the default) becomes the result of the include.
  UserBody body;
  int64_t compile_ms = 0;  // compile time, passed to the compile clock (SetCompileClock)
};

// Includes a file or evaluates code as the running script (or user function) does: the running
// code's frame stands behind a call frame whose instruction is ZEND_INCLUDE_OR_EVAL (kind, the
// current line); the code is compiled through zend_compile_file (type ZEND_INCLUDE or
// ZEND_REQUIRE) or zend_compile_string, then runs through zend_execute_ex in a frame of its own
// whose function is the op array (no name), linked to the call frame. The _once kinds skip a
// file the request included already (also by a plain include, and the request's script) and
// give true. Returns the code's result: what the body returned, else 1 for an include kind and
// null for eval; false when the compile hook gave no op array. One reference; release it.
zval* IncludeOrEval(const IncludeSpec& spec);

// What compile_file/compile_string call with a compile's time (ms) on the compiling thread; the
// host points it at its fake clock. nullptr (the default): compiles take no time.
void SetCompileClock(void (*advance_ms)(int64_t ms));

// Makes a value in request memory: a string, long, bool or null zval (refcount 1).
zval* MakeString(std::string_view text);
zval* MakeLong(long value);
zval* MakeBool(bool value);
zval* MakeNull();

// Request memory of the calling thread: live blocks and bytes (what a leak report would say).
struct MemoryStats {
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;
};
MemoryStats CurrentMemory();

// ---- Captured output -----------------------------------------------------------------------

enum class OutputKind {
  kLog,         // php_log_err: one line (text)
  kError,       // zend_error: level (E_*) and text
  kWrite,       // zend_write / php_printf outside a displayer: text
  kInfoStart,   // php_info_print_table_start
  kInfoHeader,  // php_info_print_table_header: cells
  kInfoRow,     // php_info_print_table_row: cells
  kInfoEnd,     // php_info_print_table_end
  kLeak,        // request end: leaked_blocks, leaked_bytes, leaked, bailed_out
  kCookie,      // php_setcookie: cookie
};

// A cookie that the request set in its response, as the response header would carry it: the
// value as sent (URL-encoded when asked), expiry in epoch seconds (0: none).
struct SetCookie {
  std::string name;
  std::string value;
  int64_t expires = 0;
  std::string path;
  std::string domain;
  bool secure = false;
  bool httponly = false;

  bool operator==(const SetCookie&) const = default;
};

// A block of request memory still live at request end: its size and its leading text (the bytes
// up to the first NUL, at most kLeakTextMax of them).
struct LeakedBlock {
  size_t size = 0;
  std::string text;

  bool operator==(const LeakedBlock&) const = default;
};
inline constexpr size_t kLeakTextMax = 64;
// A leak record lists at most this many blocks (the oldest); leaked_blocks counts them all.
inline constexpr size_t kLeakListMax = 1000;

struct OutputRecord {
  OutputKind kind = OutputKind::kLog;
  int thread = -1;  // engine thread number
  int level = 0;    // kError: E_WARNING, ...
  std::string text;
  std::vector<std::string> cells;
  size_t leaked_blocks = 0;
  size_t leaked_bytes = 0;
  SetCookie cookie;  // kCookie
  // kLeak: a fatal error unwound the request; the leaked blocks, oldest first.
  bool bailed_out = false;
  std::vector<LeakedBlock> leaked;
};

// Drains the captured records, oldest first.
std::vector<OutputRecord> TakeOutput();
// Receives every record as it is made, on the thread that made it, under the output lock: the
// hook must not call back into the engine's output. nullptr: none. With keep false the records
// go to the hook only and the list stays empty, so a long run does not grow it.
void SetOutputHook(std::function<void(const OutputRecord&)> hook, bool keep = true);

}  // namespace tarvek::engine
