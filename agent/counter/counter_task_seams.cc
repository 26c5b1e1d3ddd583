/*
 * Wires the seams of the activity counter tasks and turns a fault in a task's work into a log
 * line. RunGated settles the gate, then hands the work to Recovering, which catches whatever the
 * work throws, so the caller can go on to its next task. The send closure holds a reference to the
 * sender, not a copy.
 */
#include "agent/counter/counter_task_seams.h"

#include <exception>
#include <string>

#include "agent/data/send.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {

CounterTaskSeams ProcessCounterTaskSeams(config::ConfigFn config, data::Sender& sender) {
  return CounterTaskSeams{std::move(config), &dateutil::SystemClock(), data::ProcessPrintln(),
                          data::ProcessInfoln(),
                          [&sender](pack::PackPtr p) { sender.Send(std::move(p)); }};
}

const CounterTaskSeams& CheckedCounterTaskSeams(const CounterTaskSeams& seams) {
  CHECK(seams.config != nullptr && seams.clock != nullptr && seams.print != nullptr &&
        seams.info != nullptr && seams.send != nullptr);
  return seams;
}

void Recovering(const data::LogFn& print, std::string_view code, std::string_view text,
                const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& fault) {
    // Nothing is put between the two texts, so `text` must bring its own trailing space.
    print(code, std::string(text) + fault.what());
  } catch (...) {
    print(code, std::string(text) + "unknown fault");
  }
}

void RunGated(const CounterTaskSeams& seams, const config::Config& conf, bool gate,
              const GateLines& lines, const std::function<void()>& work) {
  if (!gate) {
    // The return stands outside the log test: a closed gate skips the work whether or not the line
    // is logged.
    if (conf.CounterLogEnabled) seams.print(lines.disable_code, lines.disable);
    return;
  }
  if (conf.CounterLogEnabled) seams.print(lines.start_code, lines.start);
  Recovering(seams.print, lines.recover_code, lines.recover, work);
}

}  // namespace tarvek::agent::counter
