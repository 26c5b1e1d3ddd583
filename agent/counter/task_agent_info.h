// TaskAgentInfo: the agent's boot information, its container key and its identity texts.
//
// 1. Boot information: at the first window at or after `nextTime` (made as the local clock at
//    creation plus 300000 ms), a copy of the stored boot-information pack with Id 2 and Time =
//    the local clock leaves through the send entry point and "KX321-03" logs its text (never
//    dropped); `nextTime` then moves to the next whole epoch hour. The stored pack is shared and
//    never changed; while none is stored the turn sends nothing.
// 2. In a container (key not 0): ContainerKey of the pack = the key, and the container id is
//    offered as a text of kind 60.
// 3. Identity texts, at the first window and then at most every 300000 ms of the local clock:
//    object name under the object id (kind 13), kind name under OKIND (57, OKIND not 0), node
//    name under ONODE (63, ONODE not 0), mtrace_spec under its hash (53); each only when its text
//    is not empty.
//
// Gate "_counter_enabled_agentinfo"; lines KX321-02 / KX321-01; faults "KX321" "process Recover".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/counter/agent_boot_info.h"
#include "agent/counter/counter_task_seams.h"
#include "agent/counter/task.h"
#include "agent/data/data_text.h"
#include "agent/kube/container.h"
#include "agent/secure/security_master.h"
#include "common/lang/pack/param_pack.h"
#include "contract/text_kind.h"

namespace tarvek::agent::counter {

class TaskAgentInfo final : public Task {
 public:
  static constexpr int64_t kFirstDelayMs = 300000;
  static constexpr int64_t kHourMs = 3600000;
  static constexpr int64_t kNameIntervalMs = 300000;

  struct Options {
    CounterTaskSeams seams;
    // All required.
    std::function<std::shared_ptr<const pack::ParamPack>()> boot_info;  // null while none
    std::function<kube::ContainerInfo()> container;
    std::function<std::shared_ptr<const secure::MasterState>()> identity;
    std::function<void(contract::TextKind kind, std::string text)>
        send_text;  // hash = CRC-32 of text
    std::function<void(contract::TextKind kind, int32_t hash, std::string text)> add_hash_text;
  };
  // The pack in `boot_info`, the identity of `container`, `master`'s identity, SendText and
  // AddHashText of `texts`, the seams over `sender` (all borrowed: they outlive the task), and
  // `config`.
  static Options ProcessOptions(const kube::ContainerClient& container,
                                const config::ConfigFn& config,
                                const secure::SecurityMaster& master,
                                const CounterStaticAgentBootInfo& boot_info, data::DataText& texts,
                                data::Sender& sender);

  explicit TaskAgentInfo(Options options);

  void Process(pack::CounterPack1& pack) override;
  const char* Name() const { return "TaskAgentInfo"; }

 private:
  void Run(const config::Config& conf, pack::CounterPack1& pack);
  void SendName(const config::Config& conf, int64_t now);

  const Options options_;
  int64_t next_time_;
  int64_t last_name_sent_ = 0;
};

// A copy of `source` sharing its values: header, Id, Request, Response and every entry in order.
std::unique_ptr<pack::ParamPack> CopyParamPack(const pack::ParamPack& source);

}  // namespace tarvek::agent::counter
