#include "agent/data/zip_pack_thread.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/data/send.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"

namespace tarvek::agent::data {
namespace {

int Capacity(int64_t size) {
  return static_cast<int>(
      std::clamp<int64_t>(size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

ZipPackThread::ZipPackThread(Options options)
    : config_(ConfigOrDefault(std::move(options.config))),
      clock_(options.clock ? *options.clock : dateutil::SystemClock()),
      zip_(options.zip ? std::move(options.zip)
                       : [](const Bytes& in) { return compressutil::DoZip(&in); }),
      print_(PrintOrDefault(std::move(options.print))),
      info_(InfoOrDefault(std::move(options.info))),
      queue_(Capacity(config_()->TraceZipQueueSize), &clock_) {
  if (options.start_task) task_ = std::thread([this] { Task(); });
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

void ZipPackThread::Turn() {
  try {
    std::lock_guard<std::mutex> lock(turn_mu_);
    const auto conf = config_();
    // At least 1 ms: a wait of 0 would turn the idle loop into a busy one.
    pack::PackPtr p = queue_.GetTimeout(std::max<int64_t>(1, conf->TraceZipMaxWait2Time));
    if (!p) {
      SendAndClear(*conf);
    } else {
      Append(*p, *conf);
    }
  } catch (const std::exception&) {
    print_("KX111", "");
  }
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

void ZipPackThread::Task() {
  pthread_setname_np(pthread_self(), "zip-pack");
  while (!stop_.load() && !config_()->Shutdown) Turn();
  info_("KX211D-01", "Shutdown ZipPackThread");
}

void ZipPackThread::Stop() {
  stop_.store(true);
  std::lock_guard<std::mutex> lock(task_mu_);
  if (task_.joinable()) task_.join();
}

ZipPackThread& GetInstanceZipPackThread() {
  static ZipPackThread* const instance = [] {
    ZipPackThread* t =
        std::make_unique<ZipPackThread>(ZipPackThread::Options{}).release();  // never destroyed
    config::AddConfObserver("ZipPackThread", config::MakeRunnable([t] { t->Run(); }));
    return t;
  }();
  return *instance;
}

}  // namespace tarvek::agent::data
