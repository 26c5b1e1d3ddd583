/*
 * Times user functions, native calls and spans marked by the application, and sends those that
 * qualify as packets. State lives in the request between a start and its end; for the two function
 * kinds, a flag and the function's hash pair the end with the start. The send call takes only a
 * packet type, so a record must be complete before the send and may be cleared only afterwards.
 */
#include "tarvek_method.h"

#include <string.h>

#include <charconv>

#include "tarvek_call.h"
#include "tarvek_clock.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_writer.h"

namespace {

void FreeText(char** text) {
  if (*text != nullptr) {
    // Takes only strings from the request heap (estrdup, estrndup, spprintf); the null written
    // afterwards makes a repeated call do nothing.
    efree(*text);
    *text = nullptr;
  }
}

// Frees a step's texts and zeroes the whole record.
void ClearStep(tarvek_method_step* step) {
  // The texts go first, as zeroing the record would lose the pointers needed to free them.
  FreeText(&step->name);
  FreeText(&step->stack);
  memset(step, 0, sizeof(*step));
}

// Appends at most `cap` bytes of `text` (`length` bytes).
void AppendCapped(smart_str* out, const char* text, size_t length, size_t cap) {
  smart_str_appendl(out, text, length < cap ? length : cap);
}

// The user step's name, or "Unknown" for a step opened without one.
const char* UserStepName() {
  const char* name = TARVEK_REQ(user_step_name);
  return name != nullptr ? name : "Unknown";
}

// Replaces the message record's texts and sends packet 11. The writer frees both texts after a
// successful send; a failed send leaves them for the next message or request end.
void SendMessage(const char* title, char* desc) {
  tarvek_msg_step& msg = TARVEK_REQ(msg_step);
  FreeText(&msg.msg);
  // The title is a literal and must be copied, since the writer frees it; `desc` is taken over as
  // it is, so the caller must pass a heap string and not free it afterwards.
  msg.msg = estrdup(title);
  FreeText(&msg.msg_desc);
  msg.msg_desc = desc;
  tarvek_socket_send_type(PACKET_MESSAGE);
}

}  // namespace

void tarvek_method_arg_text(smart_str* text, const zval* value) {
  // The longest finite double in fixed notation, near -1.8e308, needs a sign, 309 digits, a point
  // and two decimals: 313 bytes, so it fits here before the cut to 64.
  char buf[400];
  switch (Z_TYPE_P(value)) {
    case IS_LONG: {
      const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), Z_LVAL_P(value));
      AppendCapped(text, buf, static_cast<size_t>(r.ptr - buf), kTarvekInternalMethodArgMax);
      break;
    }
    case IS_DOUBLE: {
      // Fixed notation with two decimals, with "." whatever the process's locale says.
      const std::to_chars_result r =
          std::to_chars(buf, buf + sizeof(buf), Z_DVAL_P(value), std::chars_format::fixed, 2);
      const size_t length = r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0;
      AppendCapped(text, buf, length, kTarvekInternalMethodArgMax);
      break;
    }
    case IS_BOOL:
      smart_str_appends(text, Z_BVAL_P(value) ? "true" : "false");
      break;
    case IS_ARRAY:
      smart_str_appends(text, "Array");
      break;
    case IS_STRING:
      AppendCapped(text, Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)),
                   kTarvekInternalMethodArgMax);
      break;
    default:
      smart_str_appends(text, "Unknown type");
      break;
  }
}

int tarvek_prof_external(tarvek_func* func, zval* arg_top, int arg_count, int is_start) {
  if (func == nullptr || func->full_name == nullptr) return 0;
  if (TARVEK_G(profile_method_enabled)) tarvek_prof_method(func, arg_top, arg_count, is_start);
  return 1;
}

int tarvek_prof_method(tarvek_func* func, zval* /*arg_top*/, int /*arg_count*/, int start) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  tarvek_method_step& step = req.external_method_step;
  const bool resources = TARVEK_G(profile_method_resource_enabled);
  if (start) {
    if (step.flag) return 1;  // a call inside the open step is not timed
    TARVEK_G(counter).prof_efunc_count++;
    ClearStep(&step);
    if (resources) {
      tarvek_prof_res_start_all(&step.res);
    } else {
      tarvek_prof_res_start(&step.res);
    }
    step.name = estrdup(func->full_name);
    step.hash = func->hash;
    step.step_index = req.step_index++;
    step.step_parent = -1;
    step.flag = 1;
    req.step_parent = step.step_index;
    return 1;
  }

  // When a function calls itself, the inner end closes the step and clears the flag, so the outer
  // end stops here.
  if (!step.flag || step.hash != func->hash) return 1;
  if (resources) {
    tarvek_prof_res_end_all(&step.res);
  } else {
    tarvek_prof_res_end(&step.res);
  }
  if (step.res.elapsed_time >= TARVEK_G(profile_method_time) && req.start_sent) {
    if (TARVEK_G(profile_method_stack_enabled)) {
      smart_str stack = {};
      tarvek_append_backtrace(func->name, &stack);
      if (stack.len > 0) {
        smart_str_0(&stack);
        FreeText(&step.stack);
        // The step needs a copy of its own because the builder's buffer is freed just below; an
        // empty backtrace leaves the field null.
        step.stack = estrndup(stack.c, static_cast<uint>(stack.len));
      }
      smart_str_free(&stack);
    } else {
      FreeText(&step.stack);
    }
    tarvek_socket_send_type(PACKET_METHOD);
  }
  ClearStep(&step);
  step.step_index = -1;
  step.step_parent = -1;
  // Goes back to -1 rather than to an earlier parent, as only one method step is open at a time.
  req.step_parent = -1;
  return 1;
}

