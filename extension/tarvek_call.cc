/*
 * Turns the engine's execute data into a call descriptor and writes the PHP call stack as text. A
 * descriptor is zeroed by the constructor, filled from a frame and released by the destructor,
 * with bits in owned_texts telling copied texts from borrowed ones. Stack text comes by two
 * routes, from the frame chain itself or from the array of the engine's debug backtrace, and both
 * end in AppendLocation, so their lines look alike. The text functions add no closing zero byte; a
 * caller that needs a C string must add it.
 */
#include "tarvek_call.h"

#include <string.h>

#include "tarvek_dispatch.h"

namespace {

// A request-memory copy of a non-empty text, or none.
char* CopyText(const char* text) {
  return text != nullptr && text[0] != '\0' ? estrdup(text) : nullptr;
}

void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

// Lets go of a descriptor text: freed when the descriptor owns it.
void ReleaseText(char** text, uint32_t owned) {
  if (owned) {
    FreeText(text);
  } else {
    *text = nullptr;
  }
}

// The engine's own text, borrowed for the call; none when empty.
char* Borrow(const char* text) {
  // No ownership bit goes with this pointer, so ReleaseText only forgets it.
  return text != nullptr && text[0] != '\0' ? const_cast<char*>(text) : nullptr;
}

bool IsCall(const zend_op* opline) {
  return opline->opcode == ZEND_DO_FCALL || opline->opcode == ZEND_DO_FCALL_BY_NAME;
}

// The statement that an include-or-eval instruction of this kind stands for.
const char* IncludeName(ulong kind) {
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
      return nullptr;
  }
}

void AppendLocation(smart_str* text, const char* file, uint line) {
  smart_str_appends(text, " called at [");
  smart_str_appends(text, file);
  smart_str_appendc(text, ':');
  smart_str_append_long(text, static_cast<long>(line));
  smart_str_appends(text, "]\n");
}

// The string value under key in an array, or none.
const char* StringMember(HashTable* frame, const char* key) {
  zval** value;
  // Hash keys count their closing zero byte, hence the + 1; without it no member would be found.
  if (zend_hash_find(frame, key, static_cast<uint>(strlen(key) + 1),
                     reinterpret_cast<void**>(&value)) != SUCCESS ||
      Z_TYPE_PP(value) != IS_STRING) {
    return nullptr;
  }
  // Points into the array's own string, so it is good only while the frame array lives.
  return Z_STRVAL_PP(value);
}

}  // namespace

void tarvek_func_ctor_ptr(tarvek_func* func) {
  // tarvek_zend_function ORs bits into owned_texts and skips fields it has no value for, so it
  // relies on this zeroing; stale bytes would reach the destructor as pointers to free.
  if (func != nullptr) memset(func, 0, sizeof(*func));
}

void tarvek_func_dtor_ptr(tarvek_func* func) {
  if (func == nullptr) return;
  // full_name may be the same pointer as name; it then has no bit and is only forgotten. With the
  // bits cleared and the pointers none afterwards, a second call frees nothing.
  const uint32_t owned = func->owned_texts;
  ReleaseText(&func->name, owned & TARVEK_FUNC_OWNS_NAME);
  ReleaseText(&func->class_name, owned & TARVEK_FUNC_OWNS_CLASS_NAME);
  ReleaseText(&func->full_name, owned & TARVEK_FUNC_OWNS_FULL_NAME);
  func->owned_texts = 0;
  if (func->arg_top != nullptr) {
    zval_ptr_dtor(&func->arg_top);
    func->arg_top = nullptr;
  }
}

