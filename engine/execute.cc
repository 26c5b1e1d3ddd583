// The executor: one call protocol for native and user functions, the frames of running user
// functions, user classes with trait aliases, and what extensions read from the running calls
// (method names, class names, parameters, the backtrace).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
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

// A call frame's instruction is a call or an include; a user function's (or included code's) own
// frame runs any other instruction.
bool IsCallFrame(const zend_execute_data* ex) {
  // The test tells who is calling: while a native function runs, the current frame is a call
  // frame, and while user code runs it is that code's own frame.
  return ex->opline != nullptr &&
         (ex->opline->opcode == ZEND_DO_FCALL || ex->opline->opcode == ZEND_INCLUDE_OR_EVAL);
}

// Undoes what a call put in place when it ends, also when a fatal error unwinds through it: the
// current frame, the argument stack down to (and with) the call's count slot and the arguments'
// references; on unwinding also the result the call would have handed back.
class CallCleanup {
 public:
  // The result is held by the address of its slot because execute_ex may replace the value during
  // the call. The number of exceptions in flight is noted here so that the destructor can tell a
  // new unwinding from one already under way.
  CallCleanup(ThreadState* t, zend_execute_data* prev, void** count_slot, size_t count,
              zval** result)
      : t_(t),
        prev_(prev),
        count_slot_(count_slot),
        count_(count),
        result_(result),
        exceptions_(std::uncaught_exceptions()) {}
  CallCleanup(const CallCleanup&) = delete;
  CallCleanup& operator=(const CallCleanup&) = delete;
  ~CallCleanup() {
    t_->eg.current_execute_data = prev_;
    if (count_slot_ != nullptr) {
      // Setting the top first discards whatever unfinished inner calls left above. With two
      // arguments the stack holds a, b, 2; the pops then take 2, b and a, and the top is back
      // where it was before the call.
      t_->stack.top = count_slot_ + 1;
      zend_vm_stack_pop();  // the count
      for (size_t i = 0; i < count_; i++) {
        auto* arg = static_cast<zval*>(zend_vm_stack_pop());
        zval_ptr_dtor(&arg);
      }
    }
    // On a normal return the result belongs to the caller and must survive. It is released when
    // more exceptions are in flight than at construction, for example 1 against 0.
    if (std::uncaught_exceptions() > exceptions_ && *result_ != nullptr) zval_ptr_dtor(result_);
  }

 private:
  ThreadState* t_;
  zend_execute_data* prev_;
  void** count_slot_;
  size_t count_;
  zval** result_;
  int exceptions_;
};

// Set by the host while no request runs, read by every thread's compiles.
std::atomic<void (*)(int64_t)> g_compile_clock{nullptr};

// The name of an include kind as a backtrace shows it.
const char* IncludeKindName(ulong kind) {
  switch (kind) {
    case ZEND_EVAL:
      return "eval";
    case ZEND_INCLUDE:
      return "include";
    case ZEND_INCLUDE_ONCE:
      return "include_once";
    case ZEND_REQUIRE:
      return "require";
    case ZEND_REQUIRE_ONCE:
      return "require_once";
    default:
      return "unknown";
  }
}

// A new op array of the engine's, with its own copy of the file name, for the pending code.
zend_op_array* NewCompiled(ThreadState* t, const char* filename, zend_uchar type) {
  void (*clock)(int64_t) = g_compile_clock.load(std::memory_order_acquire);
  // The clock moves while the compile is still running, so a hook that times the compile function
  // sees the elapsed time.
  if (t->pending_compile_ms > 0 && clock != nullptr) clock(t->pending_compile_ms);
  auto* op = static_cast<zend_op_array*>(std::calloc(1, sizeof(zend_op_array)));
  if (op == nullptr) internal::Fatal("out of memory");
  op->type = type;
  // The name is copied because the caller's buffer may be temporary, as the one built for eval is.
  // FreeCompiled releases it.
  op->filename = strdup(filename == nullptr ? "" : filename);
  op->line_start = 1;
  op->line_end = 1;
  op->T = 1;
  op->tvk_body = const_cast<UserBody*>(t->pending_body);
  // Taking the body clears it, so a second compile started during the same include gets an op
  // array without a body, which execute_ex treats as doing nothing.
  t->pending_body = nullptr;
  t->pending_compile_ms = 0;
  t->compiled.push_back(op);
  return op;
}

