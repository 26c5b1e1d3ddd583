// The transaction record of a finished context: the one builder behind the record that the
// transaction end hands to the transaction meter and the record that heads the profile.
//
// Every figure of the record is copied from the context; the two computed ones come from
// figures that the language side reported and that may be anything:
//   CpuTime  -1 when EndCpu < 0, else EndCpu - StartCpu (kStartEnd: EndCpu), cut to 32 bits
//   Malloc   -1 when EndMalloc < 0, else EndMalloc - StartMalloc (kStartEnd: EndMalloc)
// The differences wrap in two's complement; no value of the context overflows. SqlFetchTime is
// RsTime cut to 32 bits.
//
// The profile's record shares the context's extra-field map (made empty on the context when
// absent: the only allocation here besides the texts the profile record copies).
#pragma once

#include <cstdint>

#include "agent/config/config.h"
#include "agent/trace/trace_context.h"
#include "common/lang/tx_record.h"

namespace tarvek::agent::trace {

// Which end closed the transaction: the end packet (or a bridge's end), or a start-and-end
// packet, whose CPU and memory figures are the whole request's and which has no caller step.
enum class TxEndKind { kEnd, kStartEnd };

// The texts and the grade that only the profile's record carries.
struct ProfileRecordRules {
  bool tx_name = false;      // TxName = the path of ServiceURL
  int32_t error_length = 0;  // > 0: ErrorClass and ErrorMessage (cut to this many bytes)
  int32_t apdex_time = 0;    // Apdex: 2 up to this, 1 up to apdex_time4t, else 0; 0 when the
  int32_t apdex_time4t = 0;  // error level is 20 or more
};

// The rules of txtext_txname_enabled, txtext_error_enabled, txtext_error_length and apdex_time.
ProfileRecordRules ProfileRecordRulesOf(const config::Config& conf);

// Fills `r` (a fresh record) from the context: Txid (= ProfileSeq), EndTime, Elapsed, Service,
// IpAddr, WClientId, UserAgent, Referer, Status, OriginUrl, Mtid, Mdepth, Mcaller
// (= McallerTxid), McallerStepId (kEnd only), McallerPcode, McallerOkind, McallerOid, Cipher
// (`cipher`), CpuTime, Malloc, SqlCount, SqlTime, DbcTime, SqlFetchCount (= RsCount),
// SqlFetchTime (= RsTime), HttpcCount, HttpcTime, Error, ErrorLevel, Domain (= HttpHostHash),
// HttpMethod (the WebMethodName code). With `profile` also Fields, TxName, ErrorClass,
// ErrorMessage and Apdex by its rules. Every other field is left as it is.
void BuildTxRecord(TraceContext& c, int32_t cipher, TxEndKind kind,
                   const ProfileRecordRules* profile, lang::TxRecord& r);

}  // namespace tarvek::agent::trace
