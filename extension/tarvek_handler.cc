#include "tarvek_handler.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "php_tarvek.h"
#include "tarvek_call.h"

namespace {

// The entry's handler, read and written whole: classes are shared by every thread, and the engine
// reads the handler atomically on its side.
tarvek_handler_func LoadHandler(zend_function* function) {
  return __atomic_load_n(&function->internal_function.handler, __ATOMIC_ACQUIRE);
}

void StoreHandler(zend_function* function, tarvek_handler_func handler) {
  __atomic_store_n(&function->internal_function.handler, handler, __ATOMIC_RELEASE);
}

// A native function of `table` by its lower-case name (looked up with its NUL); none when missing.
// A user function of that name has no handler to replace and counts as missing.
zend_function* FindFunction(HashTable* table, const char* name) {
  void* data = nullptr;
  if (table == nullptr || name == nullptr ||
      zend_hash_find(table, name, static_cast<uint>(strlen(name) + 1), &data) != SUCCESS) {
    return nullptr;
  }
  auto* function = static_cast<zend_function*>(data);
  return function->type == ZEND_INTERNAL_FUNCTION ? function : nullptr;
}

zend_function* FindMethod(const char* class_name, const char* name) {
  void* data = nullptr;
  if (class_name == nullptr || EG(class_table) == nullptr ||
      zend_hash_find(EG(class_table), class_name, static_cast<uint>(strlen(class_name) + 1),
                     &data) != SUCCESS) {
    return nullptr;
  }
  zend_class_entry* ce = *static_cast<zend_class_entry**>(data);
  return ce == nullptr ? nullptr : FindFunction(&ce->function_table, name);
}

void Hook(zend_function* function, tarvek_handler_func* slot, tarvek_handler_func wrapper) {
  if (function == nullptr) return;
  tarvek_handler_func current = LoadHandler(function);
  if (current == wrapper) return;  // installed already: the slot keeps the handler saved before
  __atomic_store_n(slot, current, __ATOMIC_RELEASE);
  StoreHandler(function, wrapper);
}

void Restore(zend_function* function, tarvek_handler_func handler) {
  if (function != nullptr && handler != nullptr) StoreHandler(function, handler);
}

// Arguments a reused array takes in place; a call with more fills it anew.
constexpr int kInPlaceArgs = 16;

// Swaps the value of one element of a reused array (its data slot, as the table hands it out),
// holding a reference to the new value and letting go of the old one.
void Swap(void* data, zval* value) {
  zval** element = static_cast<zval**>(data);
  zval* previous = *element;
  Z_ADDREF_P(value);
  *element = value;
  zval_ptr_dtor(&previous);
}

// Puts the call's `count` arguments at indexes 0 to count - 1 of a reused array, whose elements
// are 0 to n - 1 in that order (the placeholder between calls): the elements there take their new
// values in place and only missing ones are added, so the steady call allocates nothing. False
// when the stack does not have the arguments or there are too many; the array is untouched then.
bool FillInPlace(HashTable* table, int count) {
  zval** arguments[kInPlaceArgs];
  if (count > kInPlaceArgs || zend_get_parameters_array_ex(count, arguments) != SUCCESS) {
    return false;
  }
  int i = 0;
  HashPosition pos;
  void* data = nullptr;
  zend_hash_internal_pointer_reset_ex(table, &pos);
  for (; i < count && zend_hash_get_current_data_ex(table, &data, &pos) == SUCCESS; ++i) {
    Swap(data, *arguments[i]);
    zend_hash_move_forward_ex(table, &pos);
  }
  for (; i < count; ++i) {
    zval* arg = *arguments[i];
    Z_ADDREF_P(arg);
    zend_hash_index_update(table, static_cast<ulong>(i), &arg, sizeof(zval*), nullptr);
  }
  for (int n = zend_hash_num_elements(table); n > count; --n) {
    zend_hash_index_del(table, static_cast<ulong>(n - 1));
  }
  return true;
}

// The argument array of a wrapped call, holding one reference to each argument: the thread's array
// of the call's depth while the request is open, otherwise a new one. A call that never came back
// (an engine error unwinding through the wrapper) leaves its depth taken and its array filled
// until request end; a later call then uses the next depth, or a new array past the last.
zval* TakeArgs(zend_tarvek_globals* globals, int count) {
  const uint32_t depth = globals->handler_args_depth;
  zval* args;
  if (globals->handler_args_open && depth < TARVEK_HANDLER_ARG_ARRAYS) {
    zval*& slot = globals->handler_args[depth];
    if (slot == nullptr) {
      MAKE_STD_ZVAL(slot);
      array_init(slot);
    }
    if (globals->handler_args_none == nullptr) ALLOC_INIT_ZVAL(globals->handler_args_none);
    globals->handler_args_depth = depth + 1;
    args = slot;
    if (FillInPlace(Z_ARRVAL_P(args), count)) return args;
    zend_hash_clean(Z_ARRVAL_P(args));
  } else {
    MAKE_STD_ZVAL(args);
    array_init(args);
  }
  if (zend_copy_parameters_array(count, args) != SUCCESS) {
    // Fewer arguments on the stack than the count: the routine gets the empty array.
    zend_hash_clean(Z_ARRVAL_P(args));
  }
  return args;
}

// Lets go of the arguments after the native call: in the thread's array each gives way to the
// placeholder (the array left to whoever took a reference to it, and a new one made next time),
// any other array is released.
void GiveBackArgs(zend_tarvek_globals* globals, zval* args) {
  const uint32_t depth = globals->handler_args_depth;
  if (depth > 0 && globals->handler_args[depth - 1] == args) {
    // The depth is given back only once the arguments are gone: releasing one may run a
    // destructor that makes a wrapped call of its own.
    if (Z_REFCOUNT_P(args) == 1 && Z_TYPE_P(args) == IS_ARRAY) {
      HashTable* table = Z_ARRVAL_P(args);
      HashPosition pos;
      void* data = nullptr;
      for (zend_hash_internal_pointer_reset_ex(table, &pos);
           zend_hash_get_current_data_ex(table, &data, &pos) == SUCCESS;
           zend_hash_move_forward_ex(table, &pos)) {
        Swap(data, globals->handler_args_none);
      }
      globals->handler_args_depth = depth - 1;
      return;
    }
    globals->handler_args[depth - 1] = nullptr;
    globals->handler_args_depth = depth - 1;
  }
  zval_ptr_dtor(&args);
}

// One wrapped call. Plain code only: a fatal error of the native handler may leave through here
// as an exception of the engine, which must skip the rest untouched.
inline __attribute__((always_inline)) void RunWrapped(tarvek_exec_id id, tarvek_handler_func* slot,
                                                      INTERNAL_FUNCTION_PARAMETERS) {
  tarvek_handler_func original = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  zend_tarvek_globals* globals = tarvek_globals_ptr();
  tarvek_prof_exec_func routine = nullptr;
  if (globals->enabled && globals->trace_enabled && globals->profile_enabled) {
    routine = __atomic_load_n(&tarvek_prof_exec_table[id], __ATOMIC_ACQUIRE);
  }
  if (routine == nullptr) {
    if (original != nullptr) original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    return;
  }

  tarvek_func func;
  tarvek_func_ctor_ptr(&func);
  tarvek_zend_function(&func, EG(current_execute_data));

  zval* args = TakeArgs(globals, ht);

  routine(&func, args, ht, 1);
  if (original != nullptr) original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  GiveBackArgs(globals, args);

  func.result = return_value;
  routine(&func, nullptr, ht, 0);
  tarvek_func_dtor_ptr(&func);
}

void HookEntries(const tarvek_handler_entry* entries, size_t count, int kinds) {
  for (size_t i = 0; i < count; ++i) {
    const tarvek_handler_entry& e = entries[i];
    if (e.class_key == nullptr) {
      if (kinds & TARVEK_HANDLER_FUNCTIONS) hook_global_func_eg(e.key, e.slot, e.wrapper);
    } else if (kinds & TARVEK_HANDLER_METHODS) {
      hook_class_func_eg(e.class_key, e.key, e.slot, e.wrapper);
    }
  }
}

void RestoreEntries(const tarvek_handler_entry* entries, size_t count, int kinds) {
  for (size_t i = 0; i < count; ++i) {
    const tarvek_handler_entry& e = entries[i];
    tarvek_handler_func saved = __atomic_load_n(e.slot, __ATOMIC_ACQUIRE);
    if (e.class_key == nullptr) {
      if (kinds & TARVEK_HANDLER_FUNCTIONS) restore_global_func_eg(e.key, saved);
    } else if (kinds & TARVEK_HANDLER_METHODS) {
      restore_class_func_eg(e.class_key, e.key, saved);
    }
  }
}

void HookAll(int kinds) {
#define TARVEK_HANDLER_HOOK_FAMILY(family) tarvek_prof_handler_##family##_hook_methods_eg(kinds);
  TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_HOOK_FAMILY)
#undef TARVEK_HANDLER_HOOK_FAMILY
}

