// Request memory: live-byte accounting and peak, the leak report at request end, smart_str and
// spprintf in request memory.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime.h"
#include "engine_test_module.h"
#include "php.h"

namespace tarvek::engine {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadAttach();
    TakeOutput();
  }
  void TearDown() override {
    ThreadDetach();
    TakeOutput();
  }
};

TEST_F(MemoryTest, UsageCountsLiveBytesAndPeakFollowsTheHighestPoint) {
  RequestStartup({});
  size_t base = zend_memory_usage(0);
  void* a = emalloc(1000);
  char* b = estrndup("hello world", 5);
  EXPECT_STREQ(b, "hello");
  EXPECT_EQ(zend_memory_usage(0), base + 1006);
  EXPECT_GT(zend_memory_usage(1), zend_memory_usage(0));
  a = erealloc(a, 3000);
  efree(b);
  EXPECT_EQ(zend_memory_usage(0), base + 3000);
  efree(a);
  efree(nullptr);
  EXPECT_EQ(zend_memory_usage(0), base);
  EXPECT_GE(zend_memory_peak_usage(0), base + 3000);
  RequestShutdown();
  auto leaks = testing::RecordsOf(OutputKind::kLeak);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].leaked_blocks, 0u);
  EXPECT_EQ(leaks[0].leaked_bytes, 0u);
}

TEST_F(MemoryTest, BlocksLiveAtRequestEndAreReportedAndFreed) {
  RequestStartup({});
  emalloc(100);
  ecalloc(10, 3);
  char* kept = estrdup("kept");
  efree(kept);
  RequestShutdown();
  auto leaks = testing::RecordsOf(OutputKind::kLeak);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].leaked_blocks, 2u);
  EXPECT_EQ(leaks[0].leaked_bytes, 130u);
  EXPECT_EQ(leaks[0].thread, CurrentThreadNumber());
  EXPECT_EQ(CurrentMemory().live_blocks, 0u);

  // The next request starts with its peak at what is live then.
  RequestStartup({});
  EXPECT_EQ(zend_memory_peak_usage(0), 0u);
  RequestShutdown();
}

TEST_F(MemoryTest, SmartStrAndSpprintfWriteRequestMemory) {
  RequestStartup({});
  smart_str s = {nullptr, 0, 0};
  smart_str_0(&s);  // nothing made yet: stays empty
  EXPECT_EQ(s.c, nullptr);
  smart_str_appends(&s, "n=");
  smart_str_append_long(&s, -42);
  smart_str_appendc(&s, ',');
  smart_str_appendl(&s, "abcdef", 2);
  for (int i = 0; i < 100; i++) smart_str_appendl(&s, "0123456789", 10);
  smart_str_0(&s);
  EXPECT_EQ(s.len, 8u + 1000u);
  EXPECT_EQ(std::string(s.c, 8), "n=-42,ab");
  EXPECT_EQ(std::strlen(s.c), s.len);
  EXPECT_GT(zend_memory_usage(0), 1000u);
  smart_str_free(&s);

  char* text;
  EXPECT_EQ(spprintf(&text, 0, "%s-%d", "KX", 214), 6);
  EXPECT_STREQ(text, "KX-214");
  efree(text);
  EXPECT_EQ(spprintf(&text, 4, "%s", "abcdef"), 3);
  EXPECT_STREQ(text, "abc");
  efree(text);
  EXPECT_EQ(zend_memory_usage(0), 0u);
  RequestShutdown();
}

#if defined(__SANITIZE_ADDRESS__)
// Each block is its own malloc, so a block used after the request that made it ended is a use
// after free that AddressSanitizer reports.
TEST(MemoryDeathTest, UseOfABlockAfterRequestEndIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadAttach();
        RequestStartup({});
        char* kept = estrdup("kept past its request");
        RequestShutdown();
        volatile char c = kept[0];
        (void)c;
      },
      "heap-use-after-free");
}
#endif

TEST(MemoryDeathTest, FreeingABlockTwiceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadAttach();
        RequestStartup({});
        void* block = emalloc(8);
        void* other = emalloc(8);  // keeps the freed header's memory from being reused at once
        efree(block);
        efree(block);
        efree(other);
      },
      "not a live block|heap-use-after-free");
}

}  // namespace
}  // namespace tarvek::engine
