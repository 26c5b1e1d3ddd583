#include "agent/logsink/watch/watch_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "agent/config/config.h"
#include "agent/logsink/watch/app_log.h"
#include "agent/logsink/watch/file_trust.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/lang/pack/log_sink_pack.h"

namespace tarvek::agent::logsink::watch {

namespace {

// A line longer than this without its line end loses these bytes (see LineSource).
constexpr size_t kLineBufferSize = 65536;
// Bytes asked of the file at once.
constexpr size_t kChunkSize = 16384;
// Reading time of one multi-line pass, ms.
constexpr int64_t kMultilineBudgetMs = 1000;

FileFacts FactsOf(const struct stat& st) {
  return FileFacts{static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino};
}

// The facts of `path`, or none with the errno in `*error`.
std::optional<FileFacts> LookUp(const std::string& path, int* error = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return FactsOf(st);
}

bool SameFile(const FileFacts& a, dev_t device, ino_t inode) {
  return a.device == device && a.inode == inode;
}

std::string ErrorText(int error) { return std::strerror(error); }

// The lines of an open file from its current offset, read in chunks and at most `budget` bytes
// in all. A line ends at LF (a CR just before it is dropped); when no LF comes within
// kLineBufferSize bytes, those bytes come out as one dropped piece, and so on while the line goes
// on, so what is left of a long line after its last whole piece is a line of its own. Bytes after
// the last LF within the budget are a tail, consumed only when the caller takes it. Holds at most
// kLineBufferSize + kChunkSize bytes, however long the line.
class LineSource {
 public:
  enum class Item { kLine, kDropped, kTail, kEnd };

  LineSource(int fd, int64_t budget, const std::string& name)
      : fd_(fd), budget_(std::max<int64_t>(budget, 0)), name_(name) {}

  // The next item; after kLine `*line` views the line (without its end) until the next call.
  Item Next(std::string_view* line) {
    for (;;) {
      const size_t avail = buf_.size() - head_;
      const char* begin = buf_.data() + head_;
      const void* lf = std::memchr(begin, '\n', std::min(avail, kLineBufferSize));
      if (lf != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
        Consume(len + 1);
        if (len > 0 && begin[len - 1] == '\r') --len;
        *line = std::string_view(begin, len);
        return Item::kLine;
      }
      if (avail >= kLineBufferSize) {
        Consume(kLineBufferSize);
        return Item::kDropped;
      }
      if (eof_) return avail == 0 ? Item::kEnd : Item::kTail;
      Fill();
    }
  }

  // After kTail: consumes the tail and views it whole (until the next call).
  std::string_view TakeTail() {
    const std::string_view tail(buf_.data() + head_, buf_.size() - head_);
    Consume(tail.size());
    return tail;
  }

  int64_t consumed() const { return consumed_; }
  // Bytes read from the file and not consumed.
  int64_t unread() const { return static_cast<int64_t>(buf_.size() - head_); }

 private:
  void Consume(size_t n) {
    head_ += n;
    consumed_ += static_cast<int64_t>(n);
  }

  void Fill() {
    buf_.erase(0, head_);
    head_ = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunkSize, budget_));
    if (want == 0) {
      eof_ = true;
      return;
    }
    const size_t had = buf_.size();
    buf_.resize(had + want);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + had, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      buf_.resize(had);
      throw Fault("read " + name_ + ": " + ErrorText(error));
    }
    buf_.resize(had + static_cast<size_t>(n));
    budget_ -= n;
    if (n == 0) eof_ = true;  // the file shrank under the check
  }

  const int fd_;
  int64_t budget_;
  const std::string& name_;
  std::string buf_;
  size_t head_ = 0;
  bool eof_ = false;
  int64_t consumed_ = 0;
};

// Closes the watched log's handle at the end of a check, however it ends.
class CloseAtEnd {
 public:
  explicit CloseAtEnd(UniqueFd& fd) : fd_(fd) {}
  ~CloseAtEnd() { fd_.Close(); }
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;

 private:
  UniqueFd& fd_;
};

}  // namespace

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

WatchLog::WatchLog(std::string id, const WatchEnv* env)
    : Id(std::move(id)), Category(LastPathElement(Id)), env_(env) {}

std::shared_ptr<WatchLog> NewWatchLog(std::string id, const WatchEnv* env) {
  return std::make_shared<WatchLog>(std::move(id), env);
}

void WatchLog::Config(std::string_view id, std::string_view file_name) {
  Category = LastPathElement(id);
  FileName = std::string(file_name);
  file.Close();
  FileInfo = LookUp(FileName);
}

void WatchLog::Activate() {
  if (!Activated) FilePos = FileInfo ? FileInfo->size : -1;
  Activated = true;
}

void WatchLog::ActivateFirst() {
  if (!Activated) FilePos = FileInfo ? 0 : -1;
  Activated = true;
}

