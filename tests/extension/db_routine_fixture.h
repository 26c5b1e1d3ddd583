// Shared by the connect and SQL routine tests: a started module whose packets go to a loopback
// sink, one request per case, and the routines driven as the wrappers drive them: a descriptor of
// the call, an argument array built by the case, the start call, then the end call with the
// result. Links are resources of a test type or objects of a test class; the drivers' error
// functions are not there, so every driver's error-info switch is off and a false result gives
// the fixed texts. Every request ends with a leak report of zero.
#ifndef TARVEK_TESTS_EXTENSION_DB_ROUTINE_FIXTURE_H_
#define TARVEK_TESTS_EXTENSION_DB_ROUTINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lang/pack/udp/tx_db_packs.h"
#include "engine/runtime.h"
#include "module_fixture.h"
#include "tarvek_call.h"
#include "tarvek_dispatch.h"
#include "tarvek_registry.h"
#include "tarvek_value.h"

namespace tarvek::testing {

// A step routine as the dispatch table holds it.
using Routine = tarvek_prof_exec_func;

// A call's argument array in request memory; released by the destructor.
struct Args {
  Args() {
    MAKE_STD_ZVAL(z);
    array_init(z);
  }
  ~Args() { zval_ptr_dtor(&z); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  Args& Str(const std::string& text) {
    add_next_index_stringl(z, text.data(), static_cast<uint>(text.size()), 1);
    return *this;
  }
  Args& Long(long n) {
    add_next_index_long(z, n);
    return *this;
  }
  Args& Null() {
    add_next_index_null(z);
    return *this;
  }
  // Shares value (one more reference), as the engine passes a variable.
  Args& Share(zval* value) {
    Z_ADDREF_P(value);
    add_next_index_zval(z, value);
    return *this;
  }
  int Count() const { return static_cast<int>(zend_hash_num_elements(Z_ARRVAL_P(z))); }
  zval* z = nullptr;
};

// A new array value (one reference) of the texts and numbers given, by position, or under the
// string keys given with them.
inline zval* NewArray(std::initializer_list<std::pair<const char*, zval*>> items) {
  zval* array;
  MAKE_STD_ZVAL(array);
  array_init(array);
  for (const auto& [key, value] : items) {
    if (key == nullptr) {
      add_next_index_zval(array, value);
    } else {
      add_assoc_zval(array, key, value);
    }
  }
  return array;
}

// The descriptor of one call, emptied and named as the call hooks name it.
struct Call {
  explicit Call(const char* full_name, zval* object = nullptr) {
    tarvek_func_ctor_ptr(&func);
    func.full_name = estrdup(full_name);
    const char* colon = strstr(full_name, "::");
    func.name = estrdup(colon != nullptr ? colon + 2 : full_name);
    if (colon != nullptr) {
      func.class_name = estrndup(full_name, static_cast<uint>(colon - full_name));
      func.call_type = 0;
    } else {
      func.call_type = 2;
    }
    func.owned_texts =
        TARVEK_FUNC_OWNS_NAME | TARVEK_FUNC_OWNS_CLASS_NAME | TARVEK_FUNC_OWNS_FULL_NAME;
    func.object = object;
    func.class_object = object != nullptr ? reinterpret_cast<intptr_t>(object) : 0;
  }
  ~Call() { tarvek_func_dtor_ptr(&func); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The start call with the arguments (their count unless told otherwise); its return value.
  int Start(Routine routine, Args& args, int count = -1) {
    return routine(&func, args.z, count < 0 ? args.Count() : count, 1);
  }
  // The end call with the function's result (none: the native call gave none).
  int End(Routine routine, zval* result, int count = 0) {
    func.result = result;
    return routine(&func, nullptr, count, 0);
  }
  void Run(Routine routine, Args& args, zval* result) {
    Start(routine, args);
    End(routine, result, args.Count());
  }

  tarvek_func func;
};

// What a case reads back of one database packet.
struct DbPacket {
  int type = 0;
  std::string dbc;
  std::string sql;
  std::string param;
  std::string error_type;
  std::string error_message;
};

// The connection registry from the newest entry: "key/type/references/text" ("-" for no text).
inline std::string Connections() {
  std::string out;
  for (const tarvek_llist_node* node = TARVEK_REQ(db_step).con_list; node != nullptr;
       node = node->next) {
    const auto* con = static_cast<const tarvek_db_con*>(node->data);
    if (!out.empty()) out += ' ';
    out += std::to_string(con->id) + "/" + std::to_string(con->db_type) + "/" +
           std::to_string(con->ref_count) + "/" + (con->con_str != nullptr ? con->con_str : "-");
  }
  return out;
}

class DbRoutineFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> ini;
    for (const char* word : {"mysql", "mysqli", "pdo", "pgsql", "oci8", "mssql", "sqlsrv", "redis",
                             "cubrid", "odbc"}) {
      ini[std::string("tarvek.profile_") + word + "_error_info_enabled"] = "0";
    }
    Start(ini);
  }

  void BeginRequest() {
    ASSERT_EQ(engine::RequestStartup(engine::RequestData{}), SUCCESS);
    host_->TakeOutput();
    sink_.Drain();
  }

