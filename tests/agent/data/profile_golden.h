// A ProfilePack and a ProfileStepSplitPack with every field of the transaction record set and one
// step of each kind (three layouts of HttpcStepX, two of MethodStepX): the C++ writer's bytes of
// these two packs are the golden vectors of the collector simulator's profile decoder
// (tools/collector-sim/test/profile.test.js), checked here by profile_golden_test.cc.
#pragma once

#include <memory>

#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/profile_step_split_pack.h"
#include "common/lang/step/active_stack_step.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/method_step_x.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/secure_msg_step.h"
#include "common/lang/step/socket_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/lang/value/map_value.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::agent::data::testing {

// Sets the position fields every step shares. The parent is the index of another step in the same
// list, or -1 for a step without one.
inline void Place(step::AbstractStep& s, int32_t parent, int32_t index, int32_t start) {
  s.SetParent(parent);
  s.SetIndex(index);
  s.SetStartTime(start);
}

// Builds twelve steps whose index is their position in the list and whose start time is that index
// plus 10, so step 7 starts at 17. Step 0 is the root, step 7 hangs under method step 6 and the
// others under step 0. A step added, moved or changed here changes the packed bytes, and the
// decoder's golden vectors with them.
inline step::StepList GoldenSteps() {
  step::StepList steps;
  auto rs = step::NewResultSetStep();
  Place(*rs, -1, 0, 10);
  rs->Dbc = 5;
  rs->SqlHash = -6;
  rs->Elapsed = 7;
  rs->Fetch = 800;
  steps.push_back(rs);
  auto sock = step::NewSocketStep();
  Place(*sock, 0, 1, 11);
  sock->IpAddr = {127, 0, 0, 1};
  sock->Port = 8080;
  sock->Elapsed = 3;
  // Below the 32-bit minimum of -2147483648, so a field written or read as 32 bits would not give
  // this value back.
  sock->Error = -4'000'000'000;
  steps.push_back(sock);
  auto active = step::NewActiveStackStep();
  Place(*active, 0, 2, 12);
  // Far above 2^53, past which a JavaScript number no longer holds every integer exactly.
  active->Seq = int64_t{1} << 60;
  active->HasCallstack = true;
  steps.push_back(active);
  auto msg = step::NewMessageStep();
  Place(*msg, 0, 3, 13);
  msg->Hash = 21;
  msg->Time = 22;
  msg->Value = -23;
  msg->Desc = "queue depth";
  steps.push_back(msg);
  auto dbc = step::NewDBCStep();
  Place(*dbc, 0, 4, 14);
  dbc->Hash = 31;
  dbc->Elapsed = 32;
  dbc->Error = -33;
  steps.push_back(dbc);
  auto secure = step::NewSecureMsgStep();
  Place(*secure, 0, 5, 15);
  secure->Hash = 41;
  secure->Crc = 0x5a;
  secure->Value = {1, 2, 3};
  steps.push_back(secure);
  auto method = step::NewMethodStepX();
  Place(*method, 0, 6, 16);
  method->Hash = 51;
  method->Elapsed = 52;
  method->StartCpu = 53;
  method->StartMem = 54;
  method->Stack = {1, -2};
  method->Component = "cart";
  method->Exception = "Oops";
  steps.push_back(method);
  auto bare = step::NewMethodStepX();  // no component: neither text is written
  Place(*bare, 6, 7, 17);
  bare->Hash = 55;
  // Set although the step has no component: a writer that let this text through would produce
  // other bytes.
  bare->Exception = "dropped";
  steps.push_back(bare);
  auto sql = step::NewSqlStepX();
  Place(*sql, 0, 8, 18);
  sql->Hash = 61;
  sql->Elapsed = 62;
  sql->Error = int64_t{1} << 40;
  sql->Xtype = step::kXtypeSelect;
  sql->Dbc = 63;
  sql->P1 = {0xaa, 0xbb};
  sql->Pcrc = 7;
  sql->StartCpu = 64;
  sql->StartMem = int64_t{1} << 35;
  sql->Stack = {9};
  steps.push_back(sql);
  // Version stays as constructed here, while the two steps after it set 1 and 3. That choice gives
  // the three layouts.
  auto http = step::NewHttpcStepX();
  Place(*http, 0, 9, 19);
  http->Url = 71;
  http->Elapsed = 72;
  http->Host = 73;
  http->Port = 443;
  http->Status = 200;
  http->StartCpu = 74;
  http->StartMem = 75;
  http->StepId = int64_t{1} << 55;
  http->Driver = "curl";
  http->OriginUrl = "http://svc/x";
  http->Param = "a=1";
  steps.push_back(http);
  auto http1 = step::NewHttpcStepX();
  Place(*http1, 0, 10, 20);
  http1->Version = 1;
  http1->Url = 81;
  http1->Stack = {3, 4};
  steps.push_back(http1);
  auto http3 = step::NewHttpcStepX();
  Place(*http3, 0, 11, 21);
  http3->Version = 3;
  http3->Url = 91;
  http3->Driver = "not written";
  steps.push_back(http3);
  return steps;
}