void tarvek_zend_function(tarvek_func* func, zend_execute_data* execute_data) {
  if (func == nullptr || execute_data == nullptr) return;
  zend_function* function = execute_data->function_state.function;
  if (function == nullptr) return;
  zend_class_entry* scope = function->common.scope;
  zval* object = execute_data->object;

  const char* name = function->common.function_name;
  // A trait method can be imported under an alias, so its name is resolved against the object's
  // class, or against the scope when there is no object.
  if (scope != nullptr && scope->trait_aliases != nullptr) {
    zend_class_entry* ce = object != nullptr ? zend_get_class_entry(object) : nullptr;
    name = zend_resolve_method_name(ce != nullptr ? ce : scope, function);
  }
  if (name == nullptr) return;
  // The names of the function and of its class belong to the engine and outlive the call.
  func->name = const_cast<char*>(name);

  if (object != nullptr) {
    // The scope is the class that declares the method, so an inherited method is reported under
    // the parent's name.
    if (scope != nullptr) {
      func->class_name = Borrow(scope->name);
    } else {
      const char* class_name = nullptr;
      zend_uint length = 0;
      // On SUCCESS the name is an allocated copy, freed here once duplicated. An empty name gives
      // neither a text nor an ownership bit.
      if (zend_get_object_classname(object, &class_name, &length) == SUCCESS) {
        func->class_name = CopyText(class_name);
        if (func->class_name != nullptr) func->owned_texts |= TARVEK_FUNC_OWNS_CLASS_NAME;
        efree(const_cast<char*>(class_name));
      }
    }
    func->call_type = 0;
    // Borrowed: no reference is added, so the descriptor does not keep the object alive.
    func->object = object;
    func->class_object = static_cast<int64_t>(reinterpret_cast<intptr_t>(object));
  } else if (scope != nullptr) {
    func->class_name = Borrow(scope->name);
    func->call_type = 1;
  } else {
    func->call_type = 2;
  }

  // Method bar of class Foo gives "Foo::bar" with or without an object, hence the same hash. A
  // plain function shares its name pointer as full_name and must not get the full-name bit, or the
  // engine's own text would be freed.
  if (func->call_type == 2) {
    func->full_name = func->name;
  } else {
    spprintf(&func->full_name, 0, "%s::%s", func->class_name != nullptr ? func->class_name : "",
             func->name);
    func->owned_texts |= TARVEK_FUNC_OWNS_FULL_NAME;
  }
  func->hash = tarvek_inline_hash_func(func->full_name, strlen(func->full_name));
}

zval* tarvek_debug_backtrace_get_args(void** arguments) {
  zval* array;
  MAKE_STD_ZVAL(array);
  array_init(array);
  if (arguments == nullptr) return array;
  // The slot itself holds the count as a pointer-sized integer. With a count of 3 the loop reads
  // arguments[-3], [-2] and [-1], in that order.
  int count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*arguments));
  for (int i = 0; i < count; i++) {
    auto** slot = reinterpret_cast<zval**>(&arguments[i - count]);
    if (*slot == nullptr) {
      add_next_index_null(array);
      continue;
    }
    if (Z_TYPE_PP(slot) != IS_OBJECT && !Z_ISREF_PP(slot)) {
      // Setting the flag in place would make a reference of the value for its other holders too.
      // From a refcount of 3, the old value drops to 2, while the copy starts at 1 and reaches 2
      // once the array holds it.
      if (Z_REFCOUNT_PP(slot) > 1) {
        // Shared: the stack slot gets a copy of its own before it becomes a reference.
        zval* copy;
        ALLOC_ZVAL(copy);
        *copy = **slot;
        // The struct copy still shares string or array storage with the original; this duplicates
        // it, so each can be freed on its own.
        zval_copy_ctor(copy);
        INIT_PZVAL(copy);
        // Must come before the slot is overwritten, as it gives up the slot's hold on the old
        // value.
        Z_DELREF_PP(slot);
        *slot = copy;
      }
      Z_SET_ISREF_P(*slot);
    }
    // Adding to the array does not raise the count, so it is raised here; otherwise freeing the
    // array would take the value from the running call.
    Z_ADDREF_PP(slot);
    add_next_index_zval(array, *slot);
  }
  return array;
}

