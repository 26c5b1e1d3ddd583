// The two list packs' JSON views, made once here (their classes declare them only).
#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/pack/stat_records_json.h"
#include "common/lang/pack/stat_sql_pack.h"

namespace tarvek::pack {

template nlohmann::ordered_json RecordListPack<StatSqlPack, service::SqlRec>::ToJson() const;
template nlohmann::ordered_json RecordListPack<StatHttpcPack, service::HttpcRec>::ToJson() const;

}  // namespace tarvek::pack
