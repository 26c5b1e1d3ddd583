// The native-call protocol: the argument stack, the frame through which a script calls a
// module's function, and the reading of the call's parameters.
//
// Stack layout during a call with n arguments (top of the stack last):
//   ..., arg 1, arg 2, ..., arg n, (void*)n     <- function_state.arguments points at n
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using internal::Current;
using internal::Fatal;
using internal::ThreadState;

// Replaces the argument in its stack slot by a copy of its own when others share it, so that
// converting it in place does not change their value.
zval* SeparateArgument(zval** slot) {
  zval* arg = *slot;
  // An argument passed by reference is not split off even when shared, so its conversion shows
  // through in the caller's variable. A refcount of 1 needs no copy either.
  if (Z_REFCOUNT_P(arg) > 1 && !Z_ISREF_P(arg)) {
    zval* copy;
    ALLOC_ZVAL(copy);
    *copy = *arg;
    // The struct copy above still shares the string or table of the original; the copy constructor
    // gives the new value its own.
    zval_copy_ctor(copy);
    INIT_PZVAL(copy);
    // The slot's reference moves from the original to the copy. The count was above 1, so it can't
    // reach zero here and the original needs no freeing.
    Z_DELREF_P(arg);
    *slot = copy;
    arg = copy;
  }
  return arg;
}

// Reads a string as a whole decimal number (blanks before it allowed).
bool WholeNumber(const char* s, long* out) {
  char* end;
  // strtol reports overflow only through errno and never clears it, so an old ERANGE would make a
  // good number fail.
  errno = 0;
  long value = std::strtol(s, &end, 10);
  // Refuses text without digits, with anything after the digits, or outside the range of long: "
  // 42" gives 42, while "", "42 " and "1.5" fail.
  if (end == s || *end != '\0' || errno == ERANGE) return false;
  *out = value;
  return true;
}

// Parses one argument by its spec letter; returns the expected type's name on a mismatch.
const char* ParseArgument(zval** slot, char letter, va_list* ap) {
  // The va_list comes by pointer so that the output pointers taken here stay consumed when the
  // next argument is parsed. Each letter must take exactly the pointers its caller passed: two for
  // 's', one for the others.
  zval* arg = *slot;
  switch (letter) {
    case 's': {
      char** p = va_arg(*ap, char**);
      int* len = va_arg(*ap, int*);
      switch (Z_TYPE_P(arg)) {
        case IS_STRING:
          break;
        case IS_NULL:
        case IS_LONG:
        case IS_DOUBLE:
        case IS_BOOL:
          // The conversion rewrites the value in the slot, and the caller gets a pointer into that
          // value's buffer, not a copy. A long 5 leaves "5" in the slot and a length of 1. The
          // text lasts only as long as the slot's value.
          arg = SeparateArgument(slot);
          convert_to_string(arg);
          break;
        default:
          return "string";
      }
      *p = Z_STRVAL_P(arg);
      *len = Z_STRLEN_P(arg);
      return nullptr;
    }
    case 'b': {
      zend_bool* p = va_arg(*ap, zend_bool*);
      switch (Z_TYPE_P(arg)) {
        case IS_BOOL:
          break;
        case IS_NULL:
        case IS_LONG:
        case IS_DOUBLE:
        case IS_STRING:
          arg = SeparateArgument(slot);
          convert_to_boolean(arg);
          break;
        default:
          return "boolean";
      }
      *p = static_cast<zend_bool>(Z_LVAL_P(arg) != 0);
      return nullptr;
    }
    case 'l': {
      long* p = va_arg(*ap, long*);
      switch (Z_TYPE_P(arg)) {
        case IS_LONG:
        case IS_BOOL:
          *p = Z_LVAL_P(arg);
          return nullptr;
        case IS_NULL:
          *p = 0;
          return nullptr;
        case IS_DOUBLE: {
          // Converts a copy on the C stack, so the argument itself stays a double and needs no
          // separation. A plain struct copy is enough because a double owns no memory.
          zval copy = *arg;
          convert_to_long(&copy);
          *p = Z_LVAL(copy);
          return nullptr;
        }
        case IS_STRING:
          return WholeNumber(Z_STRVAL_P(arg), p) ? nullptr : "long";
        default:
          return "long";
      }
    }
    case 'd': {
      double* p = va_arg(*ap, double*);
      switch (Z_TYPE_P(arg)) {
        case IS_DOUBLE:
          *p = Z_DVAL_P(arg);
          return nullptr;
        case IS_LONG:
        case IS_BOOL:
          *p = static_cast<double>(Z_LVAL_P(arg));
          return nullptr;
        case IS_NULL:
          *p = 0;
          return nullptr;
        case IS_STRING: {
          char* end;
          double value = std::strtod(Z_STRVAL_P(arg), &end);
          // The whole text must be a number: "1e3" gives 1000, while "" and "1.5x" are a mismatch.
          if (end == Z_STRVAL_P(arg) || *end != '\0') return "double";
          *p = value;
          return nullptr;
        }
        default:
          return "double";
      }
    }
    case 'a': {
      // Arrays are never converted. The caller receives the slot's own zval without an added
      // reference, as with 'z'.
      zval** p = va_arg(*ap, zval**);
      if (Z_TYPE_P(arg) != IS_ARRAY) return "array";
      *p = arg;
      return nullptr;
    }
    case 'z': {
      zval** p = va_arg(*ap, zval**);
      *p = arg;
      return nullptr;
    }
    default:
      // zend_parse_parameters refuses unknown letters while counting, so it doesn't bring one
      // here.
      return "?";
  }
}

