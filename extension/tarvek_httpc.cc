#include "tarvek_httpc.h"

#include <string.h>

#include <algorithm>

#include "tarvek_db_sql.h"
#include "tarvek_dispatch.h"
#include "tarvek_meter.h"
#include "tarvek_mtrace.h"
#include "tarvek_registry.h"
#include "tarvek_shm.h"
#include "tarvek_util.h"
#include "tarvek_value.h"
#include "tarvek_writer.h"

namespace {

constexpr char kReturnFalse[] = "HttpConnectionReturnFalse";
constexpr char kServerError[] = "HttpConnectionServerError";
constexpr char kMultiUrl[] = "CURL_MULTI";
constexpr char kTracePrefix[] = "x-tvek-";

tarvek_httpc_step& Step() { return TARVEK_REQ(httpc_step); }

void FreeText(char** text) {
  if (*text != nullptr) {
    efree(*text);
    *text = nullptr;
  }
}

void ClearErrors() {
  tarvek_httpc_step& step = Step();
  FreeText(&step.error_type);
  FreeText(&step.error_message);
  FreeText(&step.error_stack);
}

// Replaces both error fields; the message loses the user information of its URLs and is cut.
void SetErrors(const char* type, const char* message) {
  ClearErrors();
  tarvek_httpc_step& step = Step();
  step.error_type = estrdup(type);
  char* stripped = tarvek_url_strip_userinfo(message);
  step.error_message =
      estrndup(stripped, static_cast<zend_uint>(strnlen(stripped, kTarvekHttpcErrorMessageMax)));
  efree(stripped);
}

// ---- The handles' URLs -----------------------------------------------------------------------

// A handle as a registry key: its number and its kind (IS_RESOURCE or IS_OBJECT); kind 0 is the
// URL of a curl_init still running.
struct HandleKey {
  int64_t id = 0;
  int32_t kind = 0;
  bool valid() const { return kind != 0; }
};

constexpr HandleKey kPendingInit{0, 0};

HandleKey KeyOf(const zval* handle) {
  if (handle == nullptr) return {};
  if (Z_TYPE_P(handle) == IS_RESOURCE) return {Z_RESVAL_P(handle), IS_RESOURCE};
  if (Z_TYPE_P(handle) == IS_OBJECT) {
    return {static_cast<int64_t>(static_cast<uint32_t>(Z_OBJ_HANDLE_P(handle))), IS_OBJECT};
  }
  return {};
}

tarvek_llist_node* FindNode(HandleKey key) {
  for (tarvek_llist_node* node = Step().url_list; node != nullptr; node = node->next) {
    const auto* entry = static_cast<const tarvek_db_con*>(node->data);
    if (entry != nullptr && entry->id == key.id && entry->db_type == key.kind) return node;
  }
  return nullptr;
}

// Gives the handle a copy of url (none: no URL), replacing what it had; a new handle goes to the
// head under the connection registry's capacity rule.
void SetHandleUrl(HandleKey key, const char* url) {
  tarvek_llist_node* node = FindNode(key);
  if (node != nullptr) {
    auto* entry = static_cast<tarvek_db_con*>(node->data);
    FreeText(&entry->con_str);
    if (url != nullptr) entry->con_str = estrdup(url);
    return;
  }
  tarvek_httpc_step& step = Step();
  if (step.url_list_count < TARVEK_G(profile_db_connection_map_size)) {
    ++step.url_list_count;
  } else {
    tarvek_llist_remove_last(&step.url_list, tarvek_db_con_dtor);
  }
  tarvek_llist_push(&step.url_list, tarvek_db_con_ctor(key.id, url, key.kind));
}

void RemoveHandleUrl(HandleKey key) {
  tarvek_llist_node* node = FindNode(key);
  if (node == nullptr) return;
  tarvek_httpc_step& step = Step();
  tarvek_llist_remove(&step.url_list, node, tarvek_db_con_dtor);
  if (step.url_list_count > 0) --step.url_list_count;
}

// ---- URL capture -------------------------------------------------------------------------

// Stores the URL (without user information) as the request's last URL and sends it as a message
// step titled `title`; the stored text, owned by the step.
const char* CaptureUrl(const char* title, const zval* url) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  FreeText(&req.httpc_step.httpc_url);
  req.httpc_step.httpc_url = tarvek_url_strip_userinfo(Z_STRVAL_P(url));
  tarvek_prof_res_start(&req.msg_step.res);
  FreeText(&req.msg_step.msg);
  FreeText(&req.msg_step.msg_desc);
  req.msg_step.msg = estrdup(title);
  req.msg_step.msg_desc = estrdup(req.httpc_step.httpc_url);
  tarvek_socket_send_type(PACKET_MESSAGE);
  return req.httpc_step.httpc_url;
}