// The code that makes a call now: the running user function, the request's script when nothing
// runs, NULL when a native function calls.
zend_op_array* CallingCode(ThreadState* t, uint* line) {
  zend_execute_data* ex = t->eg.current_execute_data;
  if (ex == nullptr) {
    *line = t->script_line;
    return &t->script;
  }
  // A call frame on top means native code is running, for instance a handler or a compile hook. It
  // has no op array and no line of its own.
  if (IsCallFrame(ex)) {
    *line = 0;
    return nullptr;
  }
  *line = ex->opline->lineno;
  return ex->op_array;
}

// The frame a call or an include is made from. A running user function (or included code)
// makes it from its own frame, as the engine does: the frame is borrowed for the length of the
// call, its instruction, function and object those of the call, and given back as it was, also
// when a fatal error unwinds through. The request's script, and a native function calling back,
// get a new frame standing for them.
class CallingFrame {
 public:
  explicit CallingFrame(ThreadState* t) : caller_(t->eg.current_execute_data) {
    code_ = CallingCode(t, &line_);
    // Borrowing needs both a current frame and code that owns it. The script has code but no
    // frame, and a native function has a frame but no code, so both get the standalone one.
    borrowed_ = caller_ != nullptr && code_ != nullptr;
    if (borrowed_) {
      // The whole frame is saved, because the call overwrites its instruction, function,
      // arguments, object and temporaries.
      saved_ = *caller_;
    } else {
      standalone_.prev_execute_data = caller_;
    }
    frame()->op_array = code_;
  }
  ~CallingFrame() {
    // Without this the running function's frame would keep pointing at an instruction and
    // temporaries that live on the stack of the finished call.
    if (borrowed_) *caller_ = saved_;
  }
  // A copy would put the frame back a second time, and frame() may point into the object itself,
  // so it has to stay in place.
  CallingFrame(const CallingFrame&) = delete;
  CallingFrame& operator=(const CallingFrame&) = delete;

  zend_execute_data* frame() { return borrowed_ ? caller_ : &standalone_; }
  zend_execute_data* caller() const { return caller_; }
  uint line() const { return line_; }
  bool borrowed() const { return borrowed_; }

 private:
  zend_execute_data* caller_;
  zend_op_array* code_ = nullptr;
  uint line_ = 0;
  bool borrowed_ = false;
  zend_execute_data saved_{};
  zend_execute_data standalone_{};
};

void (*LoadHandler(zend_function* function))(INTERNAL_FUNCTION_PARAMETERS) {
  // The atomic load lets a handler be swapped with an atomic store while other threads make calls:
  // a call sees either the old pointer or the new one, whole.
  return __atomic_load_n(&function->internal_function.handler, __ATOMIC_ACQUIRE);
}

// Bodies of user methods live as long as their classes: for the process.
std::mutex g_method_bodies_mu;
std::vector<std::unique_ptr<UserBody>>& MethodBodies() {
  // The vector is allocated once and not destroyed at process exit, so the op arrays' body
  // pointers stay valid until the end. Growth moves the unique_ptrs but not the bodies they own.
  // Changes to it are made under g_method_bodies_mu.
  static auto* bodies = new std::vector<std::unique_ptr<UserBody>>();
  return *bodies;
}