int tarvek_prof_internal_method(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (!TARVEK_G(profile_internal_method_enabled)) return 0;
  tarvek_method_step& step = TARVEK_REQ(internal_method_step);
  if (func == nullptr || func->full_name == nullptr) return 1;
  if (start) {
    if (step.flag) return 1;  // a call nested in the open step is not timed
    ClearStep(&step);
    tarvek_prof_res_start(&step.res);
    step.flag = 1;
    step.hash = func->hash;

    smart_str text = {};
    smart_str_appends(&text, func->full_name);
    smart_str_appendc(&text, '(');
    if (TARVEK_G(profile_internal_method_param_enabled) && arg_top != nullptr &&
        Z_TYPE_P(arg_top) == IS_ARRAY && arg_count > 0) {
      HashTable* args = Z_ARRVAL_P(arg_top);
      for (int i = 0; i < arg_count && i < kTarvekInternalMethodArgsMax; ++i) {
        zval** value = nullptr;
        if (zend_hash_index_find(args, static_cast<ulong>(i), reinterpret_cast<void**>(&value)) !=
                SUCCESS ||
            value == nullptr || *value == nullptr) {
          continue;  // a missing argument writes nothing, not even its separator
        }
        // The comma depends on the argument's position: with the second of three arguments
        // missing, the text reads "f(a,c)".
        if (i > 0) smart_str_appendc(&text, ',');
        tarvek_method_arg_text(&text, *value);
      }
    }
    smart_str_appendc(&text, ')');
    // A long full name with many long arguments would pass the bound: the text is cut there.
    const size_t length =
        text.len < kTarvekInternalMethodTextMax ? text.len : kTarvekInternalMethodTextMax;
    // Ten arguments of 64 bytes, nine commas and two parentheses make 651 bytes, so only a full
    // name above 267 bytes can pass the bound, and the cut then drops the closing parenthesis. The
    // copy also adds the terminator that the buffer lacks.
    step.name = estrndup(text.c, static_cast<uint>(length));
    smart_str_free(&text);
    return 1;
  }

  // The end of a different function called inside the open step has another hash and leaves that
  // step running.
  if (!step.flag || step.hash != func->hash) return 1;
  tarvek_prof_res_end(&step.res);
  if (step.res.elapsed_time >= TARVEK_G(profile_internal_method_time) && TARVEK_REQ(start_sent)) {
    tarvek_socket_send_type(PACKET_INTERNAL_METHOD);
  }
  ClearStep(&step);
  return 1;
}

int tarvek_prof_user_step(int start) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  tarvek_msg_step& msg = req.msg_step;
  if (start) {
    tarvek_prof_res_start(&req.user_step_profile);
    // The meter and flag are set even when the start packet is not out, so the end can still
    // report the elapsed time if that packet goes out meanwhile.
    req.user_step_flag = 1;
    if (!req.start_sent) return 1;
    memset(&msg.res, 0, sizeof(msg.res));
    msg.res.begin_time = req.user_step_profile.begin_time;
    SendMessage("Start USER STEP", estrdup(UserStepName()));
    return 1;
  }

  tarvek_prof_res_end(&req.user_step_profile);
  char* desc = nullptr;
  FreeText(&req.user_step_stack);
  if (req.user_step_stack_flag) {
    smart_str stack = {};
    tarvek_append_backtrace(nullptr, &stack);
    if (stack.len > 0) {
      smart_str_0(&stack);
      req.user_step_stack = estrndup(stack.c, static_cast<uint>(stack.len));
      spprintf(&desc, 0, "%s\n%s", UserStepName(), req.user_step_stack);
    }
    smart_str_free(&stack);
  }
  // Without a stack text (switch off, or nothing on the stack) the name alone describes it.
  if (desc == nullptr) desc = estrdup(UserStepName());
  if (req.start_sent) {
    memset(&msg.res, 0, sizeof(msg.res));
    // The end message is stamped with the current time, while its elapsed time covers the whole
    // span.
    msg.res.begin_time = tarvek_time_of_day_ms();
    msg.res.elapsed_time = req.user_step_profile.elapsed_time;
    SendMessage("End USER STEP", desc);
  } else {
    efree(desc);
  }
  req.user_step_flag = 0;
  // The name can go only now, as the description above was built from it.
  FreeText(&req.user_step_name);
  FreeText(&req.user_step_stack);
  memset(&req.user_step_profile, 0, sizeof(req.user_step_profile));
  return 1;
}

void tarvek_method_register() {
  // Release order lets a thread that loads the slot with acquire order see the writes made before
  // this store.
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_internal_method],
                   &tarvek_prof_internal_method, __ATOMIC_RELEASE);
}
