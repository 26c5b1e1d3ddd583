/*
 * Reads data back through DataInputX in its two modes: over a byte buffer, and over a Connection
 * that may deliver it in pieces. Byte-mode tests pair it with DataOutputX or with bytes written by
 * hand; connection tests use a scripted connection or a socket pair. The modes differ at the end
 * of the data: a fixed-size read from a buffer is padded with zeros if at least one byte is left,
 * while a connection read that cannot be filled raises a Fault. FaultText turns faults into
 * strings, so that their wording can be compared.
 */
#include "common/io/data_input_x.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/base/fault.h"
#include "common/io/data_output_x.h"

namespace tarvek::io {
namespace {

// Returns "no fault" when no Fault is thrown, so one comparison covers both a missing fault and a
// wrong text.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "no fault";
}

// ---- Byte mode.

TEST(DataInputX, RoundTripOfEveryWriter) {
  const std::vector<int16_t> shorts = {0, -1, 32767, -32768};
  const std::vector<int32_t> ints = {1, -2, std::numeric_limits<int32_t>::min()};
  const std::vector<int64_t> longs = {std::numeric_limits<int64_t>::max(), -3};
  const std::vector<float> floats = {1.5f, -0.0f};
  const std::vector<double> doubles = {3.25, 1e300};
  const std::vector<std::string> texts = {"", "x", std::string(300, 'y')};
  // 70000 bytes are too many for a two-byte length, so this blob needs the form with a four-byte
  // one.
  const Bytes blob(70000, 0x5C);
  const std::string text_bytes = std::string("a\0\xFF", 3);  // not UTF-8, kept as is

  // Plain numbers carry no type in the data, so the reads below must come in the same order and
  // widths as these writes.
  DataOutputX out;
  out.WriteByte(0xFE)
      .WriteBool(true)
      .WriteBool(false)
      .WriteShort(-300)
      .WriteUShort(65000)
      .WriteInt3(-8388608)
      .WriteInt(-123456789)
      .WriteLong5(-549755813888LL)
      .WriteLong(std::numeric_limits<int64_t>::min())
      .WriteFloat(-2.5f)
      .WriteDouble(1.0 / 3)
      .WriteDecimal(-129)
      .WriteBlob(blob)
      .WriteText(text_bytes);
  out.WriteTextShortLength("short");
  out.WriteIntBytes(Bytes{1, 2, 3}).WriteShortBytes(Bytes{4, 5}).WriteBytes(Bytes{6, 7, 8});
  // Position 1 and length 1 pick only the 10. Neither this nor WriteBytes stores a length, so one
  // ReadBytes(4) below takes 6, 7, 8 and 10 together.
  out.Write(Bytes{9, 10, 11}, 1, 1);
  out.WriteShortArray(shorts);
  out.WriteIntArray(ints);
  out.WriteLongArray(longs);
  out.WriteFloatArray(floats);
  out.WriteDoubleArray(doubles);
  out.WriteTextArray(texts);
  out.WriteInt(0x7FFFFFFF);  // read back unsigned
  out.WriteShort(-1);        // read back unsigned

  const Bytes& b = out.ToByteArray();
  DataInputX in(b);
  EXPECT_EQ(in.ReadByte(), 0xFE);
  EXPECT_TRUE(in.ReadBool());
  EXPECT_FALSE(in.ReadBool());
  EXPECT_EQ(in.ReadShort(), -300);
  EXPECT_EQ(in.ReadUShort(), 65000);
  EXPECT_EQ(in.ReadInt3(), -8388608);
  EXPECT_EQ(in.ReadInt(), -123456789);
  EXPECT_EQ(in.ReadLong5(), -549755813888LL);
  EXPECT_EQ(in.ReadLong(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(in.ReadFloat(), -2.5f);
  EXPECT_EQ(in.ReadDouble(), 1.0 / 3);
  EXPECT_EQ(in.ReadDecimal(), -129);
  EXPECT_EQ(in.ReadBlob(), blob);
  EXPECT_EQ(in.ReadText(), text_bytes);
  EXPECT_EQ(in.ReadTextShortLength(), "short");
  EXPECT_EQ(in.ReadIntBytesLimit(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(in.ReadShortBytes(), (Bytes{4, 5}));
  EXPECT_EQ(in.ReadBytes(4), (Bytes{6, 7, 8, 10}));
  EXPECT_EQ(in.ReadShortArray(), shorts);
  EXPECT_EQ(in.ReadIntArray(), ints);
  EXPECT_EQ(in.ReadLongArray(), longs);
  const std::vector<float> f = in.ReadFloatArray();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], 1.5f);
  // -0.0f equals 0.0f, so the sign bit has to be asked for.
  EXPECT_TRUE(std::signbit(f[1]));
  EXPECT_EQ(in.ReadDoubleArray(), doubles);
  EXPECT_EQ(in.ReadTextArray(), texts);
  EXPECT_EQ(in.ReadUnsignedInt(), 0x7FFFFFFFu);
  EXPECT_EQ(in.ReadUShort(), 0xFFFF);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(FaultText([&] { in.ReadByte(); }), "KX003-01 Read Error size=1, err=EOF, ");
}

TEST(DataInputX, IntBytesAndDecimalArrays) {
  DataOutputX out;
  out.WriteIntBytes(Bytes{7, 7});
  // The first decimal is the count, 3, and the values follow, each with a width of its own.
  out.WriteDecimal(3).WriteDecimal(0).WriteDecimal(-5).WriteDecimal(1LL << 40);
  out.WriteDecimal(2).WriteDecimal(0x100000001LL).WriteDecimal(-1);
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadIntBytes(), (Bytes{7, 7}));
  EXPECT_EQ(in.ReadDecimalArray(), (std::vector<int64_t>{0, -5, 1LL << 40}));
  EXPECT_EQ(in.ReadDecimalArrayInt(), (std::vector<int32_t>{1, -1}));  // low 32 bits
  EXPECT_EQ(in.Available(), 0);
}

TEST(DataInputX, DecodesFixedForms) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<int64_t(DataInputX&)> read;
    int64_t want;
  };
  // A decimal starts with a tag that gives its width in bytes, so {1, 0x80} is -128. Tags without
  // a width of their own, such as 6, 7 and 200 here, are followed by 8 bytes. ReadDecimalLen gets
  // the tag as its argument, so its rows hold only the value bytes.
  const Case cases[] = {
      {"bool 2 is false", {2}, [](DataInputX& r) { return r.ReadBool(); }, 0},
      {"bool 1 is true", {1}, [](DataInputX& r) { return r.ReadBool(); }, 1},
      {"int3 sign", {0xFF, 0xFF, 0xFE}, [](DataInputX& r) { return r.ReadInt3(); }, -2},
      {"int3 positive", {0x7F, 0xFF, 0xFF}, [](DataInputX& r) { return r.ReadInt3(); }, 8388607},
      {"long5 sign",
       {0x80, 0, 0, 0, 0},
       [](DataInputX& r) { return r.ReadLong5(); },
       -549755813888LL},
      {"int little", {1, 0, 0, 0}, [](DataInputX& r) { return r.ReadIntLittle(); }, 1},
      {"uint little",
       {0xFE, 0xFF, 0xFF, 0xFF},
       [](DataInputX& r) { return r.ReadUintLittle(); },
       0xFFFFFFFE},
      {"ushort little", {1, 0}, [](DataInputX& r) { return r.ReadUnsignedShortLittle(); }, 1},
      {"short little", {0xFE, 0xFF}, [](DataInputX& r) { return r.ReadShortLittle(); }, -2},
      {"decimal tag 1 sign", {1, 0x80}, [](DataInputX& r) { return r.ReadDecimal(); }, -128},
      {"decimal tag 5",
       {5, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
       [](DataInputX& r) { return r.ReadDecimal(); },
       549755813887LL},
      {"decimal tag 6 reads 8",
       {6, 0, 0, 0, 0, 0, 0, 1, 2},
       [](DataInputX& r) { return r.ReadDecimal(); },
       0x102},
      {"decimal tag 7 reads 8",
       {7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       [](DataInputX& r) { return r.ReadDecimal(); },
       -1},
      {"decimal tag 200 reads 8",
       {200, 0, 0, 0, 0, 0, 0, 0, 9},
       [](DataInputX& r) { return r.ReadDecimal(); },
       9},
      {"decimal len 0 reads nothing", {}, [](DataInputX& r) { return r.ReadDecimalLen(0); }, 0},
      {"decimal len 3", {0xFF, 0xFF, 0xFD}, [](DataInputX& r) { return r.ReadDecimalLen(3); }, -3},
      {"decimal len negative reads 8",
       {0, 0, 0, 0, 0, 0, 0, 4},
       [](DataInputX& r) { return r.ReadDecimalLen(-1); },
       4},
      {"decimal len 9 reads 8",
       {0, 0, 0, 0, 0, 0, 0, 5},
       [](DataInputX& r) { return r.ReadDecimalLen(9); },
       5},
  };
  for (const Case& c : cases) {
    DataInputX in(c.in);
    EXPECT_EQ(c.read(in), c.want) << c.name;
    // Each row holds exactly the bytes its read should take, so a wrong width shows here even
    // where the value is right.
    EXPECT_EQ(in.Available(), 0) << c.name;
  }
}

// In byte mode a read that finds some bytes, but too few, fills the rest with zeros: 12 34 becomes
// 0x12340000. The position still moves by the full 4, so Available gives 2 - 4 = -2, and the next
// read, with nothing left, faults.
TEST(DataInputX, ShortReadPadsThenFaults) {
  const Bytes two = {0x12, 0x34};
  DataInputX in(two);
  EXPECT_EQ(in.ReadInt(), 0x12340000);
  EXPECT_EQ(in.Available(), -2);  // 4 requested of 2
  EXPECT_EQ(FaultText([&] { in.ReadByte(); }), "KX003-01 Read Error size=1, err=EOF, ");
  EXPECT_EQ(in.ReadBytes(0), Bytes{});  // a zero-byte read never fails

  const Bytes three = {1, 2, 3};
  DataInputX raw(three);
  EXPECT_EQ(raw.ReadBytes(5), (Bytes{1, 2, 3, 0, 0}));
  EXPECT_EQ(FaultText([&] { raw.ReadLong(); }), "KX003-01 Read Error size=8, err=EOF, ");

  DataInputX neg(three);
  EXPECT_NE(FaultText([&] { neg.ReadBytes(-1); }), "no fault");
}

TEST(DataInputX, ReadIntBytesLimit) {
  Bytes eleven = {0, 0, 0, 11};
  // Four length bytes and 11 body bytes: the body is complete, so only the limit can cause the
  // fault.
  eleven.resize(4 + 11, 0xEE);
  DataInputX over(eleven);
  EXPECT_EQ(FaultText([&] { over.ReadIntBytesLimit(10); }),
            "read byte is overflowed max:10 len: 11");
  EXPECT_EQ(over.Available(), 11);  // nothing after the length was read

  Bytes ten = {0, 0, 0, 10};
  ten.resize(4 + 10, 0xEE);
  DataInputX fits(ten);
  EXPECT_EQ(fits.ReadIntBytesLimit(10), Bytes(10, 0xEE));

  // -1 is below the limit, so a comparison with the maximum alone would let it through.
  const Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF};
  DataInputX neg(negative);
  EXPECT_EQ(FaultText([&] { neg.ReadIntBytesLimit(10); }),
            "read byte is overflowed max:10 len: -1");
}

// Reading into a string gives what ReadTextShortLength gives, moves as far, and writes into the
// string's own room when it is large enough.
TEST(DataInputX, TextShortLengthIntoReusesTheStringsRoom) {
  const Bytes b = {0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z', 0x77};
  DataInputX by_value(b);
  DataInputX into(b);
  // 64 characters give room for the three texts read below; a changed data pointer would mean that
  // the string was allocated anew.
  std::string out(64, 'x');
  const char* const room = out.data();
  for (const char* want : {"abc", "", "z"}) {
    EXPECT_EQ(by_value.ReadTextShortLength(), want);
    into.ReadTextShortLengthInto(out);
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.data(), room);
    EXPECT_EQ(into.Available(), by_value.Available());
  }
  EXPECT_EQ(into.ReadByte(), 0x77);
}

TEST(DataInputX, ZeroCountsReadNothingMore) {
  // Taken apart as 00 00 for the array count, 00 00 for the short text length, 00 for the text
  // tag, then 0x77.
  const Bytes b = {0, 0, 0, 0, 0, 0x77};
  DataInputX in(b);
  EXPECT_TRUE(in.ReadShortArray().empty());
  EXPECT_EQ(in.Available(), 4);
  EXPECT_EQ(in.ReadTextShortLength(), "");
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadByte(), 0x77);
}

