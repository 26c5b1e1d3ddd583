// tvkhost: loads a PHP module into the stand-in engine and runs scripted requests.
//
//   tvkhost --ext <module.so> --ini <file> [--threads T] [--requests R] [--info]
//           [--fakes LIST] script.json...
//
// --fakes loads fake native modules for the run, registered before the module starts: LIST is
// comma-separated names of groups ("databases" for the ten database fakes of fake_databases.h,
// "http" for the curl fake of fake_http.h, "system" for the file, socket and session fakes of
// fake_system.h, "all" for every group) or of single modules ("mysql", "pdo", "file", ...); may be
// given more than once.
//
// Module start on the main thread (engine thread 0), the information table when --info is given,
// then T threads (engine threads 1..T, numbered as they attach), each running R rounds; a round is
// one request per script, in the order the scripts are given (T x R x scripts requests in all).
// Module shutdown follows on the main thread. Every captured record is printed as one JSON line
// on stdout as it is made (runner.h, ToJsonLine).
// After the run, one summary line on stderr: the requests run (and how many could not run all their
// operations), and the datagrams the module sent with where they went, e.g.
//   tvkhost: 4 requests on 1 thread, 52 datagrams (6120 bytes) sent to 127.0.0.1:6600
// Exit status: 0 when everything ran (a PHP fatal error or uncaught exception that ends a
// request's script is the script's outcome: its records and leak line say so); 1 when module
// start failed or a request could not run all its operations (the reason on stderr); 2 for bad
// arguments, an unreadable or malformed ini file or script, or a module that was refused (the
// reason on stderr).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "fake_databases.h"
#include "fake_http.h"
#include "fake_module.h"
#include "fake_system.h"
#include "host_error.h"
#include "ini_file.h"
#include "runner.h"
#include "script.h"

namespace {

using tarvek::host::HostError;

// What the loaded module sent, for the summary line. tvkhost exports its symbols (the engine's,
// which the module binds to), so the module's sendto calls reach the definition below first.
struct SendTally {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> failed{0};
  // The first target as (IPv4 address << 16 | port) + 1; 0 while nothing was sent.
  std::atomic<uint64_t> target{0};
  std::atomic<bool> several_targets{false};
};
SendTally g_sends;

uint64_t TargetKey(const struct sockaddr* to, socklen_t to_len) {
  if (to == nullptr || to_len < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
      to->sa_family != AF_INET) {
    return 1;  // not an IPv4 address: counted as the target "0.0.0.0:0"
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(to);
  return ((static_cast<uint64_t>(ntohl(in->sin_addr.s_addr)) << 16) | ntohs(in->sin_port)) + 1;
}

std::string TargetText(uint64_t key) {
  key -= 1;
  in_addr addr{};
  addr.s_addr = htonl(static_cast<uint32_t>(key >> 16));
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(key & 0xffff);
}

// "4 requests on 1 thread, 52 datagrams (6120 bytes) sent to 127.0.0.1:6600"
std::string Summary(int64_t requests, int threads, int64_t failed) {
  std::string line = std::to_string(requests) + (requests == 1 ? " request" : " requests") +
                     " on " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
  if (failed > 0) line += " (" + std::to_string(failed) + " could not run all their operations)";
  uint64_t sent = g_sends.sent.load();
  if (sent == 0) {
    line += ", no datagrams sent";
  } else {
    line += ", " + std::to_string(sent) + (sent == 1 ? " datagram (" : " datagrams (") +
            std::to_string(g_sends.bytes.load()) + " bytes) sent to " +
            TargetText(g_sends.target.load());
    if (g_sends.several_targets.load()) line += " and other addresses";
  }
  uint64_t lost = g_sends.failed.load();
  if (lost > 0) line += ", " + std::to_string(lost) + " could not be sent";
  return line;
}

struct Arguments {
  std::string ext;
  std::string ini;
  int threads = 1;
  int requests = 1;
  bool info = false;
  bool wall_now = false;
  std::set<std::string> fakes;  // fake modules to load, by module name
  std::vector<std::string> scripts;
};

constexpr char kUsage[] =
    "usage: tvkhost --ext <module.so> --ini <file> [--threads T] [--requests R] [--info] "
    "[--wall-now] [--fakes LIST] script.json...\n"
    "  --wall-now    the fake wall clock starts at the real time, not at 2026-01-01T00:00:00Z\n"
    "                (for an agent that compares the requests' times with its own clock)\n"
    "  --fakes LIST  load fake native modules: comma-separated groups or module names;\n"
    "                databases = mysql,mysqli,pdo,pgsql,oci8,mssql,sqlsrv,odbc,cubrid,redis\n"
    "                http      = curl\n"
    "                system    = file,socket,session\n"
    "                all       = every group";

// The HTTP-client group is the one module "curl".
std::vector<std::string> HttpFakeNames() { return {"curl"}; }
std::vector<tarvek::host::FakeModuleSpec> HttpFakesWithout(const std::set<std::string>& left_out) {
  if (left_out.contains("curl")) return {};
  return tarvek::host::HttpFakes();
}

// A group of fake modules: its name, its module names, and its modules without those left out.
struct FakeGroup {
  const char* name;
  std::vector<std::string> (*names)();
  std::vector<tarvek::host::FakeModuleSpec> (*make)(const std::set<std::string>& left_out);
};

const FakeGroup kFakeGroups[] = {
    {"databases", &tarvek::host::DatabaseFakeNames, &tarvek::host::DatabaseFakes},
    {"http", &HttpFakeNames, &HttpFakesWithout},
    {"system", &tarvek::host::SystemFakeNames, &tarvek::host::SystemFakes},
};

int ReadCount(const std::string& flag, const char* text, int low) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > 100000) {
    throw HostError(flag + " needs a whole number from " + std::to_string(low) + " to 100000");
  }
  return static_cast<int>(value);
}

