// Call descriptors and stack texts: the descriptor of each kind of call as the engine's hooks see
// it, the frame-chain text over real calls and over frames laid out by hand (no file, used-up
// frames, includes, the top-level frame, a deep chain), and the debug-backtrace text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime.h"
#include "fake_module.h"
#include "gtest/gtest.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_call.h"
#include "tarvek_dispatch.h"

namespace {

using tarvek::engine::CallFunction;
using tarvek::engine::CallMethod;
using tarvek::engine::CallStatic;
using tarvek::engine::DeclareUserFunction;
using tarvek::engine::SetCurrentLine;
using tarvek::engine::UserCall;
using tarvek::host::FakeFunction;
using tarvek::host::FakeModules;
using tarvek::host::FakeReturn;

// What a descriptor held, copied out before it was released.
struct Seen {
  // An empty string here can come from a null pointer or from an empty text. has_name and
  // has_class keep the two apart for name and class_name.
  std::string name, class_name, full_name;
  bool has_name = false, has_class = false;
  uint64_t hash = 0;
  // Kept only to compare its address; no reference is taken.
  zval* object = nullptr;
  int64_t class_object = 0;
  int call_type = -1;
};

// Takes a descriptor through its whole life: construct, fill from the frame, copy out, release.
// The hooks call it for real frames, and one test passes it a null frame and a frame laid out by
// hand.
Seen Describe(zend_execute_data* execute_data) {
  tarvek_func func;
  // Filled with junk first, so a field that neither the constructor nor the fill step sets shows
  // up as a wrong value instead of passing as a lucky zero.
  memset(&func, 0x5A, sizeof(func));
  tarvek_func_ctor_ptr(&func);
  tarvek_zend_function(&func, execute_data);
  Seen seen;
  seen.has_name = func.name != nullptr;
  seen.has_class = func.class_name != nullptr;
  // The strings have to be copied before the destructor below, which is expected to null the
  // pointers. The null checks are needed because a std::string cannot be assigned from a null
  // pointer.
  if (func.name != nullptr) seen.name = func.name;
  if (func.class_name != nullptr) seen.class_name = func.class_name;
  if (func.full_name != nullptr) seen.full_name = func.full_name;
  seen.hash = func.hash;
  seen.object = func.object;
  seen.class_object = func.class_object;
  seen.call_type = func.call_type;
  tarvek_func_dtor_ptr(&func);
  EXPECT_EQ(func.name, nullptr);
  EXPECT_EQ(func.full_name, nullptr);
  return seen;
}

// Where the hooks record. A null pointer turns that recording off, so a test sets one just before
// the calls it studies and clears it right after. They point at vectors local to a test, and
// TearDown clears them again in case a failed assertion left the test early.
std::vector<Seen>* g_seen = nullptr;
std::vector<std::string>* g_chains = nullptr;
std::vector<std::string>* g_backtraces = nullptr;

// The engine's hooks, as the extension's call hooks sit: a native call is described from the
// frame calling it, a user call from its own new frame.
void DescribeNative(zend_execute_data* execute_data, struct _zend_fcall_info* fci, int used) {
  // Recorded before the call runs, so the order in the vector is the order in which calls begin.
  if (g_seen != nullptr) g_seen->push_back(Describe(execute_data));
  if (g_chains != nullptr) {
    // The buffer starts without memory. If nothing is appended, text.c stays null, and the push
    // below turns that into an empty string.
    smart_str text = {nullptr, 0, 0};
    tarvek_append_backtrace(nullptr, &text);
    smart_str_0(&text);
    g_chains->push_back(text.c != nullptr ? text.c : "");
    smart_str_free(&text);
  }
  if (g_backtraces != nullptr) {
    smart_str text = {nullptr, 0, 0};
    tarvek_fetch_debug_backtrace(&text);
    smart_str_0(&text);
    g_backtraces->push_back(text.c != nullptr ? text.c : "");
    smart_str_free(&text);
  }
  // The hook stands in place of the engine's own step, so it must pass the call on; otherwise the
  // native function would not run.
  execute_internal(execute_data, fci, used);
}

void DescribeUser(zend_execute_data* execute_data) {
  // User calls add descriptors only. Chains and backtraces are taken at native calls, which is why
  // a recursion of 60 user calls ending in one native f yields a single chain.
  if (g_seen != nullptr) g_seen->push_back(Describe(execute_data));
  execute_ex(execute_data);
}

struct Classes {
  zend_class_entry* shop;    // user class of a.php: run() calls f at line 7, make() is static
  zend_class_entry* basket;  // takes add() from a trait as put()
};

// The static local registers both classes on the first call, and later tests get the same entries
// back.
const Classes& TestClasses() {
  static const Classes classes = [] {
    Classes c;
    tarvek::engine::UserClassSpec shop{"Shop", nullptr, {}, {}};
    shop.methods.push_back({"run",
                            {},
                            [](const UserCall&) -> zval* {
                              // Sets the line that the chain later reports as the place where f
                              // was called.
                              SetCurrentLine(7);
                              zval* result = CallFunction("f", {});
                              // The result of f belongs to this body, which has no use for it and
                              // so must release it.
                              if (result != nullptr) zval_ptr_dtor(&result);
                              return nullptr;
                            },
                            "a.php",
                            5});
    // The trailing true makes the method static; the descriptor test expects call type 1 and no
    // object for it.
    tarvek::engine::UserFunctionSpec make{
        "make", {}, [](const UserCall&) -> zval* { return nullptr; }, "a.php", 9, true};
    shop.methods.push_back(make);
    c.shop = tarvek::engine::RegisterUserClass(shop);
    // The pair reads alias first, then method: calling put runs the body declared as add in t.php.
    tarvek::engine::UserClassSpec basket{"Basket", nullptr, {}, {{"put", "add"}}};
    basket.methods.push_back(
        {"add", {}, [](const UserCall&) -> zval* { return nullptr; }, "t.php", 2});
    c.basket = tarvek::engine::RegisterUserClass(basket);
    return c;
  }();
  return classes;
}

class CallTest : public ::testing::Test {
 protected:
  // TearDown undoes these steps: hooks off, request shut down, thread detached, and the fake
  // modules dropped last.
  void SetUp() override {
    TestClasses();
    fakes_ = std::make_unique<FakeModules>(std::vector<tarvek::host::FakeModuleSpec>{
        {"calltest",
         {
             FakeFunction{"mysqli_query", "", FakeReturn::kBool, "", true, 0},
             FakeFunction{"f", "", FakeReturn::kNull, "", nullptr, 0},
             FakeFunction{"tvk_new_pdo", "", FakeReturn::kObject, "PDO", nullptr, 0},
             FakeFunction{"query", "PDO", FakeReturn::kBool, "", true, 0},
         }}});
    tarvek::engine::ThreadAttach();
    tarvek::engine::RequestData data;
    // Calls made straight from a test body are reported as coming from this file, as in
    // "[b.php:3]".
    data.script_file = "b.php";
    ASSERT_EQ(tarvek::engine::RequestStartup(data), SUCCESS);
    // Installed once the request has started, so a failed startup returns from SetUp with the
    // hooks untouched.
    zend_execute_internal = DescribeNative;
    zend_execute_ex = DescribeUser;
  }
  void TearDown() override {
    // The two defaults differ: a null internal hook means that the engine calls native handlers
    // directly, while zend_execute_ex must point at a real executor.
    zend_execute_internal = nullptr;
    zend_execute_ex = execute_ex;
    g_seen = nullptr;
    g_chains = nullptr;
    g_backtraces = nullptr;
    // Output is taken after the shutdown, and a leak record with blocks left fails the test. A
    // test therefore has to release the values it creates and the results it receives, even where
    // it does not look at them.
    tarvek::engine::RequestShutdown();
    for (const tarvek::engine::OutputRecord& record : tarvek::engine::TakeOutput()) {
      if (record.kind == tarvek::engine::OutputKind::kLeak) {
        EXPECT_EQ(record.leaked_blocks, 0u) << record.leaked_bytes << " bytes left";
      }
    }
    tarvek::engine::ThreadDetach();
    fakes_.reset();
  }

