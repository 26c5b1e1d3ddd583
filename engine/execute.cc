// The executor: one call protocol for native and user functions, the frames of running user
// functions, user classes with trait aliases, and what extensions read from the running calls
// (method names, class names, parameters, the backtrace).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using internal::Current;
using internal::ThreadState;

// A call frame's instruction is a call; a user function's own frame runs any other instruction.
bool IsCallFrame(const zend_execute_data* ex) {
  return ex->opline != nullptr && ex->opline->opcode == ZEND_DO_FCALL;
}

// The code that makes a call now: the running user function, the request's script when nothing
// runs, NULL when a native function calls.
zend_op_array* CallingCode(ThreadState* t, uint* line) {
  zend_execute_data* ex = t->eg.current_execute_data;
  if (ex == nullptr) {
    *line = t->script_line;
    return &t->script;
  }
  if (IsCallFrame(ex)) {
    *line = 0;
    return nullptr;
  }
  *line = ex->opline->lineno;
  return ex->op_array;
}

void (*LoadHandler(zend_function* function))(INTERNAL_FUNCTION_PARAMETERS) {
  return __atomic_load_n(&function->internal_function.handler, __ATOMIC_ACQUIRE);
}

// Bodies of user methods live as long as their classes: for the process.
std::mutex g_method_bodies_mu;
std::vector<std::unique_ptr<UserBody>>& MethodBodies() {
  static auto* bodies = new std::vector<std::unique_ptr<UserBody>>();
  return *bodies;
}

zend_function MakeUserFunction(const UserFunctionSpec& spec, const char* filename, void* body) {
  zend_function function{};
  zend_op_array& op = function.op_array;
  op.type = ZEND_USER_FUNCTION;
  op.function_name = spec.closure ? "{closure}" : strdup(spec.name.c_str());
  op.num_args = static_cast<zend_uint>(spec.params.size());
  op.required_num_args = op.num_args;
  if (spec.is_static) op.fn_flags |= ZEND_ACC_STATIC;
  if (spec.closure) op.fn_flags |= ZEND_ACC_CLOSURE;
  op.filename = filename;
  op.line_start = spec.line;
  op.line_end = spec.line;
  op.T = 1;
  op.tvk_body = body;
  return function;
}

zend_function* FindMethod(zend_class_entry* ce, std::string_view name) {
  std::string key = internal::LowerAscii(name);
  void* data;
  for (zend_class_entry* c = ce; c != nullptr; c = c->parent) {
    if (zend_hash_find(&c->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
        SUCCESS) {
      return static_cast<zend_function*>(data);
    }
  }
  return nullptr;
}

}  // namespace

bool internal::Callable(zend_function* function) {
  if (function->type == ZEND_USER_FUNCTION) return function->op_array.tvk_body != nullptr;
  return function->type == ZEND_INTERNAL_FUNCTION && LoadHandler(function) != nullptr;
}

