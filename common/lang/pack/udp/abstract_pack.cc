/*
 * Moves the shared prefix fields between a packet and its datagram bytes, prints them and restores
 * their cleared values. Reading and writing run one template, so a change to its field order or
 * version bands alters both directions together. Ver selects the layout but is not transferred, so
 * it must be set before either call.
 */
#include "common/lang/pack/udp/abstract_pack.h"

#include "common/base/format.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::pack::udp {
namespace {

template <typename Io, typename Self>
void TransferPrefix(Io& io, Self& p) {
  const int32_t v = p.Ver;
  io.Fixed(p.Txid);
  io.Fixed(p.Time);
  io.Fixed(p.Elapsed);
  io.Fixed(p.Cpu);
  io.Fixed(p.Mem);
  if (Above(v, 60000)) {
    io.Fixed(p.Pid);
  } else if (Above(v, 20000)) {
    io.Fixed(p.Pid);
    io.Fixed(p.ThreadId);
  } else {
    if (From(v, 10101)) io.Fixed(p.Pid);
    if (From(v, 10104)) io.Fixed(p.ThreadId);
    if (From(v, 10109)) {
      io.Fixed(p.Index);
      io.Fixed(p.Parent);
    }
  }
}

}  // namespace

void AbstractPack::ReadPrefix(io::DataInputX& in) {
  // In this band Index and Parent arrive only from 10109 on, so a reused object would otherwise
  // show old values after a version 10104 prefix.
  if (UpTo(Ver, 20000)) {
    Index = -1;
    Parent = -1;
  }
  BodyReader io(in);
  TransferPrefix(io, *this);
}

void AbstractPack::WritePrefix(io::DataOutputX& out) const {
  BodyWriter io(out);
  TransferPrefix(io, *this);
}

std::string AbstractPack::PrefixToString() const {
  return Sprintf("ver=%d Txid=%d,Time=%s,Elapsed=%d,Cpu=%d,Mem=%d,Pid=%d,Tid=%d", Ver, Txid,
                 dateutil::TimeStamp(Time), Elapsed, Cpu, Mem, Pid, ThreadId);
}

void AbstractPack::ResetPrefix(bool flush) {
  Ver = kDefaultVersion;
  Txid = 0;
  Time = 0;
  Elapsed = 0;
  Cpu = 0;
  Mem = 0;
  Pid = 0;
  ThreadId = 0;
  Index = -1;
  Parent = -1;
  Flush = flush;
}

}  // namespace tarvek::pack::udp