std::string WatchLog::ToString() const {
  std::string words = "[";
  for (size_t i = 0; i < Words.size(); ++i) {
    if (i > 0) words += " ";
    words += Words[i];
  }
  words += "]";
  return Sprintf("WatchLog [id=%s, activaqted=%v, file=%v, file_pos=%d, words=%s]", Id, Activated,
                 file.get(), FilePos, words);
}

void WatchLog::Process() {
  if (trx_log_found) {
    ProcessMultilineLogs();
  } else {
    ProcessSingleLine();
  }
}

std::optional<FileFacts> WatchLog::OpenFile(const FileFacts& looked_up, bool log_open_error,
                                            bool* facts_failed) {
  WatchedFile opened = OpenWatchedFile(FileName);
  *facts_failed = opened.facts_failed;
  if (opened.not_regular) {
    env_->print("KX-LOGS-006", "Not a regular file " + FileName);
    return std::nullopt;
  }
  if (!opened.refused.empty()) {
    NoteRefusal(opened.refused, opened.facts);
    return std::nullopt;
  }
  if (opened.fd.get() < 0) {
    if (log_open_error && !opened.facts_failed) {
      env_->print("KX-LOGS-003", "Open Error ,err=" + ErrorText(opened.error));
    }
    return std::nullopt;
  }
  refused_.reset();
  file = std::move(opened.fd);
  const FileFacts facts = FactsOf(opened.facts);
  if (!SameFile(looked_up, facts.device, facts.inode)) return std::nullopt;
  return facts;
}

void WatchLog::NoteRefusal(const std::string& reason, const struct stat& st) {
  std::string key = reason;
  for (const uint64_t fact : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                              static_cast<uint64_t>(st.st_uid), static_cast<uint64_t>(st.st_gid),
                              static_cast<uint64_t>(st.st_mode)}) {
    key += "|" + std::to_string(fact);
  }
  if (refused_ == key) return;
  refused_ = key;
  env_->info("KX-LOGS-007", "Refused " + FileName + ": " + reason);
}

bool WatchLog::TailDue(const FileFacts& facts) const {
  return held_ && SameFile(facts, held_->device, held_->inode) && held_->size == facts.size &&
         held_->pos == FilePos;
}

void WatchLog::ProcessSingleLine() {
  const CloseAtEnd close(file);
  try {
    const std::optional<FileFacts> before = FileInfo;
    int error = 0;
    FileInfo = LookUp(FileName, &error);
    if (!FileInfo) {
      FilePos = -1;
      env_->print("KX-LOGS-002", "File not found " + FileName + ", Error " + ErrorText(error));
    } else if (FilePos >= 0 && before && !SameFile(*before, FileInfo->device, FileInfo->inode)) {
      // Another file under the name (rotated by rename): all of it is new.
      FilePos = 0;
    }
    if (FilePos < 0) {
      if (FileInfo) FilePos = FileInfo->size;
      return;
    }

    const int64_t now = env_->clock->SystemNow();
    if (now < LastCheckTime + CheckInterval) return;
    LastCheckTime = now;

    bool facts_failed = false;
    const std::optional<FileFacts> facts = OpenFile(*FileInfo, true, &facts_failed);
    if (facts_failed) {
      FileInfo.reset();
      FilePos = -1;
    }
    if (!facts) return;
    FileInfo = facts;
    const int64_t limit = facts->size;
    // Shorter than the position: truncated (or copied and truncated) and maybe written again;
    // what it holds now is new.
    if (limit < FilePos) FilePos = 0;

    const bool take_tail = TailDue(*facts);
    held_.reset();
    const std::shared_ptr<const config::Config> conf = env_->config();
    const int32_t batches = std::max<int32_t>(conf->WatchLogReadCount, 1);
    const int32_t lines = std::max<int32_t>(conf->WatchLogLineSize, 1);
    for (int32_t i = 0; i < batches && FilePos < limit; ++i) {
      if (::lseek(file.get(), FilePos, SEEK_SET) < 0) {
        const int error = errno;
        env_->print("KX-LOGS-004",
                    "Error SEEK_SET " + std::to_string(FilePos) + ",err=" + ErrorText(error));
        return;
      }
      Batch batch = read(lines, limit - FilePos, take_tail);
      const off_t offset = ::lseek(file.get(), 0, SEEK_CUR);
      if (offset < 0) {
        env_->print("KX-LOGS-005", "Error SEEK_CUR " + ErrorText(errno));
        return;
      }
      FilePos = static_cast<int64_t>(offset) - batch.unread;
      if (batch.held) held_ = Mark{facts->device, facts->inode, limit, FilePos};
      if (batch.lines.empty()) return;
      ParseAndSend(batch.lines);
      if (batch.held) return;
    }
  } catch (...) {
    env_->print("KX-LOGS-001", "Recover Process " + CurrentFaultText() + ",stack=");
  }
}

