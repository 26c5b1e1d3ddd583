// Exceptions as PHP 5.5 makes them: the Exception, RuntimeException and PDOException classes,
// throwing from native code (EG(exception) and the throw hook), the uncaught exception that ends
// the request, and the engine's own trigger_error.
#include <mutex>
#include <string>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using internal::Current;
using internal::ThreadState;

// These pointers are null until RegisterExceptionClasses has run. After that they stay as they
// are, shared by all threads.
zend_class_entry* g_exception = nullptr;
zend_class_entry* g_runtime_exception = nullptr;
zend_class_entry* g_pdo_exception = nullptr;
std::once_flag g_exception_once;

// Gives the caller a copy of the object's property `name` as the call's result.
void ReturnProperty(zval* this_ptr, const char* name, zval* return_value) {
  // Reading with g_exception as the scope makes the protected properties reachable for derived
  // classes too. The last argument keeps a missing property quiet.
  zval* value = zend_read_property(g_exception, this_ptr, name, static_cast<int>(strlen(name)), 1);
  zval copy = *value;
  // The copy constructor duplicates a string's buffer, so the result and the property can be
  // released independently. Value and type are then moved over alone, which leaves the reference
  // count of return_value as the caller set it.
  zval_copy_ctor(&copy);
  return_value->value = copy.value;
  return_value->type = copy.type;
}

void ExceptionGetMessage(INTERNAL_FUNCTION_PARAMETERS) {
  ReturnProperty(this_ptr, "message", return_value);
}
void ExceptionGetCode(INTERNAL_FUNCTION_PARAMETERS) {
  ReturnProperty(this_ptr, "code", return_value);
}
void ExceptionGetFile(INTERNAL_FUNCTION_PARAMETERS) {
  ReturnProperty(this_ptr, "file", return_value);
}
void ExceptionGetLine(INTERNAL_FUNCTION_PARAMETERS) {
  ReturnProperty(this_ptr, "line", return_value);
}

// The entry of nulls ends the table, so new methods go above it.
const zend_function_entry kExceptionMethods[] = {
    {"getMessage", ExceptionGetMessage, nullptr, 0, ZEND_ACC_PUBLIC},
    {"getCode", ExceptionGetCode, nullptr, 0, ZEND_ACC_PUBLIC},
    {"getFile", ExceptionGetFile, nullptr, 0, ZEND_ACC_PUBLIC},
    {"getLine", ExceptionGetLine, nullptr, 0, ZEND_ACC_PUBLIC},
    {nullptr, nullptr, nullptr, 0, 0}};

// trigger_error(message, level = E_USER_NOTICE): an error of one of the E_USER_* kinds at the
// caller's file and line; E_USER_ERROR ends the script.
void TriggerError(INTERNAL_FUNCTION_PARAMETERS) {
  char* message;
  int message_len;
  long level = E_USER_NOTICE;
  // When the level is omitted the parser leaves it untouched, hence the default set beforehand.
  // The message points into the argument's own buffer, which the argument stack keeps alive during
  // the call.
  if (zend_parse_parameters(ht, "s|l", &message, &message_len, &level) == FAILURE) return;
  switch (level) {
    case E_USER_ERROR:
    case E_USER_WARNING:
    case E_USER_NOTICE:
    case E_USER_DEPRECATED:
      break;
    default:
      // Levels of the engine itself are refused as well: trigger_error("x", E_WARNING) raises this
      // warning and returns false.
      zend_error(E_WARNING, "Invalid error type given");
      RETURN_FALSE;
  }
  // The message goes through "%s" so that percent signs in it are not taken for format directives.
  zend_error(static_cast<int>(level), "%s", message);
  RETURN_TRUE;
}

std::string StringProperty(zval* object, const char* name) {
  zval* value = zend_read_property(g_exception, object, name, static_cast<int>(strlen(name)), 1);
  if (Z_TYPE_P(value) != IS_STRING) return std::string();
  return std::string(Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)));
}

}  // namespace