  // Returns a new object with one reference, which the caller must release with zval_ptr_dtor.
  static zval* NewObject(zend_class_entry* ce) {
    zval* object;
    MAKE_STD_ZVAL(object);
    object_init_ex(object, ce);
    return object;
  }

  std::unique_ptr<FakeModules> fakes_;
};

// The expected hash covers the full name without its terminating zero: for a static call that is
// the text "Shop::make", not just "make".
uint64_t Hash(const std::string& text) { return tarvek_inline_hash_func(text.data(), text.size()); }

TEST_F(CallTest, DescriptorOfEachKindOfCall) {
  std::vector<Seen> seen;
  // Created while g_seen is still null, so this native call does not appear among the descriptors.
  zval* pdo = CallFunction("tvk_new_pdo", {});
  ASSERT_NE(pdo, nullptr);
  zval* basket = NewObject(TestClasses().basket);
  // Called as cb but flagged as a closure by the last true, so the descriptor should carry the
  // name "{closure}".
  ASSERT_TRUE(DeclareUserFunction(
      {"cb", {}, [](const UserCall&) -> zval* { return nullptr; }, "", 1, false, true}));

  g_seen = &seen;
  SetCurrentLine(10);
  // A braced list is evaluated from left to right, so the calls run in the order written and line
  // up with the rows of expected below.
  std::vector<zval*> results = {
      CallFunction("mysqli_query", {}), CallMethod(pdo, "query", {}),  CallMethod(pdo, "query", {}),
      CallStatic("Shop", "make", {}),   CallMethod(basket, "put", {}), CallFunction("cb", {}),
  };
  g_seen = nullptr;
  for (zval*& result : results) {
    ASSERT_NE(result, nullptr);
    zval_ptr_dtor(&result);
  }

  // The identity expected in class_object is the address of the zval holding the object, widened
  // to 64 bits. Both query calls go through the same zval and so must give the same number.
  const int64_t pdo_id = static_cast<int64_t>(reinterpret_cast<intptr_t>(pdo));
  const int64_t basket_id = static_cast<int64_t>(reinterpret_cast<intptr_t>(basket));
  struct Expected {
    const char* name;
    const char* class_name;  // nullptr: none
    const char* full_name;
    zval* object;
    int64_t class_object;
    // As the rows show: 0 for a method called on an object, 1 for a static method, 2 for a
    // function without a class.
    int call_type;
  } expected[] = {
      {"mysqli_query", nullptr, "mysqli_query", nullptr, 0, 2},
      {"query", "PDO", "PDO::query", pdo, pdo_id, 0},
      {"query", "PDO", "PDO::query", pdo, pdo_id, 0},  // the same variable: the same identity
      {"make", "Shop", "Shop::make", nullptr, 0, 1},
      {"put", "Basket", "Basket::put", basket, basket_id, 0},  // under the trait alias
      {"{closure}", nullptr, "{closure}", nullptr, 0, 2},
  };
  // Must stop the test on a mismatch, because the loop indexes expected by the size of seen.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.full_name);
    EXPECT_EQ(seen[i].name, e.name);
    EXPECT_EQ(seen[i].has_class, e.class_name != nullptr);
    if (e.class_name != nullptr) {
      EXPECT_EQ(seen[i].class_name, e.class_name);
    }
    EXPECT_EQ(seen[i].full_name, e.full_name);
    EXPECT_EQ(seen[i].hash, Hash(e.full_name));
    EXPECT_EQ(seen[i].object, e.object);
    EXPECT_EQ(seen[i].class_object, e.class_object);
    EXPECT_EQ(seen[i].call_type, e.call_type);
  }
  // Released only after the comparisons, so the addresses checked above still belong to live
  // values.
  zval_ptr_dtor(&pdo);
  zval_ptr_dtor(&basket);
}

