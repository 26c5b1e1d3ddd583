/*
 * Turns the argument list into an Options in one pass. A table maps option names to setter
 * closures, which parse the value, check its range and write either into the Options or into a
 * shared error string. The loop returns at the first error. The rule that ties the two targets
 * together and the default count need the whole command line, so they come after the loop.
 */
#include "tools/loadgen/options.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <type_traits>

#include "common/base/strconv.h"

namespace tarvek::loadgen {
namespace {

// Both bounds are inclusive. Unparsable text and a number out of range give the same message,
// which names the option, the bounds and the text.
Result<int64_t> IntIn(std::string_view name, std::string_view text, int64_t lo, int64_t hi) {
  const Parsed<int64_t> p = ParseInt(text);
  if (!p.ok() || p.value < lo || p.value > hi) {
    return Result<int64_t>::Failure(std::string(name) + ": expected an integer from " +
                                    std::to_string(lo) + " to " + std::to_string(hi) + ", got '" +
                                    std::string(text) + "'");
  }
  return p.value;
}

// A finite number in [lo, hi]; open_lo excludes lo itself.
Result<double> NumberIn(std::string_view name, std::string_view text, double lo, double hi,
                        bool open_lo) {
  const Parsed<double> p = ParseFloat(text);
  // With lo at 0, an open bound rejects `--rate 0` because 0 > 0 is false, while the closed bound
  // accepts `--early-share 0`.
  const bool low_ok = open_lo ? p.value > lo : p.value >= lo;
  if (!p.ok() || !std::isfinite(p.value) || !low_ok || p.value > hi) {
    return Result<double>::Failure(std::string(name) + ": expected a number " +
                                   (open_lo ? "above " : "from ") + FormatFloat(lo, 'g', -1) +
                                   " to " + FormatFloat(hi, 'g', -1) + ", got '" +
                                   std::string(text) + "'");
  }
  return p.value;
}

}  // namespace

std::string Usage() {
  // The defaults quoted here are plain text. The real ones are the member initialisers of Options
  // and the 1000 set at the end of ParseOptions, so a change there has to be repeated here.
  return "usage: loadgen (--udp host:port | --unix path) [options]\n"
         "  --rate N             transactions per second (default: as fast as possible)\n"
         "  --count N            transactions to send (default 1000 without --duration)\n"
         "  --duration S         seconds during which transactions are started\n"
         "  --sockets N          source sockets, used in turn per transaction (default 1)\n"
         "  --services K         distinct services and SQL texts (default 10)\n"
         "  --steps N            step packets per transaction (default 5)\n"
         "  --error-share F      share of steps that are error packets (default 0.05)\n"
         "  --early-share F      share of transactions whose first steps precede the start "
         "(default 0)\n"
         "  --malformed-share F  extra malformed datagrams per well-formed one (default 0)\n"
         "  --hold-ms N          time each transaction stays open before its end (default 0)\n"
         "  --seed N             seed of every random choice (default 1)\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  // Each setter stores its value or sets `error`.
  auto set_int = [&](auto& field, int64_t lo, int64_t hi) {
    // The closure is called after set_int has returned, so it copies the bounds. It refers to
    // `field` and `error` in ParseOptions, which outlive the table.
    return [&field, lo, hi, &error](std::string_view name, std::string_view v) {
      Result<int64_t> r = IntIn(name, v, lo, hi);
      if (r.ok()) {
        // The field may be an int, an int64_t or an optional, hence the deduced cast. The bounds
        // passed for the int fields stay within 1 << 30, so narrowing loses nothing.
        field = static_cast<std::remove_reference_t<decltype(field)>>(r.value());
      } else {
        error = r.error();
      }
    };
  };
  auto set_number = [&](auto& field, double lo, double hi, bool open_lo) {
    return [&field, lo, hi, open_lo, &error](std::string_view name, std::string_view v) {
      Result<double> r = NumberIn(name, v, lo, hi, open_lo);
      if (r.ok()) {
        field = r.value();
      } else {
        error = r.error();
      }
    };
  };
  auto set_text = [&](std::string& field) {
    return [&field](std::string_view, std::string_view v) { field = std::string(v); };
  };
  constexpr int64_t kMaxInt = 1 << 30;
  const std::map<std::string_view, std::function<void(std::string_view, std::string_view)>>
      setters = {{"--udp", set_text(o.udp)},
                 {"--unix", set_text(o.unix_path)},
                 {"--rate", set_number(o.rate, 0.0, 1e9, true)},
                 {"--count", set_int(o.count, 0, INT64_MAX)},
                 {"--duration", set_number(o.duration, 0.0, 1e9, true)},
                 {"--sockets", set_int(o.sockets, 1, 1024)},
                 {"--services", set_int(o.services, 1, kMaxInt)},
                 {"--steps", set_int(o.steps, 0, 100000)},
                 {"--error-share", set_number(o.error_share, 0.0, 1.0, false)},
                 {"--early-share", set_number(o.early_share, 0.0, 1.0, false)},
                 {"--malformed-share", set_number(o.malformed_share, 0.0, 1.0, false)},
                 {"--hold-ms", set_int(o.hold_ms, 0, 2000000000)},
                 {"--seed", [&](std::string_view name, std::string_view v) {
                    // A seed may use the full unsigned 64-bit range, which the int64_t bounds of
                    // set_int could not express.
                    const Parsed<uint64_t> p = ParseUint(v);
                    if (p.ok()) {
                      o.seed = p.value;
                    } else {
                      error = std::string(name) + ": expected an unsigned integer, got '" +
                              std::string(v) + "'";
                    }
                  }}};

  // Arguments are handled left to right: a repeated option keeps its last value, and an error
  // before `--help` wins over it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") return Result<Options>::Failure("help");
    auto it = setters.find(name);
    if (it == setters.end()) return Result<Options>::Failure("unknown option '" + name + "'");
    if (i + 1 >= args.size()) return Result<Options>::Failure(name + ": missing value");
    // Whatever follows a name is taken as its value, so `--udp --help` stores "--help" as the
    // address.
    it->second(name, args[++i]);
    if (!error.empty()) return Result<Options>::Failure(error);
  }
  // Equal means both were given or neither was; an empty value counts as not given.
  if (o.udp.empty() == o.unix_path.empty()) {
    return Result<Options>::Failure("give exactly one of --udp and --unix");
  }
  // Tests whether a count was given, not its value: `--count 0` stays 0 and starts no
  // transactions.
  if (!o.count && !o.duration) o.count = 1000;
  return o;
}

}  // namespace tarvek::loadgen
