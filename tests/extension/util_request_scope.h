// A fixture for tests of extension routines that use request memory: the test's thread is an
// engine thread inside a started request for the test's duration. The request's leak report
// fails the test when a routine leaves request memory behind.
#pragma once

#include "engine/runtime.h"
#include "gtest/gtest.h"

class RequestScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvek::engine::ThreadAttach();
    ASSERT_EQ(tarvek::engine::RequestStartup({}), SUCCESS);
  }
  void TearDown() override {
    tarvek::engine::RequestShutdown();
    for (const tarvek::engine::OutputRecord& record : tarvek::engine::TakeOutput()) {
      if (record.kind == tarvek::engine::OutputKind::kLeak) {
        EXPECT_EQ(record.leaked_blocks, 0u)
            << record.leaked_bytes << " bytes left in request memory";
      }
    }
    tarvek::engine::ThreadDetach();
  }
};
