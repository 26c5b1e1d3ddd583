// Test helpers of the self-diagnostics tests: a plain HTTP/1.0 client on loopback, a clock whose
// time moves only when the test says so while its waits still return, a bounded poll, and the
// count of the process's descriptors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/util/dateutil/clock.h"

namespace tarvek::agent::pprof::pprof_test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection refused or cut)
  std::string body;
};

// A socket connected to 127.0.0.1:port (close-on-exec), or -1.
inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the answer on `fd` until the server closes (or the read fails) and closes `fd`.
inline HttpAnswer ReadAnswer(int fd) {
  HttpAnswer answer;
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// Sends one request to 127.0.0.1:port and reads the answer until the server closes.
inline HttpAnswer HttpRequest(int port, const std::string& method, const std::string& target,
                              const std::string& body = "") {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  return ReadAnswer(fd);
}

inline HttpAnswer HttpGet(int port, const std::string& target) {
  return HttpRequest(port, "GET", target);
}

// Time stands still until Advance; waits return after about a millisecond of real time without
// moving it, so that a task loop re-tests its condition and waits again.
class FrozenClock final : public dateutil::Clock {
 public:
  explicit FrozenClock(int64_t start_ms) : now_(start_ms) {}
  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override {
    const int64_t until = now_.load() + ms;
    while (now_.load() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    waits_.fetch_add(1);
    if (ms > 0) cv.WaitFor(lock, 1);
  }
  void Advance(int64_t ms) { now_.fetch_add(ms); }
  // Calls of WaitFor so far: one seen after a task's turn shows that the task is waiting.
  int64_t Waits() const { return waits_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> waits_{0};
};

// Polls `done` every millisecond for up to five seconds of real time; its last answer.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The descriptors the process holds (entries of /proc/self/fd, less the one listing them).
inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;
}

}  // namespace tarvek::agent::pprof::pprof_test
