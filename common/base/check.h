// CHECK: for broken internal contracts, that is bugs; input from outside is a Fault (fault.h)
// and never a CHECK.
//
//   CHECK(index < size) << "index " << index;
//
// A failing CHECK writes "CHECK failed: <condition> at <file>:<line>[: <detail>]" to standard
// error and to the failure sink (the agent log installs one that writes the line to its file at
// once), then aborts the process. The detail is only evaluated on failure.
#pragma once

#include <sstream>
#include <string_view>

namespace tarvek {

// Where a failing CHECK writes its message besides standard error; nullptr for none. The sink
// must not itself fail a CHECK.
using CheckFailureSink = void (*)(std::string_view message);
void SetCheckFailureSink(CheckFailureSink sink);

namespace internal {

// Writes the message to standard error and the sink, then aborts.
[[noreturn]] void CheckFailed(std::string_view message);

// Collects the detail of one failing CHECK; its destructor ends the process.
class CheckFailure {
 public:
  CheckFailure(const char* condition, const char* file, int line);
  [[noreturn]] ~CheckFailure();
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;

  std::ostream& stream() { return detail_; }

 private:
  std::ostringstream head_;
  std::ostringstream detail_;
};

// Turns the stream expression into void, so that CHECK is usable as a statement in any context.
struct CheckVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace internal
}  // namespace tarvek

#define CHECK(condition)                             \
  (condition) ? static_cast<void>(0)                 \
              : ::tarvek::internal::CheckVoidify() & \
                    ::tarvek::internal::CheckFailure(#condition, __FILE__, __LINE__).stream()
