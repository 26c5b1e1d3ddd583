// The host side: module registration and start-up, engine threads, requests.
#include "engine/runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using internal::Current;
using internal::CurrentOrNull;
using internal::Fatal;
using internal::ThreadState;

// Keeps the list of modules, gives each engine thread its state, and brackets each request on a
// thread. The expected order is RegisterModule, ThreadAttach, ModuleStartup, then pairs of
// RequestStartup and RequestShutdown, with ModuleShutdown before the last ThreadDetach and
// UnregisterModule once no thread is attached. Threads copy the registered functions into their
// own tables and use a generation counter to see when those are out of date. Request callbacks run
// only for started modules, in registration order at the start and in reverse at the end, after
// which blocks still allocated are reported and freed.
constexpr size_t kStackSlots = 16 * 1024;

struct ModuleRegistry {
  Mutex mu;
  std::vector<zend_module_entry*> modules GUARDED_BY(mu);
  // Module and thread numbers only go up, so neither is reused after a module is removed or a
  // thread detaches.
  int next_module_number GUARDED_BY(mu) = 1;
  int attached_threads GUARDED_BY(mu) = 0;
  int next_thread_number GUARDED_BY(mu) = 0;
  std::atomic<uint64_t> generation{1};
};

ModuleRegistry& Modules() {
  static NoDestructor<ModuleRegistry> registry;
  return *registry;
}

// Returns a copy so that callers run module callbacks without holding the lock, and a change to
// the registry does not disturb their loop.
std::vector<zend_module_entry*> ModuleList() {
  ModuleRegistry& r = Modules();
  MutexLock lock(r.mu);
  return r.modules;
}

void ReportLeaks(ThreadState* t, bool always, bool bailed_out) {
  // Listed before FreeAllBlocks, since nothing is left to list afterwards. The list stops at
  // kLeakListMax entries, while the two totals come from the freeing itself.
  std::vector<LeakedBlock> leaked = internal::ListBlocks(t, kLeakListMax);
  size_t blocks;
  size_t bytes;
  internal::FreeAllBlocks(t, &blocks, &bytes);
  // A request end passes always=true and gets a record even with zero blocks; a detach reports
  // only when something was left.
  if (!always && blocks == 0) return;
  OutputRecord r;
  r.kind = OutputKind::kLeak;
  r.thread = t->number;
  r.leaked_blocks = blocks;
  r.leaked_bytes = bytes;
  r.bailed_out = bailed_out;
  r.leaked = std::move(leaked);
  internal::Emit(std::move(r));
}

// Runs one module callback of the request's start or end (or a module's start); a fatal error
// inside it ends the callback, which then counts as failed.
int Guarded(int (*callback)(INIT_FUNC_ARGS), zend_module_entry* module) {
  // Only Bailout is caught, the exception ReportError throws for fatal kinds. ReportError has set
  // bailed_out by then, so the request's leak record still shows what happened.
  try {
    return callback(MODULE_PERSISTENT, module->module_number);
  } catch (const Bailout&) {
    return FAILURE;
  }
}

// The data destructor of the response-header list: the line's text.
void FreeHeaderLine(void* data) { efree(static_cast<sapi_header_struct*>(data)->header); }

void ReleaseRequestGlobals(ThreadState* t) {
  // The list head lives inside sg, so it has to be destroyed before sg is reset, or its header
  // lines would be lost and turn up as leaks.
  zend_llist_destroy(&t->sg.sapi_headers.headers);
  for (zval*& z : t->pg.http_globals) {
    if (z != nullptr) zval_ptr_dtor(&z);
    z = nullptr;
  }
  t->sg = sapi_globals_struct{};
  // The pointers in argv lead into argv_storage, so they go first.
  t->argv.clear();
  t->argv_storage.clear();
}

}  // namespace