// A length or count taken from the data must be covered by what is left before anything is
// allocated; otherwise the read fails, it never pads.
TEST(DataInputX, LengthsAreCheckedBeforeAllocation) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<void(DataInputX&)> read;
    std::string want;
  };
  const std::string eof_2g = "KX003-01 Read Error size=2147483647, err=EOF, ";
  // For arrays the size is the count times the smallest item: 3 ints need 12 bytes where 8 are
  // left, 32767 longs need 262136, and texts and decimals count as one byte each, so 5 texts need
  // 5. In blobs and texts the tag 254 brings a four-byte length and 255 a two-byte one; a low tag
  // such as 10 is the length itself.
  const Case cases[] = {
      {"blob 254 huge, nothing left",
       {254, 0x7F, 0xFF, 0xFF, 0xFF},
       [](DataInputX& r) { r.ReadBlob(); },
       eof_2g},
      {"blob 254 huge, one byte left",
       {254, 0x7F, 0xFF, 0xFF, 0xFF, 'x'},
       [](DataInputX& r) { r.ReadBlob(); },
       eof_2g},
      {"text 254 huge",
       {254, 0x7F, 0xFF, 0xFF, 0xFF, 'x'},
       [](DataInputX& r) { r.ReadText(); },
       eof_2g},
      {"int bytes huge",
       {0x7F, 0xFF, 0xFF, 0xFF, 'x'},
       [](DataInputX& r) { r.ReadIntBytes(); },
       eof_2g},
      {"int bytes limit huge",
       {0x7F, 0xFF, 0xFF, 0xFF, 'x'},
       [](DataInputX& r) { r.ReadIntBytesLimit(std::numeric_limits<int32_t>::max()); },
       eof_2g},
      {"blob short tag",
       {10, 1, 2, 3},
       [](DataInputX& r) { r.ReadBlob(); },
       "KX003-01 Read Error size=10, err=EOF, "},
      {"text 255",
       {255, 0, 5, 'a', 'b'},
       [](DataInputX& r) { r.ReadText(); },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"text short length",
       {0, 5, 'a', 'b'},
       [](DataInputX& r) { r.ReadTextShortLength(); },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"text short length into a string",
       {0, 5, 'a', 'b'},
       [](DataInputX& r) {
         std::string out;
         r.ReadTextShortLengthInto(out);
       },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"short bytes",
       {0xFF, 0xFF, 'a'},
       [](DataInputX& r) { r.ReadShortBytes(); },
       "KX003-01 Read Error size=65535, err=EOF, "},
      {"int array",
       {0, 3, 0, 0, 0, 1, 0, 0, 0, 2},
       [](DataInputX& r) { r.ReadIntArray(); },
       "KX003-01 Read Error size=12, err=EOF, "},
      {"long array",
       {0x7F, 0xFF, 1},
       [](DataInputX& r) { r.ReadLongArray(); },
       "KX003-01 Read Error size=262136, err=EOF, "},
      {"text array",
       {0, 5, 0, 0, 0},
       [](DataInputX& r) { r.ReadTextArray(); },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"decimal array 2^62",
       {8, 0x40, 0, 0, 0, 0, 0, 0, 0, 1},
       [](DataInputX& r) { r.ReadDecimalArray(); },
       "KX003-01 Read Error size=4611686018427387904, err=EOF, "},
      {"decimal array int",
       {1, 3, 1, 1},
       [](DataInputX& r) { r.ReadDecimalArrayInt(); },
       "KX003-01 Read Error size=3, err=EOF, "},
  };
  for (const Case& c : cases) {
    DataInputX in(c.in);
    EXPECT_EQ(FaultText([&] { c.read(in); }), c.want) << c.name;
  }
}