zend_function MakeUserFunction(const UserFunctionSpec& spec, const char* filename, void* body) {
  zend_function function{};
  zend_op_array& op = function.op_array;
  op.type = ZEND_USER_FUNCTION;
  // A closure's name is a literal while other names are heap copies. The closure flag set below is
  // what tells ReleaseUserFunctions which of them to free.
  op.function_name = spec.closure ? "{closure}" : strdup(spec.name.c_str());
  op.num_args = static_cast<zend_uint>(spec.params.size());
  op.required_num_args = op.num_args;
  if (spec.is_static) op.fn_flags |= ZEND_ACC_STATIC;
  if (spec.closure) op.fn_flags |= ZEND_ACC_CLOSURE;
  // The file name is stored as given, so the caller passes a heap copy and gives up its ownership.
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
  // The search starts at the class itself, so an override hides the parent's method. The pointer
  // returned leads into the table, and zend_resolve_method_name depends on that identity.
  for (zend_class_entry* c = ce; c != nullptr; c = c->parent) {
    if (zend_hash_find(&c->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
        SUCCESS) {
      return static_cast<zend_function*>(data);
    }
  }
  return nullptr;
}

}  // namespace

// Callers check this before CallNative, since execute_internal calls the handler without testing
// it for null.
bool internal::Callable(zend_function* function) {
  if (function->type == ZEND_USER_FUNCTION) return function->op_array.tvk_body != nullptr;
  return function->type == ZEND_INTERNAL_FUNCTION && LoadHandler(function) != nullptr;
}

zval* internal::CallNative(ThreadState* t, zend_function* function, zval* this_ptr, zval** args,
                           size_t count) {
  for (size_t i = 0; i < count; i++) {
    // The stack owns a reference to each argument, which CallCleanup gives back, so the caller's
    // own references are untouched.
    Z_ADDREF_P(args[i]);
    zend_vm_stack_push(args[i]);
  }
  zend_vm_stack_push(reinterpret_cast<void*>(static_cast<zend_uintptr_t>(count)));
  // The count lies directly above the arguments. For two of them the stack reads a, b, 2, and
  // CallArguments steps back two slots from here to reach a.
  void** count_slot = zend_vm_stack_top() - 1;

  zend_op call{};
  call.opcode = ZEND_DO_FCALL;
  call.extended_value = count;
  call.result_type = IS_VAR;
  call.result.var = 0;
  temp_variable temporaries[1] = {};
  // This must come before the current frame changes, since it works out the caller from it. It is
  // also declared before the cleanup, so it is destroyed later: first the caller becomes current
  // again, then its contents are restored.
  CallingFrame calling(t);
  zend_execute_data& frame = *calling.frame();
  // The caller's line is carried over into the call instruction, so ExecutedFile and the backtrace
  // still report the calling line while the frame is borrowed.
  call.lineno = calling.line();
  frame.opline = &call;
  frame.function_state.function = function;
  frame.function_state.arguments = count_slot;
  frame.object = this_ptr;
  frame.Ts = temporaries;
  // A borrowed frame keeps the scope and $this of the function it belongs to. A standalone frame
  // has none, so it takes those of the function being called.
  if (!calling.borrowed()) {
    frame.current_this = this_ptr;
    frame.current_scope = function->common.scope;
    frame.current_called_scope = function->common.scope;
  }

  zval* result;
  // The result starts as null, which is what the caller receives when a handler or body sets
  // nothing.
  ALLOC_INIT_ZVAL(result);
  temporaries[0].var.ptr = result;
  temporaries[0].var.ptr_ptr = &temporaries[0].var.ptr;
  CallCleanup cleanup(t, calling.caller(), count_slot, count, &temporaries[0].var.ptr);
  if (function->type == ZEND_USER_FUNCTION) {
    // The function's own frame, linked to the calling frame, which holds the arguments.
    zend_op current{};
    // The line starts at the function's declaration and moves as SetCurrentLine writes into this
    // instruction.
    current.lineno = function->op_array.line_start;
    zend_execute_data own{};
    own.opline = &current;
    own.function_state.function = function;
    // Both frames refer to the same count slot: execute_ex reads the arguments from this one, the
    // backtrace from the calling one.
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
    // A null hook stands for the default, so the plain executor is called directly in that case.
    if (zend_execute_internal != nullptr) {
      zend_execute_internal(&frame, nullptr, 1);
    } else {
      execute_internal(&frame, nullptr, 1);
    }
  }
  // The slot is read again rather than the local variable, because the executor may have put
  // another value there and released the first.
  return temporaries[0].var.ptr;
}

