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
#include "common/base/no_destructor.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"

namespace tarvek::agent::data {
namespace {

int Capacity(int64_t size) {
  return static_cast<int>(
      std::clamp<int64_t>(size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

ZipPackThread::Options& Checked(ZipPackThread::Options& o) {
  CHECK(o.config) << "ZipPackThread without a config seam";
  CHECK(o.clock != nullptr) << "ZipPackThread without a clock";
  CHECK(o.zip) << "ZipPackThread without a zip seam";
  CHECK(o.print && o.info) << "ZipPackThread without a log seam";
  return o;
}

}  // namespace

ZipPackThread::ZipPackThread(Options options)
    : config_(std::move(Checked(options).config)),
      clock_(*options.clock),
      zip_(std::move(options.zip)),
      print_(std::move(options.print)),
      info_(std::move(options.info)),
      queue_(Capacity(config_()->TraceZipQueueSize), &clock_),
      task_(task::TaskOptions{
          .name = "zip-pack",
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
          .on_exit = [this] { info_("KX211D-01", "Shutdown ZipPackThread"); },
          .interrupt = [this] { queue_.ReleaseTakers(); },
      }) {
  if (options.start_task) task_.Start();
}

ZipPackThread::~ZipPackThread() { Stop(); }

void ZipPackThread::Add(pack::PackPtr pack) {
  if (!pack) return;
  if (!queue_.Put(pack)) {
    Send(std::move(pack));
    no_zip_sent_.fetch_add(1);
  }
}

void ZipPackThread::Run() { queue_.SetCapacity(Capacity(config_()->TraceZipQueueSize)); }

void ZipPackThread::Turn() { task_.RunTurn(); }

bool ZipPackThread::TakeAndBatch() {
  MutexLock lock(turn_mu_);
  const auto conf = config_();
  // At least 1 ms: a wait of 0 would turn the idle loop into a busy one.
  pack::PackPtr p = queue_.GetTimeout(std::max<int64_t>(1, conf->TraceZipMaxWait2Time));
  if (p) {
    Append(*p, *conf);
  } else if (task_.Stopping()) {
    return false;  // the take was released, not idle: the open batch stays
  } else {
    SendAndClear(*conf);
  }
  return true;
}

void ZipPackThread::Append(const pack::Pack& pack, const config::Config& conf) {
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

void ZipPackThread::SendAndClear(const config::Config& conf) {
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
  if (conf.DebugTraceZipEnabled) Progress(conf, zip->RecordCount, raw, zip->Records->size());

  StampIdentity(*zip);
  QueuePack(QueueLevel::kLow, net::SecurityFlag::kPlain, std::move(zip), false);
}

void ZipPackThread::Progress(const config::Config& conf, int64_t count, size_t raw, size_t stored) {
  const int64_t interval = conf.DebugTraceZipInterval;
  bool write = true;
  int64_t shown = zip_sent_;
  if (interval >= 1) {
    ++zip_sent_;
    shown = zip_sent_;
    const int64_t now = clock_.SystemNow();
    write = WrapSub(now, last_log_) > interval;
    if (write) {
      last_log_ = now;
      zip_sent_ = 0;
    }
  }
  if (!write) return;
  std::string line = "ZipPackTrhead \x1b[32mzip_sent=" + std::to_string(shown) +
                     " records=" + std::to_string(count) + " | " + std::to_string(raw) + "=>" +
                     std::to_string(stored) + " queue=" + std::to_string(queue_.Size());
  const int64_t no_zip = no_zip_sent_.load();
  if (no_zip > 0) line += " no_zip_sent=" + std::to_string(no_zip);
  line += "\x1b[0m";
  info_(line, "");
}

void ZipPackThread::Stop() {
  task_.Stop();
  task_.Join();
}

ZipPackThread& GetInstanceZipPackThread() {
  static NoDestructor<ZipPackThread> instance(ProcessZipPackThreadOptions());
  // Registered right after the creation, before any caller gets the instance.
  static const bool observed = [] {
    config::AddConfObserver("ZipPackThread", config::MakeRunnable([] { instance->Run(); }));
    return true;
  }();
  (void)observed;
  return *instance;
}

ZipPackThread::Options ProcessZipPackThreadOptions() {
  ZipPackThread::Options o;
  o.config = ProcessConfig();
  o.clock = &dateutil::SystemClock();
  o.zip = [](const Bytes& in) { return compressutil::DoZip(&in); };
  o.print = ProcessPrintln();
  o.info = ProcessInfoln();
  return o;
}

}  // namespace tarvek::agent::data
