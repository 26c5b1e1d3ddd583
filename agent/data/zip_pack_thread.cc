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
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"

namespace tarvek::agent::data {
namespace {

int Capacity(int64_t size) {
  return static_cast<int>(
      std::clamp<int64_t>(size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

ZipBatcher::Options& Checked(const ZipBatcherKind& kind, ZipBatcher::Options& o) {
  CHECK(o.config) << kind.name << " without a config seam";
  CHECK(o.clock != nullptr) << kind.name << " without a clock";
  CHECK(o.zip) << kind.name << " without a zip seam";
  CHECK(o.print && o.info) << kind.name << " without a log seam";
  return o;
}

std::string StatisticsLine(const ZipProgress& p) {
  std::string line = "ZipPackTrhead \x1b[32mzip_sent=" + std::to_string(p.zip_sent) + ZipFigures(p);
  if (p.no_zip_sent > 0) line += " no_zip_sent=" + std::to_string(p.no_zip_sent);
  return line + "\x1b[0m";
}

}  // namespace

std::string ZipFigures(const ZipProgress& p) {
  return " records=" + std::to_string(p.records) + " | " + std::to_string(p.raw) + "=>" +
         std::to_string(p.stored) + " queue=" + std::to_string(p.queue);
}

const ZipBatcherKind ZipPackThread::kKind = {
    .name = "ZipPackThread",
    .task_name = "zip-pack",
    .idle_wait = &config::Config::TraceZipMaxWait2Time,
    .shutdown_code = "KX211D-01",
    .shutdown_text = "Shutdown ZipPackThread",
    .progress_line = &StatisticsLine,
};

ZipBatcher::ZipBatcher(const ZipBatcherKind& kind, Options options)
    : kind_(kind),
      config_(std::move(Checked(kind, options).config)),
      clock_(*options.clock),
      zip_(std::move(options.zip)),
      print_(std::move(options.print)),
      info_(std::move(options.info)),
      queue_(Capacity(config_()->TraceZipQueueSize), &clock_),
      task_(task::TaskOptions{
          .name = std::string(kind.task_name),
          .clock = &clock_,
          .turn =
              [this] {
                if (config_()->Shutdown || !TakeAndBatch()) return task::Next::End();
                return task::Next::Now();
              },
          .on_fault =
              [this](const std::exception&) {
                print_("KX111", "");
                return task::Next::Now();
              },
          .on_exit = [this] { info_(kind_.shutdown_code, kind_.shutdown_text); },
          .interrupt = [this] { queue_.ReleaseTakers(); },
      }) {
  if (options.start_task) task_.Start();
}

ZipBatcher::~ZipBatcher() { Stop(); }

void ZipBatcher::Add(pack::PackPtr pack) {
  if (!pack) return;
  if (!queue_.Put(pack)) {
    Send(std::move(pack));
    no_zip_sent_.fetch_add(1);
  }
}

void ZipBatcher::Run() { queue_.SetCapacity(Capacity(config_()->TraceZipQueueSize)); }

void ZipBatcher::Turn() { task_.RunTurn(); }

bool ZipBatcher::TakeAndBatch() {
  MutexLock lock(turn_mu_);
  const auto conf = config_();
  // At least 1 ms: a wait of 0 would turn the idle loop into a busy one.
  pack::PackPtr p = queue_.GetTimeout(std::max<int64_t>(1, (*conf).*kind_.idle_wait));
  if (p) {
    Append(*p, *conf);
  } else if (task_.Stopping()) {
    return false;  // the take was released, not idle: the open batch stays
  } else {
    SendAndClear(*conf);
  }
  return true;
}

void ZipBatcher::Append(const pack::Pack& pack, const config::Config& conf) {
  io::DataOutputX out;
  pack::WritePack(out, pack);
  const Bytes& bytes = out.ToByteArray();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  ++pack_count_;
  const int64_t size = static_cast<int64_t>(buffer_.size());
  if (first_time_ == 0) {
    first_time_ = pack.GetTime();
    if (size >= conf.TraceZipMaxBufferSize) SendAndClear(conf);
  } else if (size >= conf.TraceZipMaxBufferSize ||
             WrapSub(pack.GetTime(), first_time_) >= conf.TraceZipMaxWaitTime) {
    SendAndClear(conf);
  }
}

void ZipBatcher::SendAndClear(const config::Config& conf) {
  if (buffer_.empty()) return;
  auto zip = pack::NewZipPack();
  zip->SetTime(clock_.SystemNow());
  zip->RecordCount = pack_count_;
  const size_t raw = buffer_.size();
  // The pack takes the batch bytes; the next batch starts in a new buffer.
  zip->Records = std::move(buffer_);
  buffer_ = Bytes();
  pack_count_ = 0;
  first_time_ = 0;

  if (static_cast<int64_t>(raw) >= conf.TraceZipMinSize) {
    Result<Bytes> z = zip_(*zip->Records);
    if (z.ok()) {
      zip->Status = pack::kZipStatusGzip;
      zip->Records = std::move(z).value();
    } else {
      print_("KX11111", "Error dozip " + z.error());  // the raw batch leaves with Status 0
    }
  }
  if (conf.DebugTraceZipEnabled) {
    Progress(conf, ZipProgress{.status = zip->Status,
                               .records = zip->RecordCount,
                               .raw = raw,
                               .stored = zip->Records->size()});
  }

  StampIdentity(*zip);
  QueuePack(QueueLevel::kLow, net::SecurityFlag::kPlain, std::move(zip), false);
}

void ZipBatcher::Progress(const config::Config& conf, ZipProgress p) {
  const int64_t interval = conf.DebugTraceZipInterval;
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
  p.no_zip_sent = no_zip_sent_.load();
  info_(kind_.progress_line(p), "");
}

void ZipBatcher::Stop() {
  task_.Stop();
  task_.Join();
}

ZipBatcher::Options ProcessZipBatcherOptions() {
  ZipBatcher::Options o;
  o.config = ProcessConfig();
  o.clock = &dateutil::SystemClock();
  o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
  o.print = ProcessPrintln();
  o.info = ProcessInfoln();
  return o;
}

void ObserveZipBatcher(ZipBatcher& batcher) {
  config::AddConfObserver(std::string(batcher.Name()),
                          config::MakeRunnable([&batcher] { batcher.Run(); }));
}

ZipPackThread& GetInstanceZipPackThread() { return ProcessZipBatcher<ZipPackThread>(); }

}  // namespace tarvek::agent::data
