/*
 * Reads, writes, prepares and prints the database step packets. Read and Write pass the prefix
 * first and then run one template for the body, so both directions share a field order. Ver must
 * be set before either, since it selects the prefix layout and, for connections and statements,
 * the body fields. Process changes the texts in place, so a later Write sends them masked and
 * marked.
 */
#include "common/lang/pack/udp/tx_db_packs.h"

#include "common/base/format.h"
#include "common/lang/pack/udp/body_codec.h"
#include "common/lang/pack/udp/connection_mask.h"

namespace tarvek::pack::udp {
namespace {

template <typename Io, typename Self>
void TransferDbc(Io& io, Self& p) {
  const int32_t v = p.Ver;
  io.Text(p.Dbc);
  // Outside these bands the body ends after Dbc and a read leaves the error fields as they were:
  // 10104 and 20001 carry none, 10105 and 20000 do.
  if (InBand(v, 50001, 60000) || InBand(v, 30001, 40000) || InBand(v, 10105, 20000)) {
    TransferErrors(io, p);
  }
}

template <typename Io, typename Self>
void TransferSql(Io& io, Self& p) {
  const int32_t v = p.Ver;
  io.Text(p.Dbc);
  io.Text(p.Sql);
  // The bands are tested from the highest down, so each branch needs only its lower bound: 50100
  // fails the first test and takes the error fields, while 45000 reaches the empty branch and ends
  // after Sql.
  if (Above(v, 60000)) {
    io.Number(p.Fetch);
  } else if (Above(v, 50000)) {
    TransferErrors(io, p);
  } else if (Above(v, 40000)) {
    // nothing more
  } else if (Above(v, 30000)) {
    TransferErrors(io, p);
  } else if (Above(v, 20000)) {
    // A version 20101 body ends after Sql, and Fetch keeps its value on a read.
    if (From(v, 20102)) io.Number(p.Fetch);
  } else if (From(v, 10105)) {
    TransferErrors(io, p);
  }
}

template <typename Io, typename Self>
void TransferSqlParam(Io& io, Self& p) {
  io.Text(p.Dbc);
  io.Text(p.Sql);
  io.Text(p.Param);
  TransferErrors(io, p);
}

template <typename Io, typename Self>
void TransferResultSet(Io& io, Self& p) {
  io.Text(p.Dbc);
  io.Text(p.Sql);
  io.Number(p.Fetch);
}

// The versions whose SQL texts the language side cuts, and whose cut texts are marked.
bool MarksLongSql(int32_t v) { return UpTo(v, 20000) || InBand(v, 50001, 60000); }

void MarkLongSql(int32_t v, std::string& sql) {
  // The size is taken before the insertion: at version 50100 a text of 32767 bytes stays as it is
  // and one of 32768 grows to 32786. A second call would add a second mark, so Process is to run
  // once for each packet read.
  if (MarksLongSql(v) && sql.size() >= kLongSqlBytes) sql.insert(0, kLongSqlMark);
}

void MaskDbc(std::string& dbc) { MaskConnectionStringInPlace(dbc); }

}  // namespace

void UdpTxDbcPack::Process() { MaskDbc(Dbc); }

void UdpTxDbcPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferDbc(io, *this);
}

void UdpTxDbcPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferDbc(io, *this);
}

std::string UdpTxDbcPack::ToString() const {
  // Masks a copy for display; the Dbc field itself changes only in Process.
  return PrefixToString() + Sprintf(",dbc=%s", MaskConnectionString(Dbc));
}

void UdpTxSqlPack::Process() {
  MaskDbc(Dbc);
  MarkLongSql(Ver, Sql);
}

void UdpTxSqlPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferSql(io, *this);
}

void UdpTxSqlPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferSql(io, *this);
}

std::string UdpTxSqlPack::ToString() const {
  return PrefixToString() + Sprintf(",dbc=%s,sql=%s,desc=", MaskConnectionString(Dbc), Sql);
}

void UdpTxSqlParamPack::Process() {
  MaskDbc(Dbc);
  MarkLongSql(Ver, Sql);
}

void UdpTxSqlParamPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferSqlParam(io, *this);
}

void UdpTxSqlParamPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferSqlParam(io, *this);
}

std::string UdpTxSqlParamPack::ToString() const {
  return PrefixToString() +
         Sprintf(",dbc=%s,sql=%s,param=%s", MaskConnectionString(Dbc), Sql, Param);
}

void UdpTxResultSetPack::Process() { MaskDbc(Dbc); }

void UdpTxResultSetPack::Read(io::DataInputX& in) {
  ReadPrefix(in);
  BodyReader io(in);
  TransferResultSet(io, *this);
}

void UdpTxResultSetPack::Write(io::DataOutputX& out) const {
  WritePrefix(out);
  BodyWriter io(out);
  TransferResultSet(io, *this);
}

std::string UdpTxResultSetPack::ToString() const {
  return PrefixToString() +
         Sprintf(",dbc=%s,sql=%s,fetch=%d", MaskConnectionString(Dbc), Sql, Fetch);
}

}  // namespace tarvek::pack::udp