namespace internal {

void RegisterExceptionClasses() {
  // The order matters: each parent must be registered before the class that extends it. The name
  // lengths leave out the closing NUL, so "message" is 7.
  std::call_once(g_exception_once, [] {
    zend_class_entry ce;
    INIT_CLASS_ENTRY(ce, "Exception", kExceptionMethods);
    g_exception = zend_register_internal_class(&ce);
    zend_declare_property_string(g_exception, "message", 7, "", ZEND_ACC_PROTECTED);
    zend_declare_property_long(g_exception, "code", 4, 0, ZEND_ACC_PROTECTED);
    zend_declare_property_string(g_exception, "file", 4, "", ZEND_ACC_PROTECTED);
    zend_declare_property_long(g_exception, "line", 4, 0, ZEND_ACC_PROTECTED);
    // A private property is tied to its declaring class, which is why the throwing code writes
    // with Exception as scope even for a derived object.
    zend_declare_property_null(g_exception, "previous", 8, ZEND_ACC_PRIVATE);
    INIT_CLASS_ENTRY(ce, "RuntimeException", nullptr);
    g_runtime_exception = zend_register_internal_class_ex(&ce, g_exception, nullptr);
    INIT_CLASS_ENTRY(ce, "PDOException", nullptr);
    g_pdo_exception = zend_register_internal_class_ex(&ce, g_runtime_exception, nullptr);
  });
}

void AddBuiltinFunctions(ThreadState* t) {
  zend_function function{};
  zend_internal_function& f = function.internal_function;
  f.type = ZEND_INTERNAL_FUNCTION;
  f.function_name = "trigger_error";
  f.num_args = 2;
  f.required_num_args = 1;
  f.handler = TriggerError;
  // The table copies the structure, so a local one is enough. The key length counts the closing
  // NUL, as the lookups elsewhere do with size() + 1.
  zend_hash_update(&t->function_table, "trigger_error", sizeof("trigger_error"), &function,
                   sizeof(function), nullptr);
}

const char* ExecutedFile(ThreadState* t, uint* line) {
  for (zend_execute_data* ex = t->eg.current_execute_data; ex != nullptr;
       ex = ex->prev_execute_data) {
    // Frames without an op array, such as that of a native function calling back, have no source
    // position and are passed over in favour of the code further out.
    if (ex->op_array != nullptr) {
      *line = ex->opline != nullptr ? ex->opline->lineno : 0;
      return ex->op_array->filename;
    }
  }
  *line = t->script_line;
  return t->script.filename;
}

}  // namespace internal

void RaiseUncaughtException() {
  ThreadState* t = Current();
  zval* ex = t->eg.exception;
  if (ex == nullptr) return;
  // The pending slot is emptied first, so the error callback does not find the exception still
  // waiting.
  t->eg.exception = nullptr;
  zend_class_entry* ce = zend_get_class_entry(ex);
  std::string name = ce != nullptr ? ce->name : "Exception";
  // The texts are copied into strings because the reference to the exception is dropped before the
  // message is formatted.
  std::string message = StringProperty(ex, "message");
  std::string file = StringProperty(ex, "file");
  long line = Z_LVAL_P(zend_read_property(g_exception, ex, "line", 4, 1));
  zval_ptr_dtor(&ex);  // the object itself lives until request end
  internal::FatalErrorAt(E_ERROR, file.empty() ? nullptr : file.c_str(), static_cast<uint>(line),
                         "Uncaught exception '%s' with message '%s' in %s:%ld", name.c_str(),
                         message.c_str(), file.c_str(), line);
}

}  // namespace tarvek::engine

using tarvek::engine::internal::Current;
using tarvek::engine::internal::ThreadState;

extern "C" {

void (*zend_throw_exception_hook)(zval* ex) = nullptr;

zend_class_entry* zend_exception_get_default(void) {
  tarvek::engine::internal::RegisterExceptionClasses();
  return tarvek::engine::g_exception;
}

// The class itself counts as an instance, and a null instance_ce gives 0. For PDOException against
// Exception the walk takes two parent steps and returns 1.
zend_bool instanceof_function(const zend_class_entry* instance_ce, const zend_class_entry* ce) {
  for (const zend_class_entry* c = instance_ce; c != nullptr; c = c->parent) {
    if (c == ce) return 1;
  }
  return 0;
}

zval* zend_throw_exception(zend_class_entry* exception_ce, const char* message, long code) {
  ThreadState* t = Current();
  zend_class_entry* base = zend_exception_get_default();
  if (exception_ce == nullptr) exception_ce = base;
  if (!instanceof_function(exception_ce, base)) {
    zend_error(E_ERROR, "Exceptions must be derived from the Exception base class");
  }
  zval* ex;
  MAKE_STD_ZVAL(ex);
  object_init_ex(ex, exception_ce);
  if (message != nullptr) {
    zend_update_property_string(base, ex, "message", 7, message);
  }
  if (code != 0) zend_update_property_long(base, ex, "code", 4, code);
  uint line = 0;
  // The position is that of the throw, taken from the innermost running code, not from where the
  // exception is later handled.
  const char* file = tarvek::engine::internal::ExecutedFile(t, &line);
  zend_update_property_string(base, ex, "file", 4, file != nullptr ? file : "");
  zend_update_property_long(base, ex, "line", 4, static_cast<long>(line));
  // As the engine does: a throw while another exception is pending chains that one as
  // "previous" and calls no hook.
  zval* previous = t->eg.exception;
  // The one reference made above moves into EG(exception). The returned pointer is that same
  // value, so the caller must not release it.
  t->eg.exception = ex;
  if (previous != nullptr) {
    zend_update_property(base, ex, "previous", 8, previous);
    // The slot's reference to the older exception is given up after the property has been written;
    // the other way round the value could be gone before it is linked.
    zval_ptr_dtor(&previous);
    return ex;
  }
  // The hook runs with the exception already pending and its file and line filled in.
  if (zend_throw_exception_hook != nullptr) zend_throw_exception_hook(ex);
  return ex;
}

void zend_clear_exception(void) {
  ThreadState* t = Current();
  if (t->eg.exception != nullptr) zval_ptr_dtor(&t->eg.exception);
  t->eg.exception = nullptr;
}

}  // extern "C"