TEST_F(CallTest, NoExecuteDataOrNoNameLeavesTheDescriptorEmpty) {
  // A call type of 0 has to come from the descriptor itself: the junk fill would give another
  // number, and the default in Seen is -1.
  Seen none = Describe(nullptr);
  EXPECT_FALSE(none.has_name);
  EXPECT_EQ(none.call_type, 0);

  // Value-initialised, so function_name is null. The frame does have a function, which sets this
  // case apart from the null frame above.
  zend_function nameless{};
  nameless.type = ZEND_USER_FUNCTION;
  zend_execute_data frame{};
  frame.function_state.function = &nameless;
  Seen empty = Describe(&frame);
  EXPECT_FALSE(empty.has_name);
  // With no name there is nothing to join or hash, so the full name reads as empty and the hash
  // stays 0.
  EXPECT_EQ(empty.full_name, "");
  EXPECT_EQ(empty.hash, 0u);
}

TEST_F(CallTest, FrameChainOfAMethodCallingAFunction) {
  // f is called at line 7 of a.php inside Shop->run, itself called at line 3 of b.php.
  std::vector<std::string> chains;
  zval* shop = NewObject(TestClasses().shop);
  g_chains = &chains;
  SetCurrentLine(3);
  zval* result = CallMethod(shop, "run", {});
  g_chains = nullptr;
  ASSERT_NE(result, nullptr);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&shop);
  // Only f is native, so run adds no chain of its own.
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0], "f() called at [a.php:7]\nShop->run() called at [b.php:3]\n");
}

