// Write/Read over the version bands of every packet kind: each kind written with every field set
// reads back to the same bytes, and at each band edge a field is carried exactly where the layout
// says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/format.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "tests/common/lang/pack/udp/udp_test_fill.h"

namespace tarvek::pack::udp {
namespace {

using udptest::Fill;
using udptest::WriteBody;

// A kind is tested only if it is listed here, and each one listed needs a branch in Fill.
constexpr uint8_t kAllTypes[] = {1,  2,  4,  7,  10, 11, 12,  13,  14,  15,
                                 16, 30, 39, 40, 41, 42, 230, 244, 254, 255};

// The edges of the version bands of all layouts.
constexpr int32_t kVersions[] = {10100, 10101, 10102, 10103, 10104, 10105, 10106, 10107, 10108,
                                 10109, 10110, 20000, 20001, 20101, 20102, 20104, 25000, 30000,
                                 30001, 30101, 30102, 30103, 35000, 40000, 40001, 45000, 50000,
                                 50001, 50100, 50101, 55000, 60000, 60001, 61000};

// A new object of the same type and version reads `body` whole and processes it (the writer of
// type 41 writes the counts that Process derives).
UdpPackPtr ReadBody(uint8_t type, int32_t version, const Bytes& body) {
  UdpPackPtr q = CreatePack(type, version);
  // A relay body does not say how long it is. With Len still 0 nothing would be read, and the
  // check for leftover bytes below would fail.
  if (auto* relay = dynamic_cast<UdpRelayPack*>(q.get())) {
    relay->Len = static_cast<int32_t>(body.size());
  }
  io::DataInputX in(body);
  q->Read(in);
  // Catches a reader that stops before the last written field, which comparing fields alone could
  // miss.
  EXPECT_EQ(in.Available(), 0) << "type " << int{type} << " version " << version;
  q->Process();
  return q;
}

// Runs 20 kinds at 34 versions, 680 round trips. Versions next to each other, such as 10103 and
// 10104, stand on the two sides of an edge where a layout gains or loses a field.
TEST(UdpVersionMatrixTest, EveryKindRoundTripsAtEveryBandEdge) {
  for (uint8_t type : kAllTypes) {
    for (int32_t v : kVersions) {
      SCOPED_TRACE(Sprintf("type %d version %d", type, v));
      UdpPackPtr p = CreatePack(type, v);
      // Ends the whole test on a null pack, since Fill dereferences it on the next line.
      ASSERT_NE(p, nullptr);
      Fill(*p);
      const Bytes once = WriteBody(*p);
      UdpPackPtr q = ReadBody(type, v, once);
      // Compares bytes and not fields, so a field that writer and reader both leave out goes
      // unnoticed; the table test below covers that. It also needs filler values that Process
      // leaves as they are: "host=db" has no password to mask, and "select 1" is far too short for
      // the long-SQL mark.
      EXPECT_EQ(WriteBody(*q), once);
      ClosePack(std::move(p));
      ClosePack(std::move(q));
    }
  }
}

// One row of the layout table: at this version, does a pack of this type bring this field across?
struct Carried {
  uint8_t type;
  int32_t version;
  // Used only to name the row in a failure message.
  const char* field;
  // Gives the field as text, so that numbers and strings fit one table. It casts to the class
  // named in the row and throws std::bad_cast if that class does not belong to the row's type.
  std::function<std::string(const UdpPack&)> get;
  // True when the filled value must come back, false when the reader must leave the field as it is
  // in a new pack.
  bool carried;
};

// Expands to two initializers, the name and its getter, and so fills both field and get of a row.
// Fields inherited from a base, such as Pid, can be named through the concrete class.
#define FIELD(Kind, name) \
#name, [](const UdpPack& p) { return ToText(dynamic_cast<const Kind&>(p).name); }

// Many rows come in pairs around an edge: Pid is absent at 10100 and present at 10101. A higher
// version does not mean more fields, because each range has its own layout: StepId of type 7 is
// carried at 10102 and 25000, not at 45000, and again at 61000. When a layout changes, look at the
// rows of each range it touches.
TEST(UdpVersionMatrixTest, FieldsAreCarriedExactlyWhereTheLayoutSays) {
  const Carried rows[] = {
      // Prefix.
      {1, 10100, FIELD(UdpTxStartPack, Pid), false},
      {1, 10101, FIELD(UdpTxStartPack, Pid), true},
      {1, 10103, FIELD(UdpTxStartPack, ThreadId), false},
      {1, 10104, FIELD(UdpTxStartPack, ThreadId), true},
      {1, 10108, FIELD(UdpTxStartPack, Index), false},
      {1, 10109, FIELD(UdpTxStartPack, Index), true},
      {1, 10109, FIELD(UdpTxStartPack, Parent), true},
      {1, 50100, FIELD(UdpTxStartPack, Parent), false},
      {1, 60000, FIELD(UdpTxStartPack, ThreadId), true},
      {1, 60001, FIELD(UdpTxStartPack, ThreadId), false},
      {1, 61000, FIELD(UdpTxStartPack, Pid), true},
      // Start.
      {1, 10102, FIELD(UdpTxStartPack, HttpMethod), false},
      {1, 10103, FIELD(UdpTxStartPack, HttpMethod), true},
      {1, 10110, FIELD(UdpTxStartPack, IsStaticContents), false},
      {1, 20101, FIELD(UdpTxStartPack, IsStaticContents), true},
      {1, 20102, FIELD(UdpTxStartPack, HttpMethod), false},
      {1, 20104, FIELD(UdpTxStartPack, HttpMethod), true},
      {1, 35000, FIELD(UdpTxStartPack, IsStaticContents), true},
      {1, 35000, FIELD(UdpTxStartPack, HttpMethod), false},
      {1, 45000, FIELD(UdpTxStartPack, IsStaticContents), false},
      {1, 45000, FIELD(UdpTxStartPack, HttpMethod), false},
      {1, 50100, FIELD(UdpTxStartPack, HttpMethod), true},
      {1, 50100, FIELD(UdpTxStartPack, IsStaticContents), false},
      {1, 61000, FIELD(UdpTxStartPack, IsStaticContents), true},
      {1, 61000, FIELD(UdpTxStartPack, HttpMethod), true},
      // Start and end.
      {254, 10101, FIELD(UdpTxStartEndPack, HttpMethod), true},
      {254, 10101, FIELD(UdpTxStartEndPack, McallerPoidKey), true},
      {254, 10106, FIELD(UdpTxStartEndPack, Status), false},
      {254, 10107, FIELD(UdpTxStartEndPack, Status), true},
      {254, 10107, FIELD(UdpTxStartEndPack, McallerStepId), false},
      {254, 10108, FIELD(UdpTxStartEndPack, XTraceId), true},
      {254, 10109, FIELD(UdpTxStartEndPack, PeakMem), false},
      {254, 10110, FIELD(UdpTxStartEndPack, ProfIFuncCount), true},
      {254, 25000, FIELD(UdpTxStartEndPack, IsStaticContents), true},
      {254, 25000, FIELD(UdpTxStartEndPack, McallerPoidKey), true},
      {254, 25000, FIELD(UdpTxStartEndPack, HttpMethod), false},
      {254, 35000, FIELD(UdpTxStartEndPack, Mcaller), true},
      {254, 35000, FIELD(UdpTxStartEndPack, McallerTxid), false},
      {254, 45000, FIELD(UdpTxStartEndPack, WClientId), true},
      {254, 45000, FIELD(UdpTxStartEndPack, Mtid), false},
      {254, 50000, FIELD(UdpTxStartEndPack, Mtid), false},
      {254, 50001, FIELD(UdpTxStartEndPack, Mtid), true},
      {254, 50001, FIELD(UdpTxStartEndPack, Status), false},
      {254, 50100, FIELD(UdpTxStartEndPack, Status), true},
      {254, 50100, FIELD(UdpTxStartEndPack, XTraceId), false},
      {254, 50101, FIELD(UdpTxStartEndPack, XTraceId), true},
      {254, 61000, FIELD(UdpTxStartEndPack, McallerStepId), true},
      // End.
      {255, 10101, FIELD(UdpTxEndPack, Host), false},
      {255, 10102, FIELD(UdpTxEndPack, Host), true},
      {255, 10106, FIELD(UdpTxEndPack, Status), false},
      {255, 10107, FIELD(UdpTxEndPack, Status), true},
      {255, 10107, FIELD(UdpTxEndPack, McallerStepId), false},
      {255, 10108, FIELD(UdpTxEndPack, McallerStepId), true},
      {255, 10109, FIELD(UdpTxEndPack, PeakMem), false},
      {255, 10110, FIELD(UdpTxEndPack, PeakMem), true},
      {255, 20101, FIELD(UdpTxEndPack, Status), false},
      {255, 20104, FIELD(UdpTxEndPack, Status), true},
      {255, 30101, FIELD(UdpTxEndPack, McallerPoidKey), false},
      {255, 30102, FIELD(UdpTxEndPack, McallerPoidKey), true},
      {255, 30102, FIELD(UdpTxEndPack, Status), false},
      {255, 30103, FIELD(UdpTxEndPack, XTraceId), true},
      {255, 45000, FIELD(UdpTxEndPack, Host), false},
      {255, 50100, FIELD(UdpTxEndPack, Status), true},
      {255, 50100, FIELD(UdpTxEndPack, McallerStepId), false},
      {255, 50101, FIELD(UdpTxEndPack, McallerStepId), true},
      {255, 60000, FIELD(UdpTxEndPack, McallerPoidKey), true},
      {255, 61000, FIELD(UdpTxEndPack, Status), true},
      {255, 61000, FIELD(UdpTxEndPack, McallerPoidKey), false},
      {255, 61000, FIELD(UdpTxEndPack, McallerStepId), false},
      // Database connection.
      {2, 10104, FIELD(UdpTxDbcPack, ErrorType), false},
      {2, 10105, FIELD(UdpTxDbcPack, Stack), true},
      {2, 25000, FIELD(UdpTxDbcPack, ErrorType), false},
      {2, 35000, FIELD(UdpTxDbcPack, ErrorMessage), true},
      {2, 45000, FIELD(UdpTxDbcPack, ErrorType), false},
      {2, 55000, FIELD(UdpTxDbcPack, ErrorType), true},
      {2, 61000, FIELD(UdpTxDbcPack, ErrorType), false},
      // SQL.
      {4, 10104, FIELD(UdpTxSqlPack, ErrorType), false},
      {4, 10110, FIELD(UdpTxSqlPack, Stack), true},
      {4, 10110, FIELD(UdpTxSqlPack, Fetch), false},
      {4, 20101, FIELD(UdpTxSqlPack, Fetch), false},
      {4, 20102, FIELD(UdpTxSqlPack, Fetch), true},
      {4, 35000, FIELD(UdpTxSqlPack, ErrorType), true},
      {4, 45000, FIELD(UdpTxSqlPack, ErrorType), false},
      {4, 55000, FIELD(UdpTxSqlPack, Fetch), false},
      {4, 61000, FIELD(UdpTxSqlPack, Fetch), true},
      {4, 61000, FIELD(UdpTxSqlPack, ErrorType), false},
      // HTTP call.
      {7, 10101, FIELD(UdpTxHttpcPack, StepId), false},
      {7, 10102, FIELD(UdpTxHttpcPack, StepId), true},
      {7, 10104, FIELD(UdpTxHttpcPack, ErrorType), false},
      {7, 10105, FIELD(UdpTxHttpcPack, Stack), true},
      {7, 25000, FIELD(UdpTxHttpcPack, StepId), true},
      {7, 25000, FIELD(UdpTxHttpcPack, ErrorType), false},
      {7, 35000, FIELD(UdpTxHttpcPack, ErrorType), true},
      {7, 45000, FIELD(UdpTxHttpcPack, StepId), false},
      {7, 55000, FIELD(UdpTxHttpcPack, Stack), true},
      {7, 61000, FIELD(UdpTxHttpcPack, StepId), true},
      {7, 61000, FIELD(UdpTxHttpcPack, ErrorType), false},
      // Error.
      {10, 10110, FIELD(UdpTxErrorPack, Stack), false},
      {10, 20000, FIELD(UdpTxErrorPack, Stack), false},
      {10, 25000, FIELD(UdpTxErrorPack, Stack), true},
      {10, 40000, FIELD(UdpTxErrorPack, Stack), true},
      {10, 40001, FIELD(UdpTxErrorPack, Stack), false},
  };
  for (const Carried& row : rows) {
    SCOPED_TRACE(Sprintf("type %d version %d field %s", row.type, row.version, row.field));
    UdpPackPtr p = CreatePack(row.type, row.version);
    Fill(*p);
    // Reads with the same type and version as the writer, so a difference comes from the layout
    // and not from two versions meeting.
    UdpPackPtr q = ReadBody(row.type, row.version, WriteBody(*p));
    // For a field left out, the values must differ, which works only because Fill never uses the
    // cleared value. Pid at 10100: 14 was set and 0 is read, so the comparison is false, as the
    // row says.
    EXPECT_EQ(row.get(*q) == row.get(*p), row.carried) << row.get(*q);
    // A field left out keeps the cleared value.
    if (!row.carried) {
      // Being different is not enough, since a field could have picked up the bytes of another.
      // The value must equal that of a pack just created at the same version.
      UdpPackPtr fresh = CreatePack(row.type, row.version);
      EXPECT_EQ(row.get(*q), row.get(*fresh));
    }
  }
}

#undef FIELD

// The sizes follow the fields: 36 bytes at 10100, plus 4 for Pid from 10101 makes 40, plus 8 for
// ThreadId from 10104 makes 48, plus 4 each for Index and Parent from 10109 makes 56. At 50100
// those last two are missing, which gives 48, and at 60001 ThreadId goes as well, which gives 40.
TEST(UdpVersionMatrixTest, PrefixIs56BytesAt10110And48At50100) {
  UdpTxStartPack p;
  Fill(p);
  const struct {
    int32_t version;
    size_t size;
  } cases[] = {{10100, 36}, {10101, 40}, {10104, 48}, {10109, 56}, {10110, 56},
               {20001, 48}, {50100, 48}, {60000, 48}, {60001, 40}};
  for (const auto& c : cases) {
    // The same filled pack serves all cases; Ver alone decides which fields WritePrefix puts out.
    p.Ver = c.version;
    // A new output for each case, so that the size counts one prefix and not the sum of those
    // before.
    io::DataOutputX out;
    p.WritePrefix(out);
    EXPECT_EQ(out.ToByteArray().size(), c.size) << c.version;
  }
  // The 10110 prefix: Txid first, big-endian, then the fields in order; Index 3 and Parent 1
  // last.
  p.Ver = 10110;
  io::DataOutputX out;
  p.WritePrefix(out);
  const Bytes& b = out.ToByteArray();
  // Fill sets Txid to 0x0102030405060708, so the highest byte, 1, must come first.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // Index and Parent take four bytes each, the highest byte first. Seeing them at the very end
  // also shows that nothing follows them in the prefix.
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0, 0, 0, 3, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace tarvek::pack::udp