void internal::FreeCompiled(ThreadState* t, zend_op_array* op_array) {
  for (auto it = t->compiled.begin(); it != t->compiled.end();) {
    if (op_array != nullptr && *it != op_array) {
      ++it;
      continue;
    }
    // The list holds what NewCompiled made, so name and structure come from strdup and calloc and
    // go back with free. An op array that is not in the list is left alone.
    std::free(const_cast<char*>((*it)->filename));
    std::free(*it);
    it = t->compiled.erase(it);
  }
}

void SetCompileClock(void (*advance_ms)(int64_t ms)) {
  // The release store pairs with the acquire load in NewCompiled, so what the host prepared before
  // setting the clock is visible to a compiling thread.
  g_compile_clock.store(advance_ms, std::memory_order_release);
}

zval* IncludeOrEval(const IncludeSpec& spec) {
  ThreadState* t = Current();
  bool eval = spec.kind == ZEND_EVAL;
  bool once = spec.kind == ZEND_INCLUDE_ONCE || spec.kind == ZEND_REQUIRE_ONCE;
  if (once && t->included_files.contains(spec.target)) return MakeBool(true);
  // Plain kinds are recorded too: after include of a.php, include_once of a.php returns true
  // without running it, while another plain include runs it again. Recording before the code runs
  // also stops a file from including itself once more through a _once kind.
  if (!eval) t->included_files.insert(spec.target);

  // The including code's frame, its instruction the include.
  zend_op include{};
  include.opcode = ZEND_INCLUDE_OR_EVAL;
  include.extended_value = static_cast<ulong>(spec.kind);
  include.result_type = IS_VAR;
  include.result.var = 0;
  temp_variable temporaries[1] = {};
  CallingFrame calling(t);
  zend_execute_data& frame = *calling.frame();
  uint line = calling.line();
  include.lineno = line;
  frame.opline = &include;
  frame.function_state.function = nullptr;
  frame.function_state.arguments = nullptr;
  frame.object = nullptr;
  frame.Ts = temporaries;
  // When native code includes, the new frame inherits $this and scope from that native call's
  // frame. From the bare script there is nothing to inherit.
  if (zend_execute_data* ex = calling.caller(); ex != nullptr && !calling.borrowed()) {
    frame.current_this = ex->current_this;
    frame.current_scope = ex->current_scope;
    frame.current_called_scope = ex->current_called_scope;
  }
  // These are the values when the code returns nothing: null for eval and 1 for a file.
  zval* result = eval ? MakeNull() : MakeLong(1);
  temporaries[0].var.ptr = result;
  temporaries[0].var.ptr_ptr = &temporaries[0].var.ptr;
  // An include pushes no arguments, so the null count slot makes the cleanup leave the argument
  // stack alone.
  CallCleanup cleanup(t, calling.caller(), nullptr, 0, &temporaries[0].var.ptr);

  // Compiling, with the including frame current.
  t->pending_body = &spec.body;
  t->pending_compile_ms = spec.compile_ms;
  // The frame becomes current before compiling so that a compile hook taking a backtrace finds the
  // include in it.
  t->eg.current_execute_data = &frame;
  zend_op_array* op_array;
  if (eval) {
    const char* file = frame.op_array != nullptr ? frame.op_array->filename : "";
    std::string name =
        std::string(file == nullptr ? "" : file) + "(" + std::to_string(line) + ") : eval()'d code";
    zval* source = MakeString(spec.target);
    op_array = zend_compile_string(source, name.data());
    zval_ptr_dtor(&source);
  } else {
    zend_file_handle handle{};
    handle.type = ZEND_HANDLE_FILENAME;
    handle.filename = spec.target.c_str();
    bool include_kind = spec.kind == ZEND_INCLUDE || spec.kind == ZEND_INCLUDE_ONCE;
    // The _once part has been settled above, so the compile function is told just include or
    // require.
    op_array = zend_compile_file(&handle, include_kind ? ZEND_INCLUDE : ZEND_REQUIRE);
  }
  // A hook may return without reaching the engine's compile function. Clearing here keeps a later
  // compile from picking up a body that belongs to this spec.
  t->pending_body = nullptr;
  t->pending_compile_ms = 0;
  if (op_array == nullptr) {
    // A compile that yields nothing turns the prepared result into false. The file stays recorded
    // as included.
    ZVAL_BOOL(temporaries[0].var.ptr, 0);
    return temporaries[0].var.ptr;
  }
  // The op array is freed once the code has run, also when a fatal error unwinds it.
  struct FreeOpArray {
    ThreadState* t;
    zend_op_array* op_array;
    ~FreeOpArray() { internal::FreeCompiled(t, op_array); }
  } free_op_array{t, op_array};

  // Running, in a frame of its own.
  auto* function = reinterpret_cast<zend_function*>(op_array);
  // The including frame had no function during the compile. Setting it now lets the backtrace show
  // the file as the include's argument.
  frame.function_state.function = function;
  zend_op current{};
  current.lineno = op_array->line_start;
  zend_execute_data own{};
  own.opline = &current;
  own.function_state.function = function;
  own.op_array = op_array;
  own.current_this = frame.current_this;
  own.current_scope = frame.current_scope;
  own.current_called_scope = frame.current_called_scope;
  own.prev_execute_data = &frame;
  t->eg.current_execute_data = &own;
  zend_execute_ex(&own);
  return temporaries[0].var.ptr;
}

