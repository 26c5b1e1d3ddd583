/*
 * Turns ini text into ordered key/value pairs in one pass: ParseIniText takes off a line at a
 * time, trims it, splits it at the first '=' and stores the pair. The first bad line throws, so no
 * partial settings come back. ReadIniFile loads the whole file and passes its path as the origin.
 */
#include "ini_file.h"

#include <fstream>
#include <sstream>

#include "host_error.h"

namespace tarvek::host {
namespace {

std::string_view Trim(std::string_view s) {
  // '\r' counts as a blank, so files with CRLF line ends parse alike.
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

[[noreturn]] void Fail(std::string_view origin, int line, const std::string& what) {
  throw HostError(std::string(origin) + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

IniSettings ParseIniText(std::string_view text, std::string_view origin) {
  IniSettings settings;
  int line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and parse the same text forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) Fail(origin, line_number, "expected `key = value`");
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) Fail(origin, line_number, "empty key");
    std::string_view rest = Trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      // There are no escapes: the next quote of the same kind closes. For "a;b" ; note, `close` is
      // 4 and the value a;b.
      size_t close = rest.find(rest.front(), 1);
      if (close == std::string_view::npos) Fail(origin, line_number, "unclosed quote");
      std::string_view after = Trim(rest.substr(close + 1));
      if (!after.empty() && after.front() != ';') {
        Fail(origin, line_number, "text after the closing quote");
      }
      value = std::string(rest.substr(1, close - 1));
    } else {
      value = std::string(Trim(rest.substr(0, rest.find(';'))));
    }
    bool replaced = false;
    // A repeated key, compared case-sensitively, keeps its first position and takes the new value.
    for (auto& [k, v] : settings) {
      if (k == key) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) settings.emplace_back(std::string(key), std::move(value));
  }
  return settings;
}

IniSettings ReadIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(path + ": cannot read the ini file");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseIniText(text.str(), path);
}

}  // namespace tarvek::host
