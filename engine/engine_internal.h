// Engine internals shared by the engine's sources: the per-thread state behind EG/SG/PG, the
// process-wide registries, output capture and the fatal-error helper. Not part of the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime.h"
#include "php.h"

namespace tarvek::engine::internal {

// Ends the process with a message: for broken contracts of the API's callers (calling the
// engine from a thread that is not attached, freeing a block twice, an overflowing stack).
[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Each request-memory block is preceded by this header and linked into its thread's list.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
  uint64_t magic;
};
constexpr uint64_t kBlockMagic = 0x7476'6b62'6c6f'636bULL;
constexpr uint64_t kFreedMagic = 0x6672'6565'6462'6c6bULL;

struct ThreadState {
  int number = -1;

  // Request memory.
  BlockHeader blocks{};  // sentinel of the circular list of live blocks
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;

  // TSRM storage, indexed by resource id - 1.
  std::vector<void*> resources;

  zend_executor_globals eg{};
  sapi_globals_struct sg{};
  php_core_globals pg{};
  HashTable function_table{};
  HashTable class_table{};
  HashTable ini_directives{};
  _zend_vm_stack stack{};
  std::vector<void*> stack_slots;
  uint64_t functions_generation = 0;
  uint64_t ini_generation = 0;
  uint64_t classes_generation = 0;

  // The request's objects (handle = index + 1) and resources (number = index + 1). A released
  // object has no properties; a released resource has no type.
  struct ObjectSlot {
    zend_class_entry* ce;
    HashTable* properties;
  };
  std::vector<ObjectSlot> objects;
  std::vector<zend_rsrc_list_entry> rsrc_list;

  // The current request and its serial (unique in the process; 0 outside a request).
  bool in_request = false;
  uint64_t request_serial = 0;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::string request_method, request_uri, query_string, script_file;
  zend_op_array script{};
  uint32_t script_line = 1;  // the script's current line while no user function runs
  // User functions declared during the request: their table keys and their bodies.
  std::vector<std::string> user_function_keys;
  std::vector<std::unique_ptr<UserBody>> user_bodies;

  // While a displayer runs, written output goes here instead of a record.
  std::string* capture = nullptr;

  // A fatal error unwound the running request (set by zend_error, cleared at request start).
  bool bailed_out = false;
  // Files included (or required) during the request, for the _once kinds.
  std::set<std::string> included_files;
  // What the next compile_file/compile_string makes: the body of the code and its compile time,
  // handed over by IncludeOrEval (consumed by the compile).
  const UserBody* pending_body = nullptr;
  int64_t pending_compile_ms = 0;
  // Op arrays the engine's compile functions made and not yet freed.
  std::vector<zend_op_array*> compiled;

  // A thread that ends without detaching (its thread-local state destroyed at process exit) still
  // hands back its TSRM storage and its function and class tables (persistent, so freeing them
  // needs no request; a detached thread destroyed them already and this does nothing); module
  // destructors do not run then.
  ~ThreadState() {
    zend_hash_destroy(&function_table);
    zend_hash_destroy(&class_table);
    for (void* storage : resources) std::free(storage);
  }
};

// The calling thread's state; Fatal when the thread is not attached.
ThreadState* Current();

// The arguments of the call a frame makes: the first argument on the argument stack (they lie in
// order below the count slot) and their count in *count; none and 0 when the frame has none.
inline zval** CallArguments(const zend_execute_data* ex, int* count) {
  void** slot = ex == nullptr ? nullptr : ex->function_state.arguments;
  *count = slot == nullptr ? 0 : static_cast<int>(reinterpret_cast<zend_uintptr_t>(*slot));
  return slot == nullptr ? nullptr : reinterpret_cast<zval**>(slot - *count);
}
ThreadState* CurrentOrNull();
// The calling thread takes ownership of its state (attach) or gives it up (detach).
ThreadState* AdoptCurrent(std::unique_ptr<ThreadState> state);
std::unique_ptr<ThreadState> ReleaseCurrent();

// Output records.
void Emit(OutputRecord record);

// Memory: frees every live block of the thread, returning how many and how many bytes.
void FreeAllBlocks(ThreadState* t, size_t* blocks, size_t* bytes);
void ResetPeak(ThreadState* t);

// TSRM: creates the thread's storage for every allocated id; destroys it (dtor, reverse order).
void CreateAllResources(ThreadState* t);
void DestroyAllResources(ThreadState* t);

// Settings: brings the thread's table up to the registered entries; destroys it; puts back the
// values changed during the request.
void SyncIniEntries(ThreadState* t);
void DestroyIniEntries(ThreadState* t);
void RestoreModifiedIniEntries(ThreadState* t);

// Functions: brings the thread's function table up to the registered modules.
void SyncFunctions(ThreadState* t);

// Classes: brings the thread's class table up to the registered classes.
void SyncClasses(ThreadState* t);
// Request end: releases every object with its properties and runs the destructor of every live
// resource.
void ReleaseObjectsAndResources(ThreadState* t);

// Calls a function through the native-call protocol: arguments pushed (each gaining a
// reference), a call frame current during the call, this_ptr the object of a method call.
// Returns the result (one reference).
zval* CallNative(ThreadState* t, zend_function* function, zval* this_ptr, zval** args,
                 size_t count);
// A native function with a handler or a user function with a body.
bool Callable(zend_function* function);
// Request end: forgets the user functions declared during the request.
void ReleaseUserFunctions(ThreadState* t);

// Exceptions and errors: registers the engine's exception classes (once per process); raises
// a fatal error at an explicit file and line (the error callback, then the unwinding).
void RegisterExceptionClasses();
[[noreturn]] void FatalErrorAt(int type, const char* file, uint line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Puts the engine's own native functions (trigger_error) into the thread's function table.
void AddBuiltinFunctions(ThreadState* t);
// Frees the op arrays the compile functions made (all of them, or the one given).
void FreeCompiled(ThreadState* t, zend_op_array* op_array = nullptr);
// The file and line of the user code running now: the innermost frame that runs code, else the
// request's script.
const char* ExecutedFile(ThreadState* t, uint* line);
// Request memory: the leading text of up to `max` live blocks, oldest first.
std::vector<LeakedBlock> ListBlocks(ThreadState* t, size_t max);

// Value helpers shared by the sources.
zval* NewStringZval(const char* s, size_t len);
std::string LowerAscii(std::string_view s);

}  // namespace tarvek::engine::internal
