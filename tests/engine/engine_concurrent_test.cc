// Engine threads side by side: each has its own globals, settings, argument stack and request
// memory; many requests on two threads leave no request memory behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using testing::enginetest_module_entry;

// One thread's requests: each changes a setting as a script would, calls functions, logs a
// line and checks that its own values, not the other thread's, are seen.
void RunRequests(const std::string& name, int requests, int* failures) {
  ThreadAttach();
  for (int i = 0; i < requests; i++) {
    RequestStartup({});
    std::string value = name + std::to_string(i);
    zval* setting = MakeString("enginetest.text");
    zval* text = MakeString(value);
    zval* set = CallFunction("enginetest_set", {setting, text});
    zval* echo = CallFunction("enginetest_echo", {text});
    if (Z_LVAL_P(set) != 1 || std::string(testing::Globals()->text) != value ||
        std::string(Z_STRVAL_P(echo)) != value) {
      (*failures)++;
    }
    std::string line = name + " request " + std::to_string(i);
    php_log_err(line.c_str());
    zval_ptr_dtor(&setting);
    zval_ptr_dtor(&text);
    zval_ptr_dtor(&set);
    zval_ptr_dtor(&echo);
    RequestShutdown();
    if (std::string(testing::Globals()->text) != "default") (*failures)++;
  }
  ThreadDetach();
}

TEST(EngineConcurrent, TwoThreadsOfAHundredRequestsLeakNothing) {
  SetConfiguration({});
  TakeOutput();
  ASSERT_EQ(RegisterModule(&enginetest_module_entry), "");
  ThreadAttach();
  ASSERT_EQ(ModuleStartup(&enginetest_module_entry), SUCCESS);

  constexpr int kRequests = 100;
  int failures_a = 0;
  int failures_b = 0;
  std::thread a(RunRequests, "a", kRequests, &failures_a);
  std::thread b(RunRequests, "b", kRequests, &failures_b);
  a.join();
  b.join();
  EXPECT_EQ(failures_a, 0);
  EXPECT_EQ(failures_b, 0);

  ModuleShutdown(&enginetest_module_entry);
  ThreadDetach();
  EXPECT_EQ(UnregisterModule(&enginetest_module_entry), "");

  int reports = 0;
  std::map<int, int> next_line;  // thread -> next request number expected in its log lines
  for (const OutputRecord& r : TakeOutput()) {
    if (r.kind == OutputKind::kLeak) {
      reports++;
      EXPECT_EQ(r.leaked_blocks, 0u);
      EXPECT_EQ(r.leaked_bytes, 0u);
    } else if (r.kind == OutputKind::kLog) {
      // Lines of one thread come in its order.
      size_t space = r.text.rfind(' ');
      EXPECT_EQ(std::stoi(r.text.substr(space + 1)), next_line[r.thread]++) << r.text;
    } else {
      ADD_FAILURE() << "unexpected record: " << r.text;
    }
  }
  EXPECT_EQ(reports, 2 * kRequests);
  EXPECT_EQ(next_line.size(), 2u);
}

}  // namespace
}  // namespace tarvek::engine