// rec(n) of r.php calls itself at line 4 down to rec(1), which calls f at line 9.
void DeclareRecursion() {
  // ASSERT_TRUE is possible because this helper returns void. On failure it leaves only the
  // helper, and the calling test goes on.
  ASSERT_TRUE(DeclareUserFunction({"rec",
                                   {"n"},
                                   [](const UserCall& call) -> zval* {
                                     SetCurrentLine(4);
                                     long n = Z_LVAL_P(call.args[0]);
                                     zval* result = nullptr;
                                     if (n > 1) {
                                       // The argument is created here with a reference of this
                                       // body's own, which is released once the nested call has
                                       // returned.
                                       zval* next = tarvek::engine::MakeLong(n - 1);
                                       result = CallFunction("rec", {next});
                                       zval_ptr_dtor(&next);
                                     } else {
                                       // Replaces the 4 set above, in the innermost rec frame
                                       // only, so the call to f can be told from the recursive
                                       // ones.
                                       SetCurrentLine(9);
                                       result = CallFunction("f", {});
                                     }
                                     if (result != nullptr) zval_ptr_dtor(&result);
                                     return nullptr;
                                   },
                                   "r.php",
                                   2}));
}

TEST_F(CallTest, SixtyFramesGiveFiftyBacktraceLinesAndTheWholeChain) {
  DeclareRecursion();
  std::vector<std::string> chains, backtraces;
  g_chains = &chains;
  g_backtraces = &backtraces;
  SetCurrentLine(20);
  // rec(60) down to rec(1) gives 60 user frames, and the call to f makes 61 lines in the chain.
  zval* n = tarvek::engine::MakeLong(60);
  zval* result = CallFunction("rec", {n});
  g_chains = nullptr;
  g_backtraces = nullptr;
  zval_ptr_dtor(&n);
  ASSERT_NE(result, nullptr);
  zval_ptr_dtor(&result);
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(backtraces.size(), 1u);

  std::string chain = "f() called at [r.php:9]\n";
  // The 59 lines are rec(59) down to rec(1), called from within r.php. The outermost, rec(60), was
  // called from the test at b.php:20 and gets its own line below.
  for (int i = 0; i < 59; ++i) chain += "rec() called at [r.php:4]\n";
  chain += "rec() called at [b.php:20]\n";
  EXPECT_EQ(chains[0], chain);

  std::string backtrace = "f() called at [r.php:9]\n";
  // The call to f takes one of the 50 lines, leaving 49 for rec. The line for b.php:20 lies beyond
  // the limit and must be missing.
  for (int i = 0; i < 49; ++i) backtrace += "rec() called at [r.php:4]\n";
  EXPECT_EQ(backtraces[0], backtrace) << "the innermost 50 frames";
}

