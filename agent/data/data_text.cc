/*
 * Passes texts from the callers' threads to the collector link in two stages joined by queue_. On
 * the caller's side SendHashText sifts repeats through told_ and then caches_, and puts what is
 * new on the queue. On the other side TakeAndBatch, run by the task or by Turn under turn_mu_,
 * drains the queue into buffer_pack_ and decides when SendBatch hands that pack to sent_.
 * ClearCaches links the stages again: once it has run, texts already told are let through once
 * more.
 */
#include "agent/data/data_text.h"

#include <exception>
#include <utility>

#include "agent/data/send.h"
#include "agent/net/tcp_session.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/util/dateutil/date_util.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::data {
namespace {

struct CacheRow {
  contract::TextKind div;
  int64_t size;
};

// The kinds with a cache of their own; every other kind uses the general cache (the last one).
constexpr std::array<CacheRow, DataText::kCacheCount - 1> kCacheRows = {{
    {contract::TextKind::kService, 2000},
    {contract::TextKind::kSql, 2000},
    {contract::TextKind::kDbUrl, 1000},
    {contract::TextKind::kHttpcUrl, 2000},
    {contract::TextKind::kError, 1000},
    {contract::TextKind::kMethod, 5000},
    {contract::TextKind::kStackElements, 20000},
    {contract::TextKind::kReferer, 1000},
    {contract::TextKind::kUserAgent, 2000},
    {contract::TextKind::kHttpcHost, 2000},
    {contract::TextKind::kMessage, 2000},
    {contract::TextKind::kLogin, 1000},
    {contract::TextKind::kSqlParam, 1000},
    {contract::TextKind::kHttpDomain, 1000},
    {contract::TextKind::kMtraceSpec, 1000},
    {contract::TextKind::kMtraceCallerUrl, 1000},
}};
constexpr int kGeneralCache = DataText::kCacheCount - 1;
constexpr int64_t kGeneralCacheSize = 1000;

// The result is the row's position, so kService gives 0, kMtraceCallerUrl 15, and a kind without a
// row 16. The same index serves caches_ and told_, which must stay parallel.
int CacheIndex(contract::TextKind div) {
  for (size_t i = 0; i < kCacheRows.size(); ++i) {
    if (kCacheRows[i].div == div) return static_cast<int>(i);
  }
  return kGeneralCache;
}

// Runs inside the initializer of config_, the first member, so that all seams are checked before
// one is moved out or the clock pointer is dereferenced.
DataText::Options& Checked(DataText::Options& o) {
  CHECK(o.config) << "DataText without a config seam";
  CHECK(o.clock != nullptr) << "DataText without a clock";
  CHECK(o.last_connected) << "DataText without a last_connected seam";
  CHECK(o.sent) << "DataText without a sent seam";
  CHECK(o.print && o.info) << "DataText without a log seam";
  return o;
}

}  // namespace

DataText::DataText(Options options)
    : config_(std::move(Checked(options).config)),
      clock_(*options.clock),
      last_connected_(std::move(options.last_connected)),
      sent_(std::move(options.sent)),
      print_(std::move(options.print)),
      info_(std::move(options.info)),
      take_timeout_ms_(options.take_timeout_ms),
      idle_until_due_(options.idle_until_due),
      queue_(config_()->QueueTextSize, &clock_),
      buffer_pack_(pack::NewTextPack()),
      task_(task::TaskOptions{
          .name = "data-text",
          .clock = &clock_,
          .turn =
              [this] {
                if (config_()->Shutdown) return task::Next::End();
                // Took the last text queued: rest, so the next ones come as a batch.
                if (TakeAndBatch() && queue_.Size() == 0) return task::Next::Rest();
                // Either texts are still queued or the take came back empty. The next turn does
                // its own waiting in the take.
                return task::Next::Now();
              },
          .on_fault =
              [this](const std::exception& e) {
                print_("KX10701", std::string(" Recover:") + e.what());
                return task::Next::Now();
              },
          .on_exit =
              [this] {
                info_("KX211-05", "Shutdown DataText");
                ClearCaches();
              },
          .interrupt = [this] { queue_.ReleaseTakers(); },
          .rest = task::RestOn(queue_),
      }) {
  // The general cache has no row in kCacheRows, so its size must be chosen before the table is
  // indexed: index 16 would be past the end.
  for (int i = 0; i < kCacheCount; ++i) {
    caches_[i] = std::make_unique<hmap::BoundedIntSet>(
        static_cast<size_t>(i == kGeneralCache ? kGeneralCacheSize : kCacheRows[i].size));
  }
  const auto conf = config_();
  // Whole hours since the epoch: 7,200,000 ms gives 2, and so does each time up to 10,799,999.
  // Starting from the current hour keeps the first turn from resetting the caches without cause.
  last_date_ = clock_.Now() / kHourMs;
  last_sent_ = clock_.Now();
  text_reset_ = conf->TextReset;
  if (conf->QueueLogEnabled)
    print_("KX10701-01", "textQueue=" + std::to_string(conf->QueueTextSize));
}

DataText::~DataText() { Stop(); }

