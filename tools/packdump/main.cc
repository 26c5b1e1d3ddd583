// packdump: prints the packs of a collector-protocol stream as JSON lines.
//
//   packdump [--hex] < stream
//
// Standard input holds packs back to back (16-bit type code and body each), as raw bytes or, with
// --hex, as hex digits in which blanks and line breaks are ignored. Each pack becomes one line
// {"type": <code>, "name": <type name>, ...its fields}; a pack that cannot be read (unknown code,
// bad or cut-short body) becomes {"error": "<reason>"} and ends the run. Packs are read by the
// pack factory, which knows every pack the agent writes; the packs held in zip and composite
// packs are read by the same factory and printed inside their container's line. Content of a
// pack that does not decode (a record of a zip pack, steps, statistics records or columns) is
// printed as "<field>Error": "<reason>" in the pack's line; the run goes on with the next pack.
//
// Each pack, and what its zip content expands to as it is printed, is decoded within the budget
// the agent gives a pack from the collector carried by as many bytes as the pack took
// (ReceivedPackLimits): beyond it the line is {"error": "decoding refused: <limit> above <n> (pack
// at offset <o>)"}, as for any pack that cannot be read.
//
// --help prints the usage on standard output (status 0).
// Exit status: 0 when every pack and everything it holds was decoded, 1 after an error line or
// when any content did not decode, 2 for a bad command line.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"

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

struct Dumped {
  size_t taken = 0;   // bytes of the pack
  bool whole = true;  // everything the pack holds decoded
};

// Reads the first pack of `rest` and prints it; the bytes it took and whether all its content
// decoded, or nullopt when it is cut short. The pack is read within the budget of all of `rest`
// (the most its own bytes can be), then held to the budget of the bytes it took, which also
// bounds what printing expands.
std::optional<Dumped> DumpPack(tarvek::ByteView rest) {
  namespace io = tarvek::io;
  namespace pack = tarvek::pack;
  io::DecodeBudget reading(pack::ReceivedPackLimits(rest.size()));
  pack::PackPtr p;
  int64_t left = 0;
  pack::DecodeWithin(reading, [&] {
    io::DataInputX in(rest);
    p = pack::ReadPack(in);
    left = in.Available();
  });
  if (left < 0) return std::nullopt;
  const size_t taken = rest.size() - static_cast<size_t>(left);
  io::DecodeBudget own(pack::ReceivedPackLimits(taken));
  Json line;
  const int64_t faults = pack::DecodeFaults();
  pack::DecodeWithin(own, [&] {
    io::ChargeDecoded(reading.elements(), reading.bytes());
    line = pack::DescribePack(*p);
  });
  PrintLine(line);
  return Dumped{.taken = taken, .whole = pack::DecodeFaults() == faults};
}

}  // namespace

constexpr char kUsage[] =
    "usage: packdump [--hex] < stream\n"
    "  prints each collector-protocol pack read from standard input as one JSON line\n"
    "  --hex  the input is hex digits (blanks and line breaks ignored), not raw bytes\n";

int main(int argc, char** argv) {
  bool hex = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "packdump: unknown option " << arg << "\n" << kUsage;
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

  int status = 0;
  for (size_t start = 0; start < bytes.size();) {
    const tarvek::ByteView rest(bytes.data() + start, bytes.size() - start);
    try {
      std::optional<Dumped> dumped = DumpPack(rest);
      // The reader pads an item cut short with zeros; such a pack is not what was sent.
      if (!dumped) return PrintError("pack at offset " + std::to_string(start) + " is cut short");
      if (!dumped->whole) status = 1;
      start += dumped->taken;
    } catch (const std::exception& e) {
      return PrintError(std::string(e.what()) + " (pack at offset " + std::to_string(start) + ")");
    }
  }
  return status;
}
