// Properties: the key table of the agent's configuration file.
//
// Text format (UTF-8, one entry per logical line):
// - Physical lines end with "\n", "\r\n" or "\r". Leading blanks, tabs and form feeds are skipped.
// - A line whose first other character is "#" or "!" is a comment; an empty line is blank.
// - Otherwise the line is an entry. A line that ends with an odd number of backslashes goes on
//   with the next physical line, whose leading white space is dropped (comments never go on).
// - The key runs to the first unescaped blank, tab, form feed, ":" or "="; then white space, at
//   most one ":" or "=", and white space again are skipped; the rest is the value (trailing white
//   space kept). An entry with an empty key is ignored.
// - A backslash escapes the next character in keys and values: \t \n \r \f are the control
//   characters, \uXXXX (four hex digits) is that code point, any other character stands for
//   itself (so "\\" is one backslash). A "\u" without four hex digits is a plain "u".
// - A later entry of the same key replaces the value; the key keeps its first place.
//
// References: in a value, "${name}" is replaced by the expanded value of the key `name`, or, when
// the table has no such key, by the environment variable `name` (empty when unset). Expansion is
// recursive. A table is refused (Fault) when some value holds "${" without a closing "}", when
// references run in a circle, or when they nest more than kMaxReferenceDepth deep. Every value is
// expanded when the table is built or changed, so reading a value never fails.
//
// A Properties is a plain value: not synchronised. The store publishes tables as
// std::shared_ptr<const Properties> and never changes a published one.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvek::agent::config {

inline constexpr int kMaxReferenceDepth = 64;

// One logical line of a properties text, as ScanProperties finds it.
struct PropertyLine {
  enum class Kind { kBlank, kComment, kEntry };
  Kind kind = Kind::kBlank;
  size_t first_line = 0;  // index of its first physical line
  size_t last_line = 0;   // index of its last physical line (continuations)
  std::string indent;     // the white space before the key, as written
  std::string key_text;   // the key as written, escapes included (entries only)
  std::string key;        // the key with escapes decoded (entries only)
  std::string value;      // the value with escapes decoded (entries only)
};

// The whole file as text; Fault when it cannot be read ("open <path>: <reason>") or is larger than
// 64 MiB.
std::string ReadPropertiesFile(const std::string& path);

// The physical lines of `text`, without their line ends. A text that ends with a line end has no
// empty last line.
std::vector<std::string> SplitPhysicalLines(std::string_view text);
// The logical lines of `text` in order; blank and comment lines included.
std::vector<PropertyLine> ScanProperties(std::string_view text);

class Properties {
 public:
  Properties() = default;

  // Parses a properties text; Fault on an unclosed, circular or too deep reference.
  static Properties Parse(std::string_view text);
  // Reads and parses a file; Fault when it cannot be read ("open <path>: <reason>") or parsed.
  static Properties Load(const std::string& path);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }
  bool Contains(const std::string& key) const { return entries_.count(key) != 0; }
  // Keys in file order (a key set later goes last).
  const std::vector<std::string>& Keys() const { return keys_; }
  // The expanded value, or nothing when the key is absent.
  std::optional<std::string> Get(const std::string& key) const;
  // The value as written (references not expanded), or nothing when the key is absent.
  std::optional<std::string> GetRaw(const std::string& key) const;
  // Every key that begins with `prefix`, with its expanded value.
  std::map<std::string, std::string> FilterPrefix(std::string_view prefix) const;

  // Stores `value` (as given, references unexpanded) under `key`. A key already present keeps its
  // place. Refused, with the table unchanged, for an empty key or when the table's references no
  // longer expand; the result is then the reason, else nothing.
  std::optional<std::string> Set(const std::string& key, const std::string& value);

 private:
  struct Entry {
    std::string raw;
    std::string expanded;
  };

  // Recomputes every expanded value; Fault, with the table unchanged, when one does not expand.
  void ExpandAll();

  std::vector<std::string> keys_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarvek::agent::config
