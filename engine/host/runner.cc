#include "runner.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "fake_module.h"
#include "host_error.h"
#include "module_loader.h"
#include "php_ini.h"
#include "zval_json.h"

namespace tarvek::host {
namespace {

// The calling thread's request state: its request count since it attached, the number of the
// running request (0 outside one) and where the running request collects its records.
thread_local int64_t tl_request_count = 0;
thread_local int64_t tl_request = 0;
thread_local std::vector<engine::OutputRecord>* tl_collect = nullptr;

}  // namespace

constexpr int kMaxJsonDepth = 64;

namespace {

// Fills an array from a JSON object (keys through the symbol-table rule) or array (next index).
void FillArray(zval* array, const Json& value, int depth) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      zval* child = JsonToZval(item, depth + 1);
      zend_symtable_update(Z_ARRVAL_P(array), key.c_str(), static_cast<uint>(key.size() + 1),
                           &child, sizeof(zval*), nullptr);
    }
  } else {
    for (const Json& item : value) add_next_index_zval(array, JsonToZval(item, depth + 1));
  }
}

}  // namespace

// A new value (refcount 1, request memory) for a JSON value. Integers beyond a long become
// doubles, as PHP reads such literals; nesting deeper than kMaxJsonDepth becomes null.
zval* JsonToZval(const Json& value, int depth) {
  zval* z = nullptr;
  ALLOC_INIT_ZVAL(z);
  if (depth > kMaxJsonDepth) return z;
  switch (value.type()) {
    case Json::value_t::boolean:
      ZVAL_BOOL(z, value.get<bool>());
      break;
    case Json::value_t::number_integer:
      ZVAL_LONG(z, value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      if (value.get<uint64_t>() > static_cast<uint64_t>(LONG_MAX)) {
        ZVAL_DOUBLE(z, static_cast<double>(value.get<uint64_t>()));
      } else {
        ZVAL_LONG(z, static_cast<long>(value.get<uint64_t>()));
      }
      break;
    case Json::value_t::number_float:
      ZVAL_DOUBLE(z, value.get<double>());
      break;
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      ZVAL_STRINGL(z, text.data(), text.size(), 1);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      array_init(z);
      FillArray(z, value, depth);
      break;
    default:
      break;
  }
  return z;
}

Json ZvalToJson(const zval* z, int depth) {
  if (z == nullptr || depth > kMaxJsonDepth) return nullptr;
  switch (Z_TYPE_P(z)) {
    case IS_NULL:
      return nullptr;
    case IS_LONG:
      return static_cast<int64_t>(Z_LVAL_P(z));
    case IS_DOUBLE:
      return Z_DVAL_P(z);
    case IS_BOOL:
      return Z_LVAL_P(z) != 0;
    case IS_STRING:
      return std::string(Z_STRVAL_P(z), static_cast<size_t>(Z_STRLEN_P(z)));
    case IS_ARRAY: {
      HashTable* ht = Z_ARRVAL_P(z);
      Json list = Json::array();
      Json object = Json::object();
      bool is_list = true;
      HashPosition pos;
      zend_hash_internal_pointer_reset_ex(ht, &pos);
      void* data = nullptr;
      while (zend_hash_get_current_data_ex(ht, &data, &pos) == SUCCESS) {
        char* key = nullptr;
        uint key_length = 0;
        ulong index = 0;
        int kind = zend_hash_get_current_key_ex(ht, &key, &key_length, &index, 0, &pos);
        Json item = ZvalToJson(*static_cast<zval**>(data), depth + 1);
        std::string name = kind == HASH_KEY_IS_STRING
                               ? std::string(key, key_length > 0 ? key_length - 1 : 0)
                               : std::to_string(static_cast<long>(index));
        if (is_list && (kind != HASH_KEY_IS_LONG || index != list.size())) is_list = false;
        if (is_list) list.push_back(item);
        object[name] = std::move(item);
        zend_hash_move_forward_ex(ht, &pos);
      }
      return is_list ? list : object;
    }
    default:
      return zend_zval_type_name(z);
  }
}

namespace {

std::optional<std::string> ServerString(const Json& server, const char* key) {
  auto it = server.find(key);
  if (it == server.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the operations of one request act on.
class Request final : public RequestContext {
 public:
  explicit Request(RequestResult& result) : result_(result) {}
  ~Request() override { ReleaseVars(); }

  void Call(const std::string& function, const std::vector<Argument>& args,
            const std::string& keep_as) override {
    Owned owned;
    std::vector<zval*> values = Values(args, &owned.values);
    zval* result = engine::CallFunction(function, values);
    owned.Release();
    RethrowBodyError(&result);
    if (result == nullptr) throw HostError("call to undefined function " + function + "()");
    KeepResult(keep_as, result);
  }

  void CallMethod(const std::string& object_var, const std::string& class_name,
                  const std::string& method, const std::vector<Argument>& args,
                  const std::string& keep_as) override {
    Owned owned;
    std::vector<zval*> values = Values(args, &owned.values);
    // The variable's own zval is $this.
    zval* result = object_var.empty() ? engine::CallStatic(class_name, method, values)
                                      : engine::CallMethod(Var(object_var), method, values);
    owned.Release();
    RethrowBodyError(&result);
    if (result == nullptr) {
      throw HostError("call to undefined method " +
                      (object_var.empty() ? class_name + "::" : "$" + object_var + "->") + method +
                      "()");
    }
    KeepResult(keep_as, result);
  }

  void New(const std::string& class_name, const std::vector<Argument>& args,
           const std::string& keep_as) override {
    zend_class_entry* ce =
        zend_fetch_class(class_name.c_str(), static_cast<uint>(class_name.size()), 0);
    if (ce == nullptr) zend_error(E_ERROR, "Class '%s' not found", class_name.c_str());
    zval* object = nullptr;
    MAKE_STD_ZVAL(object);
    object_init_ex(object, ce);
    Owned owned;
    owned.values.push_back(object);  // released when a fatal error unwinds the constructor
    bool has_constructor = false;
    for (zend_class_entry* c = ce; c != nullptr && !has_constructor; c = c->parent) {
      has_constructor =
          zend_hash_exists(&c->function_table, "__construct", sizeof("__construct")) != 0;
    }
    if (has_constructor) {
      std::vector<zval*> values = Values(args, &owned.values);
      zval* result = engine::CallMethod(object, "__construct", values);
      RethrowBodyError(&result);
      if (result != nullptr) zval_ptr_dtor(&result);
    }
    Z_ADDREF_P(object);  // the kept reference; `owned` drops the runner's own
    KeepResult(keep_as, object);
  }

  void Include(int kind, const std::string& target, const std::vector<Operation>& body,
               int64_t compile_ms, const std::string& keep_as) override {
    engine::IncludeSpec spec;
    spec.kind = kind;
    spec.target = target;
    spec.compile_ms = compile_ms;
    spec.body = [this, &body](const engine::UserCall&) { return RunIncluded(body); };
    zval* result = engine::IncludeOrEval(spec);
    RethrowBodyError(&result);
    KeepResult(keep_as, result);
  }

  void Throw(const std::string& class_name, const std::string& message, int64_t code) override {
    zend_class_entry* ce =
        zend_fetch_class(class_name.c_str(), static_cast<uint>(class_name.size()), 0);
    if (ce == nullptr) zend_error(E_ERROR, "Class '%s' not found", class_name.c_str());
    zend_throw_exception(ce, message.c_str(), static_cast<long>(code));
  }

  void Try(const std::vector<Operation>& body, const std::string& catch_class,
           const std::string& as, const std::vector<Operation>& handler) override {
    RunSequence(body);
    zval* ex = EG(exception);
    if (ex == nullptr) return;
    zend_class_entry* ce =
        zend_fetch_class(catch_class.c_str(), static_cast<uint>(catch_class.size()), 0);
    if (ce == nullptr || !instanceof_function(zend_get_class_entry(ex), ce)) return;
    Z_ADDREF_P(ex);
    zend_clear_exception();
    Keep(as, ex);
    RunSequence(handler);
  }

  void TriggerError(const std::string& message, int level) override {
    zval* text = engine::MakeString(message);
    zval* kind = engine::MakeLong(level);
    Owned owned;
    owned.values = {text, kind};
    zval* result = engine::CallFunction("trigger_error", {text, kind});
    owned.Release();
    if (result != nullptr) zval_ptr_dtor(&result);
  }

  void FailNext(const std::string& name, const FakeFailure& failure) override {
    FailNextFakeCall(name, failure);
  }

  void DeclareFunction(const std::string& name, const std::vector<std::string>& params,
                       const std::vector<Operation>& body, int64_t duration_ms) override {
    engine::UserFunctionSpec spec;
    spec.name = name;
    spec.params = params;
    spec.body = [this, params, body, duration_ms](const engine::UserCall& call) {
      return RunBody(params, body, duration_ms, call);
    };
    if (!engine::DeclareUserFunction(spec)) {
      throw HostError("cannot redeclare " + name + "()");
    }
  }

  void Return(const Argument& value) override {
    if (depth_ == 0) throw HostError("return outside a function or included code");
    zval* result = value.is_var ? Var(value.var) : JsonToZval(value.literal, 0);
    if (value.is_var) Z_ADDREF_P(result);
    returned_ = result;
  }

  void SetLine(uint32_t line) override { engine::SetCurrentLine(line); }

  bool IniSet(const std::string& key, const std::string& value,
              const std::string& keep_as) override {
    bool ok = zend_alter_ini_entry(key.c_str(), static_cast<uint>(key.size() + 1), value.c_str(),
                                   static_cast<uint>(value.size()), PHP_INI_USER,
                                   PHP_INI_STAGE_RUNTIME) == SUCCESS;
    result_.ini_sets.push_back({key, value, ok});
    Keep(keep_as, engine::MakeBool(ok));
    return ok;
  }

  void SetResponseCode(int code) override { SG(sapi_headers).http_response_code = code; }

  void AdvanceClock(int64_t ms, int64_t cpu_ms) override { AdvanceFakeClock(ms, cpu_ms); }

  // Hands the kept variables back as JSON and releases them (before the request ends).
  void ReleaseVars() {
    for (auto& [name, z] : scopes_.front()) {
      result_.vars[name] = ZvalToJson(z, 0);
      zval_ptr_dtor(&z);
    }
    scopes_.front().clear();
  }

  // Runs one operation at its line.
  void RunOp(const Operation& op) {
    if (op.line != 0) SetLine(op.line);
    op.run(*this);
  }

 private:
  using Scope = std::vector<std::pair<std::string, zval*>>;

  // Values the runner made for one call, released after it (also when a fatal error unwinds).
  struct Owned {
    std::vector<zval*> values;
    ~Owned() { Release(); }
    void Release() {
      for (zval* z : values) zval_ptr_dtor(&z);
      values.clear();
    }
  };

  // Keeps a call's result, unless the call threw: then the result is dropped, as PHP discards
  // the value of a call that threw.
  void KeepResult(const std::string& name, zval* result) {
    if (EG(exception) != nullptr) {
      zval_ptr_dtor(&result);
      return;
    }
    Keep(name, result);
  }

  // Runs operations in order until one returns or throws; errors go to the caller.
  void RunSequence(const std::vector<Operation>& ops) {
    for (const Operation& op : ops) {
      RunOp(op);
      if (returned_ != nullptr || EG(exception) != nullptr) break;
    }
  }

  // Runs the operations of code that runs inside an engine call (a function body, included
  // code): until one returns or throws. An error stops them and is kept to be raised once the
  // engine call has returned, so no engine frame is left behind. Gives what a "return" handed.
  zval* RunNested(const std::vector<Operation>& ops) {
    struct Depth {
      Request* r;
      zval* saved;
      ~Depth() {
        r->depth_--;
        if (r->returned_ != nullptr && std::uncaught_exceptions() > 0) {
          zval_ptr_dtor(&r->returned_);
        }
        r->returned_ = saved;
      }
    } depth{this, returned_};
    depth_++;
    returned_ = nullptr;
    for (const Operation& op : ops) {
      if (!body_error_.empty()) break;
      try {
        RunOp(op);
      } catch (const HostError& e) {
        body_error_ = op.where + ": " + e.what();
      }
      if (returned_ != nullptr || EG(exception) != nullptr) break;
    }
    return std::exchange(returned_, nullptr);
  }

  zval* RunIncluded(const std::vector<Operation>& ops) { return RunNested(ops); }

  std::vector<zval*> Values(const std::vector<Argument>& args, std::vector<zval*>* owned) {
    std::vector<zval*> values;
    for (const Argument& arg : args) {
      if (arg.is_var) {
        values.push_back(Var(arg.var));
      } else {
        owned->push_back(JsonToZval(arg.literal, 0));
        values.push_back(owned->back());
      }
    }
    return values;
  }

  // A user function's body: its own variables (the parameters, each holding its argument), its
  // operations until one returns, then its duration on the clock. An error inside stops the body
  // and is raised again once the call has returned, so no engine frame is left behind.
  // A thrown exception stops the body: the call gives null and the caller sees the exception.
  zval* RunBody(const std::vector<std::string>& params, const std::vector<Operation>& body,
                int64_t duration_ms, const engine::UserCall& call) {
    Scope scope;
    for (size_t i = 0; i < params.size(); i++) {
      zval* value = i < call.args.size() ? call.args[i] : engine::MakeNull();
      if (i < call.args.size()) Z_ADDREF_P(value);
      scope.emplace_back(params[i], value);
    }
    scopes_.push_back(std::move(scope));
    // The function's variables go when it ends, also when a fatal error unwinds it.
    struct PopScope {
      std::vector<Scope>& scopes;
      ~PopScope() {
        for (auto& [name, z] : scopes.back()) zval_ptr_dtor(&z);
        scopes.pop_back();
      }
    } pop{scopes_};
    zval* result = RunNested(body);
    if (result != nullptr && EG(exception) != nullptr) zval_ptr_dtor(&result);
    AdvanceFakeClock(duration_ms, 0);
    return result;
  }

  // Raises the error of a function body that failed during the call, releasing the call's result.
  void RethrowBodyError(zval** result) {
    if (body_error_.empty()) return;
    if (*result != nullptr) zval_ptr_dtor(result);
    std::string error = std::move(body_error_);
    body_error_.clear();
    throw HostError(error);
  }

  zval* Var(const std::string& name) {
    for (auto& [n, z] : scopes_.back()) {
      if (n == name) return z;
    }
    throw HostError("variable \"" + name + "\" holds nothing");
  }

  void Keep(const std::string& name, zval* z) {
    if (name.empty()) {
      zval_ptr_dtor(&z);
      return;
    }
    for (auto& [n, old] : scopes_.back()) {
      if (n == name) {
        zval_ptr_dtor(&old);
        old = z;
        return;
      }
    }
    scopes_.back().emplace_back(name, z);
  }

  RequestResult& result_;
  // The script's variables (in the order first kept), then those of each running function.
  std::vector<Scope> scopes_ = std::vector<Scope>(1);
  zval* returned_ = nullptr;  // the running body's result once it returned
  int depth_ = 0;             // function bodies and included code running
  std::string body_error_;    // the first error inside a function body or included code
};

zval* NewArray(const Json& value) {
  zval* array = nullptr;
  MAKE_STD_ZVAL(array);
  array_init(array);
  FillArray(array, value, 0);
  return array;
}

// The request arrays of a script, made at request start (the engine releases them at its end).
void PopulateRequestArrays(const Script& script) {
  PG(http_globals)[TRACK_VARS_SERVER] = NewArray(script.server);
  PG(http_globals)[TRACK_VARS_GET] = NewArray(script.get);
  PG(http_globals)[TRACK_VARS_POST] = NewArray(script.post);
  PG(http_globals)[TRACK_VARS_COOKIE] = NewArray(script.cookie);
  PG(http_globals)[TRACK_VARS_FILES] = NewArray(script.files);
  PG(http_globals)[TRACK_VARS_ENV] = NewArray(Json::object());
  zval* request = NewArray(script.get);
  FillArray(request, script.post, 0);
  PG(http_globals)[TRACK_VARS_REQUEST] = request;
}

}  // namespace

std::string ToJsonLine(const Record& record) {
  const engine::OutputRecord& out = record.out;
  Json line = Json::object();
  switch (out.kind) {
    case engine::OutputKind::kLog:
      line["log"] = out.text;
      line["thread"] = out.thread;
      break;
    case engine::OutputKind::kError:
      line["error"] = out.text;
      line["level"] = out.level;
      line["thread"] = out.thread;
      break;
    case engine::OutputKind::kWrite:
      line["output"] = out.text;
      line["thread"] = out.thread;
      break;
    case engine::OutputKind::kInfoHeader:
      line["info_header"] = out.cells;
      break;
    case engine::OutputKind::kInfoRow:
      line["info"] = out.cells;
      break;
    case engine::OutputKind::kLeak: {
      if (out.leaked_blocks == 0) return {};
      Json leaked = Json::array();
      for (const engine::LeakedBlock& block : out.leaked) {
        leaked.push_back(Json{{"size", block.size}, {"text", block.text}});
      }
      line["leak"] = Json{{"request", record.request},    {"thread", out.thread},
                          {"blocks", out.leaked_blocks},  {"bytes", out.leaked_bytes},
                          {"bailed_out", out.bailed_out}, {"leaked", std::move(leaked)}};
      break;
    }
    case engine::OutputKind::kCookie:
      line["cookie"] = Json{{"name", out.cookie.name},        {"value", out.cookie.value},
                            {"expires", out.cookie.expires},  {"path", out.cookie.path},
                            {"domain", out.cookie.domain},    {"secure", out.cookie.secure},
                            {"httponly", out.cookie.httponly}};
      line["thread"] = out.thread;
      break;
    default:
      return {};
  }
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> RequestResult::Logs() const {
  std::vector<std::string> logs;
  for (const engine::OutputRecord& record : output) {
    if (record.kind == engine::OutputKind::kLog) logs.push_back(record.text);
  }
  return logs;
}

Host::Host(zend_module_entry* module, const TimeSeam& seam) : module_(module) {
  if (module_ == nullptr) throw HostError("no module entry");
  std::string why = engine::RegisterModule(module_);
  if (!why.empty()) {
    throw HostError(std::string("module ") + (module_->name != nullptr ? module_->name : "?") +
                    " refused: " + why);
  }
  clock_ = std::make_unique<FakeClockInstall>(seam);
  // Compiles of include/require/eval take their time on the fake clock.
  engine::SetCompileClock([](int64_t ms) { AdvanceFakeClock(ms, 0); });
  // The Host keeps its own list; the engine keeps none, so long runs do not grow it.
  engine::SetOutputHook([this](const engine::OutputRecord& record) { OnRecord(record); },
                        /*keep=*/false);
}

std::unique_ptr<Host> Host::Open(const std::string& path) {
  LoadedModule loaded = LoadModuleFile(path);
  return std::make_unique<Host>(loaded.entry, loaded.seam);
}

Host::~Host() {
  try {
    Shutdown();
  } catch (const HostError&) {
    // Shutdown reports nothing a destructor could act on.
  }
  // A module left registered cannot be registered again by a later Host: say why.
  std::string why = engine::UnregisterModule(module_);
  if (!why.empty())
    std::fprintf(stderr, "host: module %s stays registered: %s\n", module_->name, why.c_str());
  engine::SetOutputHook(nullptr);
  engine::SetCompileClock(nullptr);
}

void Host::SetIni(const std::string& key, const std::string& value) {
  for (auto& [k, v] : ini_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  ini_.emplace_back(key, value);
}

void Host::SetIni(const IniSettings& settings) {
  for (const auto& [key, value] : settings) SetIni(key, value);
}

void Host::SetSink(std::function<void(const Record&)> sink, bool keep) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
  keep_ = keep || !sink_;
}

void Host::Startup() {
  if (started_) return;
  engine::SetConfiguration(std::map<std::string, std::string>(ini_.begin(), ini_.end()));
  if (engine::CurrentThreadNumber() < 0) {
    engine::ThreadAttach();
    attached_by_startup_ = true;
    ResetFakeClock();
    tl_request_count = 0;
  }
  int status = engine::ModuleStartup(module_);
  if (status != SUCCESS) {
    throw HostError(std::string("module start of ") + module_->name + " failed");
  }
  started_ = true;
}

void Host::Shutdown() {
  if (started_) {
    started_ = false;
    engine::ModuleShutdown(module_);
  }
  if (attached_by_startup_) {
    attached_by_startup_ = false;
    engine::ThreadDetach();
  }
}

RequestResult Host::Run(const Script& script) {
  RequestResult result;
  result.thread = engine::CurrentThreadNumber();
  if (result.thread < 0) throw HostError("a request needs an attached thread (HostThread)");
  result.request = ++tl_request_count;
  tl_request = result.request;
  tl_collect = &result.output;

  engine::RequestData data;
  data.argv = script.argv;
  data.request_method = ServerString(script.server, "REQUEST_METHOD");
  data.request_uri = ServerString(script.server, "REQUEST_URI");
  data.query_string = ServerString(script.server, "QUERY_STRING");
  data.http_response_code = 200;
  data.script_file = script.origin;
  data.populate = [&script] { PopulateRequestArrays(script); };
  {
    Request request(result);
    if (engine::RequestStartup(data) != SUCCESS) {
      result.error = script.origin + ": request start failed";
    }
    // A fatal error (also an exception that reached the top) ends the operations; the request
    // still ends normally.
    try {
      for (const Operation& op : script.ops) {
        if (!result.ok()) break;
        try {
          request.RunOp(op);
        } catch (const HostError& e) {
          result.error = op.where + ": " + e.what();
        }
        if (result.ok()) engine::RaiseUncaughtException();
      }
    } catch (const engine::Bailout& bailout) {
      result.bailed_out = true;
      result.fatal_error = bailout.message;
    }
    request.ReleaseVars();
  }
  engine::RequestShutdown();

  for (const engine::OutputRecord& record : result.output) {
    if (record.kind == engine::OutputKind::kLeak) {
      result.leaked_blocks = record.leaked_blocks;
      result.leaked_bytes = record.leaked_bytes;
      result.leaked = record.leaked;
    } else if (record.kind == engine::OutputKind::kCookie) {
      result.cookies.push_back(record.cookie);
    }
  }
  tl_collect = nullptr;
  tl_request = 0;
  return result;
}

std::vector<engine::OutputRecord> Host::Info() {
  std::vector<engine::OutputRecord> records;
  if (module_->info_func == nullptr) return records;
  std::vector<engine::OutputRecord>* outer = tl_collect;
  tl_collect = &records;
  try {
    module_->info_func(module_);
  } catch (const engine::Bailout&) {
    // A fatal error ends the table; what it printed so far stays.
  }
  tl_collect = outer;
  return records;
}

std::vector<Record> Host::TakeOutput() {
  MutexLock lock(mu_);
  return std::exchange(records_, {});
}

void Host::OnRecord(const engine::OutputRecord& record) {
  if (tl_collect != nullptr) tl_collect->push_back(record);
  Record kept{record, tl_request};
  MutexLock lock(mu_);
  if (sink_) sink_(kept);
  if (keep_) records_.push_back(std::move(kept));
}

HostThread::HostThread(Host& /*host*/) {
  engine::ThreadAttach();
  number_ = engine::CurrentThreadNumber();
  ResetFakeClock();
  tl_request_count = 0;
}

HostThread::~HostThread() { engine::ThreadDetach(); }

}  // namespace tarvek::host
