/*
 * Moves the step packets of a transaction between objects and their bodies, and renders header or
 * parameter maps into the Desc of the two message kinds. Read and Write of a kind share one
 * Transfer template, so the field order is stated once and holds both ways, after the prefix. The
 * HTTP call and the error packet also choose their fields by Ver, which must be set before either
 * direction runs.
 */
#include "common/lang/pack/udp/tx_step_packs.h"

#include "common/base/format.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::pack::udp {
namespace {

constexpr int kMessageHashLimit = 2048;
constexpr int kMessageDescLimit = 32768;
// Together these keep a rendered map within 20 * (255 + 1 + 256 + 1) = 10260 bytes, counting "="
// and the line feed, so kMessageDescLimit does not cut a Desc made by SetHeader.
constexpr int kMapCountLimit = 20;
constexpr int kMapNameLimit = 255;
constexpr int kMapValueLimit = 256;

template <typename Io, typename Self>
void TransferHttpc(Io& io, Self& p) {
  const int32_t v = p.Ver;
  io.Text(p.Url);
  if (Above(v, 60000)) {
    io.Number(p.StepId);
  } else if (Above(v, 50000)) {
    io.Number(p.StepId);
    TransferErrors(io, p);
  } else if (Above(v, 40000)) {
    // nothing more
  } else if (Above(v, 30000)) {
    io.Number(p.StepId);
    TransferErrors(io, p);
  } else if (Above(v, 20000)) {
    io.Number(p.StepId);
  } else if (From(v, 10105)) {
    // The test for 10105 has to come before the one for 10102, which the same versions would also
    // pass; 10104 falls through to StepId alone.
    io.Number(p.StepId);
    TransferErrors(io, p);
  } else if (From(v, 10102)) {
    io.Number(p.StepId);
  }
}

template <typename Io, typename Self>
void TransferError(Io& io, Self& p) {
  io.Text(p.ErrorType);
  io.Text(p.ErrorMessage);
  // Outside this band Stack stays off the wire: at version 50001 Write sends none, and Read leaves
  // the field as it was.
  if (InBand(p.Ver, 20001, 40000)) io.Text(p.Stack);
}

// The limits are parameters because the kinds differ on writing: a Desc of 40000 bytes is cut to
// 32768 by UdpTxMessagePack, while UdpTxSecureMessagePack passes no limit. Value has no limit in
// either.
template <typename Io, typename Self>
void TransferMessage(Io& io, Self& p, int hash_limit, int desc_limit) {
  io.Text(p.Hash, hash_limit);
  io.Text(p.Value);
  io.Text(p.Desc, desc_limit);
}

template <typename Io, typename Self>
void TransferMethod(Io& io, Self& p) {
  io.Text(p.Method);
  io.Text(p.Stack);
}

template <typename Io, typename Self>
void TransferWebSocket(Io& io, Self& p) {
  io.Text(p.IpAddr);
  io.Number(p.Port);
  io.Number(p.Elapsed);
  io.Number(p.Error);
}

std::string MapAsLines(const TextListMap* map, int count_limit, int name_limit, int value_limit) {
  std::string out;
  if (map == nullptr) return out;
  int written = 0;
  for (const auto& [name, values] : *map) {
    // Checked before anything is appended, so a limit of 0 or below yields the empty text.
    if (written >= count_limit) break;
    ++written;
    out.append(stringutil::Truncate(name, name_limit)).append("=");
    // The line feed belongs to the value: a with texts 1 and 2, b with none and c with 3 give
    // "a=1", a line feed, then "b=c=3" and a line feed.
    if (!values.empty()) out.append(stringutil::Truncate(values.front(), value_limit)).append("\n");
  }
  return out;
}

}  // namespace

std::string ParseHeader(const TextListMap* map, int count_limit, int name_limit, int value_limit) {
  return MapAsLines(map, count_limit, name_limit, value_limit);
}

std::string ParseParameter(const TextListMap* map, int count_limit, int name_limit,
                           int value_limit) {
  return MapAsLines(map, count_limit, name_limit, value_limit);
}

// Call it after Read; if Url changes later, HttpcURL keeps the old address until this runs again.
void UdpTxHttpcPack::Process() { HttpcURL = urlutil::NewURL(Url); }

void UdpTxHttpcPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferHttpc(io, *this);
}

void UdpTxHttpcPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferHttpc(io, *this);
}

std::string UdpTxHttpcPack::ToString() const {
  // StepId is printed under the label Callee.
  return PrefixToString() + Sprintf(",Url=%s,Callee=%d", Url, StepId);
}

void UdpTxErrorPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferError(io, *this);
}

void UdpTxErrorPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferError(io, *this);
}

std::string UdpTxErrorPack::ToString() const {
  return PrefixToString() +
         Sprintf(",ErrorType=%s,ErrorMessage=%s,Stack=%s", ErrorType, ErrorMessage, Stack);
}

void UdpTxMessagePack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferMessage(io, *this, kNoLimit, kNoLimit);
}

void UdpTxMessagePack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  // The cuts affect only what is sent; Hash and Desc in the object keep their full length.
  TransferMessage(io, *this, kMessageHashLimit, kMessageDescLimit);
}

std::string UdpTxMessagePack::ToString() const {
  return PrefixToString() + Sprintf(",hash=%s,value=%s,desc=%s", Hash, Value, Desc);
}

void UdpTxMessagePack::SetHeader(const TextListMap* headers) {
  // Replaces any earlier Desc, and null headers leave it empty.
  Desc = ParseHeader(headers, kMapCountLimit, kMapNameLimit, kMapValueLimit);
}

void UdpTxSecureMessagePack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferMessage(io, *this, kNoLimit, kNoLimit);
}

void UdpTxSecureMessagePack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferMessage(io, *this, kNoLimit, kNoLimit);
}

std::string UdpTxSecureMessagePack::ToString() const {
  return PrefixToString() + Sprintf(",hash=%s,value=%s,desc=%s", Hash, Value, Desc);
}

void UdpTxSecureMessagePack::SetParameter(const TextListMap* params) {
  Desc = ParseParameter(params, kMapCountLimit, kMapNameLimit, kMapValueLimit);
}

void UdpTxMethodPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferMethod(io, *this);
}

void UdpTxMethodPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferMethod(io, *this);
}

std::string UdpTxMethodPack::ToString() const {
  return PrefixToString() + Sprintf(",method=%s,stack=%s", Method, Stack);
}

void UdpTxWebSocketPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferWebSocket(io, *this);
}

void UdpTxWebSocketPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferWebSocket(io, *this);
}

std::string UdpTxWebSocketPack::ToString() const {
  return PrefixToString() +
         Sprintf(",ip=%s,port=%d,elapsed=%d,error=%d", IpAddr, Port, Elapsed, Error);
}

}  // namespace tarvek::pack::udp