namespace internal {

void SyncFunctions(ThreadState* t) {
  ModuleRegistry& r = Modules();
  // Loaded before the module list is copied: a module registered in between costs one more sync
  // later, whereas the other order could skip it for good.
  uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (t->functions_generation == generation) return;
  for (zend_module_entry* module : ModuleList()) {
    if (module->functions == nullptr) continue;
    for (const zend_function_entry* fe = module->functions; fe->fname != nullptr; fe++) {
      std::string key = LowerAscii(fe->fname);
      // The first holder of a name keeps it, so a module cannot replace a builtin or a function of
      // an earlier module. It also lets a repeated sync pass over what is already there.
      if (zend_hash_exists(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1))) {
        continue;
      }
      zend_function function{};
      zend_internal_function& f = function.internal_function;
      f.type = ZEND_INTERNAL_FUNCTION;
      f.function_name = fe->fname;
      f.num_args = fe->num_args;
      if (fe->arg_info != nullptr) {
        // The first row of the argument information carries the required count.
        f.required_num_args = fe->arg_info[0].class_name_len;
        f.arg_info = const_cast<zend_arg_info*>(fe->arg_info + 1);
      }
      f.handler = fe->handler;
      f.module = module;
      zend_hash_add(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                    sizeof(function), nullptr);
    }
  }
  t->functions_generation = generation;
}

}  // namespace internal

// Returns an empty string when the module fits this engine, otherwise the first mismatch found: a
// module with both a wrong API number and a wrong build id is reported for the API alone.
std::string ValidateModule(const zend_module_entry* module) {
  if (module == nullptr) return "no module entry";
  std::string name = module->name == nullptr ? "(unnamed)" : module->name;
  if (module->zend_api != ZEND_MODULE_API_NO) {
    return "module " + name + " was built with API " + std::to_string(module->zend_api) +
           ", this engine has API " + std::to_string(ZEND_MODULE_API_NO);
  }
  if (module->zts != USING_ZTS) {
    return "module " + name + " was built without thread safety (zts " +
           std::to_string(module->zts) + "), this engine is thread-safe (zts 1)";
  }
  const char* build_id = module->build_id == nullptr ? "" : module->build_id;
  if (std::strcmp(build_id, ZEND_MODULE_BUILD_ID) != 0) {
    return "module " + name + " has build id \"" + build_id + "\", this engine has \"" +
           ZEND_MODULE_BUILD_ID + "\"";
  }
  if (module->name == nullptr || module->name[0] == '\0') return "module entry without a name";
  if (module->size != sizeof(zend_module_entry)) {
    return "module " + name + " has an entry of " + std::to_string(module->size) +
           " bytes, this engine expects " + std::to_string(sizeof(zend_module_entry));
  }
  return "";
}

