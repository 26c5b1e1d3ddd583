// What the control handler reaches outside itself, one callable each, so that tests drive the
// commands with a record of their own and capture what is sent and logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/active/active_env.h"
#include "agent/config/store.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/dotnet/module_dependency.h"
#include "agent/intake/udp_receiver.h"
#include "agent/meter/meter_self.h"
#include "agent/net/tcp_link.h"
#include "agent/topology/status_detector.h"
#include "agent/util/logutil/log_view.h"
#include "common/base/bytes.h"
#include "common/base/result.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/value/map_value.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::control {

using LogFn = std::function<void(std::string_view code, std::string_view text)>;

// Everything the handler reaches outside itself. Every member is required.
struct ControlEnv {
  config::ConfigFn config;
  dateutil::Clock* clock = nullptr;  // not owned
  LogFn print;                       // rate-limited per code (the "KX211-0x" lines)
  LogFn info;                        // never dropped ("[DEBUG]" lines, the end of the task)

  // The receive channel: makes sure the receiver task runs; takes the next pack, waiting up to
  // timeout_ms (null when none came).
  std::function<void()> start_receiver;
  std::function<pack::PackPtr(int64_t timeout_ms)> take;
  // Optional: ends a take in progress and makes every later one return at once (the handler
  // calls it when it is cancelled, for good). With it, a take may wait long: nothing has to look
  // at the cancellation in between.
  std::function<void()> release_take;
  // Sends a reply (SendSecureFlush, flush on).
  std::function<void(std::unique_ptr<pack::ParamPack>)> send;

  // The configuration file: its path, the rewrite with new values of some keys, and the
  // replacement by a whole text (the error text or nothing, and the keys refused).
  std::function<std::string()> conf_file;
  std::function<void(const std::map<std::string, std::string>&)> set_values;
  std::function<config::TextReplacement(std::string_view text)> replace_conf_text;

  // GET_ENV: the process environment, the boot-information pack (null before boot sent it) and
  // the PHP program's settings.
  std::function<std::vector<std::pair<std::string, std::string>>()> environ;
  std::function<std::shared_ptr<const pack::ParamPack>()> boot_info;
  std::function<std::map<std::string, std::string>()> php_info;

  // AGENT_LOG_LIST and AGENT_LOG_READ.
  std::function<std::shared_ptr<value::MapValue>()> log_files;
  std::function<std::optional<logutil::LogData>(std::string_view name, int64_t position,
                                                int64_t length)>
      read_log;

  // GET_ACTIVE_TRANSACTION_LIST: the "active" map.
  std::function<std::shared_ptr<value::MapValue>()> active_tx_list;
  // GET_TOPOLOGY: the host's connection node, serialised.
  std::function<Bytes()> topology;
  // AGENT_STAT: the self-meter's figures.
  std::function<std::shared_ptr<value::MapValue>()> self_stat;

  // A text command to the language side over the transport it uses (datagram or unix socket).
  std::function<void(int32_t code, int64_t id, std::span<const int64_t> numbers)> send_session;
  // MODULE_DEPENDENCY: the PHP modules; the .NET side's answers collected over their window.
  std::function<std::map<std::string, std::string>()> php_modules;
  std::function<std::map<std::string, std::string>()> collect_modules;
  // Runs a configured shell line (the restart commands).
  std::function<Result<std::string>(std::string_view line)> shell;
};

// What the agent's env reads and drives, none of it owned; all of it outlives the env.
struct ControlSources {
  net::TcpLink& link;          // its receive channel, whose tasks start_receiver starts
  config::ConfigStore& store;  // its record, file and rewrites
  const topology::StatusDetector& detector;  // the topology
  dotnet::ModuleDependencyChannel& modules;  // the .NET modules
  const counter::CounterStaticAgentBootInfo& boot_info;
  intake::Receiver& receiver;       // SendSession
  const active::ActiveEnv& active;  // the active-transaction list
  meter::MeterSelf& self;           // the self-meter's figures
  data::Sender& sender;             // the replies
};

// The agent's env over `sources`, with the system clock, the agent log, the sender's
// SendSecureFlush, the environment facade, the PHP program, the log viewer and the shell.
ControlEnv ProcessControlEnv(const ControlSources& sources);

}  // namespace tarvek::agent::control
