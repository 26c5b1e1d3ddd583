#include "agent/trace/sql_text_cache.h"

#include <optional>
#include <utility>

#include "agent/data/data_text.h"
#include "agent/trace/text_keyed_cache.h"
#include "agent/util/sqlutil/escape_literal_sql.h"
#include "common/base/check.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

struct SqlTextCache::Caches {
  // Texts in which literals were replaced: the answers carry their parameters, so fewer are kept.
  TextKeyedCache<ParsedSql> checked{1001, 10001, 1.0f};
  // Texts without literals.
  TextKeyedCache<ParsedSql> non_literal{10000, 1007, 1.0f};
  // HashCodes of texts with literals met recently; a text is looked up in `checked` only when
  // its code is here (it was put there at its second sighting, which recorded it).
  hmap::RecentCodes seen;
  // HashCodes of texts put in `non_literal`, which is looked up only for a code found here. A
  // code pushed out of its slot costs one more pass of the normaliser, which puts it back.
  hmap::RecentCodesOf<16384> plain;
  // Hashes of normalised texts offered since the last reset.
  hmap::RecentCodes offered;
};

SqlTextCache::SqlTextCache(Options options) : options_(std::move(options)) {
  CHECK(options_.config != nullptr && options_.send_hash_text != nullptr);
}

SqlTextCache::~SqlTextCache() = default;

SqlTextCache::Caches& SqlTextCache::caches() {
  std::call_once(made_, [this] {
    caches_ = std::make_unique<Caches>();
    have_caches_.store(true, std::memory_order_release);
  });
  return *caches_;
}

ParsedSql SqlTextCache::EscapeLiteral(std::string_view sql) {
  return EscapeLiteral(sql, *options_.config());
}

ParsedSql SqlTextCache::EscapeLiteral(std::string_view sql, const config::Config& conf) {
  if (!conf.TraceSqlNormalizeEnabled) {
    ParsedSql raw{'*', hash::HashStr(sql), {}};
    options_.send_hash_text(contract::TextKind::kSql, raw.Sql, sql);
    return raw;
  }
  const auto key = static_cast<int32_t>(static_cast<uint32_t>(stringutil::HashCode(sql)));
  Caches& caches = this->caches();
  // Most texts carry literals that change per request and are in neither cache: the lock-free
  // tables spare them both lookups.
  if (caches.plain.Holds(key)) {
    if (std::optional<ParsedSql> hit = caches.non_literal.Get(key, sql)) return *std::move(hit);
  }
  if (caches.seen.Holds(key)) {
    if (std::optional<ParsedSql> hit = caches.checked.Get(key, sql)) return *std::move(hit);
  }

  // One normaliser per thread, whose outputs keep their room from text to text.
  thread_local sqlutil::EscapeLiteralSQL esc({}, 0);
  esc.Reset(sql, conf.AppType).SetIncludeComment(conf.ProfileSqlCommentEnabled).Process();
  ParsedSql parsed{esc.SqlType(), hash::HashStr(esc.GetParsedSql()), {}};
  if (!caches.offered.SeenBefore(parsed.Sql)) {
    options_.send_hash_text(contract::TextKind::kSql, parsed.Sql, esc.GetParsedSql());
  }
  if (esc.GetParsedSql() == sql) {
    caches.non_literal.Put(key, sql, parsed);
    caches.plain.Record(key);
  } else {
    parsed.Param = esc.TakeParameter();
    if (caches.seen.SeenBefore(key)) caches.checked.Put(key, sql, parsed);
  }
  return parsed;
}

void SqlTextCache::ResetSqlText() {
  // Before the first text there is nothing to empty; a text normalised meanwhile counts as met
  // after the reset.
  if (!have_caches_.load(std::memory_order_acquire)) return;
  caches_->checked.Clear();
  caches_->non_literal.Clear();
  caches_->offered.Clear();
}

}  // namespace tarvek::agent::trace