  // Ends the request (the leak report must be zero) and reads back every database packet it sent
  // with the agent's readers; log lines of the request go to `logs`.
  std::vector<DbPacket> EndRequest(std::vector<std::string>* logs = nullptr) {
    values_.clear();
    engine::RequestShutdown();
    int reports = 0;
    for (const host::Record& r : host_->TakeOutput()) {
      if (r.out.kind == engine::OutputKind::kLog && logs != nullptr) logs->push_back(r.out.text);
      if (r.out.kind == engine::OutputKind::kError) ADD_FAILURE() << "engine error: " << r.out.text;
      if (r.out.kind != engine::OutputKind::kLeak) continue;
      ++reports;
      EXPECT_EQ(r.out.leaked_blocks, 0u) << r.out.leaked_bytes << " bytes left at request end";
    }
    EXPECT_EQ(reports, 1);
    raw_.clear();
    std::vector<DbPacket> out;
    for (const auto& datagram : sink_.Drain()) {
      raw_.emplace_back(datagram.begin(), datagram.end());
      for (const Packet& p : SplitDatagram(datagram)) {
        DbPacket d;
        d.type = p.type;
        if (p.type == PACKET_DB_CONN_WIRE) {
          auto pack = Decode<pack::udp::UdpTxDbcPack>(p);
          if (pack == nullptr) continue;
          d.dbc = pack->Dbc;
          d.error_type = pack->ErrorType;
          d.error_message = pack->ErrorMessage;
        } else if (p.type == PACKET_DB_SQL_WIRE) {
          auto pack = Decode<pack::udp::UdpTxSqlPack>(p);
          if (pack == nullptr) continue;
          d.dbc = pack->Dbc;
          d.sql = pack->Sql;
          d.error_type = pack->ErrorType;
          d.error_message = pack->ErrorMessage;
        } else if (p.type == PACKET_SQL_PARAM_WIRE) {
          auto pack = Decode<pack::udp::UdpTxSqlParamPack>(p);
          if (pack == nullptr) continue;
          d.dbc = pack->Dbc;
          d.sql = pack->Sql;
          d.param = pack->Param;
          d.error_type = pack->ErrorType;
          d.error_message = pack->ErrorMessage;
        } else {
          continue;
        }
        out.push_back(std::move(d));
      }
    }
    return out;
  }

  // Changes a setting for the running request, as a script would.
  static void SetIni(const std::string& name, const std::string& value) {
    ASSERT_EQ(
        zend_alter_ini_entry(name.c_str(), static_cast<uint>(name.size() + 1), value.c_str(),
                             static_cast<uint>(value.size()), PHP_INI_USER, PHP_INI_STAGE_RUNTIME),
        SUCCESS)
        << name;
  }

  // (Public: the cases' argument builders make values too.)
 public:
  static std::string Text(const char* text) { return text != nullptr ? text : "-"; }

  // A new resource of the test link type (or of another type), or an object of the test class;
  // released at request end.
  zval* NewLink(bool other_type = false) {
    static const int link_type =
        zend_register_list_destructors_ex(nullptr, nullptr, "db routine test link", 0);
    static const int other =
        zend_register_list_destructors_ex(nullptr, nullptr, "db routine test file", 0);
    static int payload = 0;
    zval* value = Keep();
    ZEND_REGISTER_RESOURCE(value, &payload, other_type ? other : link_type);
    return value;
  }
  zval* NewObject() {
    static zend_class_entry* ce = [] {
      zend_class_entry tmp;
      INIT_CLASS_ENTRY(tmp, "DbRoutineTestLink", nullptr);
      return zend_register_internal_class(&tmp);
    }();
    zval* value = Keep();
    object_init_ex(value, ce);
    return value;
  }
  zval* False() {
    zval* value = Keep();
    ZVAL_BOOL(value, 0);
    return value;
  }
  zval* True() {
    zval* value = Keep();
    ZVAL_BOOL(value, 1);
    return value;
  }
  // A value kept for the request (the case's own variable).
  zval* Keep(zval* value = nullptr) {
    if (value == nullptr) MAKE_STD_ZVAL(value);
    values_.emplace_back(value);
    return value;
  }

 protected:
  static int64_t Id(const zval* resource) { return Z_LVAL_P(resource); }
  static int64_t Handle(const zval* object) { return tarvek_zval_object_key(object); }
  static int64_t Address(const zval* object) { return reinterpret_cast<intptr_t>(object); }

  // The datagrams of the last request, whole.
  std::vector<std::string> raw_;

  static constexpr int PACKET_DB_CONN_WIRE = 2;
  static constexpr int PACKET_DB_SQL_WIRE = 4;
  static constexpr int PACKET_SQL_PARAM_WIRE = 14;

 private:
  struct Release {
    void operator()(zval* value) const { zval_ptr_dtor(&value); }
  };
  std::vector<std::unique_ptr<zval, Release>> values_;
};

}  // namespace tarvek::testing

#endif  // TARVEK_TESTS_EXTENSION_DB_ROUTINE_FIXTURE_H_
