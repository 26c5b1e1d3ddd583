/*
 * Fixes the wire format of a transaction record and of the older service records by comparing them
 * with bytes written by hand. A transaction record is a version byte followed by a length-prefixed
 * blob, whose fields have no names or tags and are recognised by position alone. Marker bytes
 * inside the blob decide whether the optional multi-trace and caller blocks follow, and a count
 * byte precedes the custom fields. The helpers build such blobs around a run of zeros, so that a
 * test spells out only the bytes it cares about. Service records have no version or length; a
 * leading type byte selects the class that reads the rest.
 */
#include "common/lang/tx_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"
#include "common/util/hash/hash.h"

namespace tarvek::lang {
namespace {

// Joins the pieces in the order given, so a test can place a few significant bytes between runs of
// zeros.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The version byte and a blob whose length fits one byte.
Bytes Record(const Bytes& body) {
  // The cast keeps only the low byte of the size, so a body passed here must be short enough for a
  // one-byte length. The full body, at 111 bytes, is.
  return Cat({{kTxRecordVersion, static_cast<uint8_t>(body.size())}, body});
}

TxRecord ReadRecord(const Bytes& bytes) {
  TxRecord r;
  r.ToObject(bytes);
  return r;
}

// A record with a distinct value in every field, and its bytes written by hand in field order.
TxRecord FullRecord() {
  TxRecord r;
  r.Txid = 0x0102030405060708;
  r.EndTime = 1;
  r.Service = 2;
  r.Elapsed = 3;
  r.Error = 4;
  // Minus one checks that signed decimals survive: it takes one data byte, 0xff, and must be
  // sign-extended on reading.
  r.CpuTime = -1;
  r.Malloc = -1;
  r.SqlCount = 5;
  r.SqlTime = 6;
  r.SqlFetchCount = 7;
  r.SqlFetchTime = 8;
  r.HttpcCount = 9;
  r.HttpcTime = 10;
  r.Active = true;
  r.StepsDataPos = 11;
  r.Cipher = 12;
  r.IpAddr = 0x0a000001;
  r.WClientId = 13;
  r.UserAgent = 14;
  r.Referer = 15;
  r.Status = 16;
  r.Mtid = 17;
  r.Mdepth = 18;
  r.Mcaller = 19;
  // A non-zero caller project code is what causes the caller block to be written; without it the
  // other caller fields are lost.
  r.McallerPcode = 20;
  r.McallerOkind = 21;
  r.McallerOid = 22;
  r.McallerSpec = 23;
  r.McallerUrl = 24;
  r.MthisSpec = 25;
  r.HttpMethod = 2;
  r.Domain = 26;
  // The map has to be created here, because a fresh record holds no Fields at all.
  r.Fields = value::NewMapValue();
  r.Fields->PutString("k", "v");
  r.Login = 27;
  r.ErrorLevel = 10;
  r.Oid = 28;
  r.Okind = 29;
  r.Onode = 30;
  r.Uuid = "u";
  r.DbcTime = 31;
  r.Apdex = 2;
  r.McallerStepId = 32;
  r.OriginUrl = "/o";
  r.StepSplitCount = 33;
  r.MethodCount = 34;
  r.MethodTime = 35;
  r.AppCtx = "a";
  r.TxName = "t";
  r.ErrorClass = "c";
  r.ErrorMessage = "m";
  return r;
}

// Most numbers are decimals: a byte giving the data length, then the data, so "1, 5" is 5 and a
// zero would be a single 0 byte. Txid and IpAddr have fixed widths of 8 and 4 bytes, while Active,
// HttpMethod, ErrorLevel and Apdex are single raw bytes. A new field changes the position of
// everything after it.
const Bytes kFullBody = {
    1,  2,   3,   4,   5,  6,   7,  8,                            // Txid
    1,  1,   1,   2,   1,  3,   1,  4,   1,  0xff, 1,  0xff,      // EndTime .. Malloc
    1,  5,   1,   6,   1,  7,   1,  8,   1,  9,    1,  10,        // SQL and HTTP-call figures
    1,                                                            // Active
    1,  11,  1,   12,                                             // StepsDataPos, Cipher
    10, 0,   0,   1,                                              // IpAddr
    1,  13,  1,   14,  1,  15,  1,  16,                           // WClientId .. Status
    1,  1,   17,  1,   18, 1,   19,                               // multi-trace block
    6,  1,   20,  1,   21, 1,   22, 1,   23, 1,    24, 1,    25,  // caller block
    2,  1,   26,                                                  // HttpMethod, Domain
    1,  1,   'k', 50,  1,  'v',                                   // Fields
    1,  27,  10,                                                  // Login, ErrorLevel
    1,  28,  1,   29,  1,  30,                                    // Oid, Okind, Onode
    1,  'u', 1,   31,  2,  1,   32,       // Uuid, DbcTime, Apdex, McallerStepId
    2,  '/', 'o',                         // OriginUrl
    1,  33,  1,   34,  1,  35,            // StepSplitCount, MethodCount, MethodTime
    1,  'a', 1,   't', 1,  'c', 1,  'm',  // AppCtx, TxName, ErrorClass, ErrorMessage
};

void ExpectSameRecord(const TxRecord& a, const TxRecord& b) {
  EXPECT_EQ(a.Txid, b.Txid);
  EXPECT_EQ(a.EndTime, b.EndTime);
  EXPECT_EQ(a.Service, b.Service);
  EXPECT_EQ(a.Elapsed, b.Elapsed);
  EXPECT_EQ(a.Error, b.Error);
  EXPECT_EQ(a.CpuTime, b.CpuTime);
  EXPECT_EQ(a.Malloc, b.Malloc);
  EXPECT_EQ(a.SqlCount, b.SqlCount);
  EXPECT_EQ(a.SqlTime, b.SqlTime);
  EXPECT_EQ(a.SqlFetchCount, b.SqlFetchCount);
  EXPECT_EQ(a.SqlFetchTime, b.SqlFetchTime);
  EXPECT_EQ(a.HttpcCount, b.HttpcCount);
  EXPECT_EQ(a.HttpcTime, b.HttpcTime);
  EXPECT_EQ(a.Active, b.Active);
  EXPECT_EQ(a.StepsDataPos, b.StepsDataPos);
  EXPECT_EQ(a.Cipher, b.Cipher);
  EXPECT_EQ(a.IpAddr, b.IpAddr);
  EXPECT_EQ(a.WClientId, b.WClientId);
  EXPECT_EQ(a.UserAgent, b.UserAgent);
  EXPECT_EQ(a.Referer, b.Referer);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.Mtid, b.Mtid);
  EXPECT_EQ(a.Mdepth, b.Mdepth);
  EXPECT_EQ(a.Mcaller, b.Mcaller);
  EXPECT_EQ(a.McallerPcode, b.McallerPcode);
  EXPECT_EQ(a.McallerOkind, b.McallerOkind);
  EXPECT_EQ(a.McallerOid, b.McallerOid);
  EXPECT_EQ(a.McallerSpec, b.McallerSpec);
  EXPECT_EQ(a.McallerUrl, b.McallerUrl);
  EXPECT_EQ(a.MthisSpec, b.MthisSpec);
  EXPECT_EQ(a.HttpMethod, b.HttpMethod);
  EXPECT_EQ(a.Domain, b.Domain);
  // Both maps must be present or both absent before the contents are compared. A failure here
  // leaves only this helper, so the calling test carries on without the comparisons below.
  ASSERT_EQ(a.Fields == nullptr, b.Fields == nullptr);
  if (a.Fields != nullptr) {
    EXPECT_TRUE(a.Fields->Equals(b.Fields.get()));
  }
  EXPECT_EQ(a.Login, b.Login);
  EXPECT_EQ(a.ErrorLevel, b.ErrorLevel);
  EXPECT_EQ(a.Oid, b.Oid);
  EXPECT_EQ(a.Okind, b.Okind);
  EXPECT_EQ(a.Onode, b.Onode);
  EXPECT_EQ(a.Uuid, b.Uuid);
  EXPECT_EQ(a.DbcTime, b.DbcTime);
  EXPECT_EQ(a.Apdex, b.Apdex);
  EXPECT_EQ(a.McallerStepId, b.McallerStepId);
  EXPECT_EQ(a.OriginUrl, b.OriginUrl);
  EXPECT_EQ(a.StepSplitCount, b.StepSplitCount);
  EXPECT_EQ(a.MethodCount, b.MethodCount);
  EXPECT_EQ(a.MethodTime, b.MethodTime);
  EXPECT_EQ(a.AppCtx, b.AppCtx);
  EXPECT_EQ(a.TxName, b.TxName);
  EXPECT_EQ(a.ErrorClass, b.ErrorClass);
  EXPECT_EQ(a.ErrorMessage, b.ErrorMessage);
}

TEST(TxRecord, EmptyRecordIsVersionAndFiftyThreeZeroBytes) {
  // The 53 bytes are 31 up to Status, the two block markers, HttpMethod, Domain, the field count,
  // and 17 from Login to ErrorMessage. The other tests use the same 31 and 17 to position their
  // bytes.
  const Bytes expected = Cat({{10, 53}, Zeros(53)});
  TxRecord r;
  EXPECT_EQ(r.ToBytes(), expected);

  // Present-but-empty Fields, caller fields without a caller project code and an empty
  // multi-trace id all write nothing beyond their zero markers.
  r.Fields = value::NewMapValue();
  r.McallerOkind = 5;
  r.McallerUrl = 6;
  // An empty text gives id 0 rather than a hash, so the multi-trace marker stays zero.
  EXPECT_EQ(r.SetUuid(""), 0);
  EXPECT_EQ(r.ToBytes(), expected);

  TxRecord back = ReadRecord(expected);
  // A field count of zero creates no map, so an empty map that was written comes back as null.
  EXPECT_EQ(back.Fields, nullptr);
  ExpectSameRecord(back, TxRecord{});
}

TEST(TxRecord, EveryFieldInItsPlaceAndBack) {
  TxRecord r = FullRecord();
  const Bytes expected = Record(kFullBody);
  // Writing and reading are each checked against the hand-written bytes, so a matching mistake in
  // both directions cannot cancel out.
  EXPECT_EQ(r.ToBytes(), expected);
  ExpectSameRecord(ReadRecord(expected), r);
}

TEST(TxRecord, ReadRulesDifferFromWhatWasWritten) {
  TxRecord r;
  // An error without a level is written as it stands; the reader supplies the level. With Error
  // back at 0 the level remains 0.
  r.Error = 99;
  r.ErrorLevel = 0;
  r.McallerOid = 4;  // no caller project code: not written
  TxRecord back = ReadRecord(r.ToBytes());
  EXPECT_EQ(back.ErrorLevel, kErrorLevelError);
  EXPECT_EQ(back.McallerOid, 0);

  r.Error = 0;
  EXPECT_EQ(ReadRecord(r.ToBytes()).ErrorLevel, 0);
}

// The marker is a layout number, not a flag. Layout 1 holds the project code alone, 3 adds the
// spec and URL, 4 this record's own spec, 5 the caller's oid and 6 its okind. The added oid and
// okind sit in front of the spec rather than at the end, so the same decimal lands in different
// fields: the second one is the spec in layout 4, the oid in layout 5 and the okind in layout 6.
// Any other marker tested reads no caller decimals.
TEST(TxRecord, CallerByteSelectsTheCallerFields) {
  struct Case {
    uint8_t marker;
    int fields;  // how many caller decimals follow
    int64_t pcode;
    int32_t okind, oid, spec, url, this_spec;
  };
  // The decimals after the marker are 1, 2, 3, ... in wire order.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0},
      {3, 3, 1, 0, 0, 2, 3, 0}, {4, 4, 1, 0, 0, 2, 3, 4}, {5, 5, 1, 0, 2, 3, 4, 5},
      {6, 6, 1, 2, 3, 4, 5, 6}, {7, 0, 0, 0, 0, 0, 0, 0}, {255, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.marker));
    Bytes caller = {c.marker};
    // Each value is a one-byte decimal, so layout 3 becomes 3, 1, 1, 1, 2, 1, 3.
    for (int i = 1; i <= c.fields; ++i) caller.insert(caller.end(), {1, static_cast<uint8_t>(i)});
    // Everything before the markers is zero; Domain 42 after them shows where the read went on.
    TxRecord r = ReadRecord(Record(Cat({Zeros(31), {0}, caller, {0, 1, 42}, Zeros(18)})));
    EXPECT_EQ(r.McallerPcode, c.pcode);
    EXPECT_EQ(r.McallerOkind, c.okind);
    EXPECT_EQ(r.McallerOid, c.oid);
    EXPECT_EQ(r.McallerSpec, c.spec);
    EXPECT_EQ(r.McallerUrl, c.url);
    EXPECT_EQ(r.MthisSpec, c.this_spec);
    // Domain sits just behind the caller block and HttpMethod, so reading one decimal too many or
    // too few would yield something other than 42.
    EXPECT_EQ(r.Domain, 42);
  }
}