void RestoreAll(int kinds) {
#define TARVEK_HANDLER_RESTORE_FAMILY(family) \
  tarvek_prof_handler_##family##_restore_methods_eg(kinds);
  TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_RESTORE_FAMILY)
#undef TARVEK_HANDLER_RESTORE_FAMILY
}

// The process-wide install state of the methods, and the requests started with the setting on
// that have not ended. Method installs and restores happen under the same lock as the count, so a
// restore can never undo the install of a request starting on another thread. std::mutex has a
// constant initialiser and nothing to destroy.
std::mutex running_mu;
int running_requests = 0;            // guarded by running_mu
bool methods_installed = false;      // guarded by running_mu
uint32_t methods_class_count = 0;    // guarded by running_mu: class-table size at the install
bool methods_restore_waits = false;  // guarded by running_mu: an off request asked for a restore

uint32_t TableSize(HashTable* table) { return table == nullptr ? 0 : table->nNumOfElements; }

// Gives back the calling thread's count, if its request took one. Caller holds running_mu.
void ReleaseCount() {
  if (!TARVEK_G(handler_request_counted)) return;
  TARVEK_G(handler_request_counted) = 0;
  --running_requests;
}

// Caller holds running_mu.
void RestoreMethods() {
  RestoreAll(TARVEK_HANDLER_METHODS);
  methods_installed = false;
  methods_restore_waits = false;
}