zval* internal::CallNative(ThreadState* t, zend_function* function, zval* this_ptr, zval** args,
                           size_t count) {
  for (size_t i = 0; i < count; i++) {
    Z_ADDREF_P(args[i]);
    zend_vm_stack_push(args[i]);
  }
  zend_vm_stack_push(reinterpret_cast<void*>(static_cast<zend_uintptr_t>(count)));
  void** count_slot = zend_vm_stack_top() - 1;

  uint line = 0;
  zend_op call{};
  call.opcode = ZEND_DO_FCALL;
  call.extended_value = count;
  call.result_type = IS_VAR;
  call.result.var = 0;
  temp_variable temporaries[1] = {};
  zend_execute_data* caller = t->eg.current_execute_data;
  zend_op_array* calling_code = CallingCode(t, &line);
  call.lineno = line;

  // A running user function makes its calls from its own frame, as the engine does: for the
  // length of the call that frame's instruction is the call, its function the callee and its
  // object the callee's $this. The script, and a native function calling back, get a frame
  // standing for them.
  zend_execute_data standalone{};
  bool reuse = caller != nullptr && calling_code != nullptr;
  zend_execute_data& frame = reuse ? *caller : standalone;
  zend_execute_data saved = frame;
  frame.op_array = calling_code;
  frame.opline = &call;
  frame.function_state.function = function;
  frame.function_state.arguments = count_slot;
  frame.object = this_ptr;
  frame.Ts = temporaries;
  if (!reuse) {
    frame.current_this = this_ptr;
    frame.current_scope = function->common.scope;
    frame.current_called_scope = function->common.scope;
    frame.prev_execute_data = caller;
  }

  zval* result;
  ALLOC_INIT_ZVAL(result);
  temporaries[0].var.ptr = result;
  temporaries[0].var.ptr_ptr = &temporaries[0].var.ptr;
  if (function->type == ZEND_USER_FUNCTION) {
    // The function's own frame, linked to the calling frame, which holds the arguments.
    zend_op current{};
    current.lineno = function->op_array.line_start;
    zend_execute_data own{};
    own.opline = &current;
    own.function_state.function = function;
    own.function_state.arguments = count_slot;
    own.op_array = &function->op_array;
    own.object = this_ptr;
    own.current_this = this_ptr;
    own.current_scope = function->common.scope;
    own.current_called_scope = function->common.scope;
    own.prev_execute_data = &frame;
    t->eg.current_execute_data = &own;
    zend_execute_ex(&own);
  } else {
    t->eg.current_execute_data = &frame;
    if (zend_execute_internal != nullptr) {
      zend_execute_internal(&frame, nullptr, 1);
    } else {
      execute_internal(&frame, nullptr, 1);
    }
  }
  t->eg.current_execute_data = caller;
  zval* returned = temporaries[0].var.ptr;
  if (reuse) frame = saved;

  zend_vm_stack_pop();  // the count
  for (size_t i = 0; i < count; i++) {
    auto* arg = static_cast<zval*>(zend_vm_stack_pop());
    zval_ptr_dtor(&arg);
  }
  return returned;
}

void internal::ReleaseUserFunctions(ThreadState* t) {
  for (const std::string& key : t->user_function_keys) {
    void* data;
    if (zend_hash_find(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
        SUCCESS) {
      auto* function = static_cast<zend_function*>(data);
      if (!(function->op_array.fn_flags & ZEND_ACC_CLOSURE)) {
        std::free(const_cast<char*>(function->op_array.function_name));
      }
      std::free(const_cast<char*>(function->op_array.filename));
    }
    zend_hash_del(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1));
  }
  t->user_function_keys.clear();
  t->user_bodies.clear();
}

bool DeclareUserFunction(const UserFunctionSpec& spec) {
  ThreadState* t = Current();
  std::string key = internal::LowerAscii(spec.name);
  if (key.empty() ||
      zend_hash_exists(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1))) {
    return false;
  }
  t->user_bodies.push_back(std::make_unique<UserBody>(spec.body));
  const std::string& file = spec.file.empty() ? t->script_file : spec.file;
  zend_function function =
      MakeUserFunction(spec, strdup(file.c_str()), t->user_bodies.back().get());
  zend_hash_add(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                sizeof(function), nullptr);
  t->user_function_keys.push_back(key);
  return true;
}

zend_class_entry* RegisterUserClass(const UserClassSpec& spec) {
  zend_class_entry entry{};
  entry.name = spec.name.c_str();
  entry.name_length = static_cast<zend_uint>(spec.name.size());
  zend_class_entry* ce = zend_register_internal_class_ex(&entry, spec.parent, nullptr);
  ce->type = ZEND_USER_CLASS;
  std::vector<zend_function> methods;
  {
    std::lock_guard<std::mutex> lock(g_method_bodies_mu);
    for (const UserFunctionSpec& method : spec.methods) {
      MethodBodies().push_back(std::make_unique<UserBody>(method.body));
      zend_function function =
          MakeUserFunction(method, strdup(method.file.c_str()), MethodBodies().back().get());
      function.common.scope = ce;
      std::string key = internal::LowerAscii(method.name);
      zend_hash_update(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1),
                       &function, sizeof(function), nullptr);
    }
  }
  if (!spec.trait_aliases.empty()) {
    ce->trait_aliases = static_cast<zend_trait_alias**>(
        std::calloc(spec.trait_aliases.size() + 1, sizeof(zend_trait_alias*)));
    size_t n = 0;
    for (const auto& [alias, method] : spec.trait_aliases) {
      zend_function* original = FindMethod(ce, method);
      if (original == nullptr) continue;
      zend_function copy = *original;
      std::string key = internal::LowerAscii(alias);
      zend_hash_update(&ce->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &copy,
                       sizeof(copy), nullptr);
      auto* entry_alias = static_cast<zend_trait_alias*>(std::calloc(1, sizeof(zend_trait_alias)));
      entry_alias->alias = strdup(alias.c_str());
      entry_alias->method = strdup(method.c_str());
      ce->trait_aliases[n++] = entry_alias;
    }
  }
  return ce;
}