TEST(TxRecord, AnyMultiTraceMarkerButZeroReadsTheBlock) {
  // After marker 9 come the decimals 1, 2 and 3, a zero caller marker, a zero HttpMethod and
  // Domain 42. The writer itself uses marker 1.
  TxRecord r = ReadRecord(Record(Cat({Zeros(31), {9, 1, 1, 1, 2, 1, 3, 0, 0, 1, 42}, Zeros(18)})));
  EXPECT_EQ(r.Mtid, 1);
  EXPECT_EQ(r.Mdepth, 2);
  EXPECT_EQ(r.Mcaller, 3);
  EXPECT_EQ(r.Domain, 42);
}

TEST(TxRecord, VersionGate) {
  for (uint8_t version : {0, 9}) {
    // An otherwise valid record is used, so that the version byte is the only possible cause of
    // the failure.
    Bytes bytes = TxRecord{}.ToBytes();
    bytes[0] = version;
    // The stream is created outside the record so that its position can be examined after the
    // fault.
    io::DataInputX in(bytes);
    TxRecord r;
    try {
      r.Read(in);
      ADD_FAILURE() << "version " << static_cast<int>(version) << " was read";
    } catch (const Fault& f) {
      EXPECT_EQ(std::string(f.what()), "not supported version TxRecord");
    }
    // The next byte is the blob length of an empty record, which shows that the reader stopped
    // before the blob.
    EXPECT_EQ(in.ReadByte(), 53) << "only the version byte is consumed";
  }
  Bytes newer = FullRecord().ToBytes();
  // Versions above the current one are accepted and read with the known layout, since later
  // additions can only be told apart by the blob length.
  newer[0] = 11;
  ExpectSameRecord(ReadRecord(newer), FullRecord());
}

