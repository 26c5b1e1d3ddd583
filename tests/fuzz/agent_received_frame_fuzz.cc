// A frame from the collector as the receiver takes it: the frame read from untrusted bytes, its
// payload decoded for the link's level and keys (the first input byte picks level 0 or 128), and
// its pack decoded within the budget of packs from the collector. Faults and refusals are
// expected; crashes, deep recursion, allocations beyond the budget's reach and a time that grows
// faster than the input are not. A pack that decodes writes bytes that read back to a pack that
// writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "agent/net/frame.h"
#include "agent/secure/security_session.h"
#include "agent/util/crypto/cypher.h"
#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/base/no_destructor.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/pack_factory.h"

namespace {

using namespace tarvek;
using namespace tarvek::agent;

secure::SessionKeys MakeKeys() {
  secure::SessionKeys k;
  k.TRANSFER_KEY = 42;
  k.HIDE_KEY = 0x11223344;
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  k.Cypher =
      crypto::NewCypherLevel(key, k.HIDE_KEY, 128, [](std::string_view, std::string_view) {});
  return k;
}

const secure::SessionKeys& Keys() {
  static const NoDestructor<secure::SessionKeys> keys(MakeKeys());
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + net::kFrameHeaderSize) return 0;
  const int32_t level = (data[0] & 1) ? 128 : 0;
  const ByteView frame(data + 1, size - 1);
  // The receiver reads a payload as it arrives: a length beyond the bytes given is a frame that
  // never completes, not one to pad.
  const uint32_t length = static_cast<uint32_t>(frame[18]) << 24 |
                          static_cast<uint32_t>(frame[19]) << 16 |
                          static_cast<uint32_t>(frame[20]) << 8 | frame[21];
  if (length > frame.size() - net::kFrameHeaderSize) return 0;
  net::RawFrame raw;
  try {
    io::DataInputX in(frame);
    raw = net::ReadRawFrame(in, net::kMaxFramePayload);
  } catch (const Fault&) {
    return 0;
  }
  std::optional<Bytes> payload =
      net::DecodePayload(net::TcpReturn{raw.code, std::move(raw.data), raw.key}, level, Keys());
  if (!payload || payload->empty()) return 0;
  net::ReceivedPack got;
  try {
    got = net::DecodeReceivedPack(*payload);
  } catch (const Fault&) {
    return 0;
  }
  if (got.pack == nullptr || got.bytes <= 0) __builtin_trap();
  if (got.bytes > net::ReceivedPackLimits(payload->size()).bytes) __builtin_trap();
  const Bytes once = pack::ToBytesPack(*got.pack);
  const Bytes twice = pack::ToBytesPack(*pack::ToPack(once));
  if (pack::ToBytesPack(*pack::ToPack(twice)) != twice) __builtin_trap();
  return 0;
}
