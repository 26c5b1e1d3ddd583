// Feeds arbitrary bytes to the SQL literal normaliser, for application types 3 and 4, with and
// without comments. Nothing may crash or read past the text, and:
//  - a second pass gives the same outputs;
//  - with the default substitutes neither output exceeds twice the input (a substitute or a
//    separator outgrows what it stands for by at most two bytes per three bytes of input);
//  - with comments dropped the text is no longer than with comments copied;
//  - a text without digits, quotes, backslashes or dots comes back unchanged with comments copied,
//    and gives no parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/util/sqlutil/escape_literal_sql.h"

namespace {

using tarvek::agent::sqlutil::EscapeLiteralSQL;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const bool plain = sql.find_first_of("0123456789'\"\\.") == std::string_view::npos;
  for (int32_t app_type : {3, 4}) {
    EscapeLiteralSQL with(sql, app_type);
    with.Process();
    const std::string parsed = with.GetParsedSql();
    const std::string param = with.GetParameter();
    with.Process();
    Check(with.GetParsedSql() == parsed && with.GetParameter() == param);
    Check(parsed.size() <= 2 * size && param.size() <= 2 * size);
    if (plain) Check(parsed == sql && param.empty());

    EscapeLiteralSQL without(sql, app_type);
    without.SetIncludeComment(false).Process();
    Check(without.GetParsedSql().size() <= parsed.size());
    Check(without.GetParameter() == param && without.SqlType() == with.SqlType());
  }
  return 0;
}