bool IsArgs(const zval* arg_top, int arg_count) {
  return arg_top != nullptr && Z_TYPE_P(arg_top) == IS_ARRAY && arg_count >= 1;
}

// ---- Header lists --------------------------------------------------------------------------

// True when the trace lines are to go into `array`: the switch is on, a handle is known, the
// request takes part in a trace, and no integer-keyed line of the array names a trace header.
// (Outside a trace the service and project lines exist without the trace's own: none is sent.)
bool WantsTraceLines(const tarvek_func* func, const zval* array) {
  if (!TARVEK_G(mtrace_auto_inject_enabled) || func == nullptr || func->z_resource == nullptr ||
      array == nullptr || Z_TYPE_P(array) != IS_ARRAY || TARVEK_REQ(mtrace).mtid == 0) {
    return false;
  }
  HashTable* lines = Z_ARRVAL_P(array);
  HashPosition pos;
  void* data;
  for (zend_hash_internal_pointer_reset_ex(lines, &pos);
       zend_hash_get_current_data_ex(lines, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(lines, &pos)) {
    char* key;
    uint key_length;
    ulong index;
    if (zend_hash_get_current_key_ex(lines, &key, &key_length, &index, 0, &pos) !=
        HASH_KEY_IS_LONG) {
      continue;
    }
    const zval* line = *static_cast<zval**>(data);
    if (Z_TYPE_P(line) == IS_STRING && strstr(Z_STRVAL_P(line), kTracePrefix) != nullptr) {
      return false;
    }
  }
  return true;
}

// A copy of value with one reference and its own array (the elements shared).
zval* CopyOf(const zval* value) {
  zval* copy;
  ALLOC_ZVAL(copy);
  *copy = *value;
  zval_copy_ctor(copy);
  INIT_PZVAL(copy);
  return copy;
}

// The call's own value of argument `position`: the value the native function will receive, held
// by the argument stack and the routine's argument array and by nothing else. A value shared
// with more (a variable) is replaced in both by a copy of its own. None when the running call's
// stack slot does not hold the array's value (the routine was not called for this frame).
zval* OwnArgument(zval* arg_top, int position) {
  zval* element = tarvek_prof_arg(arg_top, position);
  zval** slots[3];
  if (element == nullptr || position < 0 || position >= 3) return nullptr;
  if (zend_get_parameters_array_ex(position + 1, slots) != SUCCESS || *slots[position] != element) {
    return nullptr;
  }
  if (Z_REFCOUNT_P(element) <= 2) return element;
  zval* copy = CopyOf(element);
  *slots[position] = copy;
  Z_DELREF_P(element);
  Z_ADDREF_P(copy);
  zend_hash_index_update(Z_ARRVAL_P(arg_top), static_cast<ulong>(position), &copy, sizeof(zval*),
                         nullptr);  // releases the array's hold of the shared value
  return copy;
}

// The element under integer key `index` of an array that is the call's own, made the array's own
// too (copied when shared).
zval* OwnElement(zval* array, ulong index) {
  void* data;
  if (zend_hash_index_find(Z_ARRVAL_P(array), index, &data) != SUCCESS) return nullptr;
  zval* element = *static_cast<zval**>(data);
  if (Z_REFCOUNT_P(element) <= 1) return element;
  zval* copy = CopyOf(element);
  zend_hash_index_update(Z_ARRVAL_P(array), index, &copy, sizeof(zval*), nullptr);
  return copy;
}

// ---- By-name calls -------------------------------------------------------------------------

zval* ResourceHandle(const tarvek_func* func) {
  zval* z = func->z_resource;
  return z != nullptr && Z_TYPE_P(z) == IS_RESOURCE ? z : nullptr;
}

// Two texts grown in request memory, freed with the holder.
struct Texts {
  Texts() = default;
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;
  ~Texts() {
    smart_str_free(&type);
    smart_str_free(&message);
  }
  void Set() {
    smart_str_0(&type);
    smart_str_0(&message);
    SetErrors(type.c != nullptr ? type.c : "", message.c != nullptr ? message.c : "");
  }
  smart_str type = {nullptr, 0, 0};
  smart_str message = {nullptr, 0, 0};
};

// ---- Routines --------------------------------------------------------------------------------

void StartMeter(tarvek_profile_res* res) {
  if (TARVEK_G(profile_httpc_resource_enabled)) {
    tarvek_prof_res_start_all(res);
  } else {
    tarvek_prof_res_start(res);
  }
}

void EndMeter(tarvek_profile_res* res) {
  if (TARVEK_G(profile_httpc_resource_enabled)) {
    tarvek_prof_res_end_all(res);
  } else {
    tarvek_prof_res_end(res);
  }
}

int InitStart(tarvek_func* func, zval* arg_top, int arg_count) {
  tarvek_mtrace_update();
  if (func != nullptr) func->result_flag = 1;
  // The URL the new handle will have: none unless the call gives one.
  RemoveHandleUrl(kPendingInit);
  if (!IsArgs(arg_top, arg_count)) {
    SetHandleUrl(kPendingInit, nullptr);
    return 0;
  }
  const zval* url = tarvek_prof_arg(arg_top, 0);
  SetHandleUrl(kPendingInit, url != nullptr && Z_TYPE_P(url) == IS_STRING
                                 ? CaptureUrl("CURL_INIT", url)
                                 : nullptr);
  return 1;
}

int InitEnd(tarvek_func* func) {
  tarvek_llist_node* pending = FindNode(kPendingInit);
  const bool made = func != nullptr && func->result_flag && func->result != nullptr &&
                    tarvek_zval_bool(func->result) != 0;
  const HandleKey key = made ? KeyOf(func->result) : HandleKey{};
  if (pending != nullptr && key.valid()) {
    // Taken out of the list before the handle's entry goes in, which may push out the oldest.
    const char* url = static_cast<tarvek_db_con*>(pending->data)->con_str;
    char* copy = url != nullptr ? estrdup(url) : nullptr;
    RemoveHandleUrl(kPendingInit);
    SetHandleUrl(key, copy);
    if (copy != nullptr) efree(copy);
  }
  RemoveHandleUrl(kPendingInit);
  if (!made) return 1;
  func->z_resource = func->result;
  tarvek_prof_curl_mtrace(func);
  return 1;
}

// Option 10002 of curl_setopt: the request's URL is emptied, a string becomes the new one.
void SetoptUrl(const tarvek_func* func, const zval* value) {
  FreeText(&Step().httpc_url);
  const char* url = nullptr;
  if (value != nullptr && Z_TYPE_P(value) == IS_STRING) url = CaptureUrl("CURL_SET_OPT", value);
  const HandleKey key = KeyOf(func->z_resource);
  if (key.valid()) SetHandleUrl(key, url);
}

int SetoptStart(tarvek_func* func, zval* arg_top, int arg_count) {
  if (func == nullptr || !IsArgs(arg_top, arg_count)) return 0;
  tarvek_zval_set_resource(func, Z_ARRVAL_P(arg_top), 0);
  const zval* option = tarvek_prof_arg(arg_top, 1);
  if (option == nullptr || Z_TYPE_P(option) != IS_LONG) return 1;
  zval* value = tarvek_prof_arg(arg_top, 2);
  switch (Z_LVAL_P(option)) {
    case TARVEK_CURLOPT_URL:
      SetoptUrl(func, value);
      break;
    case TARVEK_CURLOPT_HTTPHEADER:
      if (WantsTraceLines(func, value)) {
        tarvek_prof_curl_mtrace_add_opt(func, OwnArgument(arg_top, 2));
      }
      break;
    default:
      break;
  }
  return 1;
}

int SetoptArrayStart(tarvek_func* func, zval* arg_top, int arg_count) {
  if (func == nullptr || !IsArgs(arg_top, arg_count)) return 0;
  tarvek_zval_set_resource(func, Z_ARRVAL_P(arg_top), 0);
  zval* options = tarvek_prof_arg(arg_top, 1);
  if (options == nullptr || Z_TYPE_P(options) != IS_ARRAY) return 1;
  void* data;
  if (zend_hash_index_find(Z_ARRVAL_P(options), TARVEK_CURLOPT_URL, &data) == SUCCESS) {
    const zval* url = *static_cast<zval**>(data);
    if (Z_TYPE_P(url) == IS_STRING) {
      const char* stored = CaptureUrl("CURL_SETOPT_ARRAY", url);
      const HandleKey key = KeyOf(func->z_resource);
      if (key.valid()) SetHandleUrl(key, stored);
    }
  }
  if (zend_hash_index_find(Z_ARRVAL_P(options), TARVEK_CURLOPT_HTTPHEADER, &data) == SUCCESS &&
      WantsTraceLines(func, *static_cast<zval**>(data))) {
    zval* own_options = OwnArgument(arg_top, 1);
    if (own_options != nullptr) {
      tarvek_prof_curl_mtrace_add_opt(func, OwnElement(own_options, TARVEK_CURLOPT_HTTPHEADER));
    }
  }
  return 1;
}

int ExecStart(tarvek_func* func, zval* arg_top, int arg_count) {
  StartMeter(&Step().res);
  if (func != nullptr) func->result_flag = 1;
  if (func == nullptr || !IsArgs(arg_top, arg_count)) return 0;
  tarvek_zval_set_resource(func, Z_ARRVAL_P(arg_top), 0);
  return 1;
}

int ExecEnd(tarvek_func* func) {
  tarvek_httpc_step& step = Step();
  EndMeter(&step.res);
  tarvek_prof_httpc_result_false(func, 1);
  // The step carries its handle's URL; the request's last URL stays as it is.
  tarvek_llist_node* node = func != nullptr ? FindNode(KeyOf(func->z_resource)) : nullptr;
  if (node == nullptr) {
    tarvek_socket_send_type(PACKET_HTTPC);
    return 1;
  }
  char* last = step.httpc_url;
  step.httpc_url = static_cast<tarvek_db_con*>(node->data)->con_str;
  tarvek_socket_send_type(PACKET_HTTPC);
  step.httpc_url = last;
  return 1;
}

int MultiCall(int start) {
  tarvek_request& req = TARVEK_G(tarvek_req);
  FreeText(&req.httpc_step.httpc_url);
  req.httpc_step.httpc_url = estrdup(kMultiUrl);
  tarvek_method_step& run = req.curl_multi_step;
  if (start) {
    if (run.flag == 0) {
      // A new run: its step carries no error of an earlier curl_exec.
      ClearErrors();
      tarvek_prof_res_start(&run.res);
      run.flag = 1;
    }
  } else {
    tarvek_prof_res_end(&run.res);
  }
  return 1;
}

int MultiClose(int start) {
  if (!start) return 1;
  tarvek_method_step& run = TARVEK_REQ(curl_multi_step);
  if (run.flag) tarvek_socket_send_type(PACKET_HTTPC_MULTI);
  FreeText(&run.name);
  FreeText(&run.stack);
  memset(&run, 0, sizeof(run));
  return 1;
}

}  // namespace

