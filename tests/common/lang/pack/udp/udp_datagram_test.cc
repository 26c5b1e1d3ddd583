// A datagram as the PHP extension sends it (packet version 10110), built byte by byte by an
// encoder written from the extension's description of the packet layouts rather than from the
// agent's readers, then split into packets and read the way the intake does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/lang/pack/udp/udp_pack_factory.h"

namespace tarvek::pack::udp {
namespace {

// The extension's writer: big-endian integers, texts as a 16-bit count and the bytes, numbers as
// decimal texts with 0 as the empty text.
class PhpEncoder {
 public:
  PhpEncoder& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  PhpEncoder& I32(int32_t v) { return Be(static_cast<uint32_t>(v), 4); }
  PhpEncoder& I64(int64_t v) { return Be(static_cast<uint64_t>(v), 8); }
  PhpEncoder& Str(std::string_view s) {
    Be(s.size(), 2);
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  PhpEncoder& Dec(int64_t v) { return Str(v == 0 ? std::string() : std::to_string(v)); }

  // txid, time, elapsed, cpu, mem, pid, thread id, index, parent.
  PhpEncoder& Prefix(int64_t txid, int64_t time, int32_t elapsed, int32_t index, int32_t parent) {
    return I64(txid)
        .I64(time)
        .I32(elapsed)
        .I64(250)
        .I64(4 << 20)
        .I32(4321)
        .I64(140001)
        .I32(index)
        .I32(parent);
  }

  const Bytes& bytes() const { return out_; }

 private:
  PhpEncoder& Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

constexpr int32_t kPhpVersion = 10110;
constexpr int64_t kTxid = 0x1122334455667788;
constexpr int64_t kStart = 1700000000123;

// Appends one packet: type, version, body length, body.
void AddPacket(Bytes& datagram, uint8_t type, const PhpEncoder& body) {
  PhpEncoder header;
  header.U8(type).I32(kPhpVersion).I32(static_cast<int32_t>(body.bytes().size()));
  datagram.insert(datagram.end(), header.bytes().begin(), header.bytes().end());
  datagram.insert(datagram.end(), body.bytes().begin(), body.bytes().end());
}

Bytes PhpDatagram() {
  Bytes d;
  PhpEncoder start;
  start.Prefix(kTxid, kStart, 0, 0, -1)
      .Str("shop.example")
      .Str("index.php?id=3")
      .Str("10.0.0.7")
      .Str("Mozilla/5.0")
      .Str("https://ref.example/list")
      .Str("user-17")
      .Str("GET");
  AddPacket(d, 1, start);

  PhpEncoder sql;
  sql.Prefix(kTxid, kStart + 5, 12, 1, 0)
      .Str("Server=db1;Database=shop;User Id=app;Password=S3cret!")
      .Str("SELECT * FROM items WHERE id = 3")
      .Str("")
      .Str("")
      .Str("#0 index.php(12)");
  AddPacket(d, 4, sql);

  PhpEncoder sql_url;
  sql_url.Prefix(kTxid, kStart + 20, 3, 2, 0)
      .Str("mysql://app:hunter2@db1:3306/shop")
      .Str("UPDATE items SET n = n + 1")
      .Str("mysqli_sql_exception")
      .Str("Deadlock found")
      .Str("#0 cart.php(40)");
  AddPacket(d, 4, sql_url);

  PhpEncoder httpc;
  httpc.Prefix(kTxid, kStart + 30, 40, 3, 0)
      .Str("http://api.example:8080/v1/items?q=1")
      .Dec(777777777777)
      .Str("CURLE_OPERATION_TIMEDOUT")
      .Str("timed out")
      .Str("#0 api.php(8)");
  AddPacket(d, 7, httpc);

  PhpEncoder error;
  error.Prefix(kTxid, kStart + 71, 0, 4, 0).Str("E_WARNING").Str("Division by zero");
  AddPacket(d, 10, error);

  PhpEncoder method;
  method.Prefix(kTxid, kStart + 72, 9, 5, 0).Str("App\\Cart::total").Str("#0 cart.php(51)");
  AddPacket(d, 12, method);

  PhpEncoder end;
  end.Prefix(kTxid, kStart + 90, 90, -1, -1)
      .Str("shop.example")
      .Str("index.php?id=3")
      .Dec(123456789012345)  // Mtid
      .Dec(2)                // Mdepth
      .Dec(-42)              // McallerTxid
      .Dec(1001)             // McallerPcode
      .Str("caller-spec")
      .Str("-12")  // McallerUrl
      .Str("7/11/13")
      .Dec(200)  // Status
      .Dec(0)    // McallerStepId
      .Str("trace-abc")
      .Dec(8 << 20)  // PeakMem
      .Dec(11)
      .Dec(3)
      .Dec(120)
      .Dec(40)
      .Dec(900)
      .Dec(30);
  AddPacket(d, 255, end);
  return d;
}

// The intake's split: header, then exactly the length's bytes of body.
std::vector<UdpPackPtr> SplitAndRead(const Bytes& d) {
  std::vector<UdpPackPtr> packs;
  size_t pos = 0;
  auto be = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d.at(pos++);
    return v;
  };
  while (pos < d.size()) {
    const uint8_t type = static_cast<uint8_t>(be(1));
    const int32_t version = static_cast<int32_t>(be(4));
    const size_t len = be(4);
    packs.push_back(ToPack(type, version, ByteView(d).subspan(pos, len)));
    pos += len;
  }
  return packs;
}

template <typename Kind>
const Kind& As(const UdpPackPtr& p) {
  return dynamic_cast<const Kind&>(*p);
}

TEST(UdpDatagramTest, PhpRequestReadsFieldByField) {
  const std::vector<UdpPackPtr> packs = SplitAndRead(PhpDatagram());
  ASSERT_EQ(packs.size(), 7u);
  for (const UdpPackPtr& p : packs) {
    EXPECT_EQ(p->GetVersion(), kPhpVersion);
    const auto& prefix = dynamic_cast<const AbstractPack&>(*p);
    EXPECT_EQ(prefix.Txid, kTxid);
    EXPECT_EQ(prefix.Cpu, 250);
    EXPECT_EQ(prefix.Mem, 4 << 20);
    EXPECT_EQ(prefix.Pid, 4321);
    EXPECT_EQ(prefix.ThreadId, 140001);
  }

  const auto& start = As<UdpTxStartPack>(packs[0]);
  EXPECT_TRUE(start.IsFlush());
  EXPECT_EQ(start.Time, kStart);
  EXPECT_EQ(start.Index, 0);
  EXPECT_EQ(start.Parent, -1);
  EXPECT_EQ(start.Host, "shop.example");
  EXPECT_EQ(start.Uri, "index.php?id=3");
  EXPECT_EQ(start.Ipaddr, "10.0.0.7");
  EXPECT_EQ(start.UAgent, "Mozilla/5.0");
  EXPECT_EQ(start.Ref, "https://ref.example/list");
  EXPECT_EQ(start.WClientId, "user-17");
  EXPECT_EQ(start.HttpMethod, "GET");
  EXPECT_EQ(start.IsStaticContents, "");
  EXPECT_FALSE(start.IsStatic);
  ASSERT_TRUE(start.ServiceURL.has_value());
  EXPECT_EQ(start.ServiceURL->Url, "shop.example/index.php?id=3");
  EXPECT_EQ(start.ServiceURL->Host, "shop.example");
  EXPECT_EQ(start.ServiceURL->Path, "/index.php");
  EXPECT_EQ(start.ServiceURL->RawQuery, "id=3");
  ASSERT_TRUE(start.RefererURL.has_value());
  EXPECT_EQ(start.RefererURL->Host, "ref.example");
  EXPECT_EQ(start.RefererURL->Port, 443);

  const auto& sql = As<UdpTxSqlPack>(packs[1]);
  EXPECT_FALSE(sql.IsFlush());
  EXPECT_EQ(sql.Elapsed, 12);
  EXPECT_EQ(sql.Index, 1);
  EXPECT_EQ(sql.Parent, 0);
  EXPECT_EQ(sql.Dbc, "Server=db1;Database=shop;User Id=app;Password=#");
  EXPECT_EQ(sql.Sql, "SELECT * FROM items WHERE id = 3");
  EXPECT_EQ(sql.ErrorType, "");
  EXPECT_EQ(sql.ErrorMessage, "");
  EXPECT_EQ(sql.Stack, "#0 index.php(12)");
  EXPECT_EQ(sql.Fetch, 0);
  EXPECT_EQ(sql.ToString().find("S3cret"), std::string::npos);

  const auto& sql_url = As<UdpTxSqlPack>(packs[2]);
  EXPECT_EQ(sql_url.Dbc, "mysql://app:#@db1:3306/shop");
  EXPECT_EQ(sql_url.Sql, "UPDATE items SET n = n + 1");
  EXPECT_EQ(sql_url.ErrorType, "mysqli_sql_exception");
  EXPECT_EQ(sql_url.ErrorMessage, "Deadlock found");
  EXPECT_EQ(sql_url.Stack, "#0 cart.php(40)");

  const auto& httpc = As<UdpTxHttpcPack>(packs[3]);
  EXPECT_EQ(httpc.Url, "http://api.example:8080/v1/items?q=1");
  EXPECT_EQ(httpc.StepId, 777777777777);
  EXPECT_EQ(httpc.ErrorType, "CURLE_OPERATION_TIMEDOUT");
  EXPECT_EQ(httpc.ErrorMessage, "timed out");
  EXPECT_EQ(httpc.Stack, "#0 api.php(8)");
  ASSERT_TRUE(httpc.HttpcURL.has_value());
  EXPECT_EQ(httpc.HttpcURL->Protocol, "http");
  EXPECT_EQ(httpc.HttpcURL->Host, "api.example");
  EXPECT_EQ(httpc.HttpcURL->Port, 8080);
  EXPECT_EQ(httpc.HttpcURL->Path, "/v1/items");
  EXPECT_EQ(httpc.HttpcURL->RawQuery, "q=1");

  const auto& error = As<UdpTxErrorPack>(packs[4]);
  EXPECT_EQ(error.ErrorType, "E_WARNING");
  EXPECT_EQ(error.ErrorMessage, "Division by zero");
  EXPECT_EQ(error.Stack, "");

  const auto& method = As<UdpTxMethodPack>(packs[5]);
  EXPECT_EQ(method.Method, "App\\Cart::total");
  EXPECT_EQ(method.Stack, "#0 cart.php(51)");
  EXPECT_EQ(method.Elapsed, 9);

  const auto& end = As<UdpTxEndPack>(packs[6]);
  EXPECT_TRUE(end.IsFlush());
  EXPECT_EQ(end.Elapsed, 90);
  EXPECT_EQ(end.Index, -1);
  EXPECT_EQ(end.Host, "shop.example");
  EXPECT_EQ(end.Uri, "index.php?id=3");
  EXPECT_EQ(end.Mtid, 123456789012345);
  EXPECT_EQ(end.Mdepth, 2);
  EXPECT_EQ(end.McallerTxid, -42);
  EXPECT_EQ(end.McallerPcode, 1001);
  EXPECT_EQ(end.McallerSpec, "caller-spec");
  EXPECT_EQ(end.McallerUrl, "-12");
  EXPECT_EQ(end.McallerUrlHash, -12);
  EXPECT_EQ(end.McallerPoidKey, "7/11/13");
  EXPECT_EQ(end.Status, 200);
  EXPECT_EQ(end.McallerStepId, 0);
  EXPECT_EQ(end.XTraceId, "trace-abc");
  EXPECT_EQ(end.PeakMem, 8 << 20);
  EXPECT_EQ(end.ElapsedUserCPUTime, 11);
  EXPECT_EQ(end.ElapsedSystemCPUTime, 3);
  EXPECT_EQ(end.EFuncCount, 120);
  EXPECT_EQ(end.ProfEFuncCount, 40);
  EXPECT_EQ(end.IFuncCount, 900);
  EXPECT_EQ(end.ProfIFuncCount, 30);
  ASSERT_TRUE(end.ServiceURL.has_value());
  EXPECT_EQ(end.ServiceURL->Url, "shop.example/index.php?id=3");
}

// Texts are copies: the packets stay intact after the datagram buffer is gone or reused.
TEST(UdpDatagramTest, PacketsOutliveTheirDatagram) {
  std::vector<UdpPackPtr> packs;
  {
    Bytes d = PhpDatagram();
    packs = SplitAndRead(d);
    std::fill(d.begin(), d.end(), 0xEE);
  }
  EXPECT_EQ(As<UdpTxStartPack>(packs[0]).Host, "shop.example");
  EXPECT_EQ(As<UdpTxEndPack>(packs[6]).XTraceId, "trace-abc");
  for (UdpPackPtr& p : packs) ClosePack(std::move(p));
}

// The agent's own writer produces the extension's bytes for the same packet.
TEST(UdpDatagramTest, WriterMatchesTheExtensionBytes) {
  const Bytes d = PhpDatagram();
  const std::vector<UdpPackPtr> packs = SplitAndRead(d);
  // The start packet is Process-neutral on the wire: written back it gives the same body.
  io::DataOutputX out;
  packs[0]->Write(out);
  const Bytes& body = out.ToByteArray();
  const size_t len = (size_t{d[5]} << 24) | (size_t{d[6]} << 16) | (size_t{d[7]} << 8) | d[8];
  ASSERT_EQ(len, body.size());
  EXPECT_EQ(Bytes(d.begin() + 9, d.begin() + 9 + static_cast<std::ptrdiff_t>(body.size())), body);
}

}  // namespace
}  // namespace tarvek::pack::udp
