// The command line of loadgen.
//
//   loadgen (--udp host:port | --unix path) [--rate N] [--count N] [--duration S]
//           [--sockets N] [--services K] [--steps N] [--error-share F] [--early-share F]
//           [--malformed-share F] [--hold-ms N] [--seed N]
//
// Every option takes its value as the next argument. Without --rate transactions go out as fast
// as the sockets take them; without --count and --duration the run is 1000 transactions; with
// both it ends at whichever comes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace tarvek::loadgen {

struct Options {
  // Exactly one target: a UDP address ("host:port", "[v6]:port") or a unix datagram socket path.
  std::string udp;
  std::string unix_path;

  std::optional<double> rate;      // transactions per second; none: as fast as possible
  std::optional<int64_t> count;    // transactions to start
  std::optional<double> duration;  // seconds during which transactions are started

  int sockets = 1;    // source sockets, one per transaction in turn
  int services = 10;  // distinct services (/svc/<k>/...) and their SQL texts
  int steps = 5;      // step packets per transaction
  double error_share = 0.05;
  double early_share = 0.0;
  double malformed_share = 0.0;
  int64_t hold_ms = 0;
  uint64_t seed = 1;
};

// The text printed for --help and after a bad command line.
std::string Usage();

// The options of argv[1..]; a failure carries the reason. "--help" fails with the text "help".
Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace tarvek::loadgen