void RestoreThreadFunctions() {
  RestoreAll(TARVEK_HANDLER_FUNCTIONS);
  TARVEK_G(handler_functions_installed) = 0;
}

// Compile-time checks of the tables: the entry counts of every family, and no two entries sharing
// a wrapper or a slot.
#define TARVEK_HANDLER_FAMILY_SPAN(family) \
  {tarvek_prof_handler_##family##_entries, \
   sizeof(tarvek_prof_handler_##family##_entries) / sizeof(tarvek_handler_entry)},
struct FamilySpan {
  const tarvek_handler_entry* entries;
  size_t count;
};
constexpr FamilySpan kFamilies[] = {TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_FAMILY_SPAN)};
#undef TARVEK_HANDLER_FAMILY_SPAN

constexpr size_t CountEntries(bool methods) {
  size_t n = 0;
  for (const FamilySpan& f : kFamilies) {
    for (size_t i = 0; i < f.count; ++i) n += (f.entries[i].class_key != nullptr) == methods;
  }
  return n;
}

constexpr bool WrappersAndSlotsDistinct() {
  for (size_t a = 0; a < sizeof(kFamilies) / sizeof(kFamilies[0]); ++a) {
    for (size_t i = 0; i < kFamilies[a].count; ++i) {
      const tarvek_handler_entry& x = kFamilies[a].entries[i];
      for (size_t b = a; b < sizeof(kFamilies) / sizeof(kFamilies[0]); ++b) {
        for (size_t j = (b == a ? i + 1 : 0); j < kFamilies[b].count; ++j) {
          const tarvek_handler_entry& y = kFamilies[b].entries[j];
          if (x.wrapper == y.wrapper || x.slot == y.slot) return false;
        }
      }
    }
  }
  return true;
}

constexpr size_t kFamilySizes[] = {7, 5, 25, 7, 11, 17, 7, 5, 7, 10, 10, 2, 5, 3};
constexpr bool FamilySizesMatch() {
  for (size_t i = 0; i < sizeof(kFamilies) / sizeof(kFamilies[0]); ++i) {
    if (kFamilies[i].count != kFamilySizes[i]) return false;
  }
  return sizeof(kFamilies) / sizeof(kFamilies[0]) == 14;
}

}  // namespace