void AddFakes(const std::string& flag, const std::string& list, std::set<std::string>* fakes) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    bool known = false;
    for (const FakeGroup& group : kFakeGroups) {
      std::vector<std::string> names = group.names();
      if (name == "all" || name == group.name) {
        fakes->insert(names.begin(), names.end());
        known = true;
      } else if (std::find(names.begin(), names.end(), name) != names.end()) {
        fakes->insert(name);
        known = true;
      }
    }
    if (!known) throw HostError(flag + ": no fake module or group named \"" + name + "\"");
    start = comma + 1;
  }
}

Arguments ParseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw HostError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--ext") {
      args.ext = value();
    } else if (arg == "--ini") {
      args.ini = value();
    } else if (arg == "--threads") {
      args.threads = ReadCount(arg, value(), 1);
    } else if (arg == "--requests") {
      args.requests = ReadCount(arg, value(), 0);
    } else if (arg == "--fakes") {
      AddFakes(arg, value(), &args.fakes);
    } else if (arg == "--info") {
      args.info = true;
    } else if (arg == "--wall-now") {
      args.wall_now = true;
    } else if (arg.starts_with("--")) {
      throw HostError("unknown option " + arg);
    } else {
      args.scripts.push_back(arg);
    }
  }
  if (args.ext.empty() || args.ini.empty()) throw HostError("--ext and --ini are required");
  return args;
}

void PrintLine(const tarvek::host::Record& record) {
  std::string line = tarvek::host::ToJsonLine(record);
  if (line.empty()) return;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Run(const Arguments& args) {
  if (args.wall_now) tarvek::host::SetFakeWallStart(static_cast<int64_t>(std::time(nullptr)));
  tarvek::host::IniSettings ini = tarvek::host::ReadIniFile(args.ini);
  std::vector<tarvek::host::Script> scripts;
  for (const std::string& path : args.scripts) {
    scripts.push_back(tarvek::host::ReadScriptFile(path));
  }
  // The fakes are registered before any thread attaches and outlive the host.
  std::unique_ptr<tarvek::host::FakeModules> fakes;
  if (!args.fakes.empty()) {
    std::vector<tarvek::host::FakeModuleSpec> specs;
    for (const FakeGroup& group : kFakeGroups) {
      std::set<std::string> left_out;
      for (const std::string& name : group.names()) {
        if (!args.fakes.contains(name)) left_out.insert(name);
      }
      for (tarvek::host::FakeModuleSpec& spec : group.make(left_out)) {
        specs.push_back(std::move(spec));
      }
    }
    fakes = std::make_unique<tarvek::host::FakeModules>(std::move(specs));
  }
  std::unique_ptr<tarvek::host::Host> host = tarvek::host::Host::Open(args.ext);
  host->SetIni(ini);
  host->SetSink(&PrintLine);
  try {
    host->Startup();
  } catch (const HostError& e) {
    std::fprintf(stderr, "tvkhost: %s\n", e.what());
    return 1;
  }
  if (args.info) host->Info();

  std::vector<int> failures(static_cast<size_t>(args.threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < args.threads; ++t) {
    workers.emplace_back([&, t] {
      tarvek::host::HostThread thread(*host);
      for (int round = 0; round < args.requests; ++round) {
        for (const tarvek::host::Script& script : scripts) {
          tarvek::host::RequestResult result = host->Run(script);
          // Nothing reads the fakes' call records here: drop them, so long runs stay flat.
          tarvek::host::ResetFakeCalls();
          if (!result.ok()) {
            std::fprintf(stderr, "tvkhost: thread %d request %lld: %s\n", result.thread,
                         static_cast<long long>(result.request), result.error.c_str());
            ++failures[static_cast<size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  host->Shutdown();
  host.reset();
  int64_t failed = 0;
  for (int f : failures) failed += f;
  int64_t requests =
      static_cast<int64_t>(args.threads) * args.requests * static_cast<int64_t>(scripts.size());
  std::fprintf(stderr, "tvkhost: %s\n", Summary(requests, args.threads, failed).c_str());
  return failed > 0 ? 1 : 0;
}

}  // namespace

// The module's datagrams go through here: counted, then handed to the C library's sendto.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                          socklen_t to_len) {
  using SendTo = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  static const SendTo real = reinterpret_cast<SendTo>(dlsym(RTLD_NEXT, "sendto"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t n = real(fd, buf, len, flags, to, to_len);
  if (n < 0) {
    g_sends.failed.fetch_add(1);
    return n;
  }
  g_sends.sent.fetch_add(1);
  g_sends.bytes.fetch_add(static_cast<uint64_t>(n));
  uint64_t key = TargetKey(to, to_len);
  uint64_t none = 0;
  if (!g_sends.target.compare_exchange_strong(none, key) && none != key) {
    g_sends.several_targets.store(true);
  }
  return n;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
  }
  Arguments args;
  try {
    args = ParseArguments(argc, argv);
  } catch (const HostError& e) {
    std::fprintf(stderr, "tvkhost: %s\n%s\n", e.what(), kUsage);
    return 2;
  }
  try {
    return Run(args);
  } catch (const HostError& e) {
    std::fprintf(stderr, "tvkhost: %s\n", e.what());
    return 2;
  }
}
