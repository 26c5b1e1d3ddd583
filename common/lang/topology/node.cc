/*
 * Gathers a host's listening links and the remote ends of its outbound connections from address
 * texts, and converts the record to and from bytes. Texts are split by GetIPPORT, turned into
 * links by CreateLINK and kept in two sets. AddOuter looks into the listen set to tell outbound
 * connections from accepted ones, so the AddListen calls must come first. ToBytes and ToObject go
 * through the same parts in the same order.
 */
#include "common/lang/topology/node.h"

#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/base/strconv.h"

namespace tarvek::topology {
namespace {

int32_t PortOf(const std::string& text) {
  // The 0 given for a text such as "*" has a meaning later: LINK::Include takes a listening link
  // with port 0 as matching any port.
  return static_cast<int32_t>(static_cast<uint32_t>(ParseInt(text).Or(0)));
}

bool IsWildcard(std::string_view ip) { return ip == "*" || ip == "0.0.0.0" || ip == "::"; }

// The links of a set in its order (keys of another type are left out).
std::vector<std::shared_ptr<const LINK>> LinksOf(const hmap::LinkedSet& set) {
  std::vector<std::shared_ptr<const LINK>> links;
  for (const hmap::LinkedKeyPtr& k : set.KeyArray()) {
    if (auto link = std::dynamic_pointer_cast<const LINK>(k)) links.push_back(std::move(link));
  }
  return links;
}

void WriteLinks(io::DataOutputX& out, const hmap::LinkedSet& set) {
  const auto links = LinksOf(set);
  // The count is that of the filtered links, not of the set, so it agrees with the links that
  // follow even when a key of another type was left out.
  out.WriteDecimal(static_cast<int64_t>(links.size()));
  for (const auto& link : links) link->ToBytes(out);
}

std::shared_ptr<hmap::LinkedSet> ReadLinks(io::DataInputX& in) {
  auto set = hmap::NewLinkedSet();
  const int64_t count = in.ReadDecimal();
  // Every link takes at least 5 bytes, so a count beyond the input fails at its end.
  for (int64_t i = 0; i < count && in.Available() >= 0; ++i) {
    auto link = std::make_shared<LINK>();
    link->ToObject(in);
    set->Put(link);
  }
  return set;
}

}  // namespace

bool IPO::IsIPv6() const { return !IP.empty() && IP.find(':') != std::string::npos; }

bool IPO::IsLocal127() const { return IP == "127.0.0.1"; }

std::optional<IPO> GetIPPORT(std::string_view text) {
  size_t at = text.rfind(':');
  if (at == std::string_view::npos) at = text.rfind('.');
  if (at == std::string_view::npos) return std::nullopt;
  return IPO{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

NODE::NODE() = default;

void NODE::AddListen(const hmap::StringSet& hosts, std::string_view local) {
  std::optional<IPO> ipo = GetIPPORT(local);
  if (!ipo || ipo->IsLocal127()) return;
  const int32_t port = PortOf(ipo->Port);
  if (!IsWildcard(ipo->IP)) {
    listen->Put(CreateLINK(ipo->IP, port));
    return;
  }
  for (auto keys = hosts.Keys(); keys->HasMoreElements();) {
    listen->Put(CreateLINK(keys->NextString(), port));
  }
}

void NODE::AddOuter(std::string_view local, std::string_view remote) {
  std::optional<IPO> l = GetIPPORT(local);
  if (!l || l->IP.find(':') != std::string::npos) return;
  if (listen->Contains(CreateLINK(l->IP, PortOf(l->Port)))) return;
  std::optional<IPO> r = GetIPPORT(remote);
  if (!r || r->IP.find(':') != std::string::npos || r->IsLocal127()) return;
  outer->Put(CreateLINK(r->IP, PortOf(r->Port)));
}

bool NODE::IsAttachable(const LINK& link) const {
  for (const auto& l : LinksOf(*listen)) {
    if (l->Include(link)) return true;
  }
  return false;
}

Bytes NODE::ToBytes() const {
  io::DataOutputX out;
  out.WriteByte(0);
  value::WriteMapValue(out, *Attr);
  WriteLinks(out, *listen);
  WriteLinks(out, *outer);
  return out.ToByteArray();
}

NODE& NODE::ToObject(ByteView bytes) {
  io::DataInputX in(bytes);
  in.ReadByte();  // form
  // The code byte that precedes the map is consumed here because the map's own Read starts at its
  // body.
  in.ReadByte();  // map code
  auto attr = value::NewMapValue();
  attr->Read(in);
  auto listen_set = ReadLinks(in);
  auto outer_set = ReadLinks(in);
  // A number cut short is padded with zeros, so missing bytes show up as a negative Available. The
  // members are assigned only after this check.
  if (in.Available() < 0) throw Fault("NODE: data ends inside the node");
  Attr = std::move(attr);
  listen = std::move(listen_set);
  outer = std::move(outer_set);
  return *this;
}

std::string NODE::ToString() const {
  std::string out = Attr->ToString() + "\nlisten\n";
  for (const hmap::LinkedKeyPtr& k : listen->KeyArray()) out += k->ToString() + "\n";
  out += "outter\n";  // the text form keeps this spelling
  for (const hmap::LinkedKeyPtr& k : outer->KeyArray()) out += k->ToString() + "\n";
  return out;
}

}  // namespace tarvek::topology