TEST_F(CallTest, AThousandDeepRecursionWritesItsWholeChain) {
  DeclareRecursion();
  std::vector<std::string> chains;
  g_chains = &chains;
  zval* n = tarvek::engine::MakeLong(1000);
  zval* result = CallFunction("rec", {n});
  g_chains = nullptr;
  zval_ptr_dtor(&n);
  ASSERT_NE(result, nullptr);
  zval_ptr_dtor(&result);
  ASSERT_EQ(chains.size(), 1u);
  // 1000 calls of rec plus the one call of f. Only the count is checked, as the text of the lines
  // is covered by the test above.
  EXPECT_EQ(std::count(chains[0].begin(), chains[0].end(), '\n'), 1001);
}

// Frames laid out by hand, innermost first, for the shapes a running script rarely shows.
class HandFrames {
 public:
  // A frame of compiled code in `file` at `line` running `opcode`, calling `function`.
  HandFrames& Add(const char* file, uint line, zend_uchar opcode, zend_function* function,
                  ulong kind = 0) {
    // Frames live on the heap because they point into themselves: data holds the addresses of code
    // and op. Stored directly in the vector, they would move as it grows and leave those pointers
    // dangling.
    auto& f = frames_.emplace_back(std::make_shared<Frame>());
    // Without a file, op_array stays null, which is how these cases present a frame that has no
    // place to report.
    if (file != nullptr) {
      f->code.filename = file;
      f->data.op_array = &f->code;
    }
    f->op.opcode = opcode;
    f->op.lineno = line;
    // Matters for an include or eval instruction, where it tells which of the five kinds is
    // running; other cases leave it 0.
    f->op.extended_value = kind;
    f->data.opline = &f->op;
    f->data.function_state.function = function;
    return *this;
  }
  // Links the frames, makes them the engine's current stack for one call of
  // tarvek_append_backtrace, and returns what was written.
  std::string Text(const char* name) {
    // Linking waits until now because a frame is added before its caller. The last frame keeps a
    // null link, which ends the walk, and writing i + 1 < size avoids the wrap that size() - 1
    // would give on an empty list.
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      frames_[i]->data.prev_execute_data = &frames_[i + 1]->data;
    }
    zend_execute_data* saved = EG(current_execute_data);
    EG(current_execute_data) = frames_.empty() ? nullptr : &frames_[0]->data;
    smart_str text = {nullptr, 0, 0};
    tarvek_append_backtrace(name, &text);
    // Put back at once, so the engine never runs on with a pointer to the hand-made frames.
    EG(current_execute_data) = saved;
    smart_str_0(&text);
    std::string result = text.c != nullptr ? text.c : "";
    smart_str_free(&text);
    return result;
  }

 private:
  struct Frame {
    zend_op_array code{};
    zend_op op{};
    zend_execute_data data{};
  };
  std::vector<std::shared_ptr<Frame>> frames_;  // shared: a copy lays out the same frames
};

// The result keeps the name pointer without copying the text, so the name must outlive it; the
// callers pass literals.
zend_function Function(const char* name) {
  zend_function function{};
  function.type = ZEND_INTERNAL_FUNCTION;
  function.common.function_name = name;
  return function;
}

constexpr zend_uchar kAssign = 38;  // any instruction that is neither a call nor an include

