#include "agent/logsink/watch/watch_log.h"

#include <sys/stat.h>

#include <utility>

#include "common/base/format.h"

namespace tarvek::agent::logsink::watch {

namespace {

std::optional<FileFacts> LookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino};
}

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

// Filled in by the reading side.
void WatchLog::Process() { (void)env_; }
void WatchLog::parseAndSend(const std::vector<std::string>&) {}
void WatchLog::send(const std::string&) {}

}  // namespace tarvek::agent::logsink::watch
