/*
 * Gathers packs into batches and sends each batch as one ZipPack, with a ZipBatcherKind supplying
 * whatever differs between batchers. Add serializes a pack on the caller's thread, reserves its
 * bytes and queues it; a turn takes one item at a time, appends it to buffer_, and calls
 * SendAndClear when the batch is big enough, old enough or the queue falls idle. The two sides
 * share the queue, its byte count and the drop counters, while the open batch belongs to the turn
 * under turn_mu_. Bytes reserved in Add are given back when a turn takes the item or when the
 * queue refuses it.
 */
#include "agent/data/zip_pack_thread.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "agent/config/observer.h"
#include "agent/data/send.h"
#include "common/base/arith.h"
#include "common/base/check.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::agent::data {
namespace {

// A plain cast would wrap: 3,000,000,000 would become -1,294,967,296, whereas the clamp gives
// 2,147,483,647. Negative sizes within int's range pass unchanged.
int Capacity(int64_t size) {
  return static_cast<int>(
      std::clamp<int64_t>(size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const ZipBatcherKind& Checked(const ZipBatcherKind& kind) {
  CHECK(kind.settings && kind.send && kind.fault_line && kind.progress_line)
      << kind.name << " without a kind function";
  // Only kinds that drop need this function: ReportDropped returns before calling it for the
  // others.
  CHECK(kind.refused != ZipRefused::kDrop || kind.dropped_line)
      << kind.name << " without a dropped line";
  return kind;
}

ZipBatcher::Options& Checked(const ZipBatcherKind& kind, ZipBatcher::Options& o) {
  CHECK(o.config) << kind.name << " without a config seam";
  CHECK(o.clock != nullptr) << kind.name << " without a clock";
  CHECK(o.sender != nullptr) << kind.name << " without a sender";
  CHECK(o.zip) << kind.name << " without a zip seam";
  CHECK(o.print && o.info) << kind.name << " without a log seam";
  return o;
}

// StampIdentity, then queued plain on the low level without flush.
void QueueLowPlain(Sender& sender, pack::PackPtr pack) {
  // QueuePack adds no identity, so the stamp has to come first. Going this way also keeps
  // encrypt_level out of the choice of flag.
  sender.StampIdentity(*pack);
  sender.QueuePack(QueueLevel::kLow, net::SecurityFlag::kPlain, std::move(pack), false);
}

ZipLine FaultKX111(const std::exception&) {
  return ZipLine{.info = false, .code = "KX111", .text = ""};
}

// Two separate waits: TraceZipMaxWait2Time is how long a turn waits for a pack, while
// TraceZipMaxWaitTime, set in ProfileZipSettings, limits the age of a batch.
ZipSettings StatisticsSettings(const config::Config& c) {
  return internal::ProfileZipSettings(c, c.TraceZipMaxWait2Time);
}

ZipLine StatisticsLine(const ZipProgress& p) {
  return ZipLine{.info = true, .code = internal::ZipSentText("ZipPackTrhead ", p), .text = ""};
}

}  // namespace

namespace internal {

ZipBatcherKind ProfileZipKind(std::string_view name, std::string_view task_name,
                              ZipSettings (*settings)(const config::Config&),
                              ZipLine (*progress_line)(const ZipProgress&),
                              std::string_view shutdown_code, std::string_view shutdown_text) {
  return ZipBatcherKind{
      .name = name,
      .task_name = task_name,
      .settings = settings,
      .idle_wait_floor = 1,
      .observe = true,
      .only_type = 0,
      .refused = ZipRefused::kSendAlone,
      .send = &QueueLowPlain,
      .fault_line = &FaultKX111,
      .zip_error_code = "KX11111",
      .zip_error_prefix = "Error dozip ",
      .progress_line = progress_line,
      .dropped_line = nullptr,
      .shutdown_code = shutdown_code,
      .shutdown_text = shutdown_text,
  };
}

// A queue_max_bytes of 0 switches off the byte limit in ReserveBytes, leaving only the queue's
// capacity to refuse packs.
ZipSettings ProfileZipSettings(const config::Config& c, int64_t idle_wait) {
  return ZipSettings{
      .queue_size = c.TraceZipQueueSize,
      .queue_max_bytes = 0,
      .idle_wait = idle_wait,
      .batch_age = c.TraceZipMaxWaitTime,
      .max_buffer_size = c.TraceZipMaxBufferSize,
      .min_size = c.TraceZipMinSize,
      .debug = c.DebugTraceZipEnabled,
      .debug_interval = c.DebugTraceZipInterval,
  };
}

// With 3 batches sent, 40 records, 9000 raw and 1200 stored bytes and an empty queue, the visible
// line after the prefix is "zip_sent=3 records=40 | 9000=>1200 queue=0", coloured green by the
// escape codes.
std::string ZipSentText(std::string_view prefix, const ZipProgress& p) {
  std::string line =
      std::string(prefix) + "\x1b[32mzip_sent=" + std::to_string(p.zip_sent) + ZipFigures(p);
  if (p.no_zip_sent > 0) line += " no_zip_sent=" + std::to_string(p.no_zip_sent);
  return line + "\x1b[0m";
}

}  // namespace internal

std::string ZipFigures(const ZipProgress& p) {
  return " records=" + std::to_string(p.records) + " | " + std::to_string(p.raw) + "=>" +
         std::to_string(p.stored) + " queue=" + std::to_string(p.queue);
}

const ZipBatcherKind ZipPackThread::kKind =
    internal::ProfileZipKind("ZipPackThread", "zip-pack", &StatisticsSettings, &StatisticsLine,
                             "KX211D-01", "Shutdown ZipPackThread");

ZipBatcher::ZipBatcher(const ZipBatcherKind& kind, Options options)
    : kind_(Checked(kind)),
      config_(std::move(Checked(kind, options).config)),
      clock_(*options.clock),
      sender_(*options.sender),
      zip_(std::move(options.zip)),
      print_(std::move(options.print)),
      info_(std::move(options.info)),
      queue_(0, &clock_),
      task_(task::TaskOptions{
          .name = std::string(kind.task_name),
          .clock = &clock_,
          .turn =
              [this] {
                if (config_()->Shutdown) return task::Next::End();
                const TurnEnd end = TakeAndBatch();
                if (end == TurnEnd::kStop) return task::Next::End();
                // Took the last pack queued: rest, so the next ones come as a batch.
                if (end == TurnEnd::kTook && queue_.Size() == 0) return task::Next::Rest();
                return task::Next::Now();
              },
          .on_fault =
              [this](const std::exception& fault) {
                Log(kind_.fault_line(fault));
                return task::Next::Now();
              },
          .on_exit = [this] { info_(kind_.shutdown_code, kind_.shutdown_text); },
          .interrupt = [this] { queue_.ReleaseTakers(); },
          .rest = task::RestOn(queue_),
      }) {
  // The queue was built with capacity 0, so the configured bounds go in before the task can start.
  SetBounds(kind_.settings(*config_()));
  if (options.start_task) task_.Start();
}

ZipBatcher::~ZipBatcher() { Stop(); }

void ZipBatcher::Start() { task_.Start(); }

// Called from Run while other threads add packs, hence the atomic store. A lowered byte limit
// affects later reservations only; bytes already reserved stay.
void ZipBatcher::SetBounds(const ZipSettings& s) {
  queue_.SetCapacity(Capacity(s.queue_size));
  max_bytes_.store(s.queue_max_bytes);
}

void ZipBatcher::Add(pack::PackPtr pack) {
  if (!pack) return;
  if (kind_.only_type != 0 && pack->GetPackType() != kind_.only_type) return;
  auto item = std::make_unique<Queued>();
  // The batch's age is measured from pack times, so the time is kept beside the bytes.
  item->time = pack->GetTime();
  try {
    item->bytes = pack::ToBytesPack(*pack);
  } catch (const std::exception& fault) {
    Log(kind_.fault_line(fault));
    return;
  }
  const auto n = static_cast<int64_t>(item->bytes.size());
  // Reserved before the item is queued: a turn could otherwise take it and subtract its bytes
  // before they were added. The pack itself is kept until now because Refuse may still have to
  // send it.
  if (!ReserveBytes(n)) {
    Refuse(std::move(pack), true);
    return;
  }
  if (!queue_.Put(std::move(item))) {
    queue_bytes_.fetch_sub(n);
    Refuse(std::move(pack), false);
  }
}

// With a limit of 1000 and 900 held, 100 more bytes fit and 200 do not. When nothing is held a
// pack of any size is let in, since one above the limit could otherwise never pass. Comparing with
// max - held avoids the overflow that held + n could cause.
bool ZipBatcher::ReserveBytes(int64_t n) {
  const int64_t max = max_bytes_.load();
  int64_t held = queue_bytes_.load();
  do {
    if (max > 0 && held > 0 && n > max - held) return false;
  } while (!queue_bytes_.compare_exchange_weak(held, held + n));
  return true;
}

void ZipBatcher::Refuse(pack::PackPtr pack, bool by_bytes) {
  if (kind_.refused == ZipRefused::kSendAlone) {
    // Send chooses level and flag from encrypt_level, so a pack sent alone can take another route
    // than its batch would have.
    sender_.Send(std::move(pack));
    no_zip_sent_.fetch_add(1);
    return;
  }
  dropped_.fetch_add(1);
  if (by_bytes) dropped_by_bytes_.fetch_add(1);
}

void ZipBatcher::Run() {
  SetBounds(kind_.settings(*config_()));
  queue_.WakeTakers();
}

void ZipBatcher::Turn() { task_.RunTurn(); }

ZipBatcher::TurnEnd ZipBatcher::TakeAndBatch() {
  MutexLock lock(turn_mu_);
  const auto conf = config_();
  // Read once per turn, so that the wait, the append and the send follow the same settings.
  const ZipSettings s = kind_.settings(*conf);
  // A configured wait below 1 is replaced by the kind's floor, which is 1 for the kinds made by
  // ProfileZipKind.
  int64_t wait = s.idle_wait >= 1 ? s.idle_wait : kind_.idle_wait_floor;
  // Nothing open and no drop left to report: only a pack, a reload (Run, for the kinds that
  // observe) or Stop can give the turn work, and each ends the wait. The configuration's shutdown
  // flag is followed by the agent's Stop, which stops every batcher.
  if (pack_count_ == 0 && dropped_.load() == reported_dropped_) {
    wait = kIdleTakeMs;
  }
  QueuedPtr item = queue_.GetTimeout(wait);
  TurnEnd end = TurnEnd::kTook;
  if (item) {
    // Given back as soon as the item leaves the queue, so the open batch does not count towards
    // the byte limit.
    queue_bytes_.fetch_sub(static_cast<int64_t>(item->bytes.size()));
    Append(*item, s);
  } else if (task_.Stopping()) {
    return TurnEnd::kStop;  // the take was released, not idle: the open batch stays
  } else {
    // A timeout closes the open batch however small it is. A wake by Run ends the take as well, so
    // a reload can send a batch early.
    SendAndClear(s);
    // Idle: the batch buffer's room goes back until the next batch.
    buffer_ = Bytes();
    end = TurnEnd::kIdle;
  }
  ReportDropped(*conf);
  return end;
}

// Age is the distance between pack times, not time on the clock: with a batch_age of 5000 and a
// first pack at 10,000, a pack at 15,000 still joins and the batch then leaves. The opening pack
// is tested for size only, because its age against itself is 0 and a batch_age of 0 would send it
// alone.
void ZipBatcher::Append(const Queued& item, const ZipSettings& s) {
  const bool opens = pack_count_ == 0;
  buffer_.insert(buffer_.end(), item.bytes.begin(), item.bytes.end());
  ++pack_count_;
  const int64_t size = static_cast<int64_t>(buffer_.size());
  if (opens) {
    first_time_ = item.time;
    if (size >= s.max_buffer_size) SendAndClear(s);
  } else if (size >= s.max_buffer_size || WrapSub(item.time, first_time_) >= s.batch_age) {
    SendAndClear(s);
  }
}

// The record count and raw size are saved before the state they come from is reset.
void ZipBatcher::SendAndClear(const ZipSettings& s) {
  if (pack_count_ == 0) return;
  auto zip = pack::NewZipPack();
  zip->SetTime(clock_.SystemNow());
  zip->RecordCount = pack_count_;
  const size_t raw = buffer_.size();
  pack_count_ = 0;
  first_time_ = 0;

  // The batch is compressed from the buffer, which keeps its room for the next batch: under
  // load every batch fills it again, and growing it anew each time cost a copy per doubling.
  std::optional<Bytes> zipped = DoZip(buffer_, s);
  if (zipped) {
    zip->Status = pack::kZipStatusGzip;
    zip->Records = *std::move(zipped);
  } else {
    // Copied, not moved, so that buffer_ keeps its capacity.
    zip->Records = buffer_;
  }
  buffer_.clear();
  // The figures are read from the pack here because the send below gives it away.
  if (s.debug) {
    Progress(s, ZipProgress{.status = zip->Status,
                            .records = zip->RecordCount,
                            .raw = raw,
                            .stored = zip->Records->size()});
  }
  kind_.send(sender_, std::move(zip));
}

// An empty result means that the batch goes out uncompressed. With a min_size of 100, a batch of
// 99 bytes is left plain and one of 100 is compressed.
std::optional<Bytes> ZipBatcher::DoZip(const Bytes& batch, const ZipSettings& s) {
  if (static_cast<int64_t>(batch.size()) < s.min_size) return std::nullopt;
  Result<Bytes> z = zip_(batch);
  if (z.ok()) return std::move(z).value();
  // The plain batch leaves with Status 0.
  print_(kind_.zip_error_code, std::string(kind_.zip_error_prefix) + z.error());
  return std::nullopt;
}

// With an interval of 1 or more, lines are thinned out: with 10,000 and the last line at 50,000, a
// batch at 60,000 is only counted and one at 60,001 writes the line. zip_sent then covers all
// batches since the last line, but the record and byte figures describe the latest batch alone.
void ZipBatcher::Progress(const ZipSettings& s, ZipProgress p) {
  const int64_t interval = s.debug_interval;
  p.summary = interval >= 1;
  if (p.summary) {
    ++zip_sent_;
    const int64_t now = clock_.SystemNow();
    if (WrapSub(now, last_log_) <= interval) return;
    last_log_ = now;
    p.zip_sent = zip_sent_;
    zip_sent_ = 0;
  } else {
    p.zip_sent = zip_sent_;
  }
  p.queue = queue_.Size();
  // A running total that is not reset, unlike zip_sent_.
  p.no_zip_sent = no_zip_sent_.load();
  Log(kind_.progress_line(p));
}

void ZipBatcher::ReportDropped(const config::Config& conf) {
  if (kind_.refused != ZipRefused::kDrop) return;
  const int64_t dropped = dropped_.load();
  const int64_t by_bytes = dropped_by_bytes_.load();
  if (dropped == reported_dropped_) return;
  const int64_t now = clock_.SystemNow();
  // The configured interval is scaled by 1000 to milliseconds: 60 becomes 60,000. Zero or less
  // lets each turn that finds new drops write a line.
  const int64_t interval_ms = conf.LogInterval > 0 ? conf.LogInterval * 1000 : 0;
  // A last_dropped_log_ of 0 means no line was written yet, so the first drops are reported
  // without delay. Drops held back here stay unreported, which keeps the next take on its shorter
  // wait.
  if (last_dropped_log_ != 0 && WrapSub(now, last_dropped_log_) < interval_ms) return;
  last_dropped_log_ = now;
  Log(kind_.dropped_line(dropped - reported_dropped_, by_bytes - reported_by_bytes_));
  // The values read at the top are stored, not fresh ones, so drops counted meanwhile appear in
  // the next line. With 12 dropped and 5 reported, this line says 7.
  reported_dropped_ = dropped;
  reported_by_bytes_ = by_bytes;
}

void ZipBatcher::Log(const ZipLine& line) const {
  (line.info ? info_ : print_)(line.code, line.text);
}

void ZipBatcher::Stop() {
  // Stopping first releases a turn blocked in its take; Join alone would have to wait for that
  // take to end.
  task_.Stop();
  task_.Join();
}

ZipBatcher::Options ProcessZipBatcherOptions(config::ConfigFn config, Sender& sender) {
  ZipBatcher::Options o;
  o.config = std::move(config);
  o.clock = &dateutil::SystemClock();
  o.sender = &sender;
  // The batch is passed read-only, so it is still intact for plain sending when compression fails.
  o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
  o.print = ProcessPrintln();
  o.info = ProcessInfoln();
  return o;
}

}  // namespace tarvek::agent::data
