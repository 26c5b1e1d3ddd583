/*
 * Reads and writes the active-request packets and splits the text replies into fields. For the
 * replies, Read only stores the received text in Data, and the values appear once Process has run
 * on it. The stack sample instead follows the prefix and is complete after Read. Write sends the
 * held text as it is, except for the counts, which are joined anew from the parsed list.
 */
#include "common/lang/pack/udp/active_packs.h"

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/lang/pack/udp/connection_mask.h"
#include "common/lang/pack/udp/number_text.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::pack::udp {
namespace {

template <typename Self>
void ReadData(io::DataInputX& in, Self& p) {
  BodyReader io(in);
  io.Text(p.Data);
}

void WriteData(io::DataOutputX& out, std::string_view data) {
  BodyWriter io(out);
  io.Text(data);
}

// "[a b c]"
std::string Bracketed(const std::vector<int16_t>& counts) {
  return "[" + stringutil::ArrayInt16ToString(counts, " ") + "]";
}

}  // namespace

void UdpActiveStackPack1::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  io.Text(Stack);
}

void UdpActiveStackPack1::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  io.Text(Stack);
}

std::string UdpActiveStackPack1::ToString() const {
  return PrefixToString() + Sprintf(",data=%s", Stack);
}

void UdpActiveStackPack::Process() {
  const std::vector<std::string> parts = stringutil::Split(Data, ", ");
  // Checked before the parts are indexed below. "7, 42, main" sets TxId to 42 and Stack to "main";
  // "7, x, main" leaves TxId as it was and still sets Stack.
  if (parts.size() < 3) {
    throw Fault(Sprintf("active stack reply has %d parts, 3 needed", parts.size()));
  }
  ParseNumberTextKeep(parts[1], TxId);
  Stack = parts[2];
}

void UdpActiveStackPack::Read(io::DataInputX& in) { ReadData(in, *this); }

void UdpActiveStackPack::Write(io::DataOutputX& out) const { WriteData(out, Data); }

std::string UdpActiveStackPack::ToString() const {
  return PrefixToString() + Sprintf(",data=%s", Data);
}

void UdpActiveStatsPack::Process() {
  const std::vector<std::string> parts = stringutil::Split(Data, ",");
  // Tested before the clear, so a text with another count leaves the list as it was.
  // "1,2,3,4,70000" gives 1, 2, 3, 4 and 4464.
  if (parts.size() != 5) return;
  ActiveStats.clear();
  for (const std::string& part : parts) ActiveStats.push_back(ParseNumberTextLow16(part));
}

void UdpActiveStatsPack::Read(io::DataInputX& in) { ReadData(in, *this); }

void UdpActiveStatsPack::Write(io::DataOutputX& out) const {
  // Between Read and Process the list does not yet hold the received counts, so a Write at that
  // point does not repeat the received text.
  WriteData(out, stringutil::ArrayInt16ToString(ActiveStats, ","));
}

std::string UdpActiveStatsPack::ToString() const {
  return PrefixToString() + Sprintf(",data=%s,active_stats=%s", Data, Bracketed(ActiveStats));
}

void UdpDBConPoolPack::Process() {
  for (const std::string& pool : stringutil::Split(Data, ",")) {
    const std::vector<std::string> fields = stringutil::Split(pool, "|");
    // Each matching pool overwrites the same fields: "1|a|2|3,4|b|5|6" ends with Pid 4, ActCnt 5
    // and InactCnt 6.
    if (fields.size() != 4) continue;
    Pid = ParseNumberTextClamped32(fields[0]);
    Url = MaskConnectionString(fields[1]);
    ActCnt = ParseNumberTextClamped32(fields[2]);
    InactCnt = ParseNumberTextClamped32(fields[3]);
  }
}

void UdpDBConPoolPack::Read(io::DataInputX& in) { ReadData(in, *this); }

void UdpDBConPoolPack::Write(io::DataOutputX& out) const { WriteData(out, Data); }

std::string UdpDBConPoolPack::ToString() const {
  // Data holds the pools' connection URLs as sent; the text shown hides their passwords.
  return PrefixToString() + Sprintf(", data=%s,Pid=%d, Url=%s, ActCnt=%d, inactCnt=%d",
                                    MaskConnectionString(Data), Pid, Url, ActCnt, InactCnt);
}

}  // namespace tarvek::pack::udp
