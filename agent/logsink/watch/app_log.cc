/*
 * Finds JSON objects in log text by a configurable pattern and puts their members into a log pack
 * as tags. ParserSettingsSlot shares its settings as an unchanging snapshot: Apply alters a copy
 * and swaps it in under mu_, so a parser still holding an older one from Current is not disturbed.
 * Both matching functions dereference the pattern without a test, relying on BuiltIn and Apply to
 * store only one that compiled. They also repair invalid UTF-8 before matching.
 */
#include "agent/logsink/watch/app_log.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/base/check.h"
#include "common/base/mutex.h"
#include "common/base/unicode.h"

namespace tarvek::agent::logsink::watch {

namespace {

// Null means that the pattern does not compile; Quiet keeps RE2 from logging this itself, so the
// caller decides what follows.
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             re2::RE2::Quiet);
  return re->ok() ? re : nullptr;
}

std::shared_ptr<const ParserSettings> BuiltIn() {
  auto settings = std::make_shared<ParserSettings>();
  settings->AppLogPattern = Compile(kDefaultAppLogPattern);
  CHECK(settings->AppLogPattern != nullptr) << "the built-in app-log pattern does not compile";
  return settings;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    // The size tells a bad byte from a genuine U+FFFD in the text, which decodes to the same rune
    // but takes three bytes.
    if (r.rune == kRuneError && r.size == 1) return false;
    pos += r.size;
  }
  return true;
}

// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD: the
// pattern's "." would not match such a byte and the JSON decoder refuses it.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    if (r.rune == kRuneError) {
      // A genuine U+FFFD passes here too and comes out unchanged. A bad byte grows to three, so
      // the result may outgrow the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  return out;
}

// Decodes `text` as a JSON object of string members into (name, value) pairs in document order;
// a repeated member keeps its first place and its last value. An error text on failure.
bool DecodeObject(std::string_view text, std::vector<std::pair<std::string, std::string>>& members,
                  std::string& error) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
  if (!doc.is_object()) {
    error = std::string("not an object: ") + doc.type_name();
    return false;
  }
  // Checks the types in a pass of its own, so a failure leaves `members` untouched and no partial
  // object reaches the pack.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      error = "member \"" + it.key() + "\" is a " + it.value().type_name() + ", not a string";
      return false;
    }
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    members.emplace_back(it.key(), it.value().get<std::string>());
  }
  return true;
}

}  // namespace

ParserSettingsSlot::ParserSettingsSlot() : current_(BuiltIn()) {}

std::shared_ptr<const ParserSettings> ParserSettingsSlot::Current() const {
  MutexLock lock(mu_);
  return current_;
}

void ParserSettingsSlot::Apply(const config::Config& config) {
  MutexLock lock(mu_);
  // Starts from the current settings, so an empty or non-positive config value, or a pattern that
  // does not compile, keeps what was in force. The debug switch has no such unset value and is
  // taken over each time.
  auto next = std::make_shared<ParserSettings>(*current_);
  if (!config.TxIdTag.empty()) next->TxIdTag = config.TxIdTag;
  if (!config.AppLogCategory.empty()) next->AppLogCategory = config.AppLogCategory;
  if (!config.AppLogPattern.empty()) {
    if (auto re = Compile(config.AppLogPattern)) next->AppLogPattern = std::move(re);
  }
  if (config.LogSendThreshold > 0) next->LogSendThreshold = config.LogSendThreshold;
  next->DebugAppLogParser = config.DebugLogSinkEnabled;
  current_ = std::move(next);
}

bool MatchesAppLogPattern(const ParserSettings& settings, std::string_view line) {
  // Declared outside the branch because `line` may point into it until the match is done.
  std::string repaired;
  if (!IsValidUtf8(line)) {
    repaired = ValidUtf8(line);
    line = repaired;
  }
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()),
                                *settings.AppLogPattern);
}

bool ApplyAppLog(const ParserSettings& settings, pack::LogSinkPack* pack, std::string_view text,
                 const LineFn& print) {
  if (pack == nullptr || text.empty()) return false;
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ValidUtf8(text);
    text = repaired;
  }
  const re2::RE2& re = *settings.AppLogPattern;
  const re2::StringPiece input(text.data(), text.size());
  bool found = false;
  // Every non-overlapping match, left to right; an empty match right after the previous match
  // does not count, and after an empty match the search moves on by one character.
  size_t pos = 0;
  // No match can start at npos, so an empty match at the very beginning is accepted.
  size_t prev_end = std::string_view::npos;
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    bool accept = true;
    if (start == end) {
      accept = start != prev_end;
      // Steps over a whole character to stay on a UTF-8 boundary; at the end of the text pos
      // becomes size + 1, which ends the loop. With "a*" on "aab", 0 to 2 matches, the empty match
      // at 2 is dropped, and the one at 3 counts.
      pos = end < text.size() ? end + DecodeRune(text, end).size : text.size() + 1;
    } else {
      pos = end;
    }
    if (!accept) continue;
    prev_end = end;
    // The group is null when the pattern has none or it took no part in the match; there is then
    // nothing to decode.
    if (groups[1].data() == nullptr || groups[1].empty()) continue;
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
    if (!DecodeObject(std::string_view(groups[1].data(), groups[1].size()), members, error)) {
      // A piece that fails to decode is skipped, and later matches can still add their tags.
      if (settings.DebugAppLogParser && print) print("KX-ALP-39", "Error :" + error);
      continue;
    }
    for (auto& [name, value] : members) {
      // The category changes only when an object carries the transaction tag; that member is still
      // stored as a tag like the others.
      if (name == settings.TxIdTag) pack->Category = settings.AppLogCategory;
      pack->Tags->PutString(name, std::move(value));
    }
    // Set once an object decodes, even an empty one, so true does not promise that a tag was
    // added.
    found = true;
  }
  return found;
}

}  // namespace tarvek::agent::logsink::watch