void tarvek_prof_httpc_result_false(tarvek_func* func, int httpc_type) {
  if (httpc_type == 2) {
    tarvek_prof_curl_multi_error(func);
    return;
  }
  if (httpc_type != 1) return;
  ClearErrors();
  if (!TARVEK_G(profile_curl_return_enabled) || func == nullptr || !func->result_flag ||
      func->result == nullptr) {
    return;
  }
  if (tarvek_zval_bool(func->result) == 0) {
    if (TARVEK_G(profile_curl_error_info_enabled)) {
      tarvek_prof_curl_error(func);
    } else {
      SetErrors(kReturnFalse, kReturnFalse);
    }
  } else if (TARVEK_G(profile_curl_error_info_enabled)) {
    tarvek_prof_curl_info(func);
  }
}

void tarvek_prof_curl_multi_error(tarvek_func* /*func*/) {}

void tarvek_prof_curl_error(tarvek_func* func) {
  if (func == nullptr) return;
  zval* handle = ResourceHandle(func);
  long code = 0;
  {
    tarvek_call_answer errno_answer("curl_errno", nullptr, handle);
    const zval* v = errno_answer.value();
    if (v != nullptr && Z_TYPE_P(v) == IS_LONG) code = Z_LVAL_P(v);
  }
  if (code == 0) {
    if (TARVEK_G(profile_curl_error_ignore_empty)) SetErrors(kReturnFalse, kReturnFalse);
    return;
  }
  tarvek_call_answer text("curl_error", nullptr, handle);
  const zval* t = text.value();
  Texts texts;
  tarvek_smart_str_concat_error_type(&texts.type, code, kReturnFalse);
  tarvek_smart_str_concat_error_message(
      &texts.message, code, t != nullptr && Z_TYPE_P(t) == IS_STRING ? Z_STRVAL_P(t) : nullptr);
  texts.Set();
}