// The wrappers and their slots, one definition per table entry and one for mysqli_stmt_prepare.
#define TARVEK_HANDLER_WRAPPER(wrapper, routine)                                 \
  tarvek_handler_func tarvek_prof_handler_##wrapper##_original = nullptr;        \
  void tarvek_prof_handler_##wrapper(INTERNAL_FUNCTION_PARAMETERS) {             \
    RunWrapped(TARVEK_EXEC_##routine, &tarvek_prof_handler_##wrapper##_original, \
               INTERNAL_FUNCTION_PARAM_PASSTHRU);                                \
  }
#define TARVEK_HANDLER_WRAPPER_G(key, wrapper, routine) TARVEK_HANDLER_WRAPPER(wrapper, routine)
#define TARVEK_HANDLER_WRAPPER_M(class_key, key, wrapper, routine) \
  TARVEK_HANDLER_WRAPPER(wrapper, routine)
#define TARVEK_HANDLER_WRAPPER_FAMILY(family) \
  TARVEK_HANDLER_TABLE_##family(TARVEK_HANDLER_WRAPPER_G, TARVEK_HANDLER_WRAPPER_M)
TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_WRAPPER_FAMILY)
TARVEK_HANDLER_WRAPPER(mysqli_stmt_prepare, mysqli_prepare)
#undef TARVEK_HANDLER_WRAPPER_FAMILY
#undef TARVEK_HANDLER_WRAPPER_M
#undef TARVEK_HANDLER_WRAPPER_G
#undef TARVEK_HANDLER_WRAPPER

static_assert(FamilySizesMatch(), "a family table lost or gained an entry");
static_assert(CountEntries(false) == 91 && CountEntries(true) == 30, "121 entries: 91 + 30");
static_assert(WrappersAndSlotsDistinct(), "two entries share a wrapper or a slot");

// The install and restore of each family.
#define TARVEK_HANDLER_FAMILY_WALKS(family)                                                       \
  void tarvek_prof_handler_##family##_hook_methods_eg(int kinds) {                                \
    HookEntries(tarvek_prof_handler_##family##_entries,                                           \
                sizeof(tarvek_prof_handler_##family##_entries) / sizeof(tarvek_handler_entry),    \
                kinds);                                                                           \
  }                                                                                               \
  void tarvek_prof_handler_##family##_restore_methods_eg(int kinds) {                             \
    RestoreEntries(tarvek_prof_handler_##family##_entries,                                        \
                   sizeof(tarvek_prof_handler_##family##_entries) / sizeof(tarvek_handler_entry), \
                   kinds);                                                                        \
  }
TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_FAMILY_WALKS)
#undef TARVEK_HANDLER_FAMILY_WALKS

void tarvek_prof_handler_hook_methods_eg() {
  zend_tarvek_globals* globals = tarvek_globals_ptr();
  const uint32_t functions = TableSize(EG(function_table));
  if (!globals->handler_functions_installed || globals->handler_function_count != functions) {
    HookAll(TARVEK_HANDLER_FUNCTIONS);
    globals->handler_functions_installed = 1;
    globals->handler_function_count = functions;
  }
  const uint32_t classes = TableSize(EG(class_table));
  std::lock_guard<std::mutex> lock(running_mu);
  if (!globals->handler_request_counted) {
    globals->handler_request_counted = 1;
    ++running_requests;
  }
  methods_restore_waits = false;
  if (!methods_installed || methods_class_count != classes) {
    HookAll(TARVEK_HANDLER_METHODS);
    methods_installed = true;
    methods_class_count = classes;
  }
}

