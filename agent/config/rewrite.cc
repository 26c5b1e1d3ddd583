/*
 * Sets values in a configuration file by building its whole new text and renaming a finished
 * temporary file over it, so a reader opening the path gets either the old text or the new one.
 * Each attempt stamps the file, reads and parses it, applies the accepted values to the table and
 * renders text that keeps the lines of other entries. When the stamp differs just before the
 * rename, the attempt is dropped and the next one starts from the file as it then is. Failures are
 * logged rather than reported to the caller.
 */
#include "agent/config/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "agent/config/file_stamp.h"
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

// How many times a rewrite starts over when the file is changed while it is being rewritten.
constexpr int kRewriteAttempts = 5;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// With app_type 4, "port" becomes "tarvek.port", while a key that already has the prefix is left
// alone, so it is not added twice. "extension" is never prefixed.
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
    // When the file has the key more than once, every such entry gets the new value, so the later
    // ones, which win on reading, agree with the first.
    if (line.kind == PropertyLine::Kind::kEntry && setting.count(line.key) != 0) {
      for (char c : line.indent) {
        if (c != ' ') out += c;
      }
      // Using key_text keeps the escapes of the key as they were written. An entry that ran over
      // several physical lines comes out as one.
      out += line.key_text + "=" + EscapeValue(table.GetRaw(line.key).value_or("")) + "\n";
      named.insert(line.key);
      continue;
    }
    // Copying physical lines keeps comments, escapes and continuations as written, but every line
    // end becomes "\n", also on a last line that had none.
    for (size_t i = line.first_line; i <= line.last_line; ++i) out += lines[i] + "\n";
  }
  // These keys are written without escaping, which works because a key in `setting` has passed
  // IsPlainKey and so holds no separator or backslash.
  for (const std::string& key : table.Keys()) {
    if (setting.count(key) != 0 && named.count(key) == 0) {
      out += key + "=" + EscapeValue(table.GetRaw(key).value_or("")) + "\n";
    }
  }
  return out;
}

enum class Replaced { kDone, kChangedMeanwhile, kFailed };

// Writes `contents` to a new file beside `target` with the mode and owner of `like`, syncs it and,
// unless `target` no longer has the stamp `read` it had when it was read, renames it over
// `target`. On failure (`error` set) or a change meanwhile `target` is as it was and the new file
// is gone.
Replaced ReplaceContents(const std::string& target, const std::string& contents,
                         const struct stat& like, const FileStamp& read,
                         const std::function<void()>& before_rename, std::string& error) {
  const std::filesystem::path path(target);
  // The temporary file lies in the target's own directory because rename cannot move a file across
  // file systems. mkostemp fills in the X characters in place, so temp then holds the real name.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  // The errno text is captured at once, before the cleanup's unlink can overwrite it.
  const auto failed = [&error](const char* what) {
    error = Errno(what);
    return Replaced::kFailed;
  };
  if (fd.get() < 0) return failed("create temporary file");
  bool renamed = false;
  // Holds references, so it sees `renamed` turn true later; on any earlier return the temporary
  // file is removed.
  struct RemoveUnlessRenamed {
    const std::string& temp;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};

  // write may take fewer bytes than asked, so the loop goes on from `done`, and an interrupted
  // call is repeated.
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write temporary file");
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file readable and writable by its owner only; without this step other
  // users of the configuration could lose access.
  if (::fchmod(fd.get(), like.st_mode & 07777) != 0) return failed("set file mode");
  // A process without the privilege to give files away gets EPERM; the rewrite then goes on and
  // the new file keeps the owner it was created with.
  if (::fchown(fd.get(), like.st_uid, like.st_gid) != 0 && errno != EPERM) {
    return failed("set file owner");
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failed("sync temporary file");
  if (!fd.Close()) return failed("close temporary file");
  // Runs ahead of the stamp comparison, so a change the callback makes to the target's stamp leads
  // to kChangedMeanwhile.
  if (before_rename) before_rename();
  struct stat now {};
  if (::stat(target.c_str(), &now) != 0) return failed("stat");
  if (StampOf(now) != read) return Replaced::kChangedMeanwhile;
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed("rename temporary file");
  renamed = true;
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename is done either way
  return Replaced::kDone;
}

}  // namespace

// "a.b-c" passes; an empty key and ".a" do not, since the first character must be a letter, digit
// or underscore.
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
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are and do not compare as
    // negative, below 0x20.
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
        // The parser skips white space only ahead of the value, so escaping the first blank is
        // enough: two blanks and "x" become a backslash, two blanks and "x".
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
  RewriteConfigFile(path, values, app_type, log, nullptr);
}

void RewriteConfigFile(const std::string& path, const std::map<std::string, std::string>& values,
                       int32_t app_type, ConfigLog& log,
                       const std::function<void()>& before_rename) {
  try {
    std::string target = path;
    std::error_code ec;
    // Renaming over a symbolic link would replace the link itself, so the work is done on the file
    // it leads to and the link stays.
    if (std::filesystem::is_symlink(path, ec)) {
      const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
      if (!ec) target = resolved.string();
    }

    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
      // The stamp is taken before the read: a write that lands during the read or later changes
      // it, and the rename then waits for a read of the new text.
      struct stat read_stat {};
      const bool stamped = ::stat(target.c_str(), &read_stat) == 0;
      std::string text;
      Properties table;
      try {
        text = ReadPropertiesFile(target);
        table = Properties::Parse(text);
      } catch (const Fault& failure) {
        log.Errorf("KX21901", Sprintf("error load properties %v", failure.what()));
        return;
      }
      if (!stamped) {
        log.Println("KX215", Join(" Error ", Errno(("stat " + target).c_str())));
        return;
      }

      std::set<std::string> setting;
      // Values are applied one by one: a key that is refused leaves the table as it was and the
      // others still go in. Should "port" and "tarvek.port" both map to one key, the latter wins,
      // being later in map order.
      for (const auto& [key, value] : values) {
        if (TrimSpace(key).empty()) continue;
        if (!IsPlainKey(key)) {
          // Logged on the first attempt only, so that retries do not repeat the message.
          if (attempt == 0) log.Errorf("KX21902", Sprintf("refused configuration key %q", key));
          continue;
        }
        // A blank value is skipped, so this function cannot empty an existing entry.
        if (TrimSpace(value).empty()) continue;
        const std::string full = PrefixedKey(key, app_type);
        if (!table.Set(full, value).has_value()) setting.insert(full);
      }

      // Opening for writing stops the rewrite of a file this process may not write to; rename
      // alone would ask only for rights on the directory.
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
      std::string error;
      switch (ReplaceContents(target, BuildText(text, table, setting), like, StampOf(read_stat),
                              before_rename, error)) {
        case Replaced::kDone:
          return;
        case Replaced::kFailed:
          log.Println("KX21903", Join(" Error ", error));
          return;
        case Replaced::kChangedMeanwhile:
          // Leaves the switch, not the loop; the table and `setting` are built afresh from the
          // next read.
          break;  // read the edited file and set the values on it
      }
    }
    // Reached only when all five attempts found the stamp changed.
    log.Println("KX21903",
                Join(" Error ", target, " kept changing while it was rewritten; left as ",
                     "it is, without the new values"));
  } catch (const std::exception& failure) {
    log.Println("KX215-01 Recover", failure.what());
  }
}

}  // namespace tarvek::agent::config