TEST(TxRecord, BytesAppendedInsideTheBlobAreSkipped) {
  // The blob length covers the three extra bytes, 114 in all, so the reader can pass over them.
  // The 0xaa outside the blob must still be the next byte in the stream.
  Bytes body = Cat({kFullBody, {1, 2, 3}});
  Bytes bytes = Cat({Record(body), {0xaa}});
  io::DataInputX in(bytes);
  TxRecord r;
  // Read returns the record itself, which allows calls to be chained.
  EXPECT_EQ(&r.Read(in), &r);
  ExpectSameRecord(r, FullRecord());
  EXPECT_EQ(in.ReadByte(), 0xaa);
}

TEST(TxRecord, FieldsKeepOrderAndStopAtTwoHundredFiftyFive) {
  TxRecord r;
  r.Fields = value::NewMapValue();
  // The count takes one byte, so of 300 entries only the first 255, f0 to f254, can be written.
  // The rest are dropped without a fault.
  for (int i = 0; i < 300; ++i) r.Fields->PutLong("f" + std::to_string(i), i);
  TxRecord back = ReadRecord(r.ToBytes());
  ASSERT_NE(back.Fields, nullptr);
  ASSERT_EQ(back.Fields->Size(), kMaxTxFields);
  auto keys = back.Fields->Keys();
  for (int i = 0; i < kMaxTxFields; ++i) {
    ASSERT_TRUE(keys->HasMoreElements());
    EXPECT_EQ(keys->NextString(), "f" + std::to_string(i));
  }
  EXPECT_EQ(back.Fields->GetLong("f254"), 254);
  EXPECT_FALSE(back.Fields->ContainsKey("f255"));
}