zval* CallMethod(zval* object, std::string_view name, const std::vector<zval*>& args) {
  zend_class_entry* ce = zend_get_class_entry(object);
  if (ce == nullptr) return nullptr;
  zend_function* function = FindMethod(ce, name);
  if (function == nullptr || !internal::Callable(function)) return nullptr;
  return internal::CallNative(Current(), function, object, const_cast<zval**>(args.data()),
                              args.size());
}

zval* CallStatic(std::string_view class_name, std::string_view name,
                 const std::vector<zval*>& args) {
  zend_class_entry* ce =
      zend_fetch_class(std::string(class_name).c_str(), static_cast<uint>(class_name.size()), 0);
  if (ce == nullptr) return nullptr;
  zend_function* function = FindMethod(ce, name);
  if (function == nullptr || !internal::Callable(function)) return nullptr;
  return internal::CallNative(Current(), function, nullptr, const_cast<zval**>(args.data()),
                              args.size());
}

void SetCurrentLine(uint32_t line) {
  ThreadState* t = Current();
  zend_execute_data* ex = t->eg.current_execute_data;
  if (ex == nullptr) {
    t->script_line = line;
  } else if (!IsCallFrame(ex)) {
    ex->opline->lineno = line;
  }
}

}  // namespace tarvek::engine

using tarvek::engine::internal::Current;

extern "C" {

void (*zend_execute_ex)(zend_execute_data* execute_data) = execute_ex;
void (*zend_execute_internal)(zend_execute_data* execute_data_ptr, struct _zend_fcall_info* fci,
                              int return_value_used) = nullptr;
zend_op_array* (*zend_compile_file)(zend_file_handle* file_handle, int type) = nullptr;
zend_op_array* (*zend_compile_string)(zval* source_string, char* filename) = nullptr;
void (*zend_throw_exception_hook)(zval* ex) = nullptr;

void execute_ex(zend_execute_data* execute_data) {
  Current()->eg.current_execute_data = execute_data;
  zend_op_array* op_array = execute_data->op_array;
  auto* body = static_cast<tarvek::engine::UserBody*>(op_array->tvk_body);
  tarvek::engine::UserCall call;
  call.function = execute_data->function_state.function;
  call.this_ptr = execute_data->object;
  void** p = execute_data->function_state.arguments;
  size_t count = static_cast<size_t>(reinterpret_cast<zend_uintptr_t>(*p));
  for (size_t i = 0; i < count; i++) call.args.push_back(static_cast<zval*>(p[i - count]));
  zval* result = (*body)(call);
  // The result moves into the caller's result slot: the caller gets this very value.
  zend_execute_data* caller = execute_data->prev_execute_data;
  temp_variable* slot = EX_TMP_VAR(caller, caller->opline->result.var);
  if (result != nullptr) {
    zval_ptr_dtor(&slot->var.ptr);
    slot->var.ptr = result;
  }
}

void execute_internal(zend_execute_data* execute_data_ptr, struct _zend_fcall_info* fci,
                      int return_value_used) {
  (void)fci;
  zend_execute_data* ex = execute_data_ptr;
  zend_function* function = ex->function_state.function;
  int count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*ex->function_state.arguments));
  temp_variable* slot = EX_TMP_VAR(ex, ex->opline->result.var);
  tarvek::engine::LoadHandler(function)(count, slot->var.ptr, &slot->var.ptr, ex->object,
                                        return_value_used);
}