TEST_F(CallTest, FrameChainShapesLaidOutByHand) {
  // The frames store the addresses of these functions, so they must stay in scope until the cases
  // have been run.
  zend_function inner = Function("inner"), outer = Function("outer"), top = Function("top");
  zend_function code{};  // compiled code: no function name
  code.type = ZEND_USER_FUNCTION;
  struct Case {
    const char* what;
    HandFrames frames;
    const char* name;
    std::string text;
  };
  std::vector<Case> cases;
  // The place and the line end are written together and only for a frame with a file. "inner()"
  // therefore stands bare, and the text for outer follows it directly.
  cases.push_back(
      {"a frame without a file runs on into the next line",
       HandFrames().Add(nullptr, 0, ZEND_DO_FCALL, &inner).Add("x.php", 5, ZEND_DO_FCALL, &outer),
       nullptr, "inner()outer() called at [x.php:5]\n"});
  // inner has no file, so x.php:5 from the next frame completes its line. That frame is running an
  // assignment, so outer is never named, and the walk goes on to top.
  cases.push_back({"an outer frame that is not calling lends its place and is used up",
                   HandFrames()
                       .Add(nullptr, 0, ZEND_DO_FCALL, &inner)
                       .Add("x.php", 5, kAssign, &outer)
                       .Add("y.php", 8, ZEND_DO_FCALL, &top),
                   nullptr, "inner() called at [x.php:5]\ntop() called at [y.php:8]\n"});
  // The compiled code has no function name and is not calling anything, so the name can only come
  // from the argument.
  cases.push_back({"the top-level frame with the caller's name",
                   HandFrames().Add("main.php", 4, kAssign, &code), "main",
                   "main() called at [main.php:4]\n"});
  cases.push_back({"the top-level frame without a name is left out",
                   HandFrames().Add("main.php", 4, kAssign, &code), nullptr, ""});
  // "step" is spent on the b.php frame. The main.php frame has the same shape but no name left to
  // use, so it adds nothing.
  cases.push_back({"the caller's name stands in for the first frame only",
                   HandFrames()
                       .Add("b.php", 1, kAssign, &code)
                       .Add("a.php", 2, ZEND_DO_FCALL, &outer)
                       .Add("main.php", 4, kAssign, &code),
                   "step", "step() called at [b.php:1]\nouter() called at [a.php:2]\n"});
  struct Kind {
    ulong kind;
    const char* name;
  } kinds[] = {{ZEND_EVAL, "eval"},
               {ZEND_INCLUDE, "include"},
               {ZEND_INCLUDE_ONCE, "include_once"},
               {ZEND_REQUIRE, "require"},
               {ZEND_REQUIRE_ONCE, "require_once"}};
  // The called code has no function name, so the word before the brackets must come from the kind
  // held in the instruction.
  for (const Kind& k : kinds) {
    cases.push_back(
        {k.name,
         HandFrames()
             .Add("b.php", 3, ZEND_DO_FCALL, &inner)
             .Add("a.php", 2, ZEND_INCLUDE_OR_EVAL, &code, k.kind),
         nullptr,
         std::string("inner() called at [b.php:3]\n") + k.name + "() called at [a.php:2]\n"});
  }
  for (Case& c : cases) EXPECT_EQ(c.frames.Text(c.name), c.text) << c.what;
}

TEST_F(CallTest, AThousandFrameChainIsWrittenWhole) {
  zend_function step = Function("step");
  HandFrames frames;
  for (int i = 0; i < 1000; ++i) frames.Add("deep.php", i + 1, ZEND_DO_FCALL, &step);
  std::string text = frames.Text(nullptr);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  // The expected first line is exactly 30 characters long, counting its line end.
  EXPECT_EQ(text.substr(0, 30), "step() called at [deep.php:1]\n");
  EXPECT_NE(text.find("step() called at [deep.php:1000]\n"), std::string::npos);
}

