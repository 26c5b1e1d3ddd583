// Classes and the per-request object store, resources, loose comparison, the key-ordered sort,
// calls by name through the native-call protocol and the hookable error handler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

using testing::ModuleScope;

// conn->ping(): the object's "errno" property plus the first argument.
PHP_FUNCTION(objecttest_ping) {
  // The "|" makes the argument optional. When it is left out the parser does not touch add, so the
  // preset 0 is what gets added.
  long add = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "|l", &add) == FAILURE) return;
  // The last argument, 1, asks for a silent read, so a missing property raises no notice. The type
  // is checked before the long is taken, and -1 stands in for anything that is not an integer.
  // With errno 40 and an argument of 2 the method returns 42.
  zval* errno_value = zend_read_property(NULL, getThis(), "errno", 5, 1);
  RETURN_LONG((Z_TYPE_P(errno_value) == IS_LONG ? Z_LVAL_P(errno_value) : -1) + add);
}

// Returns a string where the handler it replaces returns a long, so the result alone shows which
// of the two ran. The 1 copies the literal into request memory, which the caller's release of the
// result then frees.
PHP_FUNCTION(objecttest_wrapped) { RETURN_STRING("wrapped", 1); }

// The last 0 is the number of required arguments and agrees with the optional "|l" parameter
// above.
ZEND_BEGIN_ARG_INFO_EX(arginfo_objecttest_ping, 0, 0, 0)
ZEND_ARG_INFO(0, add)
ZEND_END_ARG_INFO()

const zend_function_entry conn_methods[] = {
    ZEND_FENTRY(Ping, ZEND_FN(objecttest_ping), arginfo_objecttest_ping, 0) PHP_FE_END};

// Classes and resource types are process-wide: registered once for every test here.
zend_class_entry* ConnClass() {
  // The static initializer runs once, even when several threads arrive together. Registration
  // returns the lasting class entry, so c is what gets declared on and returned, while tmp is only
  // a template that ends with the lambda.
  static zend_class_entry* ce = [] {
    zend_class_entry tmp;
    INIT_CLASS_ENTRY(tmp, "TestConn", conn_methods);
    zend_class_entry* c = zend_register_internal_class(&tmp);
    // Property names are passed with their length without the terminating zero, 5 for "errno",
    // unlike the hash keys further down. These defaults are what each new object starts with: 0
    // and "none".
    zend_declare_property_long(c, "errno", 5, 0, ZEND_ACC_PUBLIC);
    zend_declare_property_string(c, "error", 5, "none", ZEND_ACC_PUBLIC);
    return c;
  }();
  return ce;
}

// Atomic because requests ending on several threads run the destructor at the same time.
std::atomic<int> resource_dtor_calls{0};
// A resource owns the block it was registered with. Unless it is freed here, it would count as
// leaked when the request ends.
ZEND_RSRC_DTOR_FUNC(CountingDtor) {
  resource_dtor_calls++;
  efree(rsrc->ptr);
}

// The type number is made once and shared by all callers. The NULL means that there is no
// destructor for persistent resources, so only the per-request one is counted.
int ConnResourceType() {
  static int type = zend_register_list_destructors_ex(CountingDtor, NULL, "test link", 0);
  return type;
}

class ObjectTest : public ::testing::Test {
 protected:
  // Class and resource type are registered before the request starts, as they outlast it. Output
  // is dropped last, so a test body sees only the records it caused itself.
  void SetUp() override {
    ConnClass();
    ConnResourceType();
    RequestStartup({});
    TakeOutput();
  }
  void TearDown() override {
    RequestShutdown();
    // A test that restarts its request leaves more than one leak record here, so the loop checks
    // each of them rather than expecting a single one.
    for (const OutputRecord& leak : testing::RecordsOf(OutputKind::kLeak)) {
      EXPECT_EQ(leak.leaked_blocks, 0u) << "request end must release objects and resources";
    }
  }

  // Returns the texts of the errors of one level, in order. Taking the output empties it, so
  // records of other levels and kinds are lost, and a second call sees only what came after the
  // first.
  std::vector<std::string> Errors(int level) {
    std::vector<std::string> out;
    for (const OutputRecord& r : TakeOutput()) {
      if (r.kind == OutputKind::kError && r.level == level) out.push_back(r.text);
    }
    return out;
  }

  // Being a member, it is built before SetUp and destroyed after TearDown, so the module is
  // started and the thread attached for as long as the fixture's request runs.
  ModuleScope scope_;
};

