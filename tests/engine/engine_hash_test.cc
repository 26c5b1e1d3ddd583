// Ordered hash tables: key forms, insertion order through deletions and growth, stable data
// addresses, integer keys and the numeric keys of symbol tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime.h"
#include "php.h"

namespace tarvek::engine {
namespace {

// Exercises the engine's ordered hash table through its C interface: adding, updating, deleting,
// walking and looking up by string or integer key. The fixture gives each parameterized test a
// fresh table inside an attached thread and a started request, and Keys() flattens the table to
// strings so order and key kind can be compared at once. The boolean parameter picks the table's
// persistent flag. The array test at the end does its own startup and shutdown and checks
// reference counts and memory instead.
class HashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ThreadAttach();
    RequestStartup({});
    zend_hash_init(&ht_, 0, nullptr, nullptr, GetParam() ? 1 : 0);
  }
  void TearDown() override {
    // The table goes before the request ends, because a non-persistent table's memory belongs to
    // the request. The steps undo SetUp in reverse, and the last call drops leftover output so the
    // next test starts with none.
    zend_hash_destroy(&ht_);
    RequestShutdown();
    ThreadDetach();
    TakeOutput();
  }

  // Keys in iteration order: "s:<key>" or "i:<number>".
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    HashPosition pos;
    // The loop has no condition of its own; it ends at the break when the position has run past
    // the last element, so an empty table yields an empty list.
    for (zend_hash_internal_pointer_reset_ex(&ht_, &pos);; zend_hash_move_forward_ex(&ht_, &pos)) {
      char* key;
      uint key_len;
      ulong index;
      // The 0 asks for no duplicate, so the key pointer refers to the table's own bytes and must
      // not be freed here.
      int kind = zend_hash_get_current_key_ex(&ht_, &key, &key_len, &index, 0, &pos);
      if (kind == HASH_KEY_NON_EXISTENT) break;
      if (kind == HASH_KEY_IS_STRING) {
        EXPECT_EQ(key_len, strlen(key) + 1);
        keys.push_back("s:" + std::string(key));
      } else {
        // The index is unsigned, so a negative integer key prints as its wrapped value.
        keys.push_back("i:" + std::to_string(index));
      }
    }
    return keys;
  }

  HashTable ht_;
};

TEST_P(HashTest, KeysCountTheirNulAndKeepInsertionOrderThroughDeletesAndGrowth) {
  long value = 1;
  ASSERT_EQ(zend_hash_add(&ht_, "abc", sizeof("abc"), &value, sizeof(value), nullptr), SUCCESS);
  // The same bytes without the NUL are another key.
  EXPECT_EQ(zend_hash_find(&ht_, "abc", 3, reinterpret_cast<void**>(&value)), FAILURE);
  EXPECT_EQ(zend_hash_add(&ht_, "abc", sizeof("abc"), &value, sizeof(value), nullptr), FAILURE);
  // Besides storing an element, index 7 sets where the next free index starts, which is why the
  // following insert lands on 8.
  ASSERT_EQ(zend_hash_index_update(&ht_, 7, &value, sizeof(value), nullptr), SUCCESS);
  ASSERT_EQ(zend_hash_next_index_insert(&ht_, &value, sizeof(value), nullptr), SUCCESS);  // 8
  for (int i = 0; i < 100; i++) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(zend_hash_update(&ht_, key.c_str(), key.size() + 1, &value, sizeof(value), nullptr),
              SUCCESS);
  }
  // Removing every second key leaves gaps throughout the chain, so the later walk shows that the
  // survivors keep their relative order.
  for (int i = 0; i < 100; i += 2) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(zend_hash_del(&ht_, key.c_str(), key.size() + 1), SUCCESS);
  }
  ASSERT_EQ(zend_hash_index_del(&ht_, 7), SUCCESS);
  EXPECT_EQ(zend_hash_index_del(&ht_, 7), FAILURE);

  std::vector<std::string> expected = {"s:abc", "i:8"};
  for (int i = 1; i < 100; i += 2) expected.push_back("s:k" + std::to_string(i));
  EXPECT_EQ(Keys(), expected);
  // 1 string key, 2 integer keys and 100 k-keys make 103; taking away 50 even k-keys and index 7
  // leaves 52.
  EXPECT_EQ(zend_hash_num_elements(&ht_), 52);
  EXPECT_TRUE(zend_hash_exists(&ht_, "k99", sizeof("k99")));
  EXPECT_FALSE(zend_hash_exists(&ht_, "k98", sizeof("k98")));
  EXPECT_TRUE(zend_hash_index_exists(&ht_, 8));
}

