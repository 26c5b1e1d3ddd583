#include "agent/span/node.h"

#include <algorithm>

#include "common/base/format.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::agent::otlp::span {
namespace {

// A node sits in up to two maps of its tree: each record with its shared control block and a
// bucket slot.
constexpr int64_t kRecordBytes =
    static_cast<int64_t>(sizeof(hmap::StringKeyLinkedEntry<Node*>) + 16 + sizeof(void*));
constexpr int64_t kNodeFixedBytes =
    static_cast<int64_t>(sizeof(Node) + sizeof(NodePtr) + 16) + 2 * kRecordBytes;
// No span comes near this; the cap keeps the sums of a tree and a collector far from overflow.
constexpr int64_t kMaxDataBytes = int64_t{1} << 32;

}  // namespace

std::string Node::String() const {
  return Sprintf("Node pid: %s id: %s child: %v next: %v", PID, ID, HasChild(), HasNext());
}

int64_t Node::Bytes() const {
  return kNodeFixedBytes + static_cast<int64_t>(PID.size() + ID.size()) +
         std::clamp<int64_t>(DataBytes, 0, kMaxDataBytes);
}

}  // namespace tarvek::agent::otlp::span
