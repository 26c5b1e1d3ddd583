// DatagramBatcher: gathers packets into datagrams the way the PHP side's writer does.
//
// Packets are appended to a pending buffer. When a packet would take the pending bytes past
// kDatagramLimit (48 KiB), the pending bytes leave first as one datagram; a packet appended with
// `flush` leaves at once together with everything pending. The PHP side flushes its start and
// end packets and, by default, nothing else; its time and count limits are not modelled (with
// their defaults they never fire within one short request). A single packet larger than the
// limit leaves as a datagram of its own size.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "common/base/bytes.h"

namespace tarvek::loadgen {

inline constexpr size_t kDatagramLimit = 49152;

class DatagramBatcher {
 public:
  // `send` receives each datagram.
  using SendFn = std::function<void(ByteView datagram)>;

  explicit DatagramBatcher(SendFn send) : send_(std::move(send)) {}

  void Append(ByteView packet, bool flush);
  // Sends what is pending, if anything.
  void Flush();

 private:
  SendFn send_;
  Bytes pending_;
};

}  // namespace tarvek::loadgen
