// The pack factory and the stream operations of the collector protocol.
//
//   WritePack:      16-bit type code (big-endian), then the pack's Write.
//   ReadPack:       16-bit code, a new pack of that type from CreatePack, then its Read; the reader
//                   is left just behind the pack, so packs written back to back read one by one.
//   ToBytesPackECB: the WritePack bytes followed by zero bytes up to the next multiple of n, the
//                   block size of the cipher that enciphers them.
//
// Read failures (unknown code, short or malformed input, packs nested too deep) raise a
// tarvek::Fault; the caller drops the input and goes on.
//
// ToPackWithin decodes input that is not trusted within a DecodeBudget (io/decode_budget.h): the
// reads, values and packs charge it as they are made, every key stored in a hashed table on the
// way is charged with the length of the chain it joins, and packs and values nest in its depth.
// Each pack read charges one element and kPackBytes.
//
// ReceivedPackLimits is the budget of one pack from a peer (a frame from the collector, a pack
// relayed from the language side, a pack on packdump's input), in proportion to the bytes that
// carry it; what a zip pack of it holds is decoded within the same budget (zip_pack.h).
#pragma once

#include <cstdint>
#include <functional>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/pack.h"

namespace tarvek::pack {

// A new, empty pack of the type registered under `code`; nullptr for any other code.
PackPtr CreatePack(int16_t code);

io::DataOutputX& WritePack(io::DataOutputX& out, const Pack& pack);
// Never returns nullptr: an unknown code raises "unknown pack type : <code>".
PackPtr ReadPack(io::DataInputX& in);

Bytes ToBytesPack(const Pack& pack);
// The first pack of `bytes`; anything after it is ignored.
PackPtr ToPack(ByteView bytes);
// ToPack within `budget`; raises io::DecodeRefused once the decoding goes beyond it (also when
// a decoder caught the refusal and went on), other faults as ToPack.
PackPtr ToPackWithin(ByteView bytes, io::DecodeBudget& budget);
// Runs `decode` with `budget` charged as ToPackWithin charges it, and raises the same way.
void DecodeWithin(io::DecodeBudget& budget, const std::function<void()>& decode);

// The decoding budget of a pack from a peer, in proportion to the `input` bytes that carry it:
// its estimated memory at most kReceivedBaseBytes + kReceivedBytesPerByte x input, its elements
// at most kReceivedBaseElements + input / kReceivedBytesPerElement, packs and values nested at
// most kReceivedMaxDepth deep, no key joining a hash chain of kReceivedMaxChain keys. Control
// packs decode to a small part of it; a pack built to blow up in memory or time is refused.
inline constexpr int64_t kReceivedBaseBytes = 4 << 20;
inline constexpr int64_t kReceivedBytesPerByte = 2;
inline constexpr int64_t kReceivedBaseElements = 64 << 10;
inline constexpr int64_t kReceivedBytesPerElement = 8;
inline constexpr int64_t kReceivedMaxDepth = 16;
inline constexpr int64_t kReceivedMaxChain = 64;
io::DecodeLimits ReceivedPackLimits(size_t input);
// n derives from a configured value (cypher_level / 8), so n <= 0 raises a Fault rather than
// failing a CHECK.
Bytes ToBytesPackECB(const Pack& pack, int64_t n);

}  // namespace tarvek::pack