void tarvek_prof_curl_info(tarvek_func* func) {
  if (func == nullptr) return;
  zval* handle = ResourceHandle(func);
  if (handle == nullptr) return;
  tarvek_call_answer info("curl_getinfo", nullptr, handle);
  const zval* v = info.value();
  if (v == nullptr || Z_TYPE_P(v) != IS_ARRAY) return;
  void* data;
  if (zend_hash_find(Z_ARRVAL_P(v), "http_code", sizeof("http_code"), &data) != SUCCESS) return;
  const zval* code = *static_cast<zval**>(data);
  if (Z_TYPE_P(code) != IS_LONG) return;
  const int32_t status = static_cast<int32_t>(static_cast<uint32_t>(Z_LVAL_P(code)));
  if (status <= 399) return;
  Texts texts;
  tarvek_smart_str_concat_error_type(&texts.type, status, kServerError);
  tarvek_smart_str_zval_array(&texts.message, Z_ARRVAL_P(v));
  texts.Set();
}

void tarvek_prof_curl_mtrace(tarvek_func* func) {
  if (!TARVEK_G(mtrace_auto_inject_enabled) || func == nullptr || func->z_resource == nullptr ||
      TARVEK_REQ(mtrace).mtid == 0) {
    return;
  }
  zval* handle = func->z_resource;
  zval* option;
  MAKE_STD_ZVAL(option);
  ZVAL_LONG(option, TARVEK_CURLOPT_HTTPHEADER);
  zval* lines;
  MAKE_STD_ZVAL(lines);
  array_init(lines);
  tarvek_mtrace_add_array(lines);
  zval** params[] = {&handle, &option, &lines};
  zval* result = nullptr;
  tarvek_zend_call_function("curl_setopt", nullptr, &result, params, 3);
  if (result != nullptr) zval_ptr_dtor(&result);
  zval_ptr_dtor(&option);
  zval_ptr_dtor(&lines);
}

