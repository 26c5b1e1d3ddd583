// The frame of the fake modules' tests: a set of fakes loaded beside a module of probe functions,
// a started host, and requests run from operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_module.h"
#include "php.h"
#include "runner.h"
#include "script.h"

namespace tarvek::host {

// A module entry of test functions.
inline zend_module_entry ProbeModule(const char* name, const zend_function_entry* functions) {
  return zend_module_entry{
      STANDARD_MODULE_HEADER,    name, functions, nullptr, nullptr, nullptr, nullptr, nullptr, "1",
      STANDARD_MODULE_PROPERTIES};
}

class FakeHostTest : public ::testing::Test {
 protected:
  // Loads `specs` and starts a host of `probe`; requests then come from the file `origin`.
  void StartHost(std::vector<FakeModuleSpec> specs, zend_module_entry* probe, std::string origin) {
    fakes_ = std::make_unique<FakeModules>(std::move(specs));
    host_ = std::make_unique<Host>(probe);
    host_->Startup();
    origin_ = std::move(origin);
  }
  void TearDown() override {
    if (host_ != nullptr) host_->Shutdown();
    host_.reset();
    fakes_.reset();
  }

  // Runs the operations (a JSON array's members) as one request, which must leave no request
  // memory behind.
  RequestResult Run(const std::string& ops) {
    RequestResult result = host_->Run(ParseScript(R"({"ops": [)" + ops + "]}", origin_));
    EXPECT_EQ(result.leaked_blocks, 0u);
    return result;
  }
  // The variables kept by a request that must run to its end.
  Json Vars(const std::string& ops) {
    RequestResult result = Run(ops);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(result.bailed_out) << result.fatal_error;
    return result.vars;
  }

  std::unique_ptr<FakeModules> fakes_;
  std::unique_ptr<Host> host_;
  std::string origin_;
};

}  // namespace tarvek::host
