// The JSON views of the records packs (stat_records_pack.h), for the sources that print them.
#pragma once

#include <nlohmann/json.hpp>

#include "common/base/fault.h"
#include "common/lang/pack/stat_records_pack.h"

namespace tarvek::pack {

// Takes a callable rather than finished records, so that decoding runs inside the try and a broken
// blob still shows the header, count and size.
template <typename Count>
template <typename Decode>
nlohmann::ordered_json StatRecordsPack<Count>::RecordsJson(Decode decode) const {
  nlohmann::ordered_json out = header.ToJson();
  out["RecordCount"] = RecordCount;
  out["RecordsBytes"] = RecordsSize();
  try {
    // The right side of the assignment is evaluated first, so a fault leaves no "records" key
    // behind.
    out["records"] = decode();
  } catch (const Fault& f) {
    PutDecodeFault(out, "recordsError", f);
  }
  return out;
}

template <typename Derived, typename Rec>
nlohmann::ordered_json RecordListPack<Derived, Rec>::ToJson() const {
  // GetRecords must be called inside the lambda; called ahead of it, a decoding fault would escape
  // to the caller.
  return this->RecordsJson([this] {
    nlohmann::ordered_json recs = nlohmann::ordered_json::array();
    for (const auto& r : GetRecords()) recs.push_back(r->ToJson());
    return recs;
  });
}

}  // namespace tarvek::pack