const char* zend_resolve_method_name(zend_class_entry* ce, zend_function* f) {
  if (ce == nullptr || f == nullptr || ce->trait_aliases == nullptr) {
    return f == nullptr ? nullptr : f->common.function_name;
  }
  HashPosition pos;
  void* data;
  for (zend_hash_internal_pointer_reset_ex(&ce->function_table, &pos);
       zend_hash_get_current_data_ex(&ce->function_table, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(&ce->function_table, &pos)) {
    if (data != f) continue;
    char* key;
    uint key_length;
    ulong index;
    zend_hash_get_current_key_ex(&ce->function_table, &key, &key_length, &index, 0, &pos);
    for (zend_trait_alias** a = ce->trait_aliases; *a != nullptr; a++) {
      if (tarvek::engine::internal::LowerAscii((*a)->alias) == key) return (*a)->alias;
    }
    break;
  }
  return f->common.function_name;
}

int zend_get_object_classname(const zval* object, const char** class_name,
                              zend_uint* class_name_len) {
  zend_class_entry* ce = zend_get_class_entry(object);
  if (ce == nullptr) return FAILURE;
  *class_name = estrndup(ce->name, ce->name_length);
  *class_name_len = ce->name_length;
  return SUCCESS;
}

int zend_copy_parameters_array(int param_count, zval* argument_array) {
  zend_execute_data* ex = Current()->eg.current_execute_data;
  if (ex == nullptr || ex->function_state.arguments == nullptr) return FAILURE;
  void** p = ex->function_state.arguments;
  int arg_count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*p));
  if (param_count > arg_count) return FAILURE;
  for (int i = 0; i < param_count; i++) {
    auto* arg = static_cast<zval*>(p[i - arg_count]);
    Z_ADDREF_P(arg);
    add_next_index_zval(argument_array, arg);
  }
  return SUCCESS;
}

void zend_fetch_debug_backtrace(zval* return_value, int skip_last, int options, int limit) {
  array_init(return_value);
  int taken = 0;
  for (zend_execute_data* ex = Current()->eg.current_execute_data; ex != nullptr;
       ex = ex->prev_execute_data) {
    if (!tarvek::engine::IsCallFrame(ex)) continue;
    if (skip_last > 0) {
      skip_last = 0;
      continue;
    }
    if (limit > 0 && taken >= limit) break;
    zend_function* function = ex->function_state.function;
    zval* entry;
    MAKE_STD_ZVAL(entry);
    array_init(entry);
    if (ex->op_array != nullptr) {
      add_assoc_string(entry, "file", const_cast<char*>(ex->op_array->filename), 1);
      add_assoc_long(entry, "line", static_cast<long>(ex->opline->lineno));
    }
    zend_class_entry* scope = function->common.scope;
    const char* name = scope != nullptr ? zend_resolve_method_name(scope, function)
                                        : function->common.function_name;
    add_assoc_string(entry, "function", const_cast<char*>(name), 1);
    if (scope != nullptr) {
      add_assoc_string(entry, "class", const_cast<char*>(scope->name), 1);
      if (ex->object != nullptr && (options & DEBUG_BACKTRACE_PROVIDE_OBJECT)) {
        Z_ADDREF_P(ex->object);
        add_assoc_zval(entry, "object", ex->object);
      }
      add_assoc_string(entry, "type", const_cast<char*>(ex->object != nullptr ? "->" : "::"), 1);
    }
    if (!(options & DEBUG_BACKTRACE_IGNORE_ARGS)) {
      zval* args;
      MAKE_STD_ZVAL(args);
      array_init(args);
      void** p = ex->function_state.arguments;
      int count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*p));
      for (int i = 0; i < count; i++) {
        auto* arg = static_cast<zval*>(p[i - count]);
        Z_ADDREF_P(arg);
        add_next_index_zval(args, arg);
      }
      add_assoc_zval(entry, "args", args);
    }
    add_next_index_zval(return_value, entry);
    taken++;
  }
}

}  // extern "C"
