/*
 * Turns patterns into segment lists, files them in a path tree with a text value, looks paths up
 * there, and cuts path hashes to 32-bit cache keys.
 */
#include "agent/trace/url_pattern.h"

#include <any>

#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

std::vector<std::string> PatternSegments(std::string_view pattern) {
  std::vector<std::string> segments = stringutil::Split(pattern, "/");
  for (std::string& s : segments) {
    if (!s.empty() && s.front() == '{') s = "*";
  }
  // The pattern "{id}" becomes the single segment "*" and is cleared, so EnterPattern skips it;
  // "/{id}" gives "", "*" and stays.
  if (segments.size() == 1 && segments.front() == "*") segments.clear();
  return segments;
}

void EnterPattern(pathutil::PathTree& tree, std::string_view pattern, const std::string& value) {
  std::vector<std::string> segments = PatternSegments(pattern);
  if (segments.empty()) return;
  tree.InsertArray(segments, value);
}

bool FindPattern(const pathutil::PathTree& tree, std::string_view path, std::string* result) {
  std::any found = tree.Find(path);
  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing.
  const std::string* text = std::any_cast<std::string>(&found);
  if (text == nullptr) return false;
  *result = *text;
  return true;
}

int32_t PathHash(std::string_view path) {
  return static_cast<int32_t>(static_cast<uint32_t>(stringutil::HashCode(path)));
}

}  // namespace tarvek::agent::trace
