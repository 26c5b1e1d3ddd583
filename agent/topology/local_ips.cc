/*
 * Builds the set of local IPv4 addresses from a source of interfaces and their addresses. LocalIPs
 * asks the source for the interfaces, then for the addresses of those that are up, and puts what
 * IPv4Form accepts into the set as text. SystemInterfaces supplies the source for the real host;
 * both of its functions list the system's addresses anew, so the two answers are separate
 * snapshots.
 */
#include "agent/topology/local_ips.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/util/iputil/iputil.h"

namespace tarvek::agent::topology {
namespace {

constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The four bytes of an IPv4 address or of an IPv4-mapped IPv6 address.
std::optional<ByteView> IPv4Form(const Bytes& address) {
  if (address.size() == kIPv4Size) return ByteView(address);
  if (address.size() == kIPv6Size &&
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin())) {
    return ByteView(address).subspan(sizeof kMappedPrefix);
  }
  return std::nullopt;
}

Result<std::vector<iputil::InterfaceAddress>> ListAll() {
  std::optional<std::vector<iputil::InterfaceAddress>> all = iputil::ListInterfaceAddresses();
  if (!all) return Result<std::vector<iputil::InterfaceAddress>>::Failure("getifaddrs failed");
  return std::move(*all);
}

}  // namespace

InterfaceSource SystemInterfaces() {
  InterfaceSource source;
  source.interfaces = []() -> Result<std::vector<NetInterface>> {
    Result<std::vector<iputil::InterfaceAddress>> all = ListAll();
    if (!all.ok()) return Result<std::vector<NetInterface>>::Failure(all.error());
    std::vector<NetInterface> interfaces;
    for (const iputil::InterfaceAddress& a : all.value()) {
      // The listing has an entry per address, so a name can come up several times. The first entry
      // of a name decides its `up` flag.
      const bool known = std::any_of(interfaces.begin(), interfaces.end(),
                                     [&](const NetInterface& i) { return i.name == a.name; });
      if (!known) interfaces.push_back({a.name, a.up});
    }
    return interfaces;
  };
  source.addresses = [](const NetInterface& interface) -> Result<std::vector<Bytes>> {
    Result<std::vector<iputil::InterfaceAddress>> all = ListAll();
    if (!all.ok()) return Result<std::vector<Bytes>>::Failure(all.error());
    std::vector<Bytes> addresses;
    for (const iputil::InterfaceAddress& a : all.value()) {
      // An interface that went away since the first listing matches nothing and gives an empty
      // list, not an error.
      if (a.name == interface.name) addresses.push_back(a.address);
    }
    return addresses;
  };
  return source;
}

std::shared_ptr<hmap::StringSet> LocalIPs(const InterfaceSource& source, const LogFn& print) {
  auto ips = hmap::NewStringSet();
  Result<std::vector<NetInterface>> interfaces = source.interfaces();
  if (!interfaces.ok()) {
    print("KXATO002", "Error Get net interfaces, ");
    return ips;
  }
  for (const NetInterface& interface : interfaces.value()) {
    if (!interface.up) continue;
    Result<std::vector<Bytes>> addresses = source.addresses(interface);
    if (!addresses.ok()) {
      print("KXATO003", "Error Get addrs of ifaces, ");
      continue;
    }
    for (const Bytes& address : addresses.value()) {
      std::optional<ByteView> v4 = IPv4Form(address);
      if (!v4 || (*v4)[0] == 127) continue;
      ips->Put(iputil::ToString(*v4));
    }
  }
  return ips;
}

}  // namespace tarvek::agent::topology