TEST_F(ObjectTest, ObjectsAreNumberedPerRequestAndPropertiesNeverReadAsNull) {
  zval a, b;
  ASSERT_EQ(object_init_ex(&a, ConnClass()), SUCCESS);
  // The class was registered as "TestConn", so finding it as "testconn" shows that the lookup
  // ignores case. The length 8 leaves out the terminating zero.
  ASSERT_EQ(object_init_ex(&b, zend_fetch_class("testconn", 8, 0)), SUCCESS);
  EXPECT_EQ(Z_OBJ_HANDLE(a), 1u);
  EXPECT_EQ(Z_OBJ_HANDLE(b), 2u);
  EXPECT_EQ(Z_OBJCE(a), ConnClass());
  EXPECT_STREQ(Z_OBJCE(b)->name, "TestConn");

  zval* error = zend_read_property(NULL, &a, "error", 5, 0);
  ASSERT_EQ(Z_TYPE_P(error), IS_STRING);
  EXPECT_STREQ(Z_STRVAL_P(error), "none");
  zend_update_property_long(NULL, &a, "errno", 5, 1045);
  zend_update_property_string(NULL, &a, "error", 5, "denied");
  EXPECT_EQ(Z_LVAL_P(zend_read_property(NULL, &a, "errno", 5, 0)), 1045);
  EXPECT_STREQ(Z_STRVAL_P(zend_read_property(NULL, &a, "error", 5, 0)), "denied");
  EXPECT_EQ(Z_LVAL_P(zend_read_property(NULL, &b, "errno", 5, 0)), 0) << "objects share nothing";

  // Missing properties and non-objects give the engine's null value, never NULL.
  zval not_object;
  INIT_ZVAL(not_object);
  ZVAL_LONG(&not_object, 3);
  zval* missing = zend_read_property(NULL, &a, "nope", 4, 0);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(Z_TYPE_P(missing), IS_NULL);
  // The same shared null value is handed out, not a new one, so a caller has nothing to release
  // and must not write to it.
  EXPECT_EQ(missing, EG(uninitialized_zval_ptr));
  EXPECT_EQ(Z_TYPE_P(zend_read_property(NULL, &a, "nope", 4, 1)), IS_NULL);
  EXPECT_EQ(Z_TYPE_P(zend_read_property(NULL, &not_object, "errno", 5, 1)), IS_NULL);
  // Three reads above found nothing, but only the one with silent set to 0 may raise a notice,
  // hence exactly one text.
  EXPECT_EQ(Errors(E_NOTICE), std::vector<std::string>{"Undefined property: TestConn::$nope"});
  EXPECT_EQ(Z_OBJCE(not_object), nullptr);

  // The next request numbers its objects from 1 again, and older handles mean nothing.
  RequestShutdown();
  RequestStartup({});
  // Has to be checked before c is made: a still holds handle 1, and c is about to be given that
  // same number in the new request.
  EXPECT_EQ(Z_OBJCE(a), nullptr);
  zval c;
  object_init_ex(&c, ConnClass());
  EXPECT_EQ(Z_OBJ_HANDLE(c), 1u);
  EXPECT_EQ(Z_LVAL_P(zend_read_property(NULL, &c, "errno", 5, 0)), 0);
}

TEST_F(ObjectTest, ResourcesAreNumberedPerRequestAndReleasedAtItsEnd) {
  int type = ConnResourceType();
  zval first, second;
  // The block passes to the resource, so the test does not free it. Handles count up from 1 within
  // the request.
  EXPECT_EQ(ZEND_REGISTER_RESOURCE(&first, emalloc(8), type), 1);
  EXPECT_EQ(ZEND_REGISTER_RESOURCE(&second, emalloc(8), type), 2);
  EXPECT_EQ(Z_TYPE(second), IS_RESOURCE);
  EXPECT_EQ(Z_RESVAL(second), 2);
  EXPECT_STREQ(zend_rsrc_list_get_rsrc_type(1), "test link");
  EXPECT_EQ(zend_rsrc_list_get_rsrc_type(3), nullptr);
  int found_type = 0;
  EXPECT_NE(zend_list_find(2, &found_type), nullptr);
  EXPECT_EQ(found_type, type);
  // Numbering starts at 1, so 0 is not a valid handle and finds nothing.
  EXPECT_EQ(zend_list_find(0, &found_type), nullptr);

  // A copy of the zval struct, so that the conversion replaces the value in text and leaves second
  // a resource.
  zval text = second;
  convert_to_string(&text);
  EXPECT_STREQ(Z_STRVAL(text), "Resource id #2");
  zval_dtor(&text);

  // Read after the conversion to string. Had that conversion already released resource 2, only one
  // more call would follow and the +2 below would fail.
  int before = resource_dtor_calls.load();
  RequestShutdown();
  EXPECT_EQ(resource_dtor_calls.load(), before + 2);
  RequestStartup({});
  EXPECT_EQ(zend_list_insert(emalloc(8), type), 1);
}

