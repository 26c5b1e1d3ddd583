// loadgen: sends PHP-shaped transaction datagrams to an agent and prints what it sent.
//
//   loadgen (--udp host:port | --unix path) [--rate N] [--count N | --duration S] ...
//
// See options.h for the options and runner.h for the traffic. The last line on standard output
// is the JSON summary. Exit status: 0 after a run (send errors are counted, not fatal), 1 when
// the target cannot be opened, 2 for a bad command line.
#include <iostream>
#include <string>
#include <vector>

#include "tools/loadgen/options.h"
#include "tools/loadgen/runner.h"
#include "tools/loadgen/target.h"

int main(int argc, char** argv) {
  namespace loadgen = tarvek::loadgen;
  const std::vector<std::string> args(argv + 1, argv + argc);
  tarvek::Result<loadgen::Options> options = loadgen::ParseOptions(args);
  if (!options.ok()) {
    if (options.error() == "help") {
      std::cout << loadgen::Usage();
      return 0;
    }
    std::cerr << "loadgen: " << options.error() << "\n" << loadgen::Usage();
    return 2;
  }
  const loadgen::Options& o = options.value();
  tarvek::Result<loadgen::Target> target = loadgen::Target::Open(o.udp, o.unix_path, o.sockets);
  if (!target.ok()) {
    std::cerr << "loadgen: " << target.error() << "\n";
    return 1;
  }
  loadgen::Runner runner(o, target.value());
  std::cout << runner.Run().ToJson() << std::endl;
  return 0;
}