std::string ActiveName() {
  const char* name = get_active_function_name();
  return name == nullptr ? std::string("main") : std::string(name);
}

}  // namespace

// Like the three makers below, returns a newly allocated value that the caller has to release.
zval* MakeString(std::string_view text) {
  return internal::NewStringZval(text.data(), text.size());
}

zval* MakeLong(long value) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_LONG(z, value);
  return z;
}

zval* MakeBool(bool value) {
  zval* z;
  MAKE_STD_ZVAL(z);
  ZVAL_BOOL(z, value);
  return z;
}

zval* MakeNull() {
  zval* z;
  ALLOC_INIT_ZVAL(z);
  return z;
}

// Returns null when the name is unknown or the function can't be called, without a warning, unlike
// call_user_function_ex. Otherwise the caller owns the result.
zval* CallFunction(std::string_view name, const std::vector<zval*>& args) {
  auto* t = Current();
  std::string key = internal::LowerAscii(name);
  void* data;
  // The lookup length counts the closing NUL, as the engine's hash keys do; without the + 1 no
  // name would match.
  if (t->function_table.nTableSize == 0 ||
      zend_hash_find(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
          FAILURE) {
    return nullptr;
  }
  auto* function = static_cast<zend_function*>(data);
  if (!internal::Callable(function)) return nullptr;
  return internal::CallNative(t, function, nullptr, const_cast<zval**>(args.data()), args.size());
}

}  // namespace tarvek::engine

using tarvek::engine::internal::Current;
using tarvek::engine::internal::Fatal;

extern "C" {

// Gives the next free slot, not the last value pushed, which lies one below it.
void** zend_vm_stack_top(void) { return Current()->eg.argument_stack->top; }

void zend_vm_stack_push(void* ptr) {
  zend_vm_stack stack = Current()->eg.argument_stack;
  if (stack->top >= stack->end) Fatal("argument stack overflow");
  *stack->top++ = ptr;
}

void* zend_vm_stack_pop(void) {
  zend_vm_stack stack = Current()->eg.argument_stack;
  // An empty stack has top equal to elements, so the check must come before the decrement.
  if (stack->top <= stack->elements) Fatal("argument stack underflow");
  return *--stack->top;
}

const char* get_active_function_name(void) {
  zend_execute_data* ex = Current()->eg.current_execute_data;
  if (ex == nullptr || ex->function_state.function == nullptr) return nullptr;
  return ex->function_state.function->common.function_name;
}

// Hands out the addresses of the stack slots, so a caller can replace an argument in place. Asking
// for fewer arguments than were passed is allowed; asking for more fails and leaves the array
// untouched.
int zend_get_parameters_array_ex(int param_count, zval*** argument_array) {
  int arg_count;
  zval** args =
      tarvek::engine::internal::CallArguments(Current()->eg.current_execute_data, &arg_count);
  if (args == nullptr || param_count > arg_count) return FAILURE;
  for (int i = 0; i < param_count; i++) argument_array[i] = &args[i];
  return SUCCESS;
}

// Works in two passes over the spec: the first checks the letters and counts them, the second
// converts. Outputs of optional parameters that were not passed are left untouched, so callers
// must set defaults beforehand. After a mismatch, the outputs of earlier arguments have already
// been written.
int zend_parse_parameters(int num_args, const char* type_spec, ...) {
  int min_args = -1;
  int max_args = 0;
  for (const char* c = type_spec; *c != '\0'; c++) {
    if (*c == '|') {
      if (min_args >= 0) break;
      // Letters before the bar are required: "sl|b" gives a minimum of 2 and a maximum of 3.
      min_args = max_args;
    } else if (std::string_view("sbldaz").find(*c) != std::string_view::npos) {
      max_args++;
    } else {
      zend_error(E_CORE_ERROR, "%s(): bad type specifier '%c' while parsing parameters",
                 tarvek::engine::ActiveName().c_str(), *c);
      return FAILURE;
    }
  }
  if (min_args < 0) min_args = max_args;

  std::string name = tarvek::engine::ActiveName();
  if (num_args < min_args || num_args > max_args) {
    // Names the bound that was missed: for "s|l", no arguments reports "at least 1 parameter",
    // three report "at most 2 parameters".
    int expected = num_args < min_args ? min_args : max_args;
    zend_error(E_WARNING, "%s() expects %s %d parameter%s, %d given", name.c_str(),
               min_args == max_args ? "exactly" : (num_args < min_args ? "at least" : "at most"),
               expected, expected == 1 ? "" : "s", num_args);
    return FAILURE;
  }

  int arg_count;
  zval** args =
      tarvek::engine::internal::CallArguments(Current()->eg.current_execute_data, &arg_count);
  // num_args is the caller's claim, while arg_count comes from the frame; reading past the latter
  // would leave the argument slots.
  if (num_args > arg_count) {
    zend_error(E_WARNING, "%s(): could not obtain parameters for parsing", name.c_str());
    return FAILURE;
  }

  va_list ap;
  va_start(ap, type_spec);
  int index = 0;
  int status = SUCCESS;
  for (const char* c = type_spec; *c != '\0' && index < num_args; c++) {
    if (*c == '|') continue;
    zval** slot = &args[index];
    const char* expected = tarvek::engine::ParseArgument(slot, *c, &ap);
    // Raised before the message, which numbers parameters from 1.
    index++;
    if (expected != nullptr) {
      zend_error(E_WARNING, "%s() expects parameter %d to be %s, %s given", name.c_str(), index,
                 expected, zend_zval_type_name(*slot));
      status = FAILURE;
      // Leaves the loop instead of returning, so that va_end still runs.
      break;
    }
  }
  va_end(ap);
  return status;
}

}  // extern "C"