TEST_F(CallTest, DebugBacktraceFrameLines) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, zval*>> members;
    std::string text;
  };
  auto str = [](const char* s) { return tarvek::engine::MakeString(s); };
  auto num = [](long n) { return tarvek::engine::MakeLong(n); };
  std::vector<Case> cases;
  // The type is the text set between class and function, giving "PDO->query".
  cases.push_back({"a method",
                   {{"class", str("PDO")},
                    {"type", str("->")},
                    {"file", str("a.php")},
                    {"line", num(4)},
                    {"function", str("query")}},
                   "PDO->query() called at [a.php:4]\n"});
  cases.push_back({"a class without a type is not written",
                   {{"class", str("PDO")},
                    {"file", str("a.php")},
                    {"line", num(4)},
                    {"function", str("query")}},
                   "query() called at [a.php:4]\n"});
  // The line is the string "4", not a number; it is not converted, so 0 is written.
  cases.push_back({"a line that is not a number reads 0",
                   {{"file", str("a.php")}, {"line", str("4")}, {"function", str("f")}},
                   "f() called at [a.php:0]\n"});
  cases.push_back({"no file: nothing", {{"line", num(4)}, {"function", str("f")}}, ""});
  cases.push_back({"no function: nothing", {{"file", str("a.php")}, {"line", num(4)}}, ""});
  for (Case& c : cases) {
    zval* frame;
    MAKE_STD_ZVAL(frame);
    array_init(frame);
    // The array takes over the reference to the value, so releasing the frame below frees its
    // members too.
    for (auto& [key, value] : c.members) add_assoc_zval(frame, key, value);
    smart_str text = {nullptr, 0, 0};
    tarvek_fetch_bactrace(&text, frame);
    smart_str_0(&text);
    EXPECT_EQ(text.c != nullptr ? std::string(text.c) : "", c.text) << c.what;
    smart_str_free(&text);
    zval_ptr_dtor(&frame);
  }
}

TEST_F(CallTest, BacktraceArgumentsAreSharedAsTheEngineSharesThem) {
  zval* shared = tarvek::engine::MakeString("s");
  // Brings the count to two, so the value is shared when the arguments are collected and cannot be
  // turned into a reference in place.
  Z_ADDREF_P(shared);  // held by a variable and by the stack
  zval* own = tarvek::engine::MakeLong(1);
  zval* object = NewObject(TestClasses().basket);
  // Laid out like the engine's argument stack: the values first, then their count, 4, stored in a
  // pointer-sized slot. The null stands for an argument that was not given.
  void* stack[] = {shared, own, object, nullptr, reinterpret_cast<void*>(4)};
  // Receives the address of the count slot and finds the four arguments in the slots below it.
  zval* args = tarvek_debug_backtrace_get_args(&stack[4]);

  ASSERT_EQ(zend_hash_num_elements(Z_ARRVAL_P(args)), 4);
  // Read again from the stack, because separating the value puts a copy in the slot.
  zval* copy = static_cast<zval*>(stack[0]);
  EXPECT_NE(copy, shared) << "a shared value is separated before it becomes a reference";
  // The stack has given up its reference to the original, leaving the variable's one: 2 - 1 = 1.
  EXPECT_EQ(Z_REFCOUNT_P(shared), 1);
  EXPECT_TRUE(Z_ISREF_P(copy));
  // One reference for the stack slot and one for the argument array.
  EXPECT_EQ(Z_REFCOUNT_P(copy), 2);
  EXPECT_EQ(stack[1], own) << "a value of its own is marked in place";
  EXPECT_TRUE(Z_ISREF_P(own));
  EXPECT_FALSE(Z_ISREF_P(object)) << "objects are not marked";
  // The array only adds a reference to the object: 1 + 1 = 2.
  EXPECT_EQ(Z_REFCOUNT_P(object), 2);
  zval** missing;
  // The missing argument keeps its position as a null value, so later arguments would not shift.
  // The assertion must stop the test on failure, as the pointer would be unset.
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(args), 3, reinterpret_cast<void**>(&missing)), SUCCESS);
  EXPECT_EQ(Z_TYPE_PP(missing), IS_NULL);

  // The array goes first and drops its references. The stack is a plain C array that frees
  // nothing, so the copy placed in its first slot needs a release of its own beside the
  // original's.
  zval_ptr_dtor(&args);
  zval_ptr_dtor(&shared);
  zval_ptr_dtor(&copy);
  zval_ptr_dtor(&own);
  zval_ptr_dtor(&object);
}

}  // namespace
