// NODE: the network neighbourhood of the host for the collector's topology request: attributes of
// the agent, the links on which the host listens and the remote links of its outbound
// connections.
//
// Byte form (ToBytes), big-endian:
//   form byte 0, the map code 80, the attribute map body,
//   listen: link count (decimal), each link (link.h), outer: the same.
// An empty node is 00 50 00 00 00.
//
// Address texts are split at the last colon, else at the last full stop ("10.0.0.5:80",
// ":::80", "10.0.0.5.80"); a port that is not a number ("*") is 0. A node is built and read by
// one task; build `listen` completely before judging outbound lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/lang/topology/link.h"
#include "common/lang/value/map_value.h"
#include "common/util/hmap/linked_set.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::topology {

// An address text split in two.
struct IPO {
  std::string IP;
  std::string Port;

  // The address is not empty and holds a colon.
  bool IsIPv6() const;
  // The address is exactly "127.0.0.1".
  bool IsLocal127() const;
};

// The split of an address text; nothing when it has neither a colon nor a full stop.
std::optional<IPO> GetIPPORT(std::string_view text);

class NODE {
 public:
  NODE();

  // Adds the listening link(s) of a local address text: none for "127.0.0.1" or a text that does
  // not split; one per host address (in `hosts` order) for a wildcard "*", "0.0.0.0" or "::";
  // else the link of the address itself.
  void AddListen(const hmap::StringSet& hosts, std::string_view local);
  // Adds the remote end of an outbound connection, unless the local end is IPv6 or a listening
  // link (an incoming connection), or the remote end is IPv6, "127.0.0.1" or does not split.
  void AddOuter(std::string_view local, std::string_view remote);
  // Some listening link Includes `link`.
  bool IsAttachable(const LINK& link) const;

  Bytes ToBytes() const;
  // Replaces the attributes and both sets by those of `bytes`. Bytes that end early raise a
  // fault and leave the node as it was.
  NODE& ToObject(ByteView bytes);
  // The attributes, then "listen" and the listening links, then "outter" and the outbound links,
  // one per line.
  std::string ToString() const;

  std::shared_ptr<value::MapValue> Attr = value::NewMapValue();
  std::shared_ptr<hmap::LinkedSet> listen = hmap::NewLinkedSet();
  std::shared_ptr<hmap::LinkedSet> outer = hmap::NewLinkedSet();
};

inline std::shared_ptr<NODE> NewNODE() { return std::make_shared<NODE>(); }

}  // namespace tarvek::topology
