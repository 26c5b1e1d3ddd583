/*
 * Drives the statistics tables from one background task. Each turn compares the current period
 * number with the last one flushed; when it differs, every table is sent, or cleared if statistics
 * are off, and the task pauses before sleeping to the next minute mark. Shutdown clears the tables
 * once, whichever path reaches it first. A fault in one table is logged and does not stop the
 * others.
 */
#include "agent/stat/timing_sender.h"

#include <string>
#include <utility>

#include "common/base/check.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::agent::stat {
namespace {

constexpr int64_t kPollMs = 1000;
constexpr int64_t kPauseMs = 30000;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kFiveMinutesMs = 300000;

TimingSender::Options& Checked(TimingSender::Options& o) {
  CHECK(o.seams.config && o.seams.clock != nullptr && o.seams.print && o.seams.info)
      << "TimingSender without its seams";
  for (const TimingTable& t : o.tables) {
    CHECK(t.send && t.clear) << "TimingSender table " << t.name << " without send or clear";
  }
  return o;
}

}  // namespace

// Checked runs on the whole options before anything is moved out of them. last_ starts at the
// current period, so the first flush waits for a period change instead of happening at startup.
TimingSender::TimingSender(Options options)
    : seams_(std::move(Checked(options).seams)),
      tables_(std::move(options.tables)),
      base_time_(dateutil::GetDateTimeHelper("")->BaseTime()),
      last_(PeriodNumber(seams_.config()->Stat1MEnabled)),
      task_(task::TaskOptions{
          .name = "timing-sender",
          .clock = seams_.clock,
          .turn = [this] { return Poll(); },
          .on_fault =
              [this](const std::exception& fault) {
                // A fault that escapes a turn is logged and the turn is tried again after one
                // second.
                TableFault(fault);
                return task::Next::Wait(kPollMs);
              },
          .on_exit = [this] { ShutdownTables(); },
          .interrupt = nullptr,
          .first_wait_ms = kPollMs,
      }) {}

// The task's callbacks capture this, so the task must be joined before the members are destroyed.
TimingSender::~TimingSender() { Stop(); }

void TimingSender::Start() { task_.Start(); }

void TimingSender::Run() { task_.Wake(); }

task::Next TimingSender::Turn() { return task_.RunTurn(); }

void TimingSender::Stop() {
  task_.Stop();
  task_.Join();
}

task::Next TimingSender::Poll() {
  MutexLock lock(turn_mu_);
  auto conf = seams_.config();
  // Tested before the period check, so a shutdown clears the unfinished period instead of sending
  // it.
  if (conf->Shutdown) {
    ShutdownTables();
    return task::Next::End();
  }
  // Switching the period length usually changes the number too: 600000 ms after the base is period
  // 10 by minutes but 2 by five minutes, so the next turn flushes.
  const int64_t now = PeriodNumber(conf->Stat1MEnabled);
  if (now != last_) {
    Flush(conf->StatEnabled);
    last_ = now;
    // last_ is already updated, so the period just flushed is not flushed again after the pause.
    // The configuration is read anew below because it may have changed during the wait.
    if (!task_.Pause(kPauseMs)) return task::Next::End();
    conf = seams_.config();
    if (conf->Shutdown) {
      ShutdownTables();
      return task::Next::End();
    }
  }
  // Periods end on minute marks: nothing changes before the next one but the configuration,
  // whose reload wakes the task.
  return task::Next::Wait(ToNextMinute());
}

int64_t TimingSender::ToNextMinute() const {
  return dateutil::ToNextMark(seams_.clock->Now() - base_time_, kMinuteMs);
}

int64_t TimingSender::PeriodNumber(bool one_minute) const {
  // Integer division makes a period start exactly on its mark: with five minutes, 299999 ms gives
  // 0 and 300000 ms gives 1.
  return (seams_.clock->Now() - base_time_) / (one_minute ? kMinuteMs : kFiveMinutesMs);
}

void TimingSender::Flush(bool stat_enabled) {
  if (!stat_enabled) {
    // Clearing keeps counts gathered while statistics are off from being sent once they are turned
    // on again.
    for (const TimingTable& t : tables_) {
      try {
        t.clear();
      } catch (const std::exception& fault) {
        TableFault(fault);
      }
    }
    return;
  }
  const int64_t now = seams_.clock->Now();
  // Rounds down to the minute, so a turn that wakes late still stamps the mark: 125000 becomes
  // 120000. All tables of one flush share this stamp.
  const int64_t stamp = now - now % kMinuteMs;
  // A fault of one table leaves the others to this flush: a table left with its data would send
  // two periods under the next stamp.
  for (const TimingTable& t : tables_) {
    try {
      t.send(stamp);
    } catch (const std::exception& fault) {
      TableFault(fault);
    }
  }
}

void TimingSender::ShutdownTables() {
  // Both Poll and the task's on_exit can come here; the exchange lets only the first caller log
  // and clear.
  if (shut_down_.exchange(true)) return;
  seams_.info("KX211-08", "Shutdown TimingSender");
  for (const TimingTable& t : tables_) {
    try {
      t.clear();
    } catch (const std::exception& fault) {
      TableFault(fault);
    }
  }
}

void TimingSender::TableFault(const std::exception& fault) {
  seams_.print("KX541", std::string("TimingSender run:for: ") + fault.what());
}

TimingSender::Options ProcessTimingSenderOptions(config::ConfigFn config,
                                                 std::vector<TimingTable> tables) {
  TimingSender::Options o;
  // The flusher sends, zips and offers nothing itself: its tables hold their own seams.
  o.seams.config = std::move(config);
  o.seams.clock = &dateutil::SystemClock();
  o.seams.print = data::ProcessPrintln();
  o.seams.info = data::ProcessInfoln();
  o.tables = std::move(tables);
  return o;
}

}  // namespace tarvek::agent::stat