WatchLog::Batch WatchLog::read(int32_t count, int64_t budget, bool take_tail) {
  LineSource source(file.get(), budget, FileName);
  Batch batch;
  std::string_view line;
  while (static_cast<int32_t>(batch.lines.size()) < count) {
    const LineSource::Item item = source.Next(&line);
    if (item == LineSource::Item::kEnd) break;
    // The first 64 KiB of an over-long line go, and the reading goes on in the same batch: a
    // line of any length costs one pass over its bytes, not one check per 64 KiB.
    if (item == LineSource::Item::kDropped) continue;
    if (item == LineSource::Item::kTail) {
      if (!take_tail) {
        batch.held = true;
        break;
      }
      line = source.TakeTail();
    }
    const std::string_view text = TrimSpace(line);
    if (!text.empty()) batch.lines.emplace_back(text);
  }
  batch.unread = source.unread();
  return batch;
}

void WatchLog::ProcessMultilineLogs() {
  const CloseAtEnd close(file);
  const std::optional<FileFacts> found = LookUp(FileName);
  if (!found) return;
  // The file the position belongs to: the one this pass left last time, or the one the
  // single-line check recorded when the position was placed otherwise.
  if (FilePos >= 0) {
    if (passed_ && passed_->pos == FilePos) {
      if (!SameFile(*found, passed_->device, passed_->inode)) FilePos = 0;
    } else if (FileInfo && !SameFile(*FileInfo, found->device, found->inode)) {
      FilePos = 0;
    }
  }
  const auto leave = [&](const FileFacts& facts) {
    passed_ = Mark{facts.device, facts.inode, facts.size, FilePos};
  };
  if (FilePos < 0) {
    FilePos = found->size;
    leave(*found);
    return;
  }
  if (found->size == FilePos) {
    leave(*found);
    return;
  }
  if (found->size < FilePos) FilePos = 0;

  bool facts_failed = false;
  const std::optional<FileFacts> facts = OpenFile(*found, false, &facts_failed);
  if (!facts) return;
  const int64_t limit = facts->size;
  if (limit < FilePos) FilePos = 0;
  if (::lseek(file.get(), FilePos, SEEK_SET) < 0) return;

  const bool take_tail = TailDue(*facts);
  held_.reset();
  const std::shared_ptr<const ParserSettings> settings = env_->parser->Current();
  const int32_t threshold = settings->LogSendThreshold;
  const int64_t start = FilePos;
  const int64_t began = env_->clock->SystemNow();
  LineSource source(file.get(), limit - FilePos, FileName);
  bool held = false;
  int64_t counter = 0;
  std::string record;
  std::string_view line;
  while (env_->clock->SystemNow() - began < kMultilineBudgetMs) {
    const LineSource::Item item = source.Next(&line);
    if (item == LineSource::Item::kEnd) break;
    if (item == LineSource::Item::kDropped) continue;
    if (item == LineSource::Item::kTail) {
      if (!take_tail) {
        held = true;
        break;
      }
      line = source.TakeTail();
    }
    ++counter;
    if ((counter > threshold || MatchesAppLogPattern(*settings, line)) && !record.empty()) {
      ParseAndSend({record});
      record.clear();
      counter = 0;
    }
    if (!record.empty()) record += '\n';
    record += line;
  }
  if (!record.empty()) ParseAndSend({record});
  FilePos = start + source.consumed();
  if (held) held_ = Mark{facts->device, facts->inode, limit, FilePos};
  leave(*facts);
}

void WatchLog::ParseAndSend(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (Words.empty()) {
      send(text);
      continue;
    }
    // Once per contained word: a text with two of the words leaves twice.
    for (const std::string& word : Words) {
      if (text.find(word) != std::string::npos) send(text);
    }
  }
}

void WatchLog::send(const std::string& text) {
  const std::shared_ptr<const config::Config> conf = env_->config();
  const std::shared_ptr<const secure::MasterState> identity = env_->identity();
  std::unique_ptr<pack::LogSinkPack> p = pack::NewLogSinkPack();
  p->SetTime(env_->clock->Now());
  if (identity) {
    p->SetPCODE(identity->PCODE);
    p->SetOID(identity->OID);
  }
  p->SetOKIND(conf->OKIND);
  p->SetONODE(conf->ONODE);
  p->Category = Category;
  p->Tags->PutString("file", FileName);
  if (identity && !identity->ONAME.empty()) p->Tags->PutString("oname", identity->ONAME);
  if (conf->OKIND != 0) p->Tags->PutString("okindName", conf->OKIND_NAME);
  if (conf->ONODE != 0) p->Tags->PutString("onodeName", conf->ONODE_NAME);
  if (ApplyAppLog(*env_->parser->Current(), p.get(), text, env_->print)) trx_log_found = true;
  p->Content = text;
  p->Line = FileInfo ? FileInfo->size : 0;
  if (conf->LogSinkZipEnabled) {
    env_->zip_add(std::move(p));
  } else {
    env_->send_flush(std::move(p), false);
  }
}

}  // namespace tarvek::agent::logsink::watch
