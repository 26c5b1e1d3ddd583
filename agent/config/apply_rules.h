// The rule, key and default functions that rows of the key table name (key_table.h). Gates and
// ByType defaults read the record being built; ByPass defaults and After steps may read keys
// through the pass and change the record.
#pragma once

#include <cstdint>
#include <string>

#include "agent/config/apply.h"
#include "agent/config/config.h"

namespace tarvek::agent::config::rows {

// Gates.
bool IfEnabled(const Config& next);
bool IfStatEnabled(const Config& next);
// The parent-process watch exists for types 2 and 3 only.
bool IfParentWatchType(const Config& next);
bool IfLogSinkEnabled(const Config& next);
bool IfGoGrpcProfileEnabled(const Config& next);
// The gRPC or the HTTP receiver is on.
bool IfOtelAnyServer(const Config& next);
bool IfOtelGrpcServer(const Config& next);
bool IfOssEnabled(const Config& next);

// Keys: types 20 and 21 read the server keys under "velkarune.".
std::string ServerHostKey(const Config& next);
std::string ServerPortKey(const Config& next);

// Defaults.
// The object-name pattern of the application type; the collector link fills the placeholders.
std::string ObjectNameDefault(const Config& next);
// The variable TARVEK_ONAME, trimmed.
std::string OnameDefault(const Config& next);
std::string AppNameDefault(const Config& next);
// Active stacks are off for types 4, 8, 21 and 23.
bool ActiveStackDefault(const Config& next);
// "host,accept,user-agent,referer, accept-language, connection" with "-" turned into "_".
std::string HttpHeaderIgnoreKeysDefault(const Config& next);
// SQL parameters are captured by default only when trace_sql_normalize_enabled read false.
bool SqlParamDefault(const Config& next);
std::string PerfCounterJsonPathDefault(const Config& next);
// The relay mode is on by default for type 8.
bool ForwarderDefault(const Config& next);
// NetUdpHost (the value of net_udp_host, else "127.0.0.1").
std::string NetIpcHostDefault(const Config& next);
int32_t NetIpcPortDefault(const Config& next);
// The receivers are on by default for type 10.
bool OtelServerDefault(const Config& next);
// net_ipc_port read again with default 6600 (not the value of net_udp_port).
int32_t OtelGrpcServerPortDefault(ApplyPass& pass);
int32_t OtelHttpServerPortDefault(const Config& next);
bool OssDefault(const Config& next);
bool OssLogDefault(const Config& next);
bool OssSbomDefault(const Config& next);

// After steps.
// From here on the pass reads keys with its own use_env_first.
void BeginEnvFirst(ApplyPass& pass);
// A blank access key takes the value of "license".
void FallBackToLicense(ApplyPass& pass);
// A non-blank "tarvek.name" replaces the object name.
void TakeTarvekName(ApplyPass& pass);
// Keeps the characters of the application name that begin before byte 50.
void CutAppName(ApplyPass& pass);
// Shutdown set from outside the store (SetShutdown) stays on whatever the key says.
void KeepShutdownSetOutside(ApplyPass& pass);
// PodName: POD_NAME, else PODNAME. EnvOKind: OKIND.
void DerivePodName(ApplyPass& pass);
void DeriveEnvOKind(ApplyPass& pass);
// TarvekMicroEnabled and the kind and node names and hashes, then a line with the names. A
// failure is logged and the pass goes on.
void DeriveKindAndNode(ApplyPass& pass);
// TraceSqlNormalizeEnabled is on whatever its key said (the key only chose the default of
// profile_sql_param_enabled).
void KeepSqlNormalizeOn(ApplyPass& pass);
// Heavy count at most the max count, then normal count at most the heavy count.
void ClampProfileSteps(ApplyPass& pass);
void ClampTraceSteps(ApplyPass& pass);
// A non-empty position text replaces its hash with the text's CRC-32.
void HashPositionSql(ApplyPass& pass);
void HashPositionHttpc(ApplyPass& pass);
void HashPositionMethod(ApplyPass& pass);
void DeriveTraceUserHeaderTicketEnabled(ApplyPass& pass);
// 0 without user tracing, 1 by address, 2 by cookie.
void DeriveTraceUserUsingType(ApplyPass& pass);
// Each hands its log setting to the agent log at once.
void HandRotationToLog(ApplyPass& pass);
void HandKeepDaysToLog(ApplyPass& pass);
void HandIntervalToLog(ApplyPass& pass);
void HandStdoutToLog(ApplyPass& pass);
void ClampMtraceRate(ApplyPass& pass);
// Every "," of the sampling setting becomes "_".
void NormalizeMtraceSpec(ApplyPass& pass);
// CRC-32 of MtraceSpec; 0 when it is empty.
void DeriveMtraceSpecHash(ApplyPass& pass);
void RaiseMeterSelfBufferMax(ApplyPass& pass);
void DeriveEnableBizExceptions(ApplyPass& pass);
void DeriveEnableIgnoreExceptions(ApplyPass& pass);
// IsTraceIgnoreUrlPrefix: the prefix is not blank.
void DeriveIsTraceIgnoreUrlPrefix(ApplyPass& pass);
void ClampHitMapWarningPercent(ApplyPass& pass);
void ClampHitMapFatalPercent(ApplyPass& pass);
// Types 20 to 22 have no realtime users and no caller, DB, HTTP-call or active-transaction meters.
void SwitchOffPartnerMeters(ApplyPass& pass);
// ApdexTime4T: four times ApdexTime, wrapping in 32 bits.
void DeriveApdexTime4T(ApplyPass& pass);
// At most 1000; a value that differs from DebugGCPercentLast is taken and logged.
void ApplyDebugGcPercent(ApplyPass& pass);
// 0 or less: 0; 1 to 999: 1000; above 4000: 4000.
void ClampCounterTimeout(ApplyPass& pass);
void RaiseWatchLogReadCount(ApplyPass& pass);
// The log sink needs the log-file watch.
void WatchLogWithLogSink(ApplyPass& pass);
// A changed value is logged ">>>>" and closes the collector connection when a close action is set.
void ActOnDebugCloseTcp(ApplyPass& pass);
// 4 split, 3 large, 2 circular, else 1.
void DeriveCollectingMode(ApplyPass& pass);
void CheckTxTextErrorLength(ApplyPass& pass);
// otel_f2o_enabled turns on the switches it needs in ConfOtel, ConfStat and ConfTrace.
void ForceF2O(ApplyPass& pass);
// Types 31 and 32 read oss_enabled again, with default true and no gate, before their own
// process switch.
void RereadOssEnabledForLog(ApplyPass& pass);
void RereadOssEnabledForSbom(ApplyPass& pass);

}  // namespace tarvek::agent::config::rows