void tarvek_prof_handler_restore_request() {
  if (TARVEK_G(handler_functions_installed)) RestoreThreadFunctions();
  std::lock_guard<std::mutex> lock(running_mu);
  if (!methods_installed) return;
  if (running_requests == 0) {
    RestoreMethods();
  } else {
    methods_restore_waits = true;
  }
}

void tarvek_prof_handler_release_request() {
  std::lock_guard<std::mutex> lock(running_mu);
  ReleaseCount();
  if (running_requests == 0 && methods_restore_waits) RestoreMethods();
}

void tarvek_prof_handler_args_open() {
  zend_tarvek_globals* globals = tarvek_globals_ptr();
  globals->handler_args_depth = 0;
  globals->handler_args_open = 1;
}

void tarvek_prof_handler_args_close() {
  zend_tarvek_globals* globals = tarvek_globals_ptr();
  for (zval*& args : globals->handler_args) {
    if (args != nullptr) zval_ptr_dtor(&args);
    args = nullptr;
  }
  if (globals->handler_args_none != nullptr) zval_ptr_dtor(&globals->handler_args_none);
  globals->handler_args_none = nullptr;
  globals->handler_args_depth = 0;
  globals->handler_args_open = 0;
}

void tarvek_prof_handler_restore_methods_eg() {
  RestoreThreadFunctions();
  std::lock_guard<std::mutex> lock(running_mu);
  ReleaseCount();
  RestoreMethods();
}

void hook_global_func_eg(const char* name, tarvek_handler_func* slot, tarvek_handler_func wrapper) {
  Hook(FindFunction(EG(function_table), name), slot, wrapper);
}

void hook_class_func_eg(const char* class_name, const char* name, tarvek_handler_func* slot,
                        tarvek_handler_func wrapper) {
  Hook(FindMethod(class_name, name), slot, wrapper);
}

void restore_global_func_eg(const char* name, tarvek_handler_func handler) {
  Restore(FindFunction(EG(function_table), name), handler);
}

void restore_class_func_eg(const char* class_name, const char* name, tarvek_handler_func handler) {
  Restore(FindMethod(class_name, name), handler);
}

namespace {

#define TARVEK_HANDLER_ADDRESS(wrapper) &tarvek_prof_handler_##wrapper,
#define TARVEK_HANDLER_ADDRESS_G(key, wrapper, routine) TARVEK_HANDLER_ADDRESS(wrapper)
#define TARVEK_HANDLER_ADDRESS_M(class_key, key, wrapper, routine) TARVEK_HANDLER_ADDRESS(wrapper)
#define TARVEK_HANDLER_ADDRESS_FAMILY(family) \
  TARVEK_HANDLER_TABLE_##family(TARVEK_HANDLER_ADDRESS_G, TARVEK_HANDLER_ADDRESS_M)
constexpr tarvek_handler_func kWrappers[] = {TARVEK_HANDLER_FAMILIES(TARVEK_HANDLER_ADDRESS_FAMILY)
                                                 TARVEK_HANDLER_ADDRESS(mysqli_stmt_prepare)};
#undef TARVEK_HANDLER_ADDRESS_FAMILY
#undef TARVEK_HANDLER_ADDRESS_M
#undef TARVEK_HANDLER_ADDRESS_G
#undef TARVEK_HANDLER_ADDRESS
constexpr size_t kWrapperCount = sizeof(kWrappers) / sizeof(kWrappers[0]);
static_assert(kWrapperCount == 122, "every table entry and mysqli_stmt_prepare");

// The wrappers' addresses, sorted.
struct WrapperAddresses {
  std::array<uintptr_t, kWrapperCount> sorted;
  WrapperAddresses() {
    for (size_t i = 0; i < kWrapperCount; ++i)
      sorted[i] = reinterpret_cast<uintptr_t>(kWrappers[i]);
    std::sort(sorted.begin(), sorted.end());
  }
};

}  // namespace

int tarvek_prof_handler_is_wrapper(tarvek_handler_func handler) {
  static const WrapperAddresses addresses;  // built once, under the language's init guard
  if (handler == nullptr) return 0;
  return std::binary_search(addresses.sorted.begin(), addresses.sorted.end(),
                            reinterpret_cast<uintptr_t>(handler))
             ? 1
             : 0;
}
