/*
 * Turns properties text into a key table whose references are already expanded. The text is split
 * into physical lines, these are joined into logical ones, and each entry is decoded into key and
 * value. Parse stores the raw values first and expands them in one go afterwards; Set uses the
 * same full expansion to test a change and puts its entry back when that throws. ExpandAll writes
 * its results only once every key has succeeded, so a failed run leaves the earlier expanded
 * values in place.
 */
#include "agent/config/properties.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/unicode.h"

namespace tarvek::agent::config {
namespace {

// A value longer than this after expansion is refused, so that references that double up a value
// at every level cannot exhaust memory.
constexpr size_t kMaxExpandedSize = 1 << 20;
// A configuration file larger than this is refused rather than read.
constexpr long kMaxFileSize = 64L << 20;

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

size_t SkipLineSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsLineSpace(s[pos])) ++pos;
  return pos;
}

// An even run is made of escaped backslashes only, so a line ending in two of them is complete,
// while one or three leave a last backslash that continues the line. An empty string counts zero
// and gives false.
bool EndsWithOddBackslashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape that starts with the backslash at s[pos] into `out`; returns the position
// after it.
size_t DecodeEscape(std::string_view s, size_t pos, std::string& out) {
  if (pos + 1 >= s.size()) return pos + 1;  // a lone backslash at the very end is dropped
  const char c = s[pos + 1];
  switch (c) {
    case 't':
      out += '\t';
      return pos + 2;
    case 'n':
      out += '\n';
      return pos + 2;
    case 'r':
      out += '\r';
      return pos + 2;
    case 'f':
      out += '\f';
      return pos + 2;
    case 'u': {
      if (pos + 6 <= s.size()) {
        char32_t rune = 0;
        bool hex = true;
        for (size_t i = pos + 2; i < pos + 6 && hex; ++i) {
          const int d = HexDigit(s[i]);
          hex = d >= 0;
          rune = rune * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
        }
        if (hex) {
          AppendRune(out, rune);
          return pos + 6;
        }
      }
      out += 'u';
      return pos + 2;
    }
    default:
      out += c;
      return pos + 2;
  }
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    if (s[pos] == '\\') {
      pos = DecodeEscape(s, pos, out);
    } else {
      out += s[pos++];
    }
  }
  return out;
}

// Splits one logical entry line (leading white space already removed) into key and value.
void ParseEntry(std::string_view s, PropertyLine& line) {
  // Separators are tested on the undecoded text, and an escaped one goes through DecodeEscape
  // instead, so it joins the key: a\:b=c gives key "a:b", key_text "a\:b" and value "c".
  size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '\\') {
      pos = DecodeEscape(s, pos, line.key);
    } else if (IsLineSpace(c) || c == ':' || c == '=') {
      break;
    } else {
      line.key += c;
      ++pos;
    }
  }
  line.key_text = std::string(s.substr(0, std::min(pos, s.size())));
  pos = SkipLineSpace(s, pos);
  // At most one separator is consumed, so "a = = b" has the value "= b".
  if (pos < s.size() && (s[pos] == ':' || s[pos] == '=')) pos = SkipLineSpace(s, pos + 1);
  line.value = Unescape(s.substr(std::min(pos, s.size())));
}

}  // namespace

std::string ReadPropertiesFile(const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Fault("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // Tested after each chunk, so the text held in memory passes the limit by at most one buffer
    // before the read is given up.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      throw Fault("read " + path + ": file larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    // A short read means either end of file or an error, and only ferror tells the two apart.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) throw Fault("read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  return text;
}

std::vector<std::string> SplitPhysicalLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // Taking "\r\n" as one line end avoids an extra empty line, which would shift the indexes
      // that PropertyLine records.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<PropertyLine> ScanProperties(std::string_view text) {
  const std::vector<std::string> lines = SplitPhysicalLines(text);
  std::vector<PropertyLine> out;
  // Each logical line starts right after the last physical line of the one before, so the ranges
  // cover the text without gap or overlap and a caller can copy lines by index.
  for (size_t i = 0; i < lines.size();) {
    const std::string& first = lines[i];
    const size_t pos = SkipLineSpace(first, 0);
    PropertyLine line;
    line.first_line = i;
    line.last_line = i;
    line.indent = first.substr(0, pos);
    if (pos == first.size()) {
      line.kind = PropertyLine::Kind::kBlank;
    } else if (first[pos] == '#' || first[pos] == '!') {
      line.kind = PropertyLine::Kind::kComment;
    } else {
      line.kind = PropertyLine::Kind::kEntry;
      std::string logical = first.substr(pos);
      // Removing one backslash from an odd run leaves an even one, so testing the joined text
      // gives the same answer as testing the newly added line alone.
      while (EndsWithOddBackslashes(logical)) {
        logical.pop_back();
        // A backslash that ends the last line has nothing to join; it is dropped and the entry
        // ends there.
        if (line.last_line + 1 >= lines.size()) break;
        ++line.last_line;
        const std::string& next = lines[line.last_line];
        logical.append(next, SkipLineSpace(next, 0));
      }
      ParseEntry(logical, line);
    }
    i = line.last_line + 1;
    out.push_back(std::move(line));
  }
  return out;
}

