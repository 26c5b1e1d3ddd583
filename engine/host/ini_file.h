// Reading the host's configuration file: the settings handed to the engine before module start.
//
// One setting per line, `key = value`. Blank lines and lines whose first non-blank character is
// ';' are skipped; outside quotes a ';' ends the value (a trailing comment). Blanks around key
// and value are dropped. A value wholly in double or single quotes loses its quotes and keeps
// everything between them verbatim (';' included). Values are otherwise kept as written: words
// such as On or Off reach the engine unchanged. A key given twice keeps its last value. Any
// other line (no '=', an empty key, an unclosed quote) is an error naming the line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvek::host {

using IniSettings = std::vector<std::pair<std::string, std::string>>;

// Parses the text of an ini file; `origin` names it in error messages. Throws HostError.
IniSettings ParseIniText(std::string_view text, std::string_view origin);
// Reads and parses a file. Throws HostError when it cannot be read or parsed.
IniSettings ReadIniFile(const std::string& path);

}  // namespace tarvek::host
