// LinkConn: one TCP connection to the collector, owned through std::shared_ptr.
//
// The descriptor is closed only by the destructor, so a task that still holds the pointer never
// reads or writes a descriptor number that the system has handed out again. Shutdown() (any
// task, any time) shuts the socket down in both directions: a blocked Read or WriteAll returns
// with an error at once, and every later one fails.
//
// Reads follow io::Connection (one reader task); WriteAll may run concurrently with Read but
// callers serialise their writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/bytes.h"
#include "common/base/result.h"
#include "common/io/connection.h"

namespace tarvek::agent::net {

class LinkConn final : public io::Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port within timeout_ms.
  static Result<std::shared_ptr<LinkConn>> Dial(const std::string& host, int32_t port,
                                                int64_t timeout_ms);
  // Adopts a connected socket (tests).
  explicit LinkConn(int fd);
  ~LinkConn() override;
  LinkConn(const LinkConn&) = delete;
  LinkConn& operator=(const LinkConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> dst) override;
  // Writes every byte before the write deadline.
  Result<void> WriteAll(ByteView data);

  // Deadlines as milliseconds from now (0 or less: none).
  void SetReadDeadline(int64_t ms);
  void SetWriteDeadline(int64_t ms);
  void SetDeadline(int64_t ms) {
    SetReadDeadline(ms);
    SetWriteDeadline(ms);
  }

  void Shutdown();
  bool IsShutdown() const { return shutdown_.load(); }

  // "a.b.c.d:port" of the local and remote ends ("" when unknown).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  const int fd_;
  std::atomic<bool> shutdown_{false};
  std::atomic<int64_t> read_deadline_{0};   // steady-clock ns since epoch, 0: none
  std::atomic<int64_t> write_deadline_{0};  // same
};

}  // namespace tarvek::agent::net