TEST_P(HashTest, DataNeverMovesWhileTheElementLives) {
  struct Record {
    long a;
    long b;
  };
  Record first{1, 2};
  void* stored;
  ASSERT_EQ(zend_hash_add(&ht_, "first", sizeof("first"), &first, sizeof(first), &stored), SUCCESS);
  // This element is exactly one pointer in size while the record above is two longs, so both sizes
  // are checked for a stable address.
  zval* z = nullptr;
  void* stored_ptr;
  ASSERT_EQ(zend_hash_index_update(&ht_, 1, &z, sizeof(z), &stored_ptr), SUCCESS);
  for (long i = 0; i < 5000; i++) {
    Record r{i, i};
    // The keys run from 10 to 5009, clear of index 1, so the growth never overwrites the element
    // whose address was noted.
    ASSERT_EQ(zend_hash_index_update(&ht_, static_cast<ulong>(i + 10), &r, sizeof(r), nullptr),
              SUCCESS);
  }
  void* found;
  ASSERT_EQ(zend_hash_find(&ht_, "first", sizeof("first"), &found), SUCCESS);
  EXPECT_EQ(found, stored);
  EXPECT_EQ(static_cast<Record*>(found)->b, 2);
  ASSERT_EQ(zend_hash_index_find(&ht_, 1, &found), SUCCESS);
  EXPECT_EQ(found, stored_ptr);
  // An update of the same size rewrites the data where it is.
  Record second{3, 4};
  void* updated;
  ASSERT_EQ(zend_hash_update(&ht_, "first", sizeof("first"), &second, sizeof(second), &updated),
            SUCCESS);
  EXPECT_EQ(updated, stored);
  EXPECT_EQ(static_cast<Record*>(stored)->a, 3);
}

TEST_P(HashTest, SymbolTableKeysThatReadAsIntegersBecomeIntegerKeys) {
  long v = 0;
  // Only the plain decimal spelling of an integer converts: a leading zero, a trailing letter,
  // "-0", the empty string and a number too large for a long all stay strings. "-3" becomes 2^64 -
  // 3, or 18446744073709551613.
  for (const char* key : {"12", "-3", "0", "012", "1a", "-0", "", "99999999999999999999"}) {
    ASSERT_EQ(zend_symtable_update(&ht_, key, strlen(key) + 1, &v, sizeof(v), nullptr), SUCCESS);
  }
  EXPECT_EQ(Keys(), (std::vector<std::string>{"i:12", "i:18446744073709551613", "i:0", "s:012",
                                              "s:1a", "s:-0", "s:", "s:99999999999999999999"}));
  void* found;
  // The same element must be reachable both by its text through the symbol table call and by the
  // number 12 directly.
  EXPECT_EQ(zend_symtable_find(&ht_, "12", sizeof("12"), &found), SUCCESS);
  EXPECT_EQ(zend_hash_index_find(&ht_, 12, &found), SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(RequestAndPersistent, HashTest, ::testing::Bool());

TEST(ArrayTest, ElementsAreReleasedWithTheArrayAndSharedOnesSurvive) {
  ThreadAttach();
  RequestStartup({});
  zval* array;
  MAKE_STD_ZVAL(array);
  array_init(array);
  add_assoc_long(array, "n", 5);
  add_assoc_string(array, "s", const_cast<char*>("text"), 1);
  // No integer key exists yet, so this element gets index 0; the null added after index 9 gets 10.
  add_next_index_bool(array, 1);
  // The explicit length 3 cuts the text, so "abc" is stored.
  add_index_stringl(array, 9, "abcdef", 3, 1);
  add_next_index_null(array);
  zval* shared = MakeString("shared");
  // The array takes over one reference without adding its own, so this extra one keeps the value
  // alive for the test after the array is gone.
  Z_ADDREF_P(shared);
  add_assoc_zval(array, "shared", shared);
  EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(array)), 6);
  zval** element;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(array), 9, reinterpret_cast<void**>(&element)),
            SUCCESS);
  EXPECT_STREQ(Z_STRVAL_PP(element), "abc");
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(array), 10, reinterpret_cast<void**>(&element)),
            SUCCESS);
  EXPECT_EQ(Z_TYPE_PP(element), IS_NULL);

  zval_ptr_dtor(&array);
  EXPECT_EQ(Z_REFCOUNT_P(shared), 1);
  EXPECT_STREQ(Z_STRVAL_P(shared), "shared");
  zval_ptr_dtor(&shared);
  // Checked before the request shuts down, so that zero blocks is the result of the releases alone
  // and not of the request's cleanup.
  EXPECT_EQ(CurrentMemory().live_blocks, 0u);
  RequestShutdown();
  ThreadDetach();
  TakeOutput();
}

}  // namespace
}  // namespace tarvek::engine
