// Seams for the two-key statistics tables that keep what the tables hand out (packs sent or
// zipped, dictionary texts, log lines), and a plain view of a StatGeneralPack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/list/any_list.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::stat::testing {

struct HashText {
  uint8_t kind = 0;  // the kind's wire byte
  int32_t hash = 0;
  std::string text;
  bool operator==(const HashText&) const = default;
};

struct LogLine {
  std::string code;
  std::string text;
};

// A pack as rows of numbers: columns "name:I" or "name:L" joined by blanks, rows in order.
struct PackView {
  int16_t type = 0;
  std::string id;
  int64_t time = 0;
  int64_t data_start = 0;
  std::string columns;
  std::vector<std::vector<int64_t>> rows;
};

inline PackView View(const std::shared_ptr<pack::Pack>& p) {
  PackView v;
  auto* g = dynamic_cast<pack::StatGeneralPack*>(p.get());
  if (g == nullptr) return v;
  v.type = g->GetPackType();
  v.id = g->Id;
  v.time = g->GetTime();
  v.data_start = g->DataStartTime;
  auto table = g->GetDataTable();
  std::vector<list::AnyListPtr> lists;
  for (const std::string& name : table->KeyArray()) {
    list::AnyListPtr column = table->Get(name);
    if (!v.columns.empty()) v.columns += " ";
    v.columns += name + (column->GetType() == list::kLongList ? ":L" : ":I");
    lists.push_back(std::move(column));
  }
  const int64_t n = lists.empty() ? 0 : lists[0]->Size();
  for (int64_t i = 0; i < n; ++i) {
    std::vector<int64_t> row;
    for (const auto& column : lists) row.push_back(column->GetLong(i));
    v.rows.push_back(std::move(row));
  }
  return v;
}

// The tables' seams over a configuration record the test changes, a manual clock, and lists of
// what the tables handed out. on_send and on_zip run after a pack was kept, outside the lock.
class Capture {
 public:
  explicit Capture(const std::function<void(config::Config&)>& change = nullptr) {
    SetConfig(change);
  }

  // The key defaults changed by `change`, from now on.
  void SetConfig(const std::function<void(config::Config&)>& change) {
    auto next = agent::testing::ConfigWith(change);
    MutexLock guard(mu_);
    config_ = std::move(next);
  }

  StatSeams Seams() {
    StatSeams s;
    s.config = [this] {
      MutexLock guard(mu_);
      return config_;
    };
    s.clock = &clock_;
    s.send = [this](pack::PackPtr p) { Keep(sent_, std::move(p), on_send); };
    s.zip = [this](pack::PackPtr p) { Keep(zipped_, std::move(p), on_zip); };
    s.send_hash_text = [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      MutexLock guard(mu_);
      texts_.push_back({contract::WireByte(kind), hash, std::string(text)});
    };
    s.print = [this](std::string_view code, std::string_view text) {
      MutexLock guard(mu_);
      logs_.push_back({std::string(code), std::string(text)});
    };
    s.info = s.print;
    return s;
  }

  std::vector<std::shared_ptr<pack::Pack>> Sent() const {
    MutexLock guard(mu_);
    return sent_;
  }
  std::vector<std::shared_ptr<pack::Pack>> Zipped() const {
    MutexLock guard(mu_);
    return zipped_;
  }
  std::vector<HashText> Texts() const {
    MutexLock guard(mu_);
    return texts_;
  }
  std::vector<LogLine> Logs() const {
    MutexLock guard(mu_);
    return logs_;
  }

  // Set before the table is used from other threads.
  std::function<void()> on_send;
  std::function<void()> on_zip;

 private:
  void Keep(std::vector<std::shared_ptr<pack::Pack>>& into, pack::PackPtr p,
            const std::function<void()>& then) {
    {
      MutexLock guard(mu_);
      into.push_back(std::move(p));
    }
    if (then) then();
  }

  dateutil::ManualClock clock_{1'700'000'000'000};
  mutable Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> sent_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<pack::Pack>> zipped_ GUARDED_BY(mu_);
  std::vector<HashText> texts_ GUARDED_BY(mu_);
  std::vector<LogLine> logs_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::stat::testing
