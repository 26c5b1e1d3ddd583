#include "agent/config/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "agent/config/properties.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/unicode.h"
#include "common/base/unique_fd.h"

namespace tarvek::agent::config {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string PrefixedKey(const std::string& key, int32_t app_type) {
  if (key == "extension") return key;
  if (app_type == 4 && !key.starts_with("tarvek.")) return "tarvek." + key;
  if (app_type == 21 && !key.starts_with("velkarune.")) return "velkarune." + key;
  return key;
}

// The new text: the file's lines with the entries of `setting` replaced, then the keys of
// `setting` that no entry named.
std::string BuildText(std::string_view text, const Properties& table,
                      const std::set<std::string>& setting) {
  const std::vector<std::string> lines = SplitPhysicalLines(text);
  std::set<std::string> named;
  std::string out;
  for (const PropertyLine& line : ScanProperties(text)) {
    if (line.kind == PropertyLine::Kind::kEntry && setting.count(line.key) != 0) {
      for (char c : line.indent) {
        if (c != ' ') out += c;
      }
      out += line.key_text + "=" + EscapeValue(table.GetRaw(line.key).value_or("")) + "\n";
      named.insert(line.key);
      continue;
    }
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += lines[i] + "\n";
  }
  for (const std::string& key : table.Keys()) {
    if (setting.count(key) != 0 && named.count(key) == 0) {
      out += key + "=" + EscapeValue(table.GetRaw(key).value_or("")) + "\n";
    }
  }
  return out;
}

// Writes `contents` to a new file beside `target` with the mode and owner of `like`, syncs it and
// renames it over `target`. The error text, or nothing on success; on failure `target` is as it
// was and the new file is gone.
std::optional<std::string> ReplaceContents(const std::string& target, const std::string& contents,
                                           const struct stat& like) {
  const std::filesystem::path path(target);
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Errno("create temporary file");
  bool renamed = false;
  struct RemoveUnlessRenamed {
    const std::string& temp;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};

  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write temporary file");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), like.st_mode & 07777) != 0) return Errno("set file mode");
  if (::fchown(fd.get(), like.st_uid, like.st_gid) != 0 && errno != EPERM) {
    return Errno("set file owner");
  }
  if (::fsync(fd.get()) != 0) return Errno("sync temporary file");
  if (!fd.Close()) return Errno("close temporary file");
  if (::rename(temp.c_str(), target.c_str()) != 0) return Errno("rename temporary file");
  renamed = true;
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename is done either way
  return std::nullopt;
}

}  // namespace

bool IsPlainKey(std::string_view key) {
  if (key.empty() || !IsWordChar(key.front())) return false;
  for (char c : key) {
    if (!IsWordChar(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case ' ':
        out += i == 0 ? "\\ " : " ";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void RewriteConfigFile(const std::string& path, const std::map<std::string, std::string>& values,
                       int32_t app_type, ConfigLog& log) {
  try {
    std::string target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
      const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
      if (!ec) target = resolved.string();
    }

    std::string text;
    Properties table;
    try {
      text = ReadPropertiesFile(target);
      table = Properties::Parse(text);
    } catch (const Fault& failure) {
      log.Errorf("KX21901", Sprintf("error load properties %v", failure.what()));
      return;
    }

    std::set<std::string> setting;
    for (const auto& [key, value] : values) {
      if (TrimSpace(key).empty()) continue;
      if (!IsPlainKey(key)) {
        log.Errorf("KX21902", Sprintf("refused configuration key %q", key));
        continue;
      }
      if (TrimSpace(value).empty()) continue;
      const std::string full = PrefixedKey(key, app_type);
      if (!table.Set(full, value).has_value()) setting.insert(full);
    }

    UniqueFd file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0) {
      log.Println("KX215", Join(" Error ", Errno(("open " + target).c_str())));
      return;
    }
    struct stat like {};
    if (::fstat(file.get(), &like) != 0) {
      log.Println("KX215", Join(" Error ", Errno(("stat " + target).c_str())));
      return;
    }
    if (std::optional<std::string> error =
            ReplaceContents(target, BuildText(text, table, setting), like)) {
      log.Println("KX21903", Join(" Error ", *error));
    }
  } catch (const std::exception& failure) {
    log.Println("KX215-01 Recover", failure.what());
  }
}

}  // namespace tarvek::agent::config