TEST(TxRecord, FieldCountZeroLeavesExistingFields) {
  TxRecord r;
  r.Fields = value::NewMapValue();
  r.Fields->PutLong("keep", 1);
  // Holding the pointer lets the check below tell the same map object from an equal new one.
  auto before = r.Fields;
  r.ToObject(TxRecord{}.ToBytes());
  EXPECT_EQ(r.Fields, before);

  // A repeated key keeps its later value.
  Bytes fields = {2, 1, 'a', 20, 1, 1, 1, 'a', 20, 1, 2};
  // The four zeros are the two block markers, HttpMethod and Domain. The fields that follow are a
  // count of 2 and the key "a" twice, with code 20 (decimal) and the values 1 and 2.
  TxRecord dup = ReadRecord(Record(Cat({Zeros(31), {0, 0, 0, 0}, fields, Zeros(17)})));
  ASSERT_NE(dup.Fields, nullptr);
  EXPECT_EQ(dup.Fields->Size(), 1);
  EXPECT_EQ(dup.Fields->GetLong("a"), 2);
}

TEST(TxRecord, BadInputFailsWithAFault) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // Code 99 belongs to no value type. As values carry no length of their own, the reader cannot
  // step over one it does not know.
  Bytes unknown_value = Record(Cat({Zeros(31), {0, 0, 0, 0}, {1, 1, 'a', 99}, Zeros(17)}));
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"version alone", {10}},
      {"blob longer than data", {10, 200, 0, 0}},
      {"blob ends before the fields", {10, 3, 0, 0, 0}},
      {"unknown value code", unknown_value},
  };
  // Truncation is tried at each level: no version, no blob length, a blob of 200 bytes with two
  // present, and a complete blob of 3 bytes that cannot hold the 8-byte Txid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxRecord r;
    EXPECT_THROW(r.ToObject(c.bytes), Fault);
  }
}

