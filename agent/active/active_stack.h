// Stack samples of open transactions: each becomes an ActiveStackPack for the collector and an
// ActiveStackStep at the tail of the transaction's profile.
//
//   SendActiveStack   the answer (type 40) to a stack request: pack time the corrected clock
//                     (Now), Elapsed the local clock (SystemNow) minus the transaction's StartTime
//   SendActiveStack1  a sample the language side pushed (type 39, UdpActiveStackPack1): pack time
//                     the packet's Time, Elapsed that Time minus StartTime; with Index 0 or more
//                     the step keeps the packet's Index and Parent (option bit 2)
//
// Both, for an open transaction only (anything else does nothing): Seq is the bit pattern of a
// standard-normal draw, shared by the pack and the step; ProfileSeq and Service come from the
// transaction; its ProfileActive grows by one and the step (StartTime = Elapsed, HasCallstack)
// is added with AddTail. The transaction is read and changed under the trace lock; the call stack
// is built, offered to the dictionary and the pack sent after the lock is released.
//
// Call stack (CallStackOf): the stack text cut at "\n" with empty lines dropped (an empty text is
// one empty line, a text of line breaks only is no line); the first n lines, n = the smaller of
// their count and trace_active_callstack_depth (below 0 counts as 0). Entry i is the CRC-32 of
// line i for application types 4 and 21, of line n-1-i for every other type. CallStackHash is the
// exclusive-or of the entries (0 for none); each line is offered as text kind 7 under its hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/active/active_env.h"
#include "common/lang/pack/udp/udp_pack.h"

namespace tarvek::agent::active {

struct CallStack {
  std::vector<int32_t> hashes;
  int32_t hash = 0;  // exclusive-or of `hashes`
};

// Builds the call stack of `stack` and offers its lines through env.hash_text.
CallStack CallStackOf(const ActiveEnv& env, const std::string& stack);

// A fresh Seq: the bits of a standard-normal double (a generator per thread).
int64_t NewSeq();

void SendActiveStack(const ActiveEnv& env, int64_t txid, const std::string& stack);
// Any packet other than a UdpActiveStackPack1 is ignored.
void SendActiveStack1(const ActiveEnv& env, pack::udp::UdpPack& sample);

}  // namespace tarvek::agent::active
