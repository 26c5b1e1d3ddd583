// Settings: values from the configuration or the defaults, what the update handlers write, the
// level check of a script's change, the undoing of changes at request end, and the settings table
// of the information page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using testing::enginetest_module_entry;
using testing::kSentinel;
using testing::ModuleScope;
using testing::zend_enginetest_globals;

// Drives the settings of a small test module and checks the C fields that its update handlers
// write. A ModuleScope brings the module up with optional configured values, a request is started,
// Alter() or the script function enginetest_set changes a setting, and G() reads the result from
// the calling thread's globals. Ending the request puts changed settings back, so checks of a
// change come before RequestShutdown and checks of the undoing after it.
zend_enginetest_globals* G() { return testing::Globals(); }

// The name's length counts its NUL but the value's does not. The default level is that of a
// script, so a caller must pass PHP_INI_SYSTEM to change a system setting.
int Alter(const char* name, const std::string& value, int level = PHP_INI_USER) {
  return zend_alter_ini_entry(name, static_cast<uint>(strlen(name) + 1), value.c_str(),
                              static_cast<uint>(value.size()), level, PHP_INI_STAGE_RUNTIME);
}

TEST(IniTest, FieldsTakeTheConfiguredValueOrTheDefault) {
  ModuleScope scope({{"enginetest.number", "64K"}, {"enginetest.text", "configured"}});
  ASSERT_EQ(scope.error(), "");
  // 64K is 64 * 1024 = 65536. The fields not named in the configuration below hold their defaults.
  EXPECT_EQ(G()->number, 65536);
  EXPECT_EQ(G()->wide, 8);
  EXPECT_EQ(G()->flag, 1);
  EXPECT_STREQ(G()->text, "configured");
  // A setting without a default leaves a null pointer, not an empty string.
  EXPECT_EQ(G()->unset_text, nullptr);
  EXPECT_EQ(G()->system_only, 3);
  // The sentinels would change if a handler wrote outside its own field.
  EXPECT_EQ(G()->before, kSentinel);
  EXPECT_EQ(G()->after, kSentinel);

  // A thread attaching later gets its own globals with the same values, and its destructor runs
  // when it detaches.
  int dtor_calls = testing::enginetest_dtor_calls.load();
  std::thread other([] {
    // The thread has to attach before it calls G(), since its globals are made for it on
    // attaching.
    ThreadAttach();
    EXPECT_EQ(G()->number, 65536);
    EXPECT_STREQ(G()->text, "configured");
    EXPECT_EQ(G()->before, kSentinel);
    ThreadDetach();
  });
  // Joining first guarantees that the thread's detach, and with it the destructor call, is
  // finished before the counter is read.
  other.join();
  EXPECT_EQ(testing::enginetest_dtor_calls.load(), dtor_calls + 1);
}

TEST(IniTest, NumbersAreReadAsTheEngineReadsThem) {
  ModuleScope scope;
  // Reading stops at the first character that is not a decimal digit, so "12abc" gives 12 and
  // "0x1A" gives 0, while text without leading digits gives 0. A final k, M or G multiplies by
  // 1024 once, twice or three times: 2M is 2 * 1048576 = 2097152.
  struct Case {
    const char* text;
    long value;
  } cases[] = {{"12", 12},
               {"-5", -5},
               {"1k", 1024},
               {"2M", 2097152},
               {"1G", 1073741824},
               {"12abc", 12},
               {"abc", 0},
               {"", 0},
               {" 7", 7},
               {"0x1A", 0},
               {"9223372036854775807", 9223372036854775807L}};
  RequestStartup({});
  for (const Case& c : cases) {
    // All cases alter the same setting within one request, each replacing the last; the streamed
    // text names the case that failed.
    ASSERT_EQ(Alter("enginetest.wide", c.text), SUCCESS) << c.text;
    EXPECT_EQ(G()->wide, c.value) << c.text;
  }
  RequestShutdown();
}

// OnUpdateLong writes a whole long, as the real engine does, whatever the field was declared as:
// a number setting in a 32-bit field overwrites the field after it.
TEST(IniTest, NumberSettingWritesAWholeLong) {
  ModuleScope scope;
  RequestStartup({});
  ASSERT_EQ(Alter("enginetest.number", "5000000000"), SUCCESS);
  EXPECT_EQ(G()->number, 5000000000L);
  EXPECT_EQ(G()->before, kSentinel);
  EXPECT_EQ(G()->after, kSentinel);

  ASSERT_EQ(Alter("enginetest.narrow", "5000000000"), SUCCESS);
  long written;
  // Copying the bytes from the narrow field onward reassembles the whole long that the handler
  // wrote across the two fields.
  std::memcpy(&written, &G()->narrow, sizeof(written));
  EXPECT_EQ(written, 5000000000L);
  // 5000000000 is 1 * 2^32 + 705032704, so on a little-endian machine the upper four bytes hold 1.
  EXPECT_EQ(G()->past_narrow, 1) << "the long's high half";
  RequestShutdown();
}

