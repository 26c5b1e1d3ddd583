// Loading a module from a file: the refusals (build fields, missing file or symbols) and the
// time seam pointed at the fake clock while the host lives.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fake_clock.h"
#include "host_error.h"
#include "php.h"
#include "runner.h"
#include "script.h"
#include "tests/testing/source_tree.h"

namespace tarvek::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens real shared modules from the build tree and checks both sides of loading: which modules
// the host refuses, and what it does to the time functions of one it accepts. The test holds its
// own handle on the same file, through which it edits the module entry before an open, or calls
// the module's time pointers while a host lives. Changes made through that handle are shared with
// the host, so they have to be undone before the next open.
std::string TestModule(const char* variant) {
  return (tarvek::testing::BuildTree() / "engine/host" /
          (std::string("host_test_module_") + variant + ".so"))
      .string();
}

// The test's own handle on a module file; the host's dlopen of the same path shares it, so an
// entry changed here is the entry the host sees.
class ModuleFile {
 public:
  explicit ModuleFile(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load is reported but does not stop the constructor, so the handle may be null and
    // the destructor checks for that.
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~ModuleFile() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // T is the type of the symbol's address. For a function that is a function pointer; for a
  // variable holding a function pointer it is a pointer to that pointer, hence the `(**)` in the
  // seam lookups. A missing symbol gives null.
  template <typename T>
  T Symbol(const char* name) {
    return reinterpret_cast<T>(dlsym(handle_, name));
  }
  zend_module_entry* Entry() { return Symbol<zend_module_entry* (*)()>("get_module")(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// Turns the outcome into text so that the tests can match on it. A module that loads unexpectedly
// gives "(loaded)", which fits none of the expected messages; its host is destroyed at once.
std::string OpenError(const std::string& path) {
  try {
    Host::Open(path);
  } catch (const HostError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(HostLoader, RefusesModulesItCannotRun) {
  ModuleFile module(TestModule("full"));
  zend_module_entry* entry = module.Entry();
  ASSERT_NE(entry, nullptr);
  struct Case {
    const char* what;
    std::function<void(zend_module_entry*)> change;
    const char* names;
  };
  const Case cases[] = {
      {"API number", [](zend_module_entry* m) { m->zend_api = 20100525; }, "20100525"},
      {"thread safety", [](zend_module_entry* m) { m->zts = 0; }, ""},
      {"build id", [](zend_module_entry* m) { m->build_id = "API20121212,NTS"; },
       "API20121212,NTS"},
  };
  for (const Case& c : cases) {
    // The entry is shared with the host's view of the file, so it is copied first and put back
    // before the checks. Each row then starts from an entry with a single field changed.
    zend_module_entry saved = *entry;
    c.change(entry);
    std::string error = OpenError(module.path());
    *entry = saved;
    EXPECT_THAT(error, StartsWith(module.path() + ": refused: ")) << c.what;
    EXPECT_THAT(error, HasSubstr(c.names)) << c.what;
  }
  EXPECT_THAT(OpenError(TestModule("no_entry")), HasSubstr(": refused: no symbol get_module"));
  EXPECT_THAT(OpenError(TestModule("no_seam")),
              HasSubstr(": refused: no symbol tarvek_sys_getrusage"));
  // A file that cannot be opened says "cannot load", while one that opens but does not fit says
  // "refused".
  EXPECT_THAT(OpenError("/nonexistent/tarvek.so"),
              StartsWith("/nonexistent/tarvek.so: cannot load: "));
}

TEST(HostLoader, PointsTheModulesTimeSeamAtThePerThreadFakeClock) {
  ModuleFile module(TestModule("full"));
  auto gettimeofday_seam =
      module.Symbol<int (**)(struct timeval*, void*)>("tarvek_sys_gettimeofday");
  auto clock_seam =
      module.Symbol<int (**)(clockid_t, struct timespec*)>("tarvek_sys_clock_gettime");
  auto rusage_seam = module.Symbol<int (**)(int, struct rusage*)>("tarvek_sys_getrusage");
  ASSERT_NE(gettimeofday_seam, nullptr);
  // Remembered before the host exists, for comparison at the end.
  auto libc_gettimeofday = *gettimeofday_seam;
  {
    // The inner block destroys the host before the last check. The test's own handle keeps the
    // library loaded, so the seam pointer can still be read then.
    std::unique_ptr<Host> host = Host::Open(module.path());
    host->Startup();
    struct timeval tv = {};
    (*gettimeofday_seam)(&tv, nullptr);
    EXPECT_EQ(tv.tv_sec, kFakeWallStartSeconds);
    EXPECT_EQ(tv.tv_usec, 0);

    // A script's advance moves the wall, monotonic and CPU clocks of its thread only.
    RequestResult result =
        host->Run(ParseScript(R"({"ops": [{"advance_ms": 1500, "cpu_ms": 20}]})", "tick.json"));
    EXPECT_TRUE(result.ok()) << result.error;
    (*gettimeofday_seam)(&tv, nullptr);
    // 1500 ms are 1 second and 500000 microseconds on the wall clock, and 1 second and 500000000
    // nanoseconds on the monotonic clock below.
    EXPECT_EQ(tv.tv_sec, kFakeWallStartSeconds + 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    struct timespec ts = {};
    (*clock_seam)(CLOCK_MONOTONIC, &ts);
    EXPECT_EQ(ts.tv_sec, kFakeMonotonicStartSeconds + 1);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    struct rusage usage = {};
    (*rusage_seam)(RUSAGE_SELF, &usage);
    // The 20 ms of CPU time appear as 20000 microseconds of user time, with no system time.
    EXPECT_EQ(usage.ru_utime.tv_usec, 20000);
    EXPECT_EQ(usage.ru_stime.tv_usec, 0);
    // A new thread has its own clock, still at the start although this thread has moved on. The
    // immediate join keeps the captured references valid.
    std::thread([&] {
      struct timeval other = {};
      (*gettimeofday_seam)(&other, nullptr);
      EXPECT_EQ(other.tv_sec, kFakeWallStartSeconds);
    }).join();
    host->Shutdown();
  }
  // Once the host is gone, the pointer holds the same function as before it was opened.
  EXPECT_EQ(*gettimeofday_seam, libc_gettimeofday);
}

}  // namespace
}  // namespace tarvek::host
