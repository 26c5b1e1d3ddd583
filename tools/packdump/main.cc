// packdump: prints the packs of a collector-protocol stream as JSON lines.
//
//   packdump [--hex] < stream
//
// Standard input holds packs back to back (16-bit type code and body each), as raw bytes or, with
// --hex, as hex digits in which blanks and line breaks are ignored. Each pack becomes one line
// {"type": <code>, "name": <type name>, ...its fields}; a pack that cannot be read (unknown code,
// bad or cut-short body) becomes {"error": "<reason>"} and ends the run. Besides the codes that
// the factory knows, the top level also decodes the packs that the agent only writes (step
// chunks, transaction statistics, one-minute general statistics).
//
// Each pack, and what its zip content expands to as it is printed, is decoded within the budget
// the agent gives a pack from the collector carried by as many bytes as the pack took
// (ReceivedPackLimits): beyond it the line is {"error": "decoding refused: <limit> above <n> (pack
// at offset <o>)"}, as for any pack that cannot be read.
//
// Exit status: 0 when every pack was read, 1 after an error line, 2 for a bad command line.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/profile_step_split_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"

namespace {

using tarvek::Bytes;
using Json = nlohmann::ordered_json;

void PrintLine(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

int PrintError(const std::string& reason) {
  PrintLine(Json{{"error", reason}});
  return 1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of hex text; blanks and line breaks are skipped. nullopt (and `error` set) for any
// other character or an odd number of digits.
std::optional<Bytes> ParseHex(std::string_view text, std::string& error) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const int d = HexDigit(c);
    if (d < 0) {
      error = std::string("not a hex digit: '") + c + "'";
      return std::nullopt;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "odd number of hex digits";
    return std::nullopt;
  }
  return out;
}

// A pack of a code that the agent writes but the factory does not make; nullptr for others.
tarvek::pack::PackPtr CreateWriteOnlyPack(int16_t code) {
  namespace pack = tarvek::pack;
  switch (code) {
    case pack::ProfileStepSplitPack::kType:
      return std::make_shared<pack::ProfileStepSplitPack>();
    case pack::StatTransactionPack1::kType:
      return pack::NewStatTransactionPack1();
    case pack::StatGeneralPack::kOneMinuteType:
      return pack::NewStatGeneralPackType(pack::StatGeneralPack::kOneMinuteType);
    default:
      return nullptr;
  }
}

// ReadPack, extended by the write-only codes.
tarvek::pack::PackPtr ReadAnyPack(tarvek::io::DataInputX& in) {
  tarvek::io::DecodeBudget::Nest nest;
  const int16_t code = in.ReadShort();
  tarvek::io::ChargeDecoded(1, tarvek::pack::kPackBytes);
  tarvek::pack::PackPtr pack = tarvek::pack::CreatePack(code);
  if (pack == nullptr) pack = CreateWriteOnlyPack(code);
  if (pack == nullptr) throw tarvek::Fault("unknown pack type : " + std::to_string(code));
  pack->Read(in);
  return pack;
}

// Reads the first pack of `rest` and prints it; the bytes it took, or nullopt when it is cut
// short. The pack is read within the budget of all of `rest` (the most its own bytes can be),
// then held to the budget of the bytes it took, which also bounds what printing expands.
std::optional<size_t> DumpPack(tarvek::ByteView rest) {
  namespace io = tarvek::io;
  namespace pack = tarvek::pack;
  io::DecodeBudget reading(pack::ReceivedPackLimits(rest.size()));
  pack::PackPtr p;
  int64_t left = 0;
  pack::DecodeWithin(reading, [&] {
    io::DataInputX in(rest);
    p = ReadAnyPack(in);
    left = in.Available();
  });
  if (left < 0) return std::nullopt;
  const size_t taken = rest.size() - static_cast<size_t>(left);
  io::DecodeBudget own(pack::ReceivedPackLimits(taken));
  Json line;
  pack::DecodeWithin(own, [&] {
    io::ChargeDecoded(reading.elements(), reading.bytes());
    line = pack::DescribePack(*p);
  });
  PrintLine(line);
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  bool hex = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hex") {
      hex = true;
    } else {
      std::cerr << "usage: packdump [--hex] < stream\n";
      return 2;
    }
  }

  std::ios::sync_with_stdio(false);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Bytes bytes;
  if (hex) {
    std::string error;
    std::optional<Bytes> parsed = ParseHex(input, error);
    if (!parsed) return PrintError(error);
    bytes = std::move(*parsed);
  } else {
    bytes.assign(input.begin(), input.end());
  }

  for (size_t start = 0; start < bytes.size();) {
    const tarvek::ByteView rest(bytes.data() + start, bytes.size() - start);
    try {
      std::optional<size_t> taken = DumpPack(rest);
      // The reader pads an item cut short with zeros; such a pack is not what was sent.
      if (!taken) return PrintError("pack at offset " + std::to_string(start) + " is cut short");
      start += *taken;
    } catch (const std::exception& e) {
      return PrintError(std::string(e.what()) + " (pack at offset " + std::to_string(start) + ")");
    }
  }
  return 0;
}