namespace {

// The native function that a callable name designates, or NULL with the reason in *why.
zend_function* FindCallable(HashTable* function_table, zval* object, const std::string& name,
                            std::string* why) {
  std::string key = tarvek::engine::internal::LowerAscii(name);
  void* data;
  if (object != nullptr) {
    zend_class_entry* ce = zend_get_class_entry(object);
    if (ce == nullptr) {
      *why = "no object of this request";
      return nullptr;
    }
    // Starts at the object's own class, so an overriding method is found before its parent's. With
    // an object, function_table is never consulted.
    for (zend_class_entry* c = ce; c != nullptr; c = c->parent) {
      if (zend_hash_find(&c->function_table, key.c_str(), static_cast<uint>(key.size() + 1),
                         &data) == SUCCESS) {
        return static_cast<zend_function*>(data);
      }
    }
    *why = std::string("class '") + ce->name + "' does not have a method '" + name + "'";
    return nullptr;
  }
  if (function_table == nullptr ||
      zend_hash_find(function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
          FAILURE) {
    *why = "function '" + name + "' not found or invalid function name";
    return nullptr;
  }
  return static_cast<zend_function*>(data);
}

}  // namespace

extern "C" {

int call_user_function_ex(HashTable* function_table, zval** object_pp, zval* function_name,
                          zval** retval_ptr_ptr, zend_uint param_count, zval** params[],
                          int no_separation, HashTable* symbol_table) {
  (void)no_separation;
  (void)symbol_table;
  // Cleared first, so every failure below leaves the caller with null instead of a stale pointer.
  if (retval_ptr_ptr != nullptr) *retval_ptr_ptr = nullptr;
  // A value that isn't an object counts as none, and the name is then looked up as a plain
  // function.
  zval* object = object_pp != nullptr && *object_pp != nullptr && Z_TYPE_P(*object_pp) == IS_OBJECT
                     ? *object_pp
                     : nullptr;
  if (function_name == nullptr || Z_TYPE_P(function_name) != IS_STRING) {
    zend_error(E_WARNING, "Invalid callback , no array or string given");
    return FAILURE;
  }
  std::string name(Z_STRVAL_P(function_name), static_cast<size_t>(Z_STRLEN_P(function_name)));
  std::string why;
  zend_function* function = FindCallable(function_table, object, name, &why);
  if (function != nullptr && !tarvek::engine::internal::Callable(function)) {
    why = "function '" + name + "' cannot be called";
    // Dropping the function sends this case through the same warning as a failed lookup.
    function = nullptr;
  }
  if (function == nullptr) {
    std::string shown = object != nullptr && zend_get_class_entry(object) != nullptr
                            ? std::string(zend_get_class_entry(object)->name) + "::" + name
                            : name;
    zend_error(E_WARNING, "Invalid callback %s, %s", shown.c_str(), why.c_str());
    return FAILURE;
  }
  std::vector<zval*> args(param_count);
  // Only the pointers are copied; the callee gets the caller's values themselves.
  for (zend_uint i = 0; i < param_count; i++) args[i] = *params[i];
  zval* result =
      tarvek::engine::internal::CallNative(Current(), function, object, args.data(), args.size());
  // The result passes to the caller when there is a place for it; otherwise it must be released
  // here or it would leak.
  if (retval_ptr_ptr != nullptr) {
    *retval_ptr_ptr = result;
  } else {
    zval_ptr_dtor(&result);
  }
  return SUCCESS;
}

}  // extern "C"
