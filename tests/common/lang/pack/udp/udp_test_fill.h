// Test helpers for the datagram packet suites: every field of a packet set to a non-zero value,
// and the body a packet writes.
#pragma once

#include <gtest/gtest.h>

#include "common/base/bytes.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/pack/udp/config_pack.h"
#include "common/lang/pack/udp/relay_pack.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_param_pack.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"

namespace tarvek::pack::udp::udptest {

// The values differ from one another, so a field read from its neighbour's place shows up when the
// packs are compared. Shared by the two kinds that carry a whole request.
inline void FillRequest(UdpTxRequestFields& f) {
  f.Host = "host.example";
  f.Uri = "/cart";
  f.Ipaddr = "10.1.2.3";
  f.UAgent = "agent/1";
  f.Ref = "http://ref/";
  f.WClientId = "client-9";
  f.HttpMethod = "POST";
  f.IsStaticContents = "1";
}

// Distinct numbers again, in one run from 21 to 35. McallerUrl is a text and holds its number as
// digits.
inline void FillCaller(UdpTxCallerFields& f) {
  f.Mtid = 21;
  f.Mdepth = 22;
  f.Mcaller = 23;
  f.McallerTxid = 24;
  f.McallerPcode = 25;
  f.McallerSpec = "spec";
  f.McallerUrl = "26";
  f.McallerPoidKey = "poid";
  f.Status = 27;
  f.McallerStepId = 28;
  f.XTraceId = "trace";
  f.PeakMem = 29;
  f.ElapsedUserCPUTime = 30;
  f.ElapsedSystemCPUTime = 31;
  f.EFuncCount = 32;
  f.ProfEFuncCount = 33;
  f.IFuncCount = 34;
  f.ProfIFuncCount = 35;
}

// A template, so it takes any pack type with these three members and needs no common base for
// them.
template <typename F>
inline void FillErrors(F& f) {
  f.ErrorType = "etype";
  f.ErrorMessage = "emsg";
  f.Stack = "stack";
}

// Every field of every kind set to a non-zero value.
inline void Fill(UdpPack& p) {
  // The prefix fields are set for all kinds, even those whose body leaves them out. Casting to a
  // reference throws std::bad_cast for a pack without them.
  auto& a = dynamic_cast<AbstractPack&>(p);
  // Its eight bytes are 1 to 8, which lets the prefix test read the byte order straight from the
  // output.
  a.Txid = 0x0102030405060708;
  a.Time = 1700000000000;
  a.Elapsed = 11;
  a.Cpu = 12;
  a.Mem = 13;
  a.Pid = 14;
  a.ThreadId = 15;
  // The prefix test expects exactly Index 3 and Parent 1 in its last eight bytes, so change both
  // places together.
  a.Index = 3;
  a.Parent = 1;
  // The first cast that fits wins. A kind derived from another one in this chain must therefore
  // stand before its base, or it gets only the fields of the base.
  if (auto* k = dynamic_cast<UdpTxStartPack*>(&p)) {
    FillRequest(*k);
  } else if (auto* k = dynamic_cast<UdpTxStartEndPack*>(&p)) {
    FillRequest(*k);
    FillCaller(*k);
  } else if (auto* k = dynamic_cast<UdpTxEndPack*>(&p)) {
    // This kind has just these two of the request fields, so FillRequest does not apply.
    k->Host = "host.example";
    k->Uri = "/cart";
    FillCaller(*k);
  } else if (auto* k = dynamic_cast<UdpTxDbcPack*>(&p)) {
    k->Dbc = "host=db";
    FillErrors(*k);
  } else if (auto* k = dynamic_cast<UdpTxSqlPack*>(&p)) {
    k->Dbc = "host=db";
    k->Sql = "select 1";
    FillErrors(*k);
    k->Fetch = 41;
  } else if (auto* k = dynamic_cast<UdpTxSqlParamPack*>(&p)) {
    k->Dbc = "host=db";
    k->Sql = "select ?";
    k->Param = "1";
    FillErrors(*k);
  } else if (auto* k = dynamic_cast<UdpTxResultSetPack*>(&p)) {
    k->Dbc = "host=db";
    k->Sql = "select 1";
    k->Fetch = 42;
  } else if (auto* k = dynamic_cast<UdpTxHttpcPack*>(&p)) {
    k->Url = "http://api/x";
    k->StepId = 51;
    FillErrors(*k);
  } else if (auto* k = dynamic_cast<UdpTxErrorPack*>(&p)) {
    FillErrors(*k);
  } else if (auto* k = dynamic_cast<UdpTxMessagePack*>(&p)) {
    k->Hash = "title";
    k->Value = "value";
    k->Desc = "desc";
  } else if (auto* k = dynamic_cast<UdpTxSecureMessagePack*>(&p)) {
    k->Hash = "GET Parameter";
    k->Value = "value";
    k->Desc = "a=1\n";
  } else if (auto* k = dynamic_cast<UdpTxMethodPack*>(&p)) {
    k->Method = "A::b";
    k->Stack = "stack";
  } else if (auto* k = dynamic_cast<UdpTxWebSocketPack*>(&p)) {
    k->IpAddr = "10.0.0.1";
    k->Port = 61;
    k->Elapsed = 62;
    k->Error = 63;
  } else if (auto* k = dynamic_cast<UdpTxParamPack*>(&p)) {
    // Both are texts on the wire; digits let Process turn them into numbers.
    k->ParamId = "7";
    k->ParamResponse = "8";
    k->Data = "a, b";
  } else if (auto* k = dynamic_cast<UdpActiveStackPack1*>(&p)) {
    k->Stack = "stack";
  } else if (auto* k = dynamic_cast<UdpActiveStackPack*>(&p)) {
    // Needs three parts separated by comma and blank, because Process throws on fewer.
    k->Data = "x, 9, stack";
  } else if (auto* k = dynamic_cast<UdpActiveStatsPack*>(&p)) {
    // Both are set, since the writer takes the counts: Data alone would not reach the body. They
    // agree, so the text read back matches.
    k->Data = "1,2,3,4,5";
    k->ActiveStats = {1, 2, 3, 4, 5};
  } else if (auto* k = dynamic_cast<UdpDBConPoolPack*>(&p)) {
    k->Data = "1|jdbc:x|2|3";
  } else if (auto* k = dynamic_cast<UdpConfigPack*>(&p)) {
    k->Data = "a=b\n";
  } else if (auto* k = dynamic_cast<UdpRelayPack*>(&p)) {
    // Len is left alone because writing needs only the bytes; the reading side sets it.
    k->Data = {1, 2, 3};
  } else {
    // A kind without a branch fails here, where it would otherwise pass the round trip with its
    // own fields still empty.
    ADD_FAILURE() << "no filler for type " << int{p.GetPackType()};
  }
}

// Gives the body alone, in the layout that the pack's Ver selects. Type and version are not in it,
// so the caller must hand the same ones to the reader.
inline Bytes WriteBody(const UdpPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.ToByteArray();
}

}  // namespace tarvek::pack::udp::udptest