TEST(IniTest, BooleansAcceptTheWordFormsElseANumber) {
  ModuleScope scope;
  RequestStartup({});
  for (const char* on : {"on", "On", "YES", "true", "1", "5", "2abc"}) {
    // The flag is first set to the opposite value, so a change that did nothing could not pass
    // unnoticed.
    ASSERT_EQ(Alter("enginetest.flag", "0"), SUCCESS);
    ASSERT_EQ(Alter("enginetest.flag", on), SUCCESS);
    // Any nonzero number is stored as 1: "5" and "2abc" both give 1, not 5 or 2.
    EXPECT_EQ(G()->flag, 1) << on;
  }
  // "abc" and "none" are not among the accepted words, so they are read as numbers and come out as
  // 0.
  for (const char* off : {"off", "no", "false", "0", "", "abc", "none"}) {
    ASSERT_EQ(Alter("enginetest.flag", "1"), SUCCESS);
    ASSERT_EQ(Alter("enginetest.flag", off), SUCCESS);
    EXPECT_EQ(G()->flag, 0) << off;
  }
  // One byte only: the next field is untouched.
  EXPECT_STREQ(G()->text, "default");
  RequestShutdown();
}

TEST(IniTest, AScriptCannotChangeASystemSetting) {
  ModuleScope scope;
  RequestStartup({});
  EXPECT_EQ(Alter("enginetest.system_only", "9"), FAILURE);
  EXPECT_EQ(G()->system_only, 3);
  zval* name = MakeString("enginetest.system_only");
  zval* value = MakeString("9");
  // The same refusal seen from a script: the function returns false and the field keeps its value.
  zval* result = CallFunction("enginetest_set", {name, value});
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_TYPE_P(result), IS_BOOL);
  EXPECT_EQ(Z_LVAL_P(result), 0);
  EXPECT_EQ(G()->system_only, 3);
  // An unknown name fails just as a forbidden change does.
  EXPECT_EQ(Alter("enginetest.no_such_setting", "1"), FAILURE);
  // The system level may.
  EXPECT_EQ(Alter("enginetest.system_only", "9", PHP_INI_SYSTEM), SUCCESS);
  EXPECT_EQ(G()->system_only, 9);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&value);
  zval_ptr_dtor(&result);
  RequestShutdown();
  // The undoing does not depend on the level used: a change made at system level is also reverted
  // when the request ends.
  EXPECT_EQ(G()->system_only, 3);
}

TEST(IniTest, ChangesOfARequestArePutBackAtItsEnd) {
  ModuleScope scope(std::map<std::string, std::string>{{"enginetest.text", "configured"}});
  RequestStartup({});
  // Two changes in a row show that the value from before the first is what gets restored: the end
  // must bring back "configured", not "first".
  for (const char* v : {"first", "second"}) {
    zval* name = MakeString("enginetest.text");
    zval* value = MakeString(v);
    zval* result = CallFunction("enginetest_set", {name, value});
    EXPECT_EQ(Z_LVAL_P(result), 1);
    // The test owns a reference to both arguments and to the result, so each round releases all
    // three; otherwise the leak check below would count them.
    zval_ptr_dtor(&name);
    zval_ptr_dtor(&value);
    zval_ptr_dtor(&result);
  }
  ASSERT_EQ(Alter("enginetest.number", "99"), SUCCESS);
  EXPECT_STREQ(G()->text, "second");
  EXPECT_EQ(INI_INT("enginetest.number"), 99);
  // The original value stays readable while the change is in force: 99 is current and 7 is the
  // default to return to.
  EXPECT_EQ(INI_ORIG_INT("enginetest.number"), 7);
  RequestShutdown();
  EXPECT_STREQ(G()->text, "configured");
  EXPECT_EQ(G()->number, 7);
  EXPECT_EQ(INI_INT("enginetest.number"), 7);
  auto leaks = testing::RecordsOf(OutputKind::kLeak);
  // A leak record is expected even when nothing leaked, so the block count is what must be zero.
  // The assertion also guards the indexing that follows.
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].leaked_blocks, 0u);
}

TEST(IniTest, TheInformationTableShowsLocalAndMasterValues) {
  ModuleScope scope;
  RequestStartup({});
  ASSERT_EQ(Alter("enginetest.flag", "off"), SUCCESS);
  ASSERT_EQ(Alter("enginetest.text", ""), SUCCESS);
  // Empties the output so far, so that the records compared below come from the information
  // function alone.
  TakeOutput();
  enginetest_module_entry.info_func(&enginetest_module_entry);
  std::vector<std::string> lines;
  for (const OutputRecord& r : TakeOutput()) {
    std::string line;
    switch (r.kind) {
      case OutputKind::kInfoStart:
        line = "start";
        break;
      case OutputKind::kInfoEnd:
        line = "end";
        break;
      case OutputKind::kInfoHeader:
      case OutputKind::kInfoRow:
        line = r.kind == OutputKind::kInfoHeader ? "header" : "row";
        // Cells are joined with bars, so a row's kind, its cell count and their text are all
        // compared as one string.
        for (const std::string& cell : r.cells) line += "|" + cell;
        break;
      default:
        // A record of any other kind still adds a line, so unexpected output makes the comparison
        // fail instead of being skipped.
        line = "other";
    }
    lines.push_back(line);
  }
  // Only the two altered settings differ between the columns. The flag appears as On or Off and
  // not as its raw text, and both an empty string and a setting never given a value appear as "no
  // value".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start",
                       "row|enginetest support|enabled",
                       "end",
                       "start",
                       "header|Directive|Local Value|Master Value",
                       "row|enginetest.number|7|7",
                       "row|enginetest.wide|8|8",
                       "row|enginetest.flag|Off|On",
                       "row|enginetest.text|no value|default",
                       "row|enginetest.unset_text|no value|no value",
                       "row|enginetest.system_only|3|3",
                       "row|enginetest.narrow|5|5",
                       "end",
                   }));
  RequestShutdown();
}

}  // namespace
}  // namespace tarvek::engine