TEST(TxRecord, SetUuidHashesTheText) {
  TxRecord r;
  // The hash becomes the multi-trace id and is also returned, while the text itself is kept in
  // Uuid.
  EXPECT_EQ(r.SetUuid("abc"), 1098620059330);
  EXPECT_EQ(r.Mtid, hash::Hash64Str("abc"));
  EXPECT_EQ(r.Uuid, "abc");
  EXPECT_EQ(r.SetUuid(""), 0);
  EXPECT_EQ(r.Uuid, "");
}

TEST(TxRecordWebMethod, CodesAndTexts) {
  const std::vector<std::string> texts = {"GET",   "POST",    "PUT",  "DELETE",
                                          "PATCH", "OPTIONS", "HEAD", "TRACE"};
  // Codes start at 1 in the order of this list, leaving 0 for an unknown method. They go out on
  // the wire, so reordering the list would change the meaning of stored records.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(WebMethodName(texts[i]), i + 1);
    EXPECT_EQ(WebMethodValue(static_cast<uint8_t>(i + 1)), texts[i]);
  }
  // Matching is exact: lower case, a trailing space and an unlisted method all give 0.
  for (const char* other : {"get", "", "CONNECT", "GET "}) EXPECT_EQ(WebMethodName(other), 0);
  EXPECT_EQ(WebMethodValue(0), "");
  EXPECT_EQ(WebMethodValue(9), "");
}

TEST(TxRecordService, WasServiceBody) {
  // The values rise in wire order, so two swapped fields would show up as swapped numbers. Malloc
  // follows the SQL figures here, whereas a transaction record has it before them.
  WasService w;
  w.Seq = 1;
  w.EndTime = 2;
  w.Service = 3;
  w.Elapsed = 4;
  w.Error = 5;
  w.CpuTime = 6;
  w.SqlCount = 7;
  w.SqlTime = 8;
  w.SqlFetchCount = 9;
  w.SqlFetchTime = 10;
  w.Malloc = 11;
  w.HttpcCount = 12;
  w.HttpcTime = 13;
  w.Active = true;
  w.Steps_data_pos = 14;
  w.IpAddr = 0x7f000001;
  w.WClientId = 15;
  w.UserAgent = 16;
  w.Referer = 17;
  w.Status = 18;
  w.Mtid = 19;
  w.Mdepth = 20;
  w.Mcaller = 21;
  const Bytes body = {0,    0,  0, 0,  0, 0,  0,  1,          // Seq
                      1,    2,  1, 3,  1, 4,  1,  5,  1, 6,   // EndTime .. CpuTime
                      1,    7,  1, 8,  1, 9,  1,  10, 1, 11,  // SQL figures, then Malloc
                      1,    12, 1, 13, 1, 1,  14,             // HTTP calls, Active, pos
                      0x7f, 0,  0, 1,  0,                     // IpAddr, decimal 0
                      1,    15, 1, 16, 1, 17, 1,  18, 1, 19, 1, 20, 1, 21};
  // Write emits the body alone; the type byte is put in front by the test below.
  io::DataOutputX out;
  w.Write(out);
  EXPECT_EQ(out.ToByteArray(), body);

  // Both type codes lead to the same class and body. The object has to remember which one it was
  // read with, or writing it on would change its type.
  for (uint8_t code : {kWasService, kWasService2}) {
    Bytes bytes = Cat({{code}, body});
    io::DataInputX in(bytes);
    auto s = std::dynamic_pointer_cast<WasService>(ToObject(in));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetServiceType(), code);
    io::DataOutputX again;
    s->Write(again);
    EXPECT_EQ(again.ToByteArray(), body);
  }
}

TEST(TxRecordService, ToObjectByTypeByte) {
  // An empty application service takes 22 zero bytes. The 0xaa after them shows that the reader
  // consumes exactly that many.
  Bytes app = Cat({{kAppService}, Zeros(22), {0xaa}});
  io::DataInputX in(app);
  auto s = ToObject(in);
  ASSERT_NE(std::dynamic_pointer_cast<AppService>(s), nullptr);
  EXPECT_EQ(in.ReadByte(), 0xaa);

  // The first byte of a TxRecord is no service type: nothing after it is read.
  Bytes tx = TxRecord{}.ToBytes();
  io::DataInputX tx_in(tx);
  // An unknown type yields null instead of a fault, with the type byte already consumed, so the
  // next byte is the blob length 53.
  EXPECT_EQ(ToObject(tx_in), nullptr);
  EXPECT_EQ(tx_in.ReadByte(), 53);
}

}  // namespace
}  // namespace tarvek::lang