void internal::ReleaseUserFunctions(ThreadState* t) {
  for (const std::string& key : t->user_function_keys) {
    void* data;
    if (zend_hash_find(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &data) ==
        SUCCESS) {
      auto* function = static_cast<zend_function*>(data);
      // The strings are freed while the table entry that points to them still exists; the entry is
      // deleted after that.
      if (!(function->op_array.fn_flags & ZEND_ACC_CLOSURE)) {
        std::free(const_cast<char*>(function->op_array.function_name));
      }
      std::free(const_cast<char*>(function->op_array.filename));
    }
    zend_hash_del(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1));
  }
  t->user_function_keys.clear();
  // The bodies go last, once the functions pointing at them have left the table.
  t->user_bodies.clear();
}

bool DeclareUserFunction(const UserFunctionSpec& spec) {
  ThreadState* t = Current();
  std::string key = internal::LowerAscii(spec.name);
  // The name is compared in lower case against native functions as well, so declaring
  // "Trigger_Error" fails. On failure nothing has been changed.
  if (key.empty() ||
      zend_hash_exists(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1))) {
    return false;
  }
  t->user_bodies.push_back(std::make_unique<UserBody>(spec.body));
  uint line = 0;
  const char* running = internal::ExecutedFile(t, &line);
  // A declaration without a file takes that of the code running now, and the request's script file
  // when there is none.
  const std::string file = !spec.file.empty()   ? spec.file
                           : running != nullptr ? running
                                                : t->script_file;
  zend_function function =
      MakeUserFunction(spec, strdup(file.c_str()), t->user_bodies.back().get());
  zend_hash_add(&t->function_table, key.c_str(), static_cast<uint>(key.size() + 1), &function,
                sizeof(function), nullptr);
  // The key is remembered so that request end can find the entry and release its name and file.
  t->user_function_keys.push_back(key);
  return true;
}

