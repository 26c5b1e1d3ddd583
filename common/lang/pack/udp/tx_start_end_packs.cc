/*
 * Moves the opening, the combined and the closing packet of a transaction to and from their
 * versioned bodies, and derives URLs, a static flag and a caller hash. Each kind has one Transfer
 * template for both directions: Read runs it with a BodyReader and Write with a BodyWriter, so the
 * order of its calls is the wire order both ways. Ver picks the branch and must be set first.
 * Process comes after Read because it works from the texts, and Write sends those texts, not the
 * derived values.
 */
#include "common/lang/pack/udp/tx_start_end_packs.h"

#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/lang/pack/udp/number_text.h"

namespace tarvek::pack::udp {
namespace {

// The writer of the start packet bounds its texts; the other writers pass kNoLimit.
struct RequestLimits {
  int long_text;   // Host, Uri, UAgent, Ref, WClientId
  int short_text;  // Ipaddr, HttpMethod
};
constexpr RequestLimits kStartLimits{2048, 256};
constexpr RequestLimits kUnlimited{kNoLimit, kNoLimit};

template <typename Io, typename Self>
void TransferRequest6(Io& io, Self& p, RequestLimits lim) {
  io.Text(p.Host, lim.long_text);
  io.Text(p.Uri, lim.long_text);
  io.Text(p.Ipaddr, lim.short_text);
  io.Text(p.UAgent, lim.long_text);
  io.Text(p.Ref, lim.long_text);
  io.Text(p.WClientId, lim.long_text);
}

// The full caller run. The end packet spells its calls out where McallerPoidKey is missing or part
// of the run depends on the version.
template <typename Io, typename Self>
void TransferCaller7(Io& io, Self& p) {
  io.Number(p.Mtid);
  io.Number(p.Mdepth);
  io.Number(p.McallerTxid);
  io.Number(p.McallerPcode);
  io.Text(p.McallerSpec);
  io.Text(p.McallerUrl);
  io.Text(p.McallerPoidKey);
}

template <typename Io, typename Self>
void TransferStepIdTrace(Io& io, Self& p) {
  io.Number(p.McallerStepId);
  io.Text(p.XTraceId);
}

template <typename Io, typename Self>
void TransferUsage7(Io& io, Self& p) {
  io.Number(p.PeakMem);
  io.Number(p.ElapsedUserCPUTime);
  io.Number(p.ElapsedSystemCPUTime);
  io.Number(p.EFuncCount);
  io.Number(p.ProfEFuncCount);
  io.Number(p.IFuncCount);
  io.Number(p.ProfIFuncCount);
}

// Status, step id and trace id, usage: the tail that versions up to 20000 grow over time.
template <typename Io, typename Self>
void TransferTail20000(Io& io, Self& p, int32_t v) {
  // The tests add up instead of excluding each other: 10109 carries Status, step id and trace id
  // but no usage, and 10110 carries all three groups.
  if (From(v, 10107)) io.Number(p.Status);
  if (From(v, 10108)) TransferStepIdTrace(io, p);
  if (From(v, 10110)) TransferUsage7(io, p);
}

template <typename Io, typename Self>
void TransferStart(Io& io, Self& p) {
  const int32_t v = p.Ver;
  const int method_limit = kStartLimits.short_text;
  TransferRequest6(io, p, kStartLimits);
  // Bands are tested from the highest down, so each test needs only its lower bound: 60000 fails
  // this one and lands in 50001-60000. The empty branch for 40001-50000 has to stay, or 45000
  // would pass the test for 30000 and move a text its body lacks.
  if (Above(v, 60000)) {
    io.Text(p.IsStaticContents);
    io.Text(p.HttpMethod, method_limit);
  } else if (Above(v, 50000)) {
    io.Text(p.HttpMethod, method_limit);
  } else if (Above(v, 40000)) {
    // nothing more
  } else if (Above(v, 30000)) {
    io.Text(p.IsStaticContents);
  } else if (Above(v, 20000)) {
    io.Text(p.IsStaticContents);
    if (From(v, 20104)) io.Text(p.HttpMethod, method_limit);
  } else if (From(v, 10103)) {
    io.Text(p.HttpMethod, method_limit);
  }
}

template <typename Io, typename Self>
void TransferStartEnd(Io& io, Self& p) {
  const int32_t v = p.Ver;
  TransferRequest6(io, p, kUnlimited);
  if (Above(v, 50000)) {
    io.Text(p.HttpMethod);
    TransferCaller7(io, p);
    if (From(v, 50100)) io.Number(p.Status);
    if (From(v, 50101)) TransferStepIdTrace(io, p);
  } else if (Above(v, 40000)) {
    // nothing more
  } else if (Above(v, 30000)) {
    io.Text(p.IsStaticContents);
    io.Number(p.Mtid);
    io.Number(p.Mdepth);
    io.Number(p.Mcaller);
  } else if (Above(v, 20000)) {
    io.Text(p.IsStaticContents);
    TransferCaller7(io, p);
  } else {
    io.Text(p.HttpMethod);
    TransferCaller7(io, p);
    TransferTail20000(io, p, v);
  }
}

template <typename Io, typename Self>
void TransferEnd(Io& io, Self& p) {
  const int32_t v = p.Ver;
  if (Above(v, 60000)) {
    // Listed one by one because TransferCaller7 would also move McallerPoidKey, which this band
    // lacks, and Status would then be read from the wrong place.
    io.Text(p.Host);
    io.Text(p.Uri);
    io.Number(p.Mtid);
    io.Number(p.Mdepth);
    io.Number(p.McallerTxid);
    io.Number(p.McallerPcode);
    io.Text(p.McallerSpec);
    io.Text(p.McallerUrl);
    io.Number(p.Status);
  } else if (Above(v, 50000)) {
    io.Text(p.Host);
    io.Text(p.Uri);
    TransferCaller7(io, p);
    if (From(v, 50100)) io.Number(p.Status);
    if (From(v, 50101)) TransferStepIdTrace(io, p);
  } else if (Above(v, 40000)) {
    // nothing
  } else if (Above(v, 30000)) {
    io.Text(p.Host);
    io.Text(p.Uri);
    io.Number(p.Mtid);
    io.Number(p.Mdepth);
    io.Number(p.McallerTxid);
    // 30101 stops after McallerTxid, 30102 adds the rest of the caller values, and 30103 adds
    // Status, step id and trace id as well.
    if (From(v, 30102)) {
      io.Number(p.McallerPcode);
      io.Text(p.McallerSpec);
      io.Text(p.McallerUrl);
      io.Text(p.McallerPoidKey);
    }
    if (From(v, 30103)) {
      io.Number(p.Status);
      TransferStepIdTrace(io, p);
    }
  } else if (Above(v, 20000)) {
    io.Text(p.Host);
    io.Text(p.Uri);
    TransferCaller7(io, p);
    if (From(v, 20104)) io.Number(p.Status);
  } else if (From(v, 10102)) {
    io.Text(p.Host);
    io.Text(p.Uri);
    TransferCaller7(io, p);
    TransferTail20000(io, p, v);
  }
}

// Host followed by Uri when Uri begins with '/', otherwise Host, '/' and Uri.
urlutil::URL ServiceUrl(const std::string& host, const std::string& uri) {
  // Joined in this thread's own room: the parsed URL copies what it keeps.
  thread_local std::string joined;
  joined.assign(host);
  // An empty uri gets the slash too: "shop" with "" gives "shop/", and both "cart" and "/cart"
  // give "shop/cart".
  if (uri.empty() || uri.front() != '/') joined.push_back('/');
  joined.append(uri);
  return urlutil::NewURL(joined);
}

void ProcessRequest(UdpTxRequestFields& p) {
  p.ServiceURL = ServiceUrl(p.Host, p.Uri);
  p.RefererURL = urlutil::NewURL(p.Ref);
  // An empty text sets IsStatic to false, while a text that ParseBool rejects leaves it as it was.
  if (p.IsStaticContents.empty()) {
    p.IsStatic = false;
  } else if (const Parsed<bool> b = ParseBool(p.IsStaticContents); b.ok()) {
    p.IsStatic = b.value;
  }
}

}  // namespace

void UdpTxStartPack::Process() { ProcessRequest(*this); }

void UdpTxStartPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferStart(io, *this);
}

void UdpTxStartPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferStart(io, *this);
}

std::string UdpTxStartPack::ToString() const {
  return PrefixToString() + Sprintf(",host=%s,uri=%s", Host, Uri);
}

// Sets both forms because Write sends only the text and Process derives the flag from it again; a
// flag set alone would not reach the wire.
void UdpTxStartPack::SetStaticContents(bool is_static) {
  IsStatic = is_static;
  IsStaticContents = is_static ? "1" : "0";
}

void UdpTxStartEndPack::Process() {
  ProcessRequest(*this);
  const int32_t v = Ver;
  // Versions 30001-50000 are left out because TransferStartEnd moves no McallerUrl for them.
  if (Above(v, 50000) || InBand(v, 20001, 30000) || InBand(v, 10102, 20000)) {
    ParseNumberTextKeep(McallerUrl, McallerUrlHash);
  }
}

void UdpTxStartEndPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferStartEnd(io, *this);
}

void UdpTxStartEndPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferStartEnd(io, *this);
}

std::string UdpTxStartEndPack::ToString() const {
  return PrefixToString() + Sprintf(",host=%s,uri=%s", Host, Uri);
}

void UdpTxStartEndPack::SetStaticContents(bool is_static) {
  IsStatic = is_static;
  IsStaticContents = is_static ? "1" : "0";
}

void UdpTxEndPack::Process() {
  // A version without Host and Uri leaves both empty on a cleared object; the check then keeps
  // ServiceURL unset instead of parsing a lone "/".
  if (!Host.empty() && !Uri.empty()) ServiceURL = ServiceUrl(Host, Uri);
  const int32_t v = Ver;
  // Follows TransferEnd: 30101 has no McallerUrl and is skipped, 30102 is the first of its band to
  // carry it.
  if (Above(v, 50000) || InBand(v, 30102, 40000) || InBand(v, 20001, 30000) ||
      InBand(v, 10102, 20000)) {
    ParseNumberTextKeep(McallerUrl, McallerUrlHash);
  }
}

void UdpTxEndPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferEnd(io, *this);
}

void UdpTxEndPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferEnd(io, *this);
}

std::string UdpTxEndPack::ToString() const {
  return PrefixToString() + Sprintf(",host=%s,uri=%s,elapsed=%d", Host, Uri, Elapsed);
}

// Write sends McallerUrl, so a new hash has to be put there as text too; 42 becomes "42".
void UdpTxEndPack::SetMcallerUrlHash(int32_t hash) {
  McallerUrlHash = hash;
  McallerUrl = FormatInt(hash);
}

}  // namespace tarvek::pack::udp
