// The pattern form shared by the two URL normalisers.
//
// A pattern is written like the paths it stands for and cut at every "/", empty segments kept
// (/user/{id} is "", "user", "{id}"). A segment that begins with "{" (closed or not) and the
// segment "*" match any one non-empty segment; every other segment matches only itself, byte for
// byte. Patterns live in a pathutil::PathTree whose value is the pattern text (std::string).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/pathutil/path_tree.h"

namespace tarvek::agent::trace {

// The tree segments of `pattern`: cut at every "/", every segment beginning with "{" turned into
// "*". Empty when the pattern cannot be entered: the lone "*" (or lone "{..." segment); a single
// segment is refused by the tree itself.
std::vector<std::string> PatternSegments(std::string_view pattern);

// Enters `pattern` into `tree` with `value` as its result (see PatternSegments).
void EnterPattern(pathutil::PathTree& tree, std::string_view pattern, const std::string& value);

// True, with the stored pattern text in *result, when `path` follows a pattern of `tree`.
bool FindPattern(const pathutil::PathTree& tree, std::string_view path, std::string* result);

// The cache key of a path: the low 32 bits of stringutil::HashCode.
int32_t PathHash(std::string_view path);

}  // namespace tarvek::agent::trace