TEST_F(ObjectTest, LooseComparisonFollowsThePhp5Order) {
  // These helpers return new zvals, and the comparison loop gives up one reference to each operand
  // after using it.
  auto str = [](const char* s) { return MakeString(s); };
  auto dbl = [](double d) {
    zval* z;
    MAKE_STD_ZVAL(z);
    ZVAL_DOUBLE(z, d);
    return z;
  };
  auto arr = [](std::vector<long> values) {
    zval* z;
    MAKE_STD_ZVAL(z);
    array_init(z);
    for (long v : values) add_next_index_long(z, v);
    return z;
  };
  zval* keyed = arr({});
  add_assoc_long(keyed, "k", 1);
  // keyed stands in two cases and each of them releases its operands, so it needs a second
  // reference. Without it the later case would use freed memory.
  Z_ADDREF_P(keyed);
  struct Case {
    const char* what;
    zval* a;
    zval* b;
    long want;
  };
  // The wanted value is the sign of a against b. "10" and "9" are both numeric and give 1, but
  // "10a" and "9a" are not, so their first bytes decide: '1' is below '9', giving -1. Arrays of
  // equal size with different keys give 1 in both directions, so swapping the operands does not
  // always negate the result.
  const Case cases[] = {
      {"longs", MakeLong(9), MakeLong(10), -1},
      {"long and double", MakeLong(2), dbl(1.5), 1},
      {"integer and non-numeric string", MakeLong(10), str("a"), 1},
      {"non-numeric string and integer", str("a"), MakeLong(9), -1},
      {"zero and non-numeric string", MakeLong(0), str("abc"), 0},
      {"integer and numeric string", MakeLong(10), str("9"), 1},
      {"integer and numeric prefix", MakeLong(12), str("12abc"), 0},
      {"numeric strings compare as numbers", str("10"), str("9"), 1},
      {"numeric strings with a fraction", str("1e1"), str("10"), 0},
      {"blank before a numeric string", str(" 5"), str("5"), 0},
      {"non-numeric strings compare bytes", str("10a"), str("9a"), -1},
      {"a prefix is smaller", str("ab"), str("abc"), -1},
      {"null and empty string", MakeNull(), str(""), 0},
      {"null and string", MakeNull(), str("a"), -1},
      {"null and zero", MakeNull(), MakeLong(0), 0},
      {"null and true", MakeNull(), MakeBool(true), -1},
      {"bool and string", MakeBool(true), str("x"), 0},
      {"false and string zero", MakeBool(false), str("0"), 0},
      {"array and integer", arr({1}), MakeLong(99), 1},
      {"integer and array", MakeLong(99), arr({1}), -1},
      {"array counts", arr({1, 2}), arr({5}), 1},
      {"arrays by element", arr({1, 3}), arr({1, 2}), 1},
      {"equal arrays", arr({1, 2}), arr({1, 2}), 0},
      {"missing key is uncomparable", keyed, arr({1}), 1},
      {"either way", arr({1}), keyed, 1},
      {"null and empty array", MakeNull(), arr({}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zval result;
    INIT_ZVAL(result);
    EXPECT_EQ(compare_function(&result, c.a, c.b), SUCCESS);
    EXPECT_EQ(Z_TYPE(result), IS_LONG);
    EXPECT_EQ(Z_LVAL(result), c.want);
    // zval_ptr_dtor wants the address of a modifiable pointer, and the members of a const case are
    // not modifiable, hence the local copies.
    zval* a = c.a;
    zval_ptr_dtor(&a);
    zval* b = c.b;
    zval_ptr_dtor(&b);
  }

  // Objects: the same object is equal; two of a class compare by their properties.
  zval o1, o2;
  object_init_ex(&o1, ConnClass());
  object_init_ex(&o2, ConnClass());
  zval result;
  compare_function(&result, &o1, &o1);
  EXPECT_EQ(Z_LVAL(result), 0);
  compare_function(&result, &o1, &o2);
  EXPECT_EQ(Z_LVAL(result), 0);
  // Until here both objects hold the defaults and compare equal. Now errno is 0 against 7, so the
  // first object is the smaller.
  zend_update_property_long(NULL, &o2, "errno", 5, 7);
  compare_function(&result, &o1, &o2);
  EXPECT_EQ(Z_LVAL(result), -1);

  // Two arrays holding themselves cannot be compared without end.
  auto self_holding = [&] {
    zval* z = arr({1});
    // Marked as a reference and given a second count, the array can be stored in itself as the
    // same zval: one count for the caller's pointer, one for its own element. Index 0 holds 1, so
    // the array lands at index 1.
    Z_SET_ISREF_P(z);
    Z_ADDREF_P(z);
    add_next_index_zval(z, z);
    return z;
  };
  zval* first = self_holding();
  zval* second = self_holding();
  // Element 0 is equal in both, so the comparison goes down into element 1, which is the same pair
  // again. The depth limit ends this with a warning, a FAILURE and a result of 0.
  EXPECT_EQ(compare_function(&result, first, second), FAILURE);
  EXPECT_EQ(Z_LVAL(result), 0);
  EXPECT_EQ(Errors(E_WARNING),
            std::vector<std::string>{"Nesting level too deep - recursive dependency?"});
  for (zval* z : {first, second}) {
    // Deleting the element that points back breaks the cycle and takes the count from 2 to 1.
    // Otherwise the release below would not reach zero and the array would be left over at request
    // end.
    zend_hash_index_del(Z_ARRVAL_P(z), 1);
    zval_ptr_dtor(&z);
  }
}

// Orders buckets by their long values.
int ByValue(const void* a, const void* b) {
  // The sort works on an array of bucket pointers, so a and b point to Bucket*. A bucket's pData
  // in turn points to the stored zval*.
  long x = Z_LVAL_PP(static_cast<zval**>((*static_cast<Bucket* const*>(a))->pData));
  long y = Z_LVAL_PP(static_cast<zval**>((*static_cast<Bucket* const*>(b))->pData));
  // Compared rather than subtracted, because the difference of two longs may not fit the int that
  // is returned.
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(ObjectTest, HashSortKeepsOrRenumbersKeys) {
  for (int renumber = 0; renumber <= 1; renumber++) {
    SCOPED_TRACE(renumber ? "renumbered" : "keys kept");
    zval* a;
    MAKE_STD_ZVAL(a);
    array_init(a);
    // Enough elements to pass the short-run insertion sort.
    const long values[] = {30, 10, 20, 50, 40, 90, 80, 70, 60, 0, 15, 25};
    for (long v : values) {
      // One string key among integer keys shows what sorting does to both kinds. Integer keys are
      // the value plus 100, so 30 sits at 130 and no kept key can be mistaken for a position from
      // 0 to 11.
      if (v == 10) {
        add_assoc_long(a, "ten", v);
      } else {
        add_index_long(a, static_cast<ulong>(v) + 100, v);
      }
    }
    ASSERT_EQ(zend_hash_sort(Z_ARRVAL_P(a), zend_qsort, ByValue, renumber), SUCCESS);
    std::vector<long> order;
    long position = 0;
    for (Bucket* p = Z_ARRVAL_P(a)->pListHead; p != nullptr; p = p->pListNext, position++) {
      long v = Z_LVAL_PP(static_cast<zval**>(p->pData));
      order.push_back(v);
      void* found;
      if (renumber) {
        // A key length of 0 marks an integer key, so "ten" must have lost its name as well.
        EXPECT_EQ(p->nKeyLength, 0u);
        EXPECT_EQ(zend_hash_index_find(Z_ARRVAL_P(a), static_cast<ulong>(position), &found),
                  SUCCESS);
      } else if (v == 10) {
        // Hash lookups count the terminating zero, so the length of "ten" is 4.
        EXPECT_EQ(zend_hash_find(Z_ARRVAL_P(a), "ten", 4, &found), SUCCESS);
      } else {
        EXPECT_EQ(zend_hash_index_find(Z_ARRVAL_P(a), static_cast<ulong>(v) + 100, &found),
                  SUCCESS);
      }
    }
    EXPECT_EQ(order, (std::vector<long>{0, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90}));
    // Backwards links follow the new order too.
    EXPECT_EQ(Z_LVAL_PP(static_cast<zval**>(Z_ARRVAL_P(a)->pListTail->pData)), 90);
    EXPECT_EQ(Z_LVAL_PP(static_cast<zval**>(Z_ARRVAL_P(a)->pListTail->pListLast->pData)), 80);
    if (renumber) {
      // The twelve elements now have keys 0 to 11, so the next free one is 12. Had the sort left
      // the counter alone, it would still follow the highest old key, 190.
      add_next_index_long(a, 1);
      void* found;
      EXPECT_EQ(zend_hash_index_find(Z_ARRVAL_P(a), 12, &found), SUCCESS);
    }
    zval_ptr_dtor(&a);
  }
}

TEST_F(ObjectTest, CallsByNameRunTheHandlerNowInTheTable) {
  zval name;
  INIT_ZVAL(name);
  ZVAL_STRING(&name, "EngineTest_One", 1);
  zval* arg = MakeString("four");
  zval** params[] = {&arg};
  zval* result = nullptr;
  // The call makes the result zval and the caller must release it. The mixed-case name still finds
  // the function, and "four" gives its length, 4.
  ASSERT_EQ(call_user_function_ex(EG(function_table), NULL, &name, &result, 1, params, 1, NULL),
            SUCCESS);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Z_LVAL_P(result), 4);
  zval_ptr_dtor(&result);
  EXPECT_EQ(Z_REFCOUNT_P(arg), 1u) << "the call gives back the argument's reference";

  // A wrapper installed after the first call is the one the next call runs.
  void* data;
  ASSERT_EQ(zend_hash_find(EG(function_table), "enginetest_one", sizeof("enginetest_one"), &data),
            SUCCESS);
  auto* function = static_cast<zend_function*>(data);
  auto original = function->internal_function.handler;
  // The table entry itself is changed, so the name stays the same and only the code behind it
  // differs. The saved handler is put back below so that later calls reach the module's function
  // again.
  function->internal_function.handler = ZEND_FN(objecttest_wrapped);
  ASSERT_EQ(call_user_function_ex(EG(function_table), NULL, &name, &result, 1, params, 1, NULL),
            SUCCESS);
  EXPECT_STREQ(Z_STRVAL_P(result), "wrapped");
  zval_ptr_dtor(&result);
  function->internal_function.handler = original;

  // A method of the object's class, with the object as this.
  zval object;
  object_init_ex(&object, ConnClass());
  zend_update_property_long(NULL, &object, "errno", 5, 40);
  zval* object_ptr = &object;
  zval method;
  INIT_ZVAL(method);
  ZVAL_STRING(&method, "PING", 1);
  zval* two = MakeLong(2);
  zval** method_params[] = {&two};
  // With an object given, the name is looked up among its class's methods, so no function table is
  // needed. "PING" matches Ping without regard to case.
  ASSERT_EQ(call_user_function_ex(NULL, &object_ptr, &method, &result, 1, method_params, 1, NULL),
            SUCCESS);
  EXPECT_EQ(Z_LVAL_P(result), 42);
  zval_ptr_dtor(&result);

  // Unknown names warn and fail, leaving the result place empty.
  TakeOutput();
  zval missing;
  INIT_ZVAL(missing);
  ZVAL_STRING(&missing, "no_such_function", 1);
  // Set to something other than null so that the check below proves the failed call cleared it.
  // The variable two still holds the value, so nothing is lost.
  result = two;
  EXPECT_EQ(call_user_function_ex(EG(function_table), NULL, &missing, &result, 0, NULL, 1, NULL),
            FAILURE);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(call_user_function_ex(NULL, &object_ptr, &missing, &result, 0, NULL, 1, NULL), FAILURE);
  EXPECT_EQ(Errors(E_WARNING),
            (std::vector<std::string>{
                "Invalid callback no_such_function, function 'no_such_function' not found or "
                "invalid function name",
                "Invalid callback TestConn::no_such_function, class 'TestConn' does not have a "
                "method 'no_such_function'"}));
  zval_dtor(&name);
  zval_dtor(&method);
  zval_dtor(&missing);
  zval_ptr_dtor(&arg);
  zval_ptr_dtor(&two);
}

// The file name and text are copied into strings, because the callback's buffer is gone once it
// returns.
struct SeenError {
  int type;
  std::string file;
  uint line;
  std::string text;
};
// Globals, since the handler is a plain function pointer and has no other way to reach the test's
// state.
SeenError seen_error;
void (*previous_error_cb)(int, const char*, const uint, const char*, va_list);

void CapturingErrorCb(int type, const char* file, const uint line, const char* format,
                      va_list args) {
  char buffer[256];
  va_list copy;
  // Formatting uses up an argument list, and the previous handler still has to read args from the
  // start, so a copy is formatted here.
  va_copy(copy, args);
  vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  seen_error = {type, file == nullptr ? "(none)" : file, line, buffer};
  previous_error_cb(type, file, line, format, args);
}

TEST_F(ObjectTest, ErrorsGoThroughTheReplaceableHandler) {
  previous_error_cb = zend_error_cb;
  zend_error_cb = CapturingErrorCb;
  zend_error(E_NOTICE, "outside %d", 1);
  // Copied out now, because the next error overwrites seen_error.
  SeenError outside = seen_error;
  // Inside a native call the handler gets the calling script's file and line.
  zval name;
  INIT_ZVAL(name);
  ZVAL_STRING(&name, "enginetest_one", 1);
  zval* result = nullptr;
  // Called without arguments, the function fails to parse its one required parameter and raises
  // the warning from inside the native call.
  call_user_function_ex(EG(function_table), NULL, &name, &result, 0, NULL, 1, NULL);
  zval_ptr_dtor(&result);
  zval_dtor(&name);
  zend_error_cb = previous_error_cb;

  EXPECT_EQ(outside.type, E_NOTICE);
  EXPECT_EQ(outside.file, "(none)");
  EXPECT_EQ(outside.text, "outside 1");
  EXPECT_EQ(seen_error.type, E_WARNING);
  EXPECT_EQ(seen_error.file, "-");
  EXPECT_EQ(seen_error.line, 1u);
  EXPECT_EQ(seen_error.text, "enginetest_one() expects exactly 1 parameter, 0 given");
  // The engine's own handler still made the records.
  EXPECT_EQ(Errors(E_WARNING).size(), 1u);
}

// Each thread's requests number their own objects and resources from 1, and a method call on
// one thread sees that thread's object only.
TEST(ObjectConcurrent, ThreadsKeepTheirOwnObjectsAndResources) {
  ConnClass();
  int type = ConnResourceType();
  constexpr int kThreads = 4;
  constexpr int kRequests = 50;
  std::atomic<int> failures{0};
  int before = resource_dtor_calls.load();
  std::vector<std::thread> threads;
  // The lambda takes n by value, since the loop goes on changing it while the threads run.
  for (int n = 0; n < kThreads; n++) {
    threads.emplace_back([&, n] {
      ThreadAttach();
      for (int i = 0; i < kRequests; i++) {
        RequestStartup({});
        zval objects[3];
        for (int k = 0; k < 3; k++) {
          object_init_ex(&objects[k], zend_fetch_class("TestConn", 8, 0));
          // The value tells both thread and object apart: the third object of thread 2 gets 202,
          // so a mix-up between threads would show in what ping returns.
          zend_update_property_long(NULL, &objects[k], "errno", 5, n * 100 + k);
          if (Z_OBJ_HANDLE(objects[k]) != static_cast<zend_object_handle>(k + 1)) failures++;
        }
        if (zend_list_insert(emalloc(4), type) != 1) failures++;
        zval* object_ptr = &objects[2];
        zval method;
        INIT_ZVAL(method);
        ZVAL_STRING(&method, "ping", 1);
        zval* result = nullptr;
        // The result is read only after success, because a failed call leaves it null.
        if (call_user_function_ex(NULL, &object_ptr, &method, &result, 0, NULL, 1, NULL) !=
                SUCCESS ||
            Z_LVAL_P(result) != n * 100 + 2) {
          failures++;
        }
        if (result != nullptr) zval_ptr_dtor(&result);
        zval_dtor(&method);
        RequestShutdown();
      }
      ThreadDetach();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each request registers one resource, so 4 threads with 50 requests each add 200 destructor
  // calls.
  EXPECT_EQ(resource_dtor_calls.load(), before + kThreads * kRequests);
  for (const OutputRecord& leak : TakeOutput()) {
    if (leak.kind == OutputKind::kLeak) {
      EXPECT_EQ(leak.leaked_blocks, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvek::engine