// Header identity 0, as inside a zip batch.
inline std::unique_ptr<pack::ProfilePack> GoldenProfile() {
  auto p = pack::NewProfilePack();
  // A reference into the pack, so the assignments below fill the pack itself and nothing is copied
  // back.
  lang::TxRecord& t = p->Transaction;
  // Every byte differs, so a wrong byte order shows. The value also needs more than 53 bits:
  // doubles of this size are 16 apart, so one would lose the final 8.
  t.Txid = 0x0102030405060708;
  t.EndTime = 1'700'000'000'123;
  t.Service = -123456789;
  t.Elapsed = 1500;
  t.Error = -5'000'000'000;
  t.CpuTime = -1;
  t.Malloc = int64_t{1} << 40;
  t.SqlCount = 3;
  t.SqlTime = 40;
  t.SqlFetchCount = 100;
  t.SqlFetchTime = 7;
  t.HttpcCount = 2;
  t.HttpcTime = 300;
  t.Active = true;
  t.StepsDataPos = 0;
  t.Cipher = 0x1234;
  t.IpAddr = 0x0a000001;
  t.WClientId = 987654321012;
  t.UserAgent = 11;
  t.Referer = -12;
  t.Status = 404;
  // Bit 62 and bit 0 are both set, so a reader that goes through a double loses the final 1.
  t.Mtid = 0x7000000000000001;
  t.Mdepth = 2;
  t.Mcaller = 555;
  t.McallerPcode = 77;
  t.McallerOkind = 8;
  t.McallerOid = 9;
  t.McallerSpec = 10;
  t.McallerUrl = -11;
  t.MthisSpec = 12;
  t.HttpMethod = 2;
  t.Domain = 99;
  // The map is created before the first Put and holds one text and one decimal value, so two value
  // kinds are packed.
  t.Fields = value::NewMapValue();
  t.Fields->Put("trace_id", value::NewTextValue("abc"));
  t.Fields->Put("peak", value::NewDecimalValue(1234567));
  t.Login = 42;
  t.ErrorLevel = 0;  // with an Error: read as 20
  t.Oid = 1;
  t.Okind = 2;
  t.Onode = 3;
  t.Uuid = "u-1";
  t.DbcTime = 5;
  t.Apdex = 1;
  t.McallerStepId = -77;
  t.OriginUrl = "/cart?id=1";
  t.StepSplitCount = 2;
  t.MethodCount = 4;
  t.MethodTime = 50;
  t.AppCtx = "shop";
  t.TxName = "/cart";
  t.ErrorClass = "E";
  t.ErrorMessage = "boom";
  // Reads EndTime back from the record, so it has to follow the assignment above.
  p->SetTime(t.EndTime);
  p->SetProfile(GoldenSteps());
  return p;
}

// Carries the same Txid as GoldenProfile, with a single root step. That message step leaves Time
// and Value as constructed, unlike the one in GoldenSteps.
inline std::unique_ptr<pack::ProfileStepSplitPack> GoldenSplit() {
  auto p = pack::NewProfileStepSplitPack();
  p->SetTime(1'700'000'000'000);
  p->Txid = 0x0102030405060708;
  p->Inx = 3;
  auto msg = step::NewMessageStep();
  Place(*msg, -1, 0, 1);
  msg->Hash = 1;
  msg->Desc = "chunk";
  p->SetProfile(step::StepList{msg});
  return p;
}

}  // namespace tarvek::agent::data::testing
