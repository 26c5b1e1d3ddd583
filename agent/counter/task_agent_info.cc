/*
 * Reports boot information, the container key and identity texts, each at its own pace, from one
 * gated turn. Process runs Run behind the gate; Run sends the boot pack when next_time_ is
 * reached, fills in the container key on each turn, then calls SendName, which limits itself
 * through last_name_sent_. The sources are reached through callbacks set in the options.
 */
#include "agent/counter/task_agent_info.h"

#include <utility>

#include "agent/counter/agent_boot_info.h"
#include "agent/data/data_text.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {

// Run changes Id and Time, so it needs an object of its own instead of the stored const pack. Only
// the fields named here and the entries are carried over; another field would need its own line.
std::unique_ptr<pack::ParamPack> CopyParamPack(const pack::ParamPack& source) {
  auto copy = pack::NewParamPack();
  copy->header = source.header;
  copy->Id = source.Id;
  copy->Request = source.Request;
  copy->Response = source.Response;
  for (auto keys = source.Keys(); keys->HasMoreElements();) {
    const std::string key = keys->NextString();
    copy->Put(key, source.Get(key));
  }
  return copy;
}

TaskAgentInfo::Options TaskAgentInfo::ProcessOptions(const kube::ContainerClient& container,
                                                     const config::ConfigFn& config,
                                                     const secure::SecurityMaster& master,
                                                     const CounterStaticAgentBootInfo& boot_info,
                                                     data::DataText& texts, data::Sender& sender) {
  Options o;
  o.seams = ProcessCounterTaskSeams(config, sender);
  // Looks the pack up at each call, so boot information stored after the task was made is still
  // found.
  o.boot_info = [&boot_info] { return boot_info.Get(); };
  o.container = [&container] { return container.Get(); };
  o.identity = [&master] { return master.Get(); };
  o.send_text = [&texts](contract::TextKind kind, std::string text) {
    texts.SendText(kind, std::move(text));
  };
  o.add_hash_text = [&texts](contract::TextKind kind, int32_t hash, std::string text) {
    texts.AddHashText(kind, hash, std::move(text));
  };
  return o;
}

// The clock is read through options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before next_time_.
TaskAgentInfo::TaskAgentInfo(Options options)
    : options_(std::move(options)),
      next_time_(CheckedCounterTaskSeams(options_.seams).clock->SystemNow() + kFirstDelayMs) {
  CHECK(options_.boot_info != nullptr && options_.container != nullptr &&
        options_.identity != nullptr && options_.send_text != nullptr &&
        options_.add_hash_text != nullptr);
}

void TaskAgentInfo::Process(pack::CounterPack1& pack) {
  const auto conf = options_.seams.config();
  const GateLines lines{"KX321-02", "Start counter, agent info",
                        "KX321-01", "Disable counter, agent info",
                        "KX321",    "process Recover"};
  RunGated(options_.seams, *conf, conf->CounterEnabledAgentInfo_, lines, [&] { Run(*conf, pack); });
}

void TaskAgentInfo::Run(const config::Config& conf, pack::CounterPack1& pack) {
  const int64_t now = options_.seams.clock->SystemNow();
  if (now >= next_time_) {
    // Integer division drops the part hour: 7500000 becomes 7200000, plus 3600000 gives 10800000.
    // The time moves on before the lookup, so a turn that finds no stored pack waits for the next
    // hour too.
    next_time_ = now / kHourMs * kHourMs + kHourMs;
    if (const auto stored = options_.boot_info(); stored != nullptr) {
      auto info = CopyParamPack(*stored);
      info->Id = 2;
      info->header.Time = now;
      // The text is taken before the send, because the pack is moved away there.
      const std::string text = info->ToString();
      options_.seams.send(std::move(info));
      options_.seams.info("KX321-03", "CounterStaticAgentBootInfo" + text);
    }
  }

  const kube::ContainerInfo container = options_.container();
  if (container.key != 0) {
    pack.ContainerKey = container.key;
    options_.send_text(contract::TextKind::kDockerId, container.id);
  }

  SendName(conf, now);
}

void TaskAgentInfo::SendName(const config::Config& conf, int64_t now) {
  // With the last pass at 1000000, a turn at 1299999 returns and one at 1300000 goes on. The stamp
  // is set even if every text below turns out empty.
  if (now - last_name_sent_ < kNameIntervalMs) return;
  last_name_sent_ = now;
  const auto identity = options_.identity();
  if (identity != nullptr && !identity->ONAME.empty()) {
    options_.add_hash_text(contract::TextKind::kOname, identity->OID, identity->ONAME);
  }
  if (conf.OKIND != 0 && !conf.OKIND_NAME.empty()) {
    options_.add_hash_text(contract::TextKind::kOkindName, conf.OKIND, conf.OKIND_NAME);
  }
  if (conf.ONODE != 0 && !conf.ONODE_NAME.empty()) {
    options_.add_hash_text(contract::TextKind::kOnodeName, conf.ONODE, conf.ONODE_NAME);
  }
  if (!conf.MtraceSpec.empty()) {
    options_.add_hash_text(contract::TextKind::kMtraceSpec, conf.MtraceSpecHash, conf.MtraceSpec);
  }
}

}  // namespace tarvek::agent::counter
