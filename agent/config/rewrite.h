// The rewrite of the configuration file with new values of some keys (the collector's control
// requests and the object id).
//
// The file keeps its own lines: comments, blank lines and every entry whose key is not being set
// stay byte for byte as they were (references unexpanded); only line ends become "\n". Each entry
// of a key being set, whatever its separator and however many lines it spans, becomes the single
// line <indent without blanks><key as written>=<escaped value>; keys being set that the file lacks
// are appended in key order as <key>=<escaped value>. A value that is blank leaves the key's lines
// as they are and is not appended. Values are written as given (a reference stays a reference)
// and escaped so that the file reads back exactly the value that was set.
//
// Keys outside the plain key alphabet (IsPlainKey) are refused and logged; the other keys are
// still written. For application type 4 a key gets "tarvek." in front (type 21: "velkarune."),
// unless it already has it or is "extension".
//
// Failures (a file that does not load, cannot be opened for reading and writing, or whose new
// text cannot be written) are logged, never raised. The file is never created, and the new text
// takes the old one's place by rename only when it is completely written and synced, keeping the
// file's mode and owner. A symbolic link is followed: the file it names is rewritten.
//
// Someone else may write the file meanwhile (an operator's editor, a deployment tool): when the
// file changed between the rewrite's read and its rename, the rewrite starts over from the edited
// text, so that neither the edit nor the new values are lost. A file that keeps changing is left
// with the other writer's text after a few attempts, and that is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/config/config_log.h"

namespace tarvek::agent::config {

// A key of letters, digits, "_", "." and "-", beginning with a letter, a digit or "_".
bool IsPlainKey(std::string_view key);

// The value in the file's escaped form: backslash, line feed, carriage return, tab and form feed as
// two-character escapes, other control characters as \uXXXX, a leading blank as "\ ".
std::string EscapeValue(std::string_view value);

void RewriteConfigFile(const std::string& path, const std::map<std::string, std::string>& values,
                       int32_t app_type, ConfigLog& log);
// The same, calling `before_rename` (when set) between writing the new text and checking that the
// file did not change meanwhile: where a test plays the other writer.
void RewriteConfigFile(const std::string& path, const std::map<std::string, std::string>& values,
                       int32_t app_type, ConfigLog& log,
                       const std::function<void()>& before_rename);

}  // namespace tarvek::agent::config