void tarvek_append_backtrace(const char* name, smart_str* text) {
  const char* previous_file = nullptr;
  bool first = true;
  for (zend_execute_data *frame = EG(current_execute_data), *last = nullptr; frame != nullptr;
       frame = last->prev_execute_data, first = false) {
    last = frame;  // the outermost frame this one accounts for
    // Where the frame is: its own code, or the outer frame's place when that frame is not
    // calling it (the outer frame is then used up by this one).
    const char* file = nullptr;
    uint line = 0;
    if (frame->op_array != nullptr) {
      file = frame->op_array->filename;
      line = frame->opline != nullptr ? frame->opline->lineno : 0;
    } else {
      zend_execute_data* outer = frame->prev_execute_data;
      // An outer frame that is neither calling nor including reached this one through some other
      // instruction, which is then the nearest place to report.
      if (outer != nullptr && outer->opline != nullptr && !IsCall(outer->opline) &&
          outer->opline->opcode != ZEND_INCLUDE_OR_EVAL) {
        if (outer->op_array != nullptr) {
          file = outer->op_array->filename;
          line = outer->opline->lineno;
        }
        // With frames A, B and C, where A uses up B, the walk goes on at C and B gets no line of
        // its own.
        last = outer;
      }
    }

    zend_function* function = frame->function_state.function;
    const char* function_name = function != nullptr ? function->common.function_name : nullptr;
    const char* class_name = nullptr;
    const char* separator = nullptr;
    const char* object_class = nullptr;  // the engine's copy, released after the line
    zval* args = nullptr;
    if (function_name != nullptr) {
      zend_class_entry* scope = function->common.scope;
      if (frame->object != nullptr) {
        if (scope != nullptr) {
          class_name = scope->name;
        } else {
          zend_uint length;
          if (zend_get_object_classname(frame->object, &object_class, &length) == SUCCESS) {
            class_name = object_class;
          }
        }
        separator = "->";
      } else if (scope != nullptr) {
        class_name = scope->name;
        separator = "::";
      }
      if ((frame->opline == nullptr || IsCall(frame->opline)) &&
          frame->function_state.arguments != nullptr) {
        args = tarvek_debug_backtrace_get_args(frame->function_state.arguments);
      }
    } else if (frame->opline != nullptr && frame->opline->opcode == ZEND_INCLUDE_OR_EVAL) {
      // An unknown kind gives none, and the frame is then treated like any other without a name.
      function_name = IncludeName(frame->opline->extended_value);
      if (function_name != nullptr && frame->opline->extended_value != ZEND_EVAL) {
        MAKE_STD_ZVAL(args);
        array_init(args);
        if (previous_file != nullptr) add_next_index_string(args, previous_file, 1);
      }
    }

    // A class name is set only along with a separator and only when there is a function name, so
    // the prefix is never left standing alone.
    if (class_name != nullptr) {
      smart_str_appends(text, class_name);
      smart_str_appends(text, separator);
    }
    // A frame with no name of any kind (the script's own code past the first frame) is left
    // out rather than written as a bare location.
    const char* shown = function_name != nullptr ? function_name : (first ? name : nullptr);
    if (shown != nullptr) {
      smart_str_appends(text, shown);
      smart_str_appends(text, "()");
      if (file != nullptr) AppendLocation(text, file, line);
    }

    if (object_class != nullptr) efree(const_cast<char*>(object_class));
    if (args != nullptr) zval_ptr_dtor(&args);
    previous_file = file;
  }
}

void tarvek_fetch_bactrace(smart_str* text, zval* frame) {
  if (frame == nullptr || Z_TYPE_P(frame) != IS_ARRAY) return;
  HashTable* members = Z_ARRVAL_P(frame);
  const char* class_name = StringMember(members, "class");
  const char* type = StringMember(members, "type");
  const char* file = StringMember(members, "file");
  const char* function = StringMember(members, "function");
  long line = 0;
  zval** value;
  if (zend_hash_find(members, "line", sizeof("line"), reinterpret_cast<void**>(&value)) ==
          SUCCESS &&
      Z_TYPE_PP(value) == IS_LONG) {
    line = Z_LVAL_PP(value);
  }
  // Checked before the first append, so an incomplete frame leaves no partial line.
  if (function == nullptr || file == nullptr) return;
  if (class_name != nullptr && type != nullptr) {
    smart_str_appends(text, class_name);
    smart_str_appends(text, type);
  }
  smart_str_appends(text, function);
  smart_str_appends(text, "()");
  AppendLocation(text, file, static_cast<uint>(line));
}

void tarvek_fetch_debug_backtrace(smart_str* text) {
  zval trace;
  // Starts as null, so the type check and the final release work even if no array is stored.
  INIT_ZVAL(trace);
  zend_fetch_debug_backtrace(&trace, 0, 0, 50);
  if (Z_TYPE(trace) == IS_ARRAY) {
    HashTable* frames = Z_ARRVAL(trace);
    HashPosition pos;
    zval** frame;
    for (zend_hash_internal_pointer_reset_ex(frames, &pos);
         zend_hash_get_current_data_ex(frames, reinterpret_cast<void**>(&frame), &pos) == SUCCESS;
         zend_hash_move_forward_ex(frames, &pos)) {
      int key_type = zend_hash_get_current_key_type_ex(frames, &pos);
      if ((key_type == HASH_KEY_IS_STRING || key_type == HASH_KEY_IS_LONG) &&
          Z_TYPE_PP(frame) == IS_ARRAY) {
        tarvek_fetch_bactrace(text, *frame);
      }
    }
  }
  // Released in place, since the zval is on the stack, and only after the loop, which reads
  // strings inside it.
  zval_dtor(&trace);
}
