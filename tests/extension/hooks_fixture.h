// Shared by the method-step and engine-hook tests: a started module whose step packets are read
// back by the agent's readers and written as one line each, and a small test module of native
// functions that a script calls to make slow native calls, raise engine errors and declare the
// user code that scripts cannot (a recursive function, a closure); a user class Foo with a static
// method bar and a method baz, each taking 1500 ms of the fake clock.
//
// Packet lines (the request's start and end packets are left out):
//   10 <type> | <message>
//   11 <title> | <description> <index>/<parent> <elapsed>ms
//   12 <method> <index>/<parent> <elapsed>ms
//   39 <stack>
#ifndef TARVEK_TESTS_EXTENSION_HOOKS_FIXTURE_H_
#define TARVEK_TESTS_EXTENSION_HOOKS_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "module_fixture.h"
#include "php.h"

namespace tarvek::testing {

// A native function of a 300-byte name.
inline const std::string& LongNativeName() {
  static const std::string name = "h" + std::string(299, 'x');
  return name;
}

// hooks_slow(...): takes 1000 ms; any arguments.
inline void zif_hooks_slow(INTERNAL_FUNCTION_PARAMETERS) {
  host::AdvanceFakeClock(1000);
  RETURN_TRUE;
}

// hooks_nested(): calls hooks_slow as a callback, then takes 500 ms of its own.
inline void zif_hooks_nested(INTERNAL_FUNCTION_PARAMETERS) {
  zval name;
  INIT_ZVAL(name);
  ZVAL_STRING(&name, "hooks_slow", 1);
  zval* result = nullptr;
  call_user_function_ex(EG(function_table), nullptr, &name, &result, 0, nullptr, 0, nullptr);
  if (result != nullptr) zval_ptr_dtor(&result);
  zval_dtor(&name);
  host::AdvanceFakeClock(500);
  RETURN_TRUE;
}

// hooks_error(type, text, number): zend_error(type, "x %s %ld", text, number).
inline void zif_hooks_error(INTERNAL_FUNCTION_PARAMETERS) {
  long type = 0;
  char* text = nullptr;
  int text_len = 0;
  long number = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "lsl", &type, &text, &text_len, &number) == FAILURE) {
    return;
  }
  zend_error(static_cast<int>(type), "x %s %ld", text, number);
  RETURN_TRUE;
}

// hooks_declare_recursive(): declares rec(), which calls itself once; each level takes 1100 ms.
inline void zif_hooks_declare_recursive(INTERNAL_FUNCTION_PARAMETERS) {
  engine::UserFunctionSpec spec;
  spec.name = "rec";
  spec.body = [](const engine::UserCall&) -> zval* {
    static thread_local int depth = 0;
    if (depth == 0) {
      ++depth;
      zval* inner = engine::CallFunction("rec", {});
      if (inner != nullptr) zval_ptr_dtor(&inner);
      --depth;
    }
    host::AdvanceFakeClock(1100);
    return nullptr;
  };
  RETURN_BOOL(engine::DeclareUserFunction(spec));
}

// hooks_declare_closure(): declares a closure callable as "cl", taking 1500 ms.
inline void zif_hooks_declare_closure(INTERNAL_FUNCTION_PARAMETERS) {
  engine::UserFunctionSpec spec;
  spec.name = "cl";
  spec.closure = true;
  spec.body = [](const engine::UserCall&) -> zval* {
    host::AdvanceFakeClock(1500);
    return nullptr;
  };
  RETURN_BOOL(engine::DeclareUserFunction(spec));
}

// Registers the test module and the class Foo once per process; both stay known to every later
// Host.
inline void RegisterHooksTestCode() {
  static const zend_function_entry functions[] = {
      {"hooks_slow", zif_hooks_slow, nullptr, 0, 0},
      {"hooks_nested", zif_hooks_nested, nullptr, 0, 0},
      {"hooks_error", zif_hooks_error, nullptr, 0, 0},
      {"hooks_declare_recursive", zif_hooks_declare_recursive, nullptr, 0, 0},
      {"hooks_declare_closure", zif_hooks_declare_closure, nullptr, 0, 0},
      {LongNativeName().c_str(), zif_hooks_slow, nullptr, 0, 0},
      PHP_FE_END};
  static zend_module_entry module = TestModuleEntry("hooks_test", functions);
  static const std::string registered = engine::RegisterModule(&module);
  ASSERT_EQ(registered, "");
  static const bool foo = [] {
    engine::ThreadAttach();
    auto slow = [](const engine::UserCall&) -> zval* {
      host::AdvanceFakeClock(1500);
      return nullptr;
    };
    engine::UserClassSpec spec;
    spec.name = "Foo";
    spec.methods.push_back({"bar", {}, slow, "/foo.php", 3, /*is_static=*/true});
    spec.methods.push_back({"baz", {}, slow, "/foo.php", 9});
    engine::RegisterUserClass(spec);
    engine::ThreadDetach();
    return true;
  }();
  ASSERT_TRUE(foo);
}

// One step packet as a line.
inline std::string RenderStep(const Packet& p) {
  auto place = [](const pack::udp::AbstractPack& a) {
    return " " + std::to_string(a.Index) + "/" + std::to_string(a.Parent) + " " +
           std::to_string(a.Elapsed) + "ms";
  };
  switch (p.type) {
    case 10: {
      auto e = Decode<pack::udp::UdpTxErrorPack>(p);
      return e == nullptr ? "?" : "10 " + e->ErrorType + " | " + e->ErrorMessage;
    }
    case 11: {
      auto m = Decode<pack::udp::UdpTxMessagePack>(p);
      return m == nullptr ? "?" : "11 " + m->Hash + " | " + m->Desc + place(*m);
    }
    case 12: {
      auto m = Decode<pack::udp::UdpTxMethodPack>(p);
      return m == nullptr ? "?" : "12 " + m->Method + place(*m);
    }
    case 39: {
      auto s = Decode<pack::udp::UdpActiveStackPack1>(p);
      return s == nullptr ? "?" : "39 " + s->Stack;
    }
    default:
      return std::to_string(p.type);
  }
}

class HooksFixture : public ModuleFixture {
 protected:
  void SetUp() override { RegisterHooksTestCode(); }

  // One request of `ops` (the members of a JSON list) from the file `file`; its step packets as
  // lines. The request must end with no request memory left.
  std::vector<std::string> Steps(const std::string& ops, const std::string& file = "/a.php") {
    sink_.Drain();
    last_ = host_->Run(host::ParseScript("{\"ops\": [" + ops + "]}", file));
    EXPECT_TRUE(last_.ok()) << last_.error;
    EXPECT_EQ(last_.leaked_blocks, 0u) << "request memory left at request end";
    std::vector<std::string> lines;
    packets_ = Received();
    for (const Packet& p : packets_) {
      if (p.type != 1 && p.type != 254 && p.type != 255) lines.push_back(RenderStep(p));
    }
    return lines;
  }

  host::RequestResult last_;
  std::vector<Packet> packets_;  // every packet of the last request
};

}  // namespace tarvek::testing

#endif  // TARVEK_TESTS_EXTENSION_HOOKS_FIXTURE_H_