void tarvek_prof_curl_mtrace_add_opt(tarvek_func* func, zval* array) {
  if (WantsTraceLines(func, array)) tarvek_mtrace_add_array(array);
}

int tarvek_prof_exec_curl_init(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return start ? InitStart(func, arg_top, arg_count) : InitEnd(func);
}

int tarvek_prof_exec_curl_setopt(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return start ? SetoptStart(func, arg_top, arg_count) : 1;
}

int tarvek_prof_exec_curl_setopt_array(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  return start ? SetoptArrayStart(func, arg_top, arg_count) : 1;
}

int tarvek_prof_exec_curl_exec(tarvek_func* func, zval* arg_top, int arg_count, int start) {
  if (TARVEK_G(shm_enabled)) tarvek_shm_control(start, TARVEK_STAT_HTTPC);
  return start ? ExecStart(func, arg_top, arg_count) : ExecEnd(func);
}

int tarvek_prof_exec_curl_multi(tarvek_func*, zval*, int, int start) { return MultiCall(start); }

int tarvek_prof_exec_curl_multi_close(tarvek_func*, zval*, int, int start) {
  return MultiClose(start);
}

void tarvek_httpc_register(void) {
#define TARVEK_HTTPC_REGISTER(routine)                                                          \
  __atomic_store_n(&tarvek_prof_exec_table[TARVEK_EXEC_##routine], &tarvek_prof_exec_##routine, \
                   __ATOMIC_RELEASE);
  TARVEK_HTTPC_ROUTINES(TARVEK_HTTPC_REGISTER)
#undef TARVEK_HTTPC_REGISTER
}
