// SqlTextCache: the normalised form of SQL texts, cached in front of the literal normaliser.
//
// EscapeLiteral gives the statement kind, the CRC-32 of the normalised text (the step's SQL hash)
// and the literals taken out. A text normalised for the first time offers its normalised text to
// the text dictionary (kind 2); a text met again is answered from one of two bounded caches
// (texts without literals, texts with them) and offered again only after ResetSqlText emptied
// them. With trace_sql_normalize_enabled off nothing is normalised or cached: the hash is that of
// the raw text, kind "*", and the raw text is offered every time.
//
// A text with literals enters its cache only when it is met a second time (a direct-mapped table
// of recent HashCodes tells): literals that differ on every request would otherwise evict, on
// every statement, an entry that might have been met again. Such a text is normalised anew, but
// its normalised text is offered only when a table of the hashes offered since the last reset
// does not hold it (a collision there only repeats an offer, which the dictionary drops).
//
// Cache entries are keyed by the text's HashCode and keep the text (or, above a few KiB, its
// length and 64-bit hash), so two texts with one HashCode never share an answer. Each operation
// is atomic by itself; ResetSqlText may run while handlers look texts up. The tables (some
// hundreds of KiB) are made at the first text normalised: an agent that meets no SQL has none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/config/store.h"
#include "agent/stat/stat_seams.h"

namespace tarvek::agent::trace {

struct ParsedSql {
  uint8_t Type = 0;   // 'S', 'U', 'I', 'D', '*', or 0 for a text without a word
  int32_t Sql = 0;    // CRC-32 of the normalised text
  std::string Param;  // the literals taken out, comma-separated; empty without
};

class SqlTextCache {
 public:
  struct Options {
    config::ConfigFn config;          // required
    stat::HashTextFn send_hash_text;  // required: the text dictionary's SendHashText
  };

  explicit SqlTextCache(Options options);
  ~SqlTextCache();
  SqlTextCache(const SqlTextCache&) = delete;
  SqlTextCache& operator=(const SqlTextCache&) = delete;

  ParsedSql EscapeLiteral(std::string_view sql);
  // The same under a record the caller already holds (one read of the store per step, not two).
  ParsedSql EscapeLiteral(std::string_view sql, const config::Config& conf);
  // Empties both caches, so every text is offered to the dictionary again.
  void ResetSqlText();

 private:
  struct Caches;
  // The tables, made at the first call.
  Caches& caches();

  const Options options_;
  std::once_flag made_;
  std::unique_ptr<Caches> caches_;  // set once, under made_
  std::atomic<bool> have_caches_{false};
};

}  // namespace tarvek::agent::trace
