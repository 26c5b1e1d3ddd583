// One pack of every type that the factory knows, each with some content and fixed times, for the
// stream tests and the packdump fixture (tools/packdump/testdata/all_types.hex: PackdumpFixture).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/list/typed_lists.h"
#include "common/lang/pack/active_stack_pack.h"
#include "common/lang/pack/composite_pack.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/error_snap_pack1.h"
#include "common/lang/pack/event_pack.h"
#include "common/lang/pack/extension_pack.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/log_sink_zip_pack.h"
#include "common/lang/pack/open/open_mx_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/profile_step_split_pack.h"
#include "common/lang/pack/realtime_user_pack.h"
#include "common/lang/pack/server_info_pack.h"
#include "common/lang/pack/stat_error_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_remote_ip_pack.h"
#include "common/lang/pack/stat_service_pack.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/pack/stat_transaction_pack1.h"
#include "common/lang/pack/stat_user_agent_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/tag_log_pack.h"
#include "common/lang/pack/text_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/lang/service/transaction_rec.h"
#include "common/lang/step/message_step.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack::testing {

// Replaces the whole header of a pack, takes the pack over and hands it back, so that creation and
// stamping fit in one expression. With extended set, Okind becomes 3 instead of 0, which gives a
// header with a kind; the other fields are the same for each caller apart from the time.
template <typename T>
std::unique_ptr<T> Stamped(std::unique_ptr<T> p, int64_t time, bool extended = false) {
  p->header = {.Pcode = 1234, .Oid = 7, .Okind = extended ? 3 : 0, .Onode = 0, .Time = time};
  return p;
}

