/*
 * Turns packs into bytes and back, each body preceded by its type code. ReadPack counts nesting
 * and charges the budget before it makes a pack, then lets the pack read its own body.
 * DecodeWithin puts a budget and a key watch around such reading, and ReceivedPackLimits sizes
 * that budget from the input.
 */
#include "common/lang/pack/pack_factory.h"

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/pack_registry.h"
#include "common/util/hmap/insert_watch.h"

namespace tarvek::pack {
namespace {

// Packs being read on this thread, outermost included. Containers read their packs through
// ReadPack, so this bounds the recursion that hostile input can cause.
thread_local int read_depth = 0;

class ReadDepthGuard {
 public:
  ReadDepthGuard() {
    // Tested before the increment: a constructor that throws gets no destructor call, so a refused
    // level must not be counted.
    if (read_depth >= kMaxPackNesting) throw Fault("pack nesting too deep");
    ++read_depth;
  }
  ~ReadDepthGuard() { --read_depth; }
  ReadDepthGuard(const ReadDepthGuard&) = delete;
  ReadDepthGuard& operator=(const ReadDepthGuard&) = delete;
};

}  // namespace

PackPtr CreatePack(int16_t code) {
  const PackRow* row = FindPackRow(code);
  // A row without a maker gives nullptr just as a missing row does, so ReadPack reports both as
  // unknown.
  return row == nullptr || row->make == nullptr ? nullptr : row->make();
}

io::DataOutputX& WritePack(io::DataOutputX& out, const Pack& pack) {
  out.WriteShort(pack.GetPackType());
  pack.Write(out);
  return out;
}

PackPtr ReadPack(io::DataInputX& in) {
  ReadDepthGuard guard;
  io::DecodeBudget::Nest nest;
  const int16_t code = in.ReadShort();
  // Charged ahead of CreatePack, so a refusal comes before the pack is allocated.
  io::ChargeDecoded(1, kPackBytes);
  PackPtr pack = CreatePack(code);
  if (pack == nullptr) throw Fault(Sprintf("unknown pack type : %d", code));
  pack->Read(in);
  return pack;
}

Bytes ToBytesPack(const Pack& pack) {
  return io::WriteExact([&pack](io::DataOutputX& out) { WritePack(out, pack); });
}

PackPtr ToPack(ByteView bytes) {
  io::DataInputX in(bytes);
  return ReadPack(in);
}

void DecodeWithin(io::DecodeBudget& budget, const std::function<void()>& decode) {
  io::DecodeBudget::Scope scope(budget);
  hmap::InsertWatch watch([&budget](int64_t chain) { budget.ChargeKey(chain); });
  try {
    decode();
  } catch (const Fault&) {
    budget.ThrowIfRefused();  // a refusal that a decoder caught before it failed otherwise
    throw;
  }
  budget.ThrowIfRefused();  // a refusal that a decoder caught and went on
}

PackPtr ToPackWithin(ByteView bytes, io::DecodeBudget& budget) {
  PackPtr pack;
  DecodeWithin(budget, [&] { pack = ToPack(bytes); });
  return pack;
}

// For 8000 input bytes this gives 65536 + 1000 = 66536 elements and 4194304 + 16000 = 4210304
// bytes; depth and chain stay fixed.
io::DecodeLimits ReceivedPackLimits(size_t input) {
  const int64_t n = static_cast<int64_t>(input);
  return io::DecodeLimits{
      .elements = kReceivedBaseElements + n / kReceivedBytesPerElement,
      .bytes = kReceivedBaseBytes + kReceivedBytesPerByte * n,
      .depth = kReceivedMaxDepth,
      .chain = kReceivedMaxChain,
  };
}

Bytes ToBytesPackECB(const Pack& pack, int64_t n) {
  if (n <= 0) throw Fault(Sprintf("ToBytesPackECB: block size must be positive, got %d", n));
  Bytes out = ToBytesPack(pack);
  const uint64_t block = static_cast<uint64_t>(n);
  const uint64_t rest = out.size() % block;
  // With n = 16, 35 bytes leave rest 3 and gain 13 zeros to make 48, while 32 bytes stay as they
  // are.
  if (rest != 0) out.resize(out.size() + (block - rest), 0);
  return out;
}

}  // namespace tarvek::pack
