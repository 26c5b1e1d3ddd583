// TextKeyedCache: a bounded, insertion-ordered cache whose entries are found by a 32-bit hash of
// their key text and confirmed by the text itself.
//
// A hash alone does not identify a text: two texts with the same hash would share one answer.
// Each entry therefore keeps its key (a TextKey) and Get answers only when the probe text equals
// it; a different text under the same hash is a miss, and a Put for it replaces the entry. The
// caller chooses the hash (any function of the text will do), so the same helper serves the URL
// normalisers and the SQL text caches.
//
// Memory stays bounded for texts from outside: a key text of at most TextKey::kMaxStoredBytes
// bytes is kept as it is; a longer one is kept as its length and its Hash64Str, so such a key
// matches a different text of the same length and the same 64-bit hash (accepted as negligible).
//
// The cache holds at most `max` entries; putting a new hash into a full cache drops the oldest
// entry first. Thread-safe: one lock inside the underlying map, held per operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/util/hmap/int_key_linked_map.h"
#include "common/util/hmap/recent_codes.h"

namespace tarvek::agent::trace {

// The identity of a key text, bounded in size (see the file comment).
class TextKey {
 public:
  static constexpr size_t kMaxStoredBytes = 2048;

  explicit TextKey(std::string_view text);
  bool Matches(std::string_view text) const;

 private:
  std::string text_;    // the text itself, or empty when digested
  size_t length_ = 0;   // the length of the text
  int64_t digest_ = 0;  // Hash64Str of the text when it is longer than kMaxStoredBytes
  bool digested_ = false;
};

template <typename V>
class TextKeyedCache {
 public:
  TextKeyedCache(int64_t max, int32_t buckets, float load_factor) : map_(buckets, load_factor) {
    map_.SetMax(max);
  }
  TextKeyedCache(const TextKeyedCache&) = delete;
  TextKeyedCache& operator=(const TextKeyedCache&) = delete;

  // The value stored for `text` under `hash`; nothing when the hash is absent or holds another
  // text.
  std::optional<V> Get(int32_t hash, std::string_view text) const {
    std::shared_ptr<const Entry> e = map_.Get(hash);
    if (e == nullptr || !e->key.Matches(text)) return std::nullopt;
    return e->value;
  }

  // Stores `value` for `text` under `hash`, replacing whatever the hash held.
  void Put(int32_t hash, std::string_view text, V value) {
    map_.Put(hash, std::make_shared<const Entry>(Entry{TextKey(text), std::move(value)}));
  }

  int64_t Size() const { return map_.Size(); }
  void Clear() { map_.Clear(); }

 private:
  struct Entry {
    TextKey key;
    V value;
  };
  hmap::IntKeyLinkedMap<std::shared_ptr<const Entry>> map_;
};

}  // namespace tarvek::agent::trace