// Builds the packs in a fixed order from constants alone, so their bytes are the same on each run
// and can be compared with the stored hex file. A type may appear only once, and a newly
// registered type needs an entry here, or the stream test that compares the fixture with the
// factory fails. Adding, moving or changing a pack also changes the hex file.
inline std::vector<PackPtr> OnePackOfEachType() {
  constexpr int64_t t = 1700000000000;
  std::vector<PackPtr> packs;

  // The one pack stamped with a kind. It has to stay first: the stream test reads the records back
  // under a zip header without a kind and leaves out element 0 when it compares them.
  auto param = Stamped(NewParamPack(), t, true);
  param->Id = 2;
  param->PutString("host", "web1");
  // A copy goes into the list because param itself is moved into the zip pack further down.
  packs.push_back(CopyOf(*param));

  auto counter = Stamped(NewCounterPack1(), t);
  counter->Duration = 5000;
  counter->ServiceCount = 3;
  packs.push_back(std::move(counter));

  auto profile = Stamped(NewProfilePack(), t);
  auto msg = step::NewMessageStep();
  msg->Hash = 11;
  msg->Desc = "hello";
  // msg is passed without a move, as the step split pack below uses it again.
  profile->SetProfile(step::StepList{msg});
  packs.push_back(std::move(profile));

  auto active = Stamped(NewActiveStackPack(), t);
  active->Seq = 99;
  active->CallStack = {1, 2, 3};
  active->Elapsed = 1500;
  packs.push_back(std::move(active));

  auto text = Stamped(NewTextPack(), t);
  text->AddText({1, 258, "ab"});
  // Copied, since text is needed twice more: for the composite pack and for the zip pack.
  packs.push_back(CopyOf(*text));

  auto snap = Stamped(NewErrorSnapPack1(), t);
  snap->Seq = 5;
  const std::vector<int32_t> stack{10, 20};
  snap->SetStack(stack);
  snap->AppendHash = -7;
  packs.push_back(std::move(snap));

  // Carries nothing but its header, so it covers a statistics pack whose record list was never
  // set.
  packs.push_back(Stamped(NewStatServicePack(), t));
  auto general = Stamped(NewStatGeneralPack(), t);
  general->Id = "g";
  packs.push_back(std::move(general));
  // Present, empty record lists (a new statistics pack has none at all).
  auto sql = Stamped(NewStatSqlPack(), t);
  sql->SetRecordsList({});
  packs.push_back(std::move(sql));
  auto httpc = Stamped(NewStatHttpcPack(), t);
  httpc->SetRecordsList({});
  packs.push_back(std::move(httpc));
  auto errors = Stamped(NewStatErrorPack(), t);
  errors->SetRecordsArray({});
  packs.push_back(std::move(errors));

  auto rtu = Stamped(NewRealtimeUserPack(), t);
  rtu->Logbits = Bytes{0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0};
  packs.push_back(std::move(rtu));

  auto ips = Stamped(NewStatRemoteIpPack(), t);
  ips->IpTable.Put(2130706433, 3);
  packs.push_back(std::move(ips));
  auto agents = Stamped(NewStatUserAgentPack(), t);
  agents->UserAgents.Put(77, 2);
  packs.push_back(std::move(agents));

  auto event = Stamped(NewEventPack(), t);
  event->Level = EVENT_LEVEL_WARNING;
  event->Title = "CPU";
  event->Message = "high";
  // A constant Uuid, like the constant times, keeps the bytes of this pack the same between runs.
  event->Uuid = "00000000-0000-4000-8000-000000000001";
  event->Attr.Put("percent", "80");
  packs.push_back(std::move(event));

  auto hitmap = Stamped(NewHitMapPack1(), t);
  hitmap->Add(150, true);
  hitmap->Add(90000, false);
  packs.push_back(std::move(hitmap));

  auto ext = Stamped(NewExtensionPack(), t);
  ext->IsProjectWide = true;
  ext->Header.Put("h", 1);
  ext->Value->PutString(7, "v");
  packs.push_back(std::move(ext));

  auto tags = Stamped(NewTagCountPack(), t);
  tags->Category = "server_nvidiasmi";
  tags->PutTag("a", "b");
  tags->Put("util", 87.5);
  packs.push_back(std::move(tags));

  auto taglog = Stamped(NewTagLogPack(), t);
  taglog->Category = "log";
  taglog->PutTagLong("pid", 42);
  taglog->Put("msg", "hi");
  packs.push_back(std::move(taglog));

  auto mx = Stamped(open::NewOpenMxPack(), t);
  open::OpenMx sample("up");
  sample.AddLabel("job", "php");
  // The sample has a time of its own, which Stamped does not reach, as it sets only the header of
  // the pack.
  sample.timestamp = t;
  sample.SetVal(1);
  mx->SetRecords({sample});
  packs.push_back(std::move(mx));

  auto help = Stamped(open::NewOpenMxHelpPack(), t);
  open::OpenMxHelp h("up");
  h.Put("help", "1 when up").Put("type", "gauge");
  help->SetRecords({h});
  packs.push_back(std::move(help));

  auto composite = Stamped(NewCompositePack(), t);
  composite->pack.push_back(CopyOf(*text));
  packs.push_back(std::move(composite));

  auto sink = Stamped(NewLogSinkPack(), t);
  sink->Category = "#TarvekSys";
  sink->Tags->PutString("src", "agent");
  sink->Content = "pack too large";
  sink->Line = 12;
  // The list gets a copy so that sink can still be written as a record of the log sink zip pack
  // below.
  packs.push_back(CopyOf(*sink));

  std::vector<PackPtr> zipped;
  // The moves leave text and param null, so code that reads either of them has to come before this
  // point.
  zipped.push_back(std::move(text));
  zipped.push_back(std::move(param));
  // A minimum size of 0 makes BuildZipPack compress even these two small packs, whereas
  // PackdumpFixture passes INT64_MAX to get a plain zip pack. The stamp has no kind, although
  // param went in with one.
  packs.push_back(Stamped(BuildZipPack(zipped, t, 0), t));

  auto sinks = Stamped(NewLogSinkZipPack(), t);
  io::DataOutputX records;
  // The records are a stream of whole packs as WritePack writes them, here a single one.
  WritePack(records, *sink);
  sinks->SetRecords(records.ToByteArray(), 100);
  // The count is set by hand and has to match the number of packs written to records, which is 1.
  sinks->RecordCount = 1;
  packs.push_back(std::move(sinks));

  // The only pack here that is not stamped; the fixed time goes into UpTime instead.
  auto server = NewServerInfoPack();
  server->Version = 3;
  server->Port = 6600;
  server->UpTime = t;
  server->ServerName = "collector";
  server->Attr->PutString("zone", "a");
  packs.push_back(std::move(server));

  auto split = Stamped(std::make_unique<ProfileStepSplitPack>(), t);
  split->Txid = 42;
  split->Inx = 1;
  split->SetProfile(step::StepList{msg});
  packs.push_back(std::move(split));

  auto transactions = Stamped(NewStatTransactionPack1(), t);
  transactions->Version = service::kTransactionRecVersion;
  auto rec = std::make_shared<service::TransactionRec>();
  rec->Hash = -3;
  rec->Count = 2;
  rec->TimeMin = 5;
  // The element type is deduced from rec, giving a vector of shared pointers to TransactionRec
  // with one entry.
  transactions->SetRecordsList(std::vector{rec});
  packs.push_back(std::move(transactions));

  // Made by the factory function that takes a type code, because this code is registered as a type
  // apart from that of the general pack above and needs its own entry.
  auto general_1m = Stamped(NewStatGeneralPackType(PACK_STAT_GENERAL_1M), t);
  general_1m->Id = "gw";
  // The data starts 60000 before the header time, at 1699999940000.
  general_1m->DataStartTime = t - 60000;
  auto counts = list::NewIntListDefault();
  counts->AddInt(4);
  general_1m->Put("count", counts);
  packs.push_back(std::move(general_1m));

  return packs;
}

// What packdump's fixture holds: every pack of OnePackOfEachType, then one plain zip pack that
// holds them all again, stamped with the header they carry.
inline std::vector<PackPtr> PackdumpFixture() {
  std::vector<PackPtr> packs = OnePackOfEachType();
  // The zip pack is built before it joins the list, so it holds the packs of OnePackOfEachType and
  // not itself. INT64_MAX as the minimum size keeps the records uncompressed.
  auto zip = BuildZipPack(packs, 1700000000000, INT64_MAX);
  // Records read from a zip pack take its header, so Pcode and Oid repeat the values that Stamped
  // uses.
  zip->header.Pcode = 1234;
  zip->header.Oid = 7;
  packs.push_back(std::move(zip));
  return packs;
}

}  // namespace tarvek::pack::testing
