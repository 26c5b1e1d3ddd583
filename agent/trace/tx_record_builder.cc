/*
 * Turns a finished context into a transaction record: first the figures common to the meter and
 * the profile, then, only when rules are given, the profile's texts and Apdex grade.
 * ProfileRecordRulesOf derives those rules from the configuration.
 */
#include "agent/trace/tx_record_builder.h"

#include <algorithm>
#include <limits>

#include "common/base/arith.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

ProfileRecordRules ProfileRecordRulesOf(const config::Config& conf) {
  ProfileRecordRules rules;
  rules.tx_name = conf.TxTextTxnameEnabled;
  if (conf.TxTextErrorEnabled && conf.TxTextErrorLength > 0) {
    // Clamped before narrowing: 3000000000 becomes 2147483647, where a bare cast would give
    // -1294967296 and BuildTxRecord would leave out the error texts.
    rules.error_length = static_cast<int32_t>(
        std::min<int64_t>(conf.TxTextErrorLength, std::numeric_limits<int32_t>::max()));
  }
  rules.apdex_time = conf.ApdexTime;
  rules.apdex_time4t = conf.ApdexTime4T;
  return rules;
}

void BuildTxRecord(TraceContext& c, int32_t cipher, TxEndKind kind,
                   const ProfileRecordRules* profile, lang::TxRecord& r) {
  const bool spent = kind == TxEndKind::kEnd;
  r.Txid = c.ProfileSeq;
  r.EndTime = c.EndTime;
  r.Elapsed = c.Elapsed;
  r.Service = c.ServiceHash;
  r.IpAddr = c.RemoteIp;
  r.WClientId = c.WClientId;
  r.UserAgent = c.UserAgent;
  r.Referer = c.Referer;
  r.Status = c.Status;
  r.OriginUrl = c.OriginURL;
  r.Mtid = c.Mtid;
  r.Mdepth = c.Mdepth;
  r.Mcaller = c.McallerTxid;
  if (spent) r.McallerStepId = c.McallerStepId;
  r.McallerPcode = c.McallerPcode;
  r.McallerOkind = c.McallerOkind;
  r.McallerOid = c.McallerOid;
  r.Cipher = cipher;
  // With StartCpu 1200 and EndCpu 1500, kEnd gives 300 and kStartEnd 1500. The sign test looks at
  // the end figure alone, so a start above the end still yields a negative difference.
  r.CpuTime =
      c.EndCpu < 0 ? -1 : static_cast<int32_t>(spent ? WrapSub(c.EndCpu, c.StartCpu) : c.EndCpu);
  r.Malloc = c.EndMalloc < 0 ? -1 : spent ? WrapSub(c.EndMalloc, c.StartMalloc) : c.EndMalloc;
  r.SqlCount = c.SqlCount;
  r.SqlTime = c.SqlTime;
  r.DbcTime = c.DbcTime;
  r.SqlFetchCount = c.RsCount;
  r.SqlFetchTime = static_cast<int32_t>(c.RsTime);
  r.HttpcCount = c.HttpcCount;
  r.HttpcTime = c.HttpcTime;
  if (c.Error != 0) r.Error = c.Error;
  r.ErrorLevel = c.ErrorLevel;
  r.Domain = c.HttpHostHash;
  r.HttpMethod = lang::WebMethodName(c.HttpMethod);
  // The meter's record has no use for the extra fields: they stay with the context (and plain
  // until the profile's record asks for them).
  if (profile != nullptr) r.Fields = c.ExtraFields();
  if (profile == nullptr) return;

  if (profile->tx_name) r.TxName = c.ServiceURL.Path;
  const bool has_error = !c.Thr.ErrorClassName.empty() || !c.Thr.ErrorMessage.empty();
  // Either text is enough: a class without a message is still recorded, and ErrorMessage then
  // stays untouched.
  if (profile->error_length > 0 && has_error) {
    r.ErrorClass = c.Thr.ErrorClassName;
    if (!c.Thr.ErrorMessage.empty()) {
      r.ErrorMessage = stringutil::Truncate(c.Thr.ErrorMessage, profile->error_length);
    }
  }
  // The error level is tested first, so a fast but failed transaction grades 0. Otherwise both
  // limits are inclusive: with limits 1200 and 4800, an Elapsed of 1200 grades 2, 1201 grades 1
  // and 4801 grades 0.
  if (c.ErrorLevel >= lang::kErrorLevelError) {
    r.Apdex = 0;
  } else if (c.Elapsed <= profile->apdex_time) {
    r.Apdex = 2;
  } else if (c.Elapsed <= profile->apdex_time4t) {
    r.Apdex = 1;
  } else {
    r.Apdex = 0;
  }
}

}  // namespace tarvek::agent::trace