zend_class_entry* RegisterUserClass(const UserClassSpec& spec) {
  zend_class_entry entry{};
  entry.name = spec.name.c_str();
  entry.name_length = static_cast<zend_uint>(spec.name.size());
  zend_class_entry* ce = zend_register_internal_class_ex(&entry, spec.parent, nullptr);
  // The class is registered through the call for internal classes, so its type is corrected
  // afterwards.
  ce->type = ZEND_USER_CLASS;
  std::vector<zend_function> methods;
  {
    // The lock covers the whole loop because the vector of bodies is shared by all threads that
    // register classes.
    std::lock_guard<std::mutex> lock(g_method_bodies_mu);
    for (const UserFunctionSpec& method : spec.methods) {
      MethodBodies().push_back(std::make_unique<UserBody>(method.body));
      zend_function function =
          MakeUserFunction(method, strdup(method.file.c_str()), MethodBodies().back().get());
      // The scope ties the function to its class: the backtrace uses it to add the class and to
      // look up aliases.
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
      // The copy shares body, file and name with the original, so its function_name is still the
      // original's. The alias shows in its table key and in the list built below.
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
  // The result carries one reference that the caller must release. A null return means no call was
  // made: the class, the method or its code was not found.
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

// Calls go through these pointers, so an extension can put its own function in place and call the
// previous one from it.
void (*zend_execute_ex)(zend_execute_data* execute_data) = execute_ex;
void (*zend_execute_internal)(zend_execute_data* execute_data_ptr, struct _zend_fcall_info* fci,
                              int return_value_used) = nullptr;
zend_op_array* (*zend_compile_file)(zend_file_handle* file_handle, int type) = compile_file;
zend_op_array* (*zend_compile_string)(zval* source_string, char* filename) = compile_string;

zend_op_array* compile_file(zend_file_handle* file_handle, int type) {
  (void)type;
  // The file itself is not read: the code to run is the body that IncludeOrEval left pending, and
  // only the name comes from the handle.
  return tarvek::engine::NewCompiled(Current(), file_handle->filename, ZEND_USER_FUNCTION);
}

zend_op_array* compile_string(zval* source_string, char* filename) {
  (void)source_string;
  return tarvek::engine::NewCompiled(Current(), filename, ZEND_EVAL_CODE);
}

void execute_ex(zend_execute_data* execute_data) {
  tarvek::engine::internal::ThreadState* t = Current();
  t->eg.current_execute_data = execute_data;
  zend_op_array* op_array = execute_data->op_array;
  auto* body = static_cast<const tarvek::engine::UserBody*>(op_array->tvk_body);
  // Returning early leaves the prepared result in the caller's slot, so such a call gives null and
  // such an include gives 1.
  if (body == nullptr || !*body) {  // code without a body does nothing
    t->eg.current_execute_data = execute_data->prev_execute_data;
    return;
  }
  tarvek::engine::UserCall call;
  call.function = execute_data->function_state.function;
  call.this_ptr = execute_data->object;
  // Included code has no arguments.
  int count;
  zval** args = tarvek::engine::internal::CallArguments(execute_data, &count);
  call.args.assign(args, args + count);
  zval* result = (*body)(call);
  // The result moves into the caller's result slot: the caller gets this very value.
  zend_execute_data* caller = execute_data->prev_execute_data;
  // The slot is found through the calling frame's instruction, so that frame must have its opline
  // and Ts set before the executor runs. With result.var 0 it is the first temporary.
  temp_variable* slot = EX_TMP_VAR(caller, caller->opline->result.var);
  if (result != nullptr) {
    // The prepared value is released before being replaced. A body that returns a null pointer
    // leaves it in place.
    zval_ptr_dtor(&slot->var.ptr);
    slot->var.ptr = result;
  }
  // Leaving the code makes the calling frame current again, as the engine's return does: a hook
  // around the executor sees the caller once the code has run.
  t->eg.current_execute_data = caller;
}

void execute_internal(zend_execute_data* execute_data_ptr, struct _zend_fcall_info* fci,
                      int return_value_used) {
  (void)fci;
  zend_execute_data* ex = execute_data_ptr;
  zend_function* function = ex->function_state.function;
  int count;
  tarvek::engine::internal::CallArguments(ex, &count);
  temp_variable* slot = EX_TMP_VAR(ex, ex->opline->result.var);
  // The handler gets the result value and also the address of its slot, so it can fill in the one
  // or replace the other.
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
    // The match is by address, not by name. A function inherited from a parent is not in this
    // table, so the loop ends and its own name is returned.
    if (data != f) continue;
    char* key;
    uint key_length;
    ulong index;
    zend_hash_get_current_key_ex(&ce->function_table, &key, &key_length, &index, 0, &pos);
    for (zend_trait_alias** a = ce->trait_aliases; *a != nullptr; a++) {
      // For a method hello aliased as Greet, the copy sits under the key "greet". Lowering the
      // alias matches that key, and "Greet" is returned in its declared spelling instead of
      // "hello".
      if (tarvek::engine::internal::LowerAscii((*a)->alias) == key) return (*a)->alias;
    }
    break;
  }
  return f->common.function_name;
}

int zend_get_object_classname(const zval* object, const char** class_name,
                              zend_uint* class_name_len) {
  zend_class_entry* ce = zend_get_class_entry(object);
  // On failure the two outputs are left unset. On success the name is a request-memory copy that
  // the caller has to free.
  if (ce == nullptr) return FAILURE;
  *class_name = estrndup(ce->name, ce->name_length);
  *class_name_len = ce->name_length;
  return SUCCESS;
}

int zend_copy_parameters_array(int param_count, zval* argument_array) {
  int arg_count;
  // The arguments are those of the native call running now, since its frame is the current one.
  zval** args =
      tarvek::engine::internal::CallArguments(Current()->eg.current_execute_data, &arg_count);
  // Asking for more than was passed fails before anything is added to the array; asking for fewer
  // copies the first ones.
  if (args == nullptr || param_count > arg_count) return FAILURE;
  for (int i = 0; i < param_count; i++) {
    zval* arg = args[i];
    // The array shares the value with the argument stack, so it needs a reference of its own.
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
    // A user call has two frames, the calling one and the function's own. Taking just the calling
    // one gives a single entry for each call.
    if (!tarvek::engine::IsCallFrame(ex)) continue;
    if (skip_last > 0) {
      // Whatever positive number was passed, one call frame is skipped, the innermost.
      skip_last = 0;
      continue;
    }
    // A limit of 0 means no limit. The skipped frame does not count towards it.
    if (limit > 0 && taken >= limit) break;
    zend_function* function = ex->function_state.function;
    zval* entry;
    MAKE_STD_ZVAL(entry);
    array_init(entry);
    // A call made by native code has no op array, so its entry carries neither file nor line.
    if (ex->op_array != nullptr) {
      add_assoc_string(entry, "file", const_cast<char*>(ex->op_array->filename), 1);
      add_assoc_long(entry, "line", static_cast<long>(ex->opline->lineno));
    }
    if (ex->opline->opcode == ZEND_INCLUDE_OR_EVAL) {
      // Included or evaluated code: named by its kind; an include kind has the file as argument.
      ulong kind = ex->opline->extended_value;
      // The function is still null while the included file is being compiled, and then the entry
      // has no arguments.
      if (kind != ZEND_EVAL && function != nullptr && function->op_array.filename != nullptr) {
        zval* args;
        MAKE_STD_ZVAL(args);
        array_init(args);
        add_next_index_string(args, function->op_array.filename, 1);
        add_assoc_zval(entry, "args", args);
      }
      add_assoc_string(entry, "function", const_cast<char*>(tarvek::engine::IncludeKindName(kind)),
                       1);
      add_next_index_zval(return_value, entry);
      taken++;
      continue;
    }
    zend_class_entry* scope = function->common.scope;
    const char* name = scope != nullptr ? zend_resolve_method_name(scope, function)
                                        : function->common.function_name;
    add_assoc_string(entry, "function", const_cast<char*>(name), 1);
    if (scope != nullptr) {
      add_assoc_string(entry, "class", const_cast<char*>(scope->name), 1);
      // The object is added on request, but "->" or "::" below depends on whether the call had
      // one, not on the option.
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
      int count;
      zval** call_args = tarvek::engine::internal::CallArguments(ex, &count);
      for (int i = 0; i < count; i++) {
        zval* arg = call_args[i];
        // The values are shared with the running call, not copied, so the backtrace shows them as
        // they are now and keeps them alive after the call ends.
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
