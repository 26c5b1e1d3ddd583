/*
 * Splits a text of key=value lines into a map and builds such a text from a map. Process adds to
 * MapData without emptying it first, and Set changes Data alone, so the map reflects a Set only
 * after Process.
 */
#include "common/lang/pack/udp/config_pack.h"

#include <string_view>

#include "common/lang/pack/udp/body_codec.h"

namespace tarvek::pack::udp {
namespace {

constexpr size_t kMaxLineWithFeed = 65536;

}  // namespace

void UdpConfigPack::Process() {
  std::string_view rest = Data;
  while (!rest.empty()) {
    const size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // Measured before the "\r" is dropped, so that byte counts too: 65535 bytes before the feed
    // pass, while 65536 end the loop and leave all later lines unread.
    if (line.size() + 1 > kMaxLineWithFeed) break;
    if (feed == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    MapData.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
}

void UdpConfigPack::Read(io::DataInputX& in) {
  BodyReader io(in);
  io.Text(Data);
}

void UdpConfigPack::Write(io::DataOutputX& out) const {
  BodyWriter io(out);
  io.Text(Data);
}

std::string UdpConfigPack::ToString() const { return "UdpConfigPack,data=" + Data; }

void UdpConfigPack::Set(const ConfigMap& map) {
  std::string data;
  for (const auto& [key, value] : map) data.append(key).append("=").append(value).append("\n");
  Data = std::move(data);
}

}  // namespace tarvek::pack::udp
