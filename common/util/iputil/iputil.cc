/*
 * Converts IPv4 addresses between text, bytes and integers, and turns interface and socket
 * addresses into text. Dotted text is parsed in one place, Quad, which both ToBytes and TextToInt
 * use, so they agree on malformed input. For the host's own addresses, ListInterfaceAddresses
 * reads and orders the system's list, and GetIPsToString filters it and formats each entry by its
 * length. Apart from that system query the functions depend only on their arguments and share no
 * state.
 */
#include "common/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/io/byte_conv.h"

namespace tarvek::iputil {
namespace {

constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;

// True for a 16-byte address of the form ::ffff:a.b.c.d.
bool IsV4Mapped(ByteView ip) {
  if (ip.size() != kIPv6Size) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Expects 4 or 16 bytes: any other length falls through to the IPv6 test, which reads 16 bytes.
// GetIPsToString checks the length first.
bool IsLoopback(ByteView ip) {
  if (ip.size() == kIPv4Size) return ip[0] == 127;
  if (IsV4Mapped(ip)) return ip[12] == 127;
  for (size_t i = 0; i + 1 < kIPv6Size; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[kIPv6Size - 1] == 1;
}

std::string DottedText(ByteView four) {
  return Sprintf("%d.%d.%d.%d", four[0], four[1], four[2], four[3]);
}

// Hex groups without leading zeros; the first longest run of at least two zero groups is "::".
std::string IPv6Text(ByteView ip) {
  if (IsV4Mapped(ip)) return DottedText(ip.subspan(12));
  size_t run_begin = 0;
  size_t run_end = 0;  // an empty run when equal to run_begin
  // Finds the longest run of zero groups as a half-open byte range. For 2001:db8:0:0:1:0:0:1 the
  // first run is bytes 4 to 8. The second, 10 to 14, is no longer, so the strict comparison keeps
  // the first and the text becomes 2001:db8::1:0:0:1.
  for (size_t i = 0; i < kIPv6Size; i += 2) {
    size_t j = i;
    while (j < kIPv6Size && ip[j] == 0 && ip[j + 1] == 0) j += 2;
    if (j - i > run_end - run_begin) {
      run_begin = i;
      run_end = j;
    }
    // Resumes just after the run: the loop's own step of 2 brings i to j.
    if (j > i) i = j - 2;
  }
  // Under 4 bytes is a single zero group, which is written as 0 and not shortened.
  if (run_end - run_begin < 4) run_begin = run_end = 0;

  std::string out;
  for (size_t i = 0; i < kIPv6Size; i += 2) {
    if (run_end > run_begin && i == run_begin) {
      out.append("::");
      i = run_end - 2;
      continue;
    }
    // After "::" no further colon is added, since the text already ends with one.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out.append(Sprintf("%x", (ip[i] << 8) | ip[i + 1]));
  }
  return out;
}

// Lets a unique_ptr release the whole getifaddrs list on every way out of the listing.
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::string ToStringInt(int32_t ip) { return ToString(io::ToBytesInt(ip)); }

std::string ToStringFrInt(int32_t ip) { return ToStringInt(ip); }

std::string ToString(ByteView ip) {
  if (ip.size() < kIPv4Size) return "0.0.0.0";
  return DottedText(ip);
}

namespace {

// The four bytes of a dotted text, by the rules of ToBytes.
std::array<uint8_t, kIPv4Size> Quad(std::string_view text) {
  std::array<uint8_t, kIPv4Size> out{};
  if (text.empty()) return out;
  // Exactly three dots (empty parts count), each part read in place.
  std::string_view parts[kIPv4Size];
  size_t from = 0;
  for (size_t i = 0; i < kIPv4Size; ++i) {
    const size_t dot = text.find('.', from);
    // A dot must be missing exactly at the last part. "1.2.3" stops here at the third part and
    // "1.2.3.4.5" at the fourth. Nothing has been parsed yet, so all four bytes are still zero.
    if ((dot == std::string_view::npos) != (i == kIPv4Size - 1)) return out;
    parts[i] =
        text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    from = dot + 1;
  }
  for (size_t i = 0; i < kIPv4Size; ++i) {
    const Parsed<int64_t> v = ParseInt(parts[i]);
    // The narrowing keeps the low 8 bits, so 300 gives 44. A part that fails to parse leaves its
    // own byte 0 without affecting the others.
    if (v.ok()) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v.value));
  }
  return out;
}

}  // namespace

Bytes ToBytes(std::string_view text) {
  const std::array<uint8_t, kIPv4Size> quad = Quad(text);
  return Bytes(quad.begin(), quad.end());
}

int32_t TextToInt(std::string_view text) {
  const std::array<uint8_t, kIPv4Size> quad = Quad(text);
  return static_cast<int32_t>(io::LoadU32(quad.data()));
}

int32_t ToInt(ByteView ip) {
  if (ip.size() < kIPv4Size) return 0;
  return static_cast<int32_t>(io::LoadU32(ip.data()));
}

std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  struct Indexed {
    unsigned index;
    InterfaceAddress address;
  };
  std::vector<Indexed> found;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress a;
    a.name = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // Copying into a typed struct avoids reading the generic sockaddr through a pointer of
      // another type. The address field is already in network order, so its bytes are taken as
      // they are.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
      a.address.assign(b, b + kIPv4Size);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
      a.address.assign(b, b + kIPv6Size);
    } else {
      continue;
    }
    unsigned index = if_nametoindex(it->ifa_name);
    // if_nametoindex gives 0 when it fails, for example because the interface has just gone. The
    // largest value sorts such entries last instead of first.
    if (index == 0) index = std::numeric_limits<unsigned>::max();
    found.push_back({index, std::move(a)});
  }
  // The system lists all IPv4 addresses before all IPv6 ones; interface order is index order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Indexed& x, const Indexed& y) { return x.index < y.index; });
  std::vector<InterfaceAddress> out;
  out.reserve(found.size());
  for (Indexed& f : found) out.push_back(std::move(f.address));
  return out;
}

std::string GetIPsToString(const std::vector<InterfaceAddress>& addresses) {
  // The views point into the names held by `addresses`, which must stay unchanged during the call.
  std::vector<std::string_view> names;  // interfaces in order of first appearance
  for (const InterfaceAddress& a : addresses) {
    if (std::find(names.begin(), names.end(), a.name) == names.end()) names.push_back(a.name);
  }
  std::string out;
  const auto append = [&out](const std::string& text) {
    if (!out.empty()) out.push_back(',');
    out.append(text);
  };
  for (std::string_view name : names) {
    // One pass per address length puts an interface's IPv4 addresses ahead of its IPv6 ones,
    // whatever their order in the input.
    for (const size_t size : {kIPv4Size, kIPv6Size}) {
      for (const InterfaceAddress& a : addresses) {
        // The length test must come before IsLoopback, which relies on it.
        if (a.name != name || !a.up || a.address.size() != size || IsLoopback(a.address)) {
          continue;
        }
        append(size == kIPv4Size ? DottedText(a.address) : IPv6Text(a.address));
      }
    }
  }
  return out;
}

std::string GetIPsToString() {
  const std::optional<std::vector<InterfaceAddress>> addresses = ListInterfaceAddresses();
  return addresses ? GetIPsToString(*addresses) : std::string();
}

std::optional<SocketHost> SocketAddressHost(const sockaddr_storage& address) {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text with its terminator, so the buffer serves
  // both families.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    // The port is stored in network order: bytes 0x1F 0x90 give 8080.
    return SocketHost{buf, ntohs(a->sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return SocketHost{buf, ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace tarvek::iputil
