// The host's local address set: the IPv4 addresses, as dotted text, of every network interface
// that is up, loopback addresses (127.0.0.0/8) left out. An IPv6 address counts when it is the
// IPv4-mapped form of an IPv4 address (::ffff:a.b.c.d); other IPv6 addresses are left out.
//
// The interfaces come from an InterfaceSource, so tests can hand any list. When the list cannot
// be had the set is empty ("KXATO002"); an interface whose addresses cannot be had is passed over
// ("KXATO003"). Both lines go to the print function and carry the text only, not the error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/result.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::topology {

// A coded log line (code, text).
using LogFn = std::function<void(std::string_view code, std::string_view text)>;

struct NetInterface {
  std::string name;
  bool up = false;
};

struct InterfaceSource {
  // The host's network interfaces, or the error.
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  // The addresses of one interface (4 bytes for IPv4, 16 for IPv6), or the error.
  std::function<Result<std::vector<Bytes>>(const NetInterface&)> addresses;
};

// The host's interfaces as the system lists them (getifaddrs).
InterfaceSource SystemInterfaces();

// The local address set of the interfaces of `source`.
std::shared_ptr<hmap::StringSet> LocalIPs(const InterfaceSource& source, const LogFn& print);

}  // namespace tarvek::agent::topology