TEST(DataInputX, NegativeLengthsAndCountsFault) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<void(DataInputX&)> read;
  };
  const Case cases[] = {
      {"blob 254", {254, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2}, [](DataInputX& r) { r.ReadBlob(); }},
      {"int bytes", {0x80, 0, 0, 0, 1, 2}, [](DataInputX& r) { r.ReadIntBytes(); }},
      {"short array", {0xFF, 0xFF, 1, 2}, [](DataInputX& r) { r.ReadShortArray(); }},
      {"text array", {0x80, 0, 1, 2}, [](DataInputX& r) { r.ReadTextArray(); }},
      {"decimal array", {1, 0xFF, 1, 2}, [](DataInputX& r) { r.ReadDecimalArray(); }},
  };
  for (const Case& c : cases) {
    DataInputX in(c.in);
    const std::string text = FaultText([&] { c.read(in); });
    // rfind with position 0 tests the start of the text: the size has to be reported as negative,
    // the rest is left open.
    EXPECT_EQ(text.rfind("KX003-01 Read Error size=-", 0), 0u) << c.name << ": " << text;
  }
}

// ---- Connection mode.

// Hands out scripted pieces; a piece with an error text fails the read that meets it.
class ScriptedConnection : public Connection {
 public:
  struct Piece {
    Bytes bytes;
    std::string error;
  };
  explicit ScriptedConnection(std::deque<Piece> pieces) : pieces_(std::move(pieces)) {}

