/*
 * Gathers the text of a failing CHECK in two streams; the destructor joins them, reports to
 * standard error and then the sink, and aborts.
 */
#include "common/base/check.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/base/unique_fd.h"

namespace tarvek {
namespace {

std::atomic<CheckFailureSink> g_sink{nullptr};

}  // namespace

void SetCheckFailureSink(CheckFailureSink sink) { g_sink.store(sink); }

namespace internal {

void CheckFailed(std::string_view message) {
  WriteAll(2, message);
  WriteAll(2, "\n");
  // The exchange empties the slot first, so a second failure, even inside the sink, does not call
  // it again.
  if (CheckFailureSink sink = g_sink.exchange(nullptr)) sink(message);
  std::abort();
}

CheckFailure::CheckFailure(const char* condition, const char* file, int line) {
  head_ << "CHECK failed: " << condition << " at " << file << ':' << line;
}

CheckFailure::~CheckFailure() {
  std::string message = head_.str();
  const std::string detail = detail_.str();
  if (!detail.empty()) message += ": " + detail;
  CheckFailed(message);
}

}  // namespace internal
}  // namespace tarvek
