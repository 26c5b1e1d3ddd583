// Connection: the byte source of a connection-mode reader.
//
// Read blocks until at least one byte has arrived or the connection fails, and gives the number
// of bytes placed at the start of the destination, which may be fewer than asked. A failure is
// an error text: kEofText when the peer has closed the stream, otherwise the system's description
// of the error (reset, read deadline passed); what a failed read left in the destination is not
// to be used.
//
// SocketConnection reads a socket (or any readable) file descriptor that it borrows: the caller
// keeps the descriptor open while the connection is in use and closes it afterwards. Its read
// deadline, when set, bounds every later Read until it is cleared or moved. A connection belongs
// to the one task that receives on it; nothing here locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace tarvek::io {

inline constexpr std::string_view kEofText = "EOF";

class Connection {
 public:
  virtual ~Connection() = default;
  // Reads up to dst.size() bytes (dst is never empty) into dst.
  virtual Result<size_t> Read(std::span<uint8_t> dst) = 0;
};

class SocketConnection final : public Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketConnection(int fd) : fd_(fd) {}

  // A Read that would still wait at `deadline` fails with the timeout error text.
  void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearReadDeadline() { deadline_.reset(); }

  Result<size_t> Read(std::span<uint8_t> dst) override;

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace tarvek::io
