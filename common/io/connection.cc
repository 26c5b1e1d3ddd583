#include "common/io/connection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace tarvek::io {
namespace {

Result<size_t> Failure(int err) {
  return Result<size_t>::Failure(std::system_category().message(err));
}

}  // namespace

Result<size_t> SocketConnection::Read(std::span<uint8_t> dst) {
  // Waits first only when a deadline bounds the read; otherwise a blocking descriptor blocks in
  // read() itself and a non-blocking one waits in poll() after EAGAIN.
  bool must_wait = deadline_.has_value();
  for (;;) {
    if (must_wait) {
      int timeout_ms = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return Failure(ETIMEDOUT);
        timeout_ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
      }
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (ready == 0) continue;  // re-checks the deadline
    }
    const ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Result<size_t>::Failure(std::string(kEofText));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      must_wait = true;
      continue;
    }
    return Failure(errno);
  }
}

}  // namespace tarvek::io