std::string RegisterModule(zend_module_entry* module) {
  std::string error = ValidateModule(module);
  if (!error.empty()) return error;
  {
    ModuleRegistry& r = Modules();
    MutexLock lock(r.mu);
    // Names are compared with case. The check and the insertion share one lock, so two threads
    // cannot both register the same name.
    for (zend_module_entry* known : r.modules) {
      if (std::strcmp(known->name, module->name) == 0) {
        return std::string("module ") + module->name + " is registered already";
      }
    }
    module->module_number = r.next_module_number++;
    // Keeps the request callbacks from running until ModuleStartup has succeeded.
    module->module_started = 0;
    module->type = MODULE_PERSISTENT;
    r.modules.push_back(module);
    r.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  // Done after the lock is released, so that constructors of the module's globals do not run while
  // the registry is locked.
  if (module->globals_size > 0 && module->globals_id_ptr != nullptr) {
    ts_allocate_id(module->globals_id_ptr, module->globals_size, module->globals_ctor,
                   module->globals_dtor);
  }
  if (ThreadState* t = CurrentOrNull(); t != nullptr) internal::SyncFunctions(t);
  return "";
}

std::string UnregisterModule(zend_module_entry* module) {
  ModuleRegistry& r = Modules();
  MutexLock lock(r.mu);
  // The calling thread counts too, so it must detach first. Attached threads hold handlers of this
  // module in their function tables, and sync adds entries but does not remove them.
  if (r.attached_threads > 0) {
    return "cannot unregister a module while " + std::to_string(r.attached_threads) +
           " engine thread(s) are attached";
  }
  for (auto it = r.modules.begin(); it != r.modules.end(); ++it) {
    if (*it == module) {
      r.modules.erase(it);
      r.generation.fetch_add(1, std::memory_order_acq_rel);
      // No later thread makes (or destroys) globals through a library that may be unloaded.
      if (module->globals_size > 0 && module->globals_id_ptr != nullptr) {
        ts_free_id(*module->globals_id_ptr);
      }
      return "";
    }
  }
  return "module is not registered";
}

int ModuleStartup(zend_module_entry* module) {
  Current();
  int status = SUCCESS;
  // A module without a startup function counts as started. On failure module_started stays as it
  // was, so its request callbacks remain switched off.
  if (module->module_startup_func != nullptr) status = Guarded(module->module_startup_func, module);
  if (status == SUCCESS) module->module_started = 1;
  return status;
}

int ModuleShutdown(zend_module_entry* module) {
  Current();
  // Makes a second call, or one after a failed start, return success without running the callback.
  if (!module->module_started) return SUCCESS;
  int status = SUCCESS;
  if (module->module_shutdown_func != nullptr) {
    status = module->module_shutdown_func(MODULE_PERSISTENT, module->module_number);
  }
  module->module_started = 0;
  return status;
}

void ThreadAttach() {
  if (CurrentOrNull() != nullptr) Fatal("ThreadAttach: the thread is attached already");
  internal::RegisterExceptionClasses();
  ThreadState* t = internal::AdoptCurrent(std::make_unique<ThreadState>());
  {
    ModuleRegistry& r = Modules();
    MutexLock lock(r.mu);
    t->number = r.next_thread_number++;
    r.attached_threads++;
  }
  // An empty circular list: the head points to itself both ways. This has to be in place before
  // anything allocates request memory on this thread.
  t->blocks.next = t->blocks.prev = &t->blocks;
  t->stack_slots.assign(kStackSlots, nullptr);
  t->stack.elements = t->stack_slots.data();
  t->stack.top = t->stack.elements;
  // One past the last slot; top starts at elements, so the stack begins empty with 16384 free
  // slots.
  t->stack.end = t->stack.elements + kStackSlots;
  t->eg.argument_stack = &t->stack;
  // The final 1 makes these tables persistent. They outlive single requests and must not be
  // counted among a request's blocks.
  zend_hash_init(&t->function_table, 64, nullptr, nullptr, 1);
  zend_hash_init(&t->class_table, 8, nullptr, nullptr, 1);
  zend_hash_init(&t->ini_directives, 128, nullptr, nullptr, 1);
  t->eg.function_table = &t->function_table;
  t->eg.class_table = &t->class_table;
  t->eg.ini_directives = &t->ini_directives;
  INIT_ZVAL(t->eg.uninitialized_zval);
  t->eg.uninitialized_zval_ptr = &t->eg.uninitialized_zval;
  internal::CreateAllResources(t);
  // Before SyncFunctions, which skips names already present, so builtins win a clash with a
  // module.
  internal::AddBuiltinFunctions(t);
  internal::SyncFunctions(t);
  internal::SyncClasses(t);
  internal::SyncIniEntries(t);
}

void ThreadDetach() {
  ThreadState* t = Current();
  // A request still running is ended in full first, with its module callbacks and its own leak
  // record.
  if (t->in_request) RequestShutdown();
  // Catches objects and resources made outside a request, such as in a module's startup.
  internal::ReleaseObjectsAndResources(t);
  internal::DestroyAllResources(t);
  internal::DestroyIniEntries(t);
  zend_hash_destroy(&t->function_table);
  zend_hash_destroy(&t->class_table);
  ReportLeaks(t, false, false);
  internal::ReleaseCurrent();  // the state is destroyed here
  ModuleRegistry& r = Modules();
  MutexLock lock(r.mu);
  // Lowered last, so UnregisterModule cannot succeed while this thread is still tearing down state
  // that may call into a module.
  r.attached_threads--;
}

int CurrentThreadNumber() {
  ThreadState* t = CurrentOrNull();
  return t == nullptr ? -1 : t->number;
}

// Serials start at 1, which leaves 0 to mean that no request is running.
uint64_t CurrentRequestSerial() {
  ThreadState* t = CurrentOrNull();
  return t == nullptr || !t->in_request ? 0 : t->request_serial;
}

int RequestStartup(const RequestData& data) {
  ThreadState* t = Current();
  if (t->in_request) Fatal("RequestStartup: a request is running on this thread");
  t->in_request = true;
  static std::atomic<uint64_t> serials{0};
  // Relaxed order is enough, because the counter only has to hand out distinct numbers and guards
  // no other data.
  t->request_serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  internal::ResetPeak(t);
  internal::SyncFunctions(t);
  internal::SyncClasses(t);
  internal::SyncIniEntries(t);

  t->argv_storage = data.argv;
  t->argv.clear();
  // Taken only after argv_storage is complete, as growing it later could move the strings. Two
  // arguments give argc 2 and three entries in argv, the last being the null terminator.
  for (std::string& arg : t->argv_storage) t->argv.push_back(arg.data());
  t->argv.push_back(nullptr);
  t->request_method = data.request_method.value_or("");
  t->request_uri = data.request_uri.value_or("");
  t->query_string = data.query_string.value_or("");
  t->script_file = data.script_file.empty() ? "-" : data.script_file;
  t->sg = sapi_globals_struct{};
  t->sg.request_info.argc = static_cast<int>(t->argv_storage.size());
  t->sg.request_info.argv = t->argv.data();
  // An absent value becomes a null pointer and an empty one an empty string, so modules can tell
  // them apart; the stored string alone cannot show the difference.
  t->sg.request_info.request_method =
      data.request_method.has_value() ? t->request_method.c_str() : nullptr;
  t->sg.request_info.request_uri = data.request_uri.has_value() ? t->request_uri.data() : nullptr;
  t->sg.request_info.query_string =
      data.query_string.has_value() ? t->query_string.data() : nullptr;
  t->sg.request_info.path_translated = t->script_file.data();
  t->sg.sapi_headers.http_response_code = data.http_response_code;
  zend_llist_init(&t->sg.sapi_headers.headers, sizeof(sapi_header_struct), FreeHeaderLine, 0);
  t->script = zend_op_array{};
  t->script.type = ZEND_USER_FUNCTION;
  t->script.filename = t->script_file.c_str();
  t->script.line_start = 1;
  t->script_line = 1;
  t->eg.current_execute_data = nullptr;
  t->eg.exception = nullptr;
  t->bailed_out = false;
  t->included_files.clear();
  // The script counts as included from the start, except when no file was given and "-" merely
  // stands in as its name.
  if (!data.script_file.empty()) t->included_files.insert(data.script_file);
  // Runs once the request's globals are set and before the modules' callbacks, which can therefore
  // read what it fills in.
  if (data.populate) data.populate();

  int status = SUCCESS;
  for (zend_module_entry* module : ModuleList()) {
    if (!module->module_started || module->request_startup_func == nullptr) continue;
    // A failure does not stop the remaining modules, and the request stays open even when FAILURE
    // is returned, so RequestShutdown is still required.
    if (Guarded(module->request_startup_func, module) != SUCCESS) status = FAILURE;
  }
  return status;
}

int RequestShutdown() {
  ThreadState* t = Current();
  if (!t->in_request) Fatal("RequestShutdown: no request is running on this thread");
  int status = SUCCESS;
  std::vector<zend_module_entry*> modules = ModuleList();
  // Reverse order lets a module still use those registered before it during its own shutdown.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    zend_module_entry* module = *it;
    if (!module->module_started || module->request_shutdown_func == nullptr) continue;
    if (Guarded(module->request_shutdown_func, module) != SUCCESS) status = FAILURE;
  }
  // Module callbacks have run by now; the exception goes before the leak report, which would
  // otherwise count it.
  if (t->eg.exception != nullptr) zval_ptr_dtor(&t->eg.exception);
  t->eg.exception = nullptr;
  internal::FreeCompiled(t);
  t->included_files.clear();
  internal::RestoreModifiedIniEntries(t);
  internal::ReleaseObjectsAndResources(t);
  internal::ReleaseUserFunctions(t);
  ReleaseRequestGlobals(t);
  t->eg.current_execute_data = nullptr;
  // A script ended by a fatal error can leave arguments on the stack, so it is emptied outright
  // rather than expected to be balanced.
  t->stack.top = t->stack.elements;
  t->in_request = false;
  // Follows all the releases above, so what remains was left behind by the request. bailed_out is
  // cleared only afterwards because the record carries it.
  ReportLeaks(t, true, t->bailed_out);
  t->bailed_out = false;
  // Starts the peak afresh, so that work between requests is not measured against this request's
  // high point.
  internal::ResetPeak(t);
  return status;
}

MemoryStats CurrentMemory() {
  ThreadState* t = Current();
  return MemoryStats{t->live_blocks, t->live_bytes, t->peak_bytes};
}

}  // namespace tarvek::engine