Properties Properties::Parse(std::string_view text) {
  Properties table;
  for (PropertyLine& line : ScanProperties(text)) {
    if (line.kind != PropertyLine::Kind::kEntry || line.key.empty()) continue;
    // Only a newly added key goes into keys_, while the raw value is overwritten each time: a=1,
    // b=2, a=3 gives the order a, b with "3" for a.
    auto [it, added] = table.entries_.try_emplace(line.key);
    if (added) table.keys_.push_back(line.key);
    it->second.raw = std::move(line.value);
  }
  // Expansion waits for the last entry so that a value can refer to a key that stands further
  // down.
  table.ExpandAll();
  return table;
}

Properties Properties::Load(const std::string& path) { return Parse(ReadPropertiesFile(path)); }

std::optional<std::string> Properties::Get(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.expanded;
}

std::optional<std::string> Properties::GetRaw(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.raw;
}

std::map<std::string, std::string> Properties::FilterPrefix(std::string_view prefix) const {
  // The result is sorted by key and does not keep the file order of keys_.
  std::map<std::string, std::string> out;
  for (const std::string& key : keys_) {
    if (key.starts_with(prefix)) out.emplace(key, entries_.at(key).expanded);
  }
  return out;
}

std::optional<std::string> Properties::Set(const std::string& key, const std::string& value) {
  if (key.empty()) return "empty key";
  const auto it = entries_.find(key);
  const bool present = it != entries_.end();
  std::optional<Entry> old;
  if (present) old = it->second;
  // The new value has to be in the table before the check, because ExpandAll reads entries_. A
  // failure restores or erases just this entry; the other entries were not touched.
  entries_[key].raw = value;
  try {
    ExpandAll();
  } catch (const Fault& fault) {
    if (present) {
      entries_[key] = *old;
    } else {
      entries_.erase(key);
    }
    return fault.what();
  }
  // Added last, so a refused new key never shows up in Keys() or size().
  if (!present) keys_.push_back(key);
  return std::nullopt;
}

namespace {

struct Expansion {
  std::string text;
  // With a=${b}, b=${c} and c=x the heights are 2, 1 and 0. Environment variables do not add to
  // it.
  int height = 0;  // how deep key references nest below this value
};

}  // namespace

void Properties::ExpandAll() {
  // Expansions are memoised per key, so shared references cost one expansion each; `chain` holds
  // the keys being expanded, outermost first.
  std::unordered_map<std::string, Expansion> done;
  std::vector<std::string> chain;
  struct Expander {
    const std::unordered_map<std::string, Entry>& entries;
    std::unordered_map<std::string, Expansion>& done;
    std::vector<std::string>& chain;

    const Expansion& Run(const std::string& key) {
      if (const auto it = done.find(key); it != done.end()) return it->second;
      // A key met again while it is still being expanded closes a circle: a=${b} with b=${a}
      // reports "a -> b -> a".
      if (std::find(chain.begin(), chain.end(), key) != chain.end()) {
        std::string path;
        for (const std::string& k : chain) path += k + " -> ";
        throw Fault("circular reference: " + path + key);
      }
      // Bounds the recursion itself on the way down. The height test below covers what this one
      // cannot see: a key referring to a finished value of height 64 would get 65, although the
      // chain holds a single key.
      if (chain.size() > static_cast<size_t>(kMaxReferenceDepth)) {
        throw Fault("references nested more than " + std::to_string(kMaxReferenceDepth) +
                    " deep at key " + chain.front());
      }
      chain.push_back(key);
      const std::string& raw = entries.at(key).raw;
      Expansion result;
      size_t pos = 0;
      for (;;) {
        const size_t open = raw.find("${", pos);
        if (open == std::string::npos) {
          result.text.append(raw, pos);
          break;
        }
        result.text.append(raw, pos, open - pos);
        // The first closing brace ends the name, so references do not nest inside a name: ${a${b}}
        // looks up "a${b" and leaves the last brace as text.
        const size_t close = raw.find('}', open + 2);
        if (close == std::string::npos) throw Fault("unclosed reference in key " + key);
        const std::string name = raw.substr(open + 2, close - open - 2);
        if (entries.count(name) != 0) {
          const Expansion& inner = Run(name);
          result.height = std::max(result.height, inner.height + 1);
          if (result.height > kMaxReferenceDepth) {
            throw Fault("references nested more than " + std::to_string(kMaxReferenceDepth) +
                        " deep at key " + chain.front());
          }
          // Inserted text is not scanned again, since the search goes on in raw after the closing
          // brace; a "${" that comes from an environment variable stays as it is.
          result.text += inner.text;
        } else {
          result.text += GetEnv(name);
        }
        // Tested after each reference, so a table that doubles a value per level, such as
        // b=${a}${a} and c=${b}${b}, is stopped before the next reference adds more.
        if (result.text.size() > kMaxExpandedSize) {
          throw Fault("value of key " + key + " longer than " + std::to_string(kMaxExpandedSize) +
                      " bytes after expansion");
        }
        pos = close + 1;
      }
      chain.pop_back();
      return done.emplace(key, std::move(result)).first->second;
    }
  } expander{entries_, done, chain};

  // Going through keys_ first makes the starting keys follow file order, so which fault is
  // reported does not depend on hash order.
  for (const std::string& key : keys_) expander.Run(key);
  // A key set but not yet in keys_ (Set adds it after success) is expanded too.
  for (const auto& [key, entry] : entries_) expander.Run(key);
  // Reached only when no key has thrown. The two loops above have put every key of entries_ into
  // done, so at() finds each one.
  for (auto& [key, entry] : entries_) entry.expanded = std::move(done.at(key).text);
}

}  // namespace tarvek::agent::config