hmap::BoundedIntSet& DataText::CacheOf(contract::TextKind div) const {
  return *caches_[CacheIndex(div)];
}

bool DataText::Cached(contract::TextKind div, int32_t hash) const {
  return CacheOf(div).Contains(hash);
}

void DataText::SendHashText(contract::TextKind div, int32_t hash, std::string_view text) {
  const int index = CacheIndex(div);
  hmap::RecentCodesOf<1024>& told = told_[index];
  if (told.Holds(hash)) return;  // told since the last clearing
  hmap::BoundedIntSet& cache = *caches_[index];
  if (cache.Add(hash)) {
    // Copied only here, once the text is known to be new.
    if (!AddHashText(div, hash, std::string(text))) {
      cache.Remove(hash);
      return;
    }
  }
  // Also reached when the cache already held the hash, which puts back an entry that the table in
  // front had lost.
  told.Record(hash);
}

bool DataText::AddHashText(contract::TextKind div, int32_t hash, std::string text) {
  return queue_.Put(std::make_shared<pack::TextRec>(
      pack::TextRec{contract::WireByte(div), hash, std::move(text)}));
}

void DataText::Start() { task_.Start(); }

void DataText::Run() { queue_.WakeTakers(); }

void DataText::Turn() { task_.RunTurn(); }

bool DataText::TakeAndBatch() {
  MutexLock lock(turn_mu_);
  const bool idle = idle_until_due_ && buffer_pack_->records.empty();
  int64_t wait = take_timeout_ms_;
  if (idle) {
    // Ending the wait at the hour lets the reset below run on time even when no text arrives. At
    // 30 seconds before the hour the wait is 30,000 ms.
    wait = dateutil::ToNextMark(clock_.Now(), kHourMs);
  }
  // Every text queued is taken at once: one lock and one look at the clock and the link per
  // batch of texts, not per text.
  taken_.clear();
  const bool took = queue_.DrainTimeout(wait, taken_);
  // The first texts after a long idle wait: the interval starts with them.
  if (idle && took) last_sent_ = clock_.Now();
  for (const std::shared_ptr<pack::TextRec>& rec : taken_) {
    // The size is read before the next line moves the record's text away.
    buffered_length_ += static_cast<int64_t>(rec->Text.size());
    buffer_pack_->AddText(std::move(*rec));
    // Tested after the text is added, so a batch can exceed the limit by part of its last text:
    // 102,000 bytes buffered and a text of 1,000 leave together as 103,000. The link's state is
    // not considered here, and the remaining texts go into the fresh pack.
    if (buffered_length_ >= kMaxBufferedBytes) SendBatch(clock_.Now());
  }
  taken_.clear();
  // Read again because the take may have waited for long.
  const int64_t now = clock_.Now();
  // While the link is down or nothing is buffered, the interval keeps starting over, so texts held
  // through an outage wait a full interval after the link returns.
  if (last_connected_() <= 0 || buffer_pack_->records.empty()) {
    last_sent_ = now;
  } else if (WrapSub(now, last_sent_) >= kSendIntervalMs) {
    SendBatch(now);
  }
  const int64_t hour = now / kHourMs;
  const int32_t reset = config_()->TextReset;
  // Tested for inequality, so a clock set back across an hour also resets the caches. The buffered
  // texts then leave whatever the interval or the link says.
  if (hour != last_date_ || reset != text_reset_) {
    last_date_ = hour;
    text_reset_ = reset;
    if (!buffer_pack_->records.empty()) SendBatch(now);
    ClearCaches();
    print_("KX10702", " Text Map Reset");
  }
  return took;
}

// The buffer is replaced and the counters reset before sent_ runs, so that a throwing sent_ leaves
// a valid empty pack for the next turn. buffer_pack_ must not stay null, since TakeAndBatch
// dereferences it unchecked.
void DataText::SendBatch(int64_t now) {
  last_sent_ = now;
  std::unique_ptr<pack::TextPack> batch = std::move(buffer_pack_);
  buffer_pack_ = pack::NewTextPack();
  buffered_length_ = 0;
  sent_(std::move(batch));
}

void DataText::SendText(contract::TextKind div, std::string text) {
  const int32_t hash = hash::HashStr(text);
  SendHashText(div, hash, text);
}

void DataText::ClearCaches() {
  for (auto& told : told_) told.Clear();
  for (auto& cache : caches_) cache->Clear();
}

void DataText::Stop() {
  task_.Stop();
  task_.Join();
}

DataText::Options ProcessDataTextOptions(ConfigFn config, Sender& sender) {
  DataText::Options o;
  o.config = std::move(config);
  o.clock = &dateutil::SystemClock();
  o.last_connected = [&sender] { return sender.LastConnectedTime(); };
  // Sent stamps identity and time and sets the flush mark, so the batches are handed over without
  // them.
  o.sent = [&sender](pack::PackPtr p) { sender.Sent(std::move(p)); };
  o.print = ProcessPrintln();
  o.info = ProcessInfoln();
  o.idle_until_due = true;
  return o;
}

}  // namespace tarvek::agent::data