  // Gives at most one piece per call and at most what fits in dst; the rest of a piece stays for
  // the next call. With an error text the call fails, yet reports the bytes it copied as the
  // partial value, and the whole piece is gone. Once the pieces run out, each call is an end of
  // file.
  Result<size_t> Read(std::span<uint8_t> dst) override {
    ++reads;
    if (pieces_.empty()) return Result<size_t>::Failure(std::string(kEofText));
    Piece& p = pieces_.front();
    const size_t n = std::min(dst.size(), p.bytes.size());
    std::copy_n(p.bytes.begin(), n, dst.begin());
    if (!p.error.empty()) {
      // Copied first, because p refers to the front piece and pop_front destroys it.
      const std::string error = p.error;
      pieces_.pop_front();
      return Result<size_t>::Failure(error, n);
    }
    p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(n));
    if (p.bytes.empty()) pieces_.pop_front();
    return n;
  }

  int reads = 0;

 private:
  std::deque<Piece> pieces_;
};

TEST(DataInputXNet, AssemblesPiecesAndReportsFailures) {
  // The int is spread over three pieces, 12, 34 56 and 78; the third also carries the blob's
  // length 2 and its first byte, and the fourth its last. So one read has to span pieces, and one
  // piece has to serve several reads.
  ScriptedConnection conn({{{0x12}, {}}, {{0x34, 0x56}, {}}, {{0x78, 2, 'a'}, {}}, {{'b'}, {}}});
  DataInputX in(conn);
  EXPECT_EQ(in.ReadInt(), 0x12345678);
  EXPECT_EQ(in.ReadBlob(), (Bytes{'a', 'b'}));
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(FaultText([&] { in.ReadByte(); }),
            "KX003 Read Error size=1, left=1, elapsed=0, err=EOF,");

  // Bytes that come with an error are dropped; left and elapsed describe the failing read.
  ScriptedConnection reset({{{1, 2}, {}}, {{3, 4, 5}, "connection reset by peer"}});
  DataInputX r2(reset);
  // elapsed counts bytes, not time: the first piece gave 2 of 8, so left is 6, and the 3 bytes
  // that came with the error are not added.
  EXPECT_EQ(FaultText([&] { r2.ReadLong(); }),
            "KX003 Read Error size=8, left=6, elapsed=2, err=connection reset by peer,");

  ScriptedConnection neg({{{0xFF, 0xFF, 0xFF, 0xFF}, {}}});
  DataInputX r3(neg);
  EXPECT_NE(FaultText([&] { r3.ReadIntBytes(); }), "no fault");
  EXPECT_EQ(neg.reads, 1);  // nothing read after the length
}

