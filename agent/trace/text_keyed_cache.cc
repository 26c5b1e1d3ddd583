/*
 * Builds and compares bounded cache keys: the constructor chooses stored text or digest by length,
 * and Matches follows that choice after a cheap length check.
 */
#include "agent/trace/text_keyed_cache.h"

#include "common/util/hash/hash.h"

namespace tarvek::agent::trace {

TextKey::TextKey(std::string_view text) : length_(text.size()) {
  if (text.size() <= kMaxStoredBytes) {
    text_.assign(text);
  } else {
    digest_ = hash::Hash64Str(text);
    digested_ = true;
  }
}

bool TextKey::Matches(std::string_view text) const {
  if (text.size() != length_) return false;
  if (!digested_) return text == text_;
  return hash::Hash64Str(text) == digest_;
}

}  // namespace tarvek::agent::trace
