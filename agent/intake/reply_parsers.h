// The language side's answers to the agent's text commands, read from their packet bodies.
//
// A body is made of short texts, each a signed 16-bit big-endian byte count and that many bytes;
// a count below 0 or beyond the body raises a Fault. Items inside a text are cut at an exact
// separator, empty items kept.
//
//   30  ParseParam: three texts: request id (decimal), response number (decimal), answer (items
//       separated by ", "); becomes a ParamPack sent to the collector, or for id 101 on a .NET
//       side (application type 7 or 22) a module list.
//   40  ParseActiveStack: one text "<any>, <txid>, <stack>[, ...]".
//   41  ParseActiveStats: one text of exactly five decimal counts separated by ",".
//   42  ParseDBConnPool: one text of items separated by ","; each "pid|url|active|idle".
// Every parser reads from body offset 0 and ignores bytes after what it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/intake/dispatch_env.h"
#include "common/base/bytes.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::intake {

// Reads short texts one after another from a body.
class ShortTextReader {
 public:
  explicit ShortTextReader(ByteView body) : body_(body) {}
  // The next short text; a Fault when its count is negative or runs past the body.
  std::string Next();

 private:
  ByteView body_;
  size_t offset_ = 0;
};

// What a reply came to.
enum class ReplyOutcome {
  kHandled,
  kUnhandled,  // the active-transaction call it needs is not there
  kIgnored,    // a type-41 answer without exactly five counts
  kDropped,    // a type-41 answer that found the active-stats channel full
};

// Type 30: the pack is stamped with the corrected clock (Now); an id or response that is not a
// number logs "KX617" / "KX618" with the error and counts 0.
void ParseParam(const DispatchEnv& env, const config::Config& conf, ByteView body);
// The parameter map of a type-30 answer by its id: 26 puts "detail" (the detail of the
// transaction of item 1 with the stack of item 2; fewer than three items raise a Fault), 101 puts
// "module" (each item "name version", cut at every blank; an item of fewer than two words raises
// a Fault); any other id leaves the map empty.
void ParseMapValue(const DispatchEnv& env, pack::ParamPack& pack,
                   const std::vector<std::string>& items);
// Type 40: fewer than three items raise a Fault; a transaction id that is not a number logs
// "KX665" with the error and counts 0.
ReplyOutcome ParseActiveStack(const DispatchEnv& env, ByteView body);
// Type 41: each count a 32-bit decimal (0 when it does not parse), kept in its low 16 bits;
// a full channel logs "KX640 active stats channel full".
ReplyOutcome ParseActiveStats(const DispatchEnv& env, ByteView body);
// Type 42: one AddDBConnPool per item of exactly four fields, the numbers 32-bit decimals (0 when
// not a number, clamped to the 32-bit range); other items are skipped.
ReplyOutcome ParseDBConnPool(const DispatchEnv& env, ByteView body);

}  // namespace tarvek::agent::intake
