// CounterTaskSeams: what every counter task of the application's activity reads and writes
// besides its meters: the configuration, the clock, the two log families and the send entry
// point. ProcessCounterTaskSeams wires the agent's; a test hands its own.
//
// RunGated gives every task's Process the same shape: the gate key is read from the current
// record; off, the disable line is logged when `_counter_log_enabled` is on and nothing else
// happens; on, the start line is logged likewise and the work runs. A fault escaping the work is
// logged with the task's recovery line (print family, so rate-limited per code) and goes no
// further, so the window's other tasks still run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/config/store.h"
#include "agent/data/task_seams.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::counter {

struct CounterTaskSeams {
  config::ConfigFn config;                  // required; read at every window
  dateutil::Clock* clock = nullptr;         // required; not owned
  data::LogFn print;                        // required: rate-limited per code
  data::LogFn info;                         // required: never dropped
  std::function<void(pack::PackPtr)> send;  // required: Sender::Send
};

// `config`, the system clock, logutil Println / Infoln and the Send of `sender` (which outlives
// the seams).
CounterTaskSeams ProcessCounterTaskSeams(config::ConfigFn config, data::Sender& sender);

// The seams with every member present; a missing one is a broken contract.
const CounterTaskSeams& CheckedCounterTaskSeams(const CounterTaskSeams& seams);

// The log lines of one gated task: each a code and a text.
struct GateLines {
  std::string_view start_code, start;
  std::string_view disable_code, disable;
  std::string_view recover_code, recover;  // the fault's text follows `recover`
};

// Logs the disable line (gate off) or the start line and runs `work` (gate on); both lines only
// with `_counter_log_enabled`. A fault from `work` is logged as recover + its text.
void RunGated(const CounterTaskSeams& seams, const config::Config& conf, bool gate,
              const GateLines& lines, const std::function<void()>& work);

// Runs `work`, logging a fault it raises with `code` and `text` + the fault's text.
void Recovering(const data::LogFn& print, std::string_view code, std::string_view text,
                const std::function<void()>& work);

}  // namespace tarvek::agent::counter