// A peer announcing a huge length gets only as much memory as it actually sends.
TEST(DataInputXNet, HugeLengthFromLyingPeer) {
  ScriptedConnection conn({{{0x7F, 0xFF, 0xFF, 0xFF}, {}}, {Bytes(10, 1), {}}});
  DataInputX in(conn);
  // The 10 bytes that did come are counted: 2147483647 - 10 = 2147483637 left.
  EXPECT_EQ(FaultText([&] { in.ReadIntBytes(); }),
            "KX003 Read Error size=2147483647, left=2147483637, elapsed=10, err=EOF,");
}

// Owns both ends. The tests declare their connection after it, so the connection is destroyed
// before the descriptors are closed.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void ClosePeer() {
    ::close(fds[1]);
    // Marked as closed, so the destructor does not close a number that may belong to another file
    // by then.
    fds[1] = -1;
  }
};

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. A failed ASSERT returns from this helper only, not from the test.
void SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    ASSERT_GT(w, 0);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

TEST(DataInputXNet, ConcurrentPiecewiseDelivery) {
  const Bytes body(200000, 0x3C);  // several connection chunks
  DataOutputX out;
  out.WriteDecimal(-12345).WriteText("frame").WriteIntBytes(body).WriteLong(42);
  const Bytes& wire = out.ToByteArray();

  SocketPair sp;
  std::thread sender([&] {
    // Uneven pieces with short pauses, so reads see partial data and split numbers.
    const size_t sizes[] = {1, 2, 3, 5, 7, 4096, 65536, 1};
    size_t at = 0;
    for (size_t i = 0; at < wire.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], wire.size() - at);
      SendAll(sp.fds[1], wire.data() + at, n);
      at += n;
      // Only the first six pieces are followed by a pause; they cover the decimal, the text and
      // the length of the body, so each of these may arrive split.
      if (i < 6) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  SocketConnection conn(sp.fds[0]);
  DataInputX in(conn);
  EXPECT_EQ(in.ReadDecimal(), -12345);
  EXPECT_EQ(in.ReadText(), "frame");
  EXPECT_EQ(in.ReadIntBytesLimit(1 << 20), body);
  EXPECT_EQ(in.ReadLong(), 42);
  // The thread uses wire and sp by reference, so it must end before they go.
  sender.join();
}

TEST(DataInputXNet, ConcurrentPeerCloseMidRead) {
  SocketPair sp;
  std::thread sender([&] {
    const uint8_t part[] = {1, 2, 3};
    SendAll(sp.fds[1], part, sizeof part);
    // The pause gives the reader time to take the three bytes and wait for more; the expected text
    // is the same if it starts later.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sp.ClosePeer();
  });
  SocketConnection conn(sp.fds[0]);
  DataInputX in(conn);
  const std::string text = FaultText([&] { in.ReadBytes(10); });
  sender.join();
  EXPECT_EQ(text, "KX003 Read Error size=10, left=7, elapsed=3, err=EOF,");
}

TEST(DataInputXNet, PassedDeadlineFailsTheRead) {
  SocketPair sp;
  SocketConnection conn(sp.fds[0]);
  // A deadline one second in the past has expired before the read starts, so the test need not
  // wait for it.
  conn.SetReadDeadline(SocketConnection::Clock::now() - std::chrono::seconds(1));
  DataInputX in(conn);
  const std::string text = FaultText([&] { in.ReadInt(); });
  EXPECT_EQ(text.rfind("KX003 Read Error size=4, left=4, elapsed=0, err=", 0), 0u) << text;
  // A timeout must not look like a peer that closed; the rest of the error text is left open.
  EXPECT_EQ(text.find("EOF"), std::string::npos) << text;

  // Cleared again, the connection reads what is there.
  conn.ClearReadDeadline();
  const uint8_t one[] = {0, 0, 0, 1};
  // No sending thread is needed, as four bytes fit in the socket's buffer before anyone reads.
  SendAll(sp.fds[1], one, sizeof one);
  EXPECT_EQ(in.ReadInt(), 1);
}

}  // namespace
}  // namespace tarvek::io
