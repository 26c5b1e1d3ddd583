/*
 * Supplies the functions that the key table's rows name: gates that decide whether a row is read,
 * computed keys and defaults, and steps that run after a row. They communicate through the record
 * being built, which begins as a copy of the previous one. A function that runs before the row it
 * depends on therefore sees the previous pass's value instead of failing. Most after-steps clamp,
 * derive or override fields; a few act outside the record, handing settings to the log or calling
 * the TCP close hook.
 */
#include "agent/config/apply_rules.h"

#include <algorithm>
#include <exception>

#include "agent/config/apply_rows.h"
#include "agent/config/home.h"
#include "agent/config/key_reader.h"
#include "common/base/arith.h"
#include "common/base/env.h"
#include "common/base/unicode.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::config::rows {
namespace {

// Covers 20 to 22 inclusive, wider than the 20 and 21 tested by the server key functions.
bool IsPartnerType(int32_t app_type) { return app_type >= 20 && app_type <= 22; }

template <typename T>
void ClampTo(T& value, T low, T high) {
  // std::clamp requires low to be no greater than high.
  value = std::clamp(value, low, high);
}

// Leaves normal <= heavy <= max. Heavy must be cut first: with normal 1000, heavy 2000 and max
// 500, heavy becomes 500 and then normal 500. In the other order normal would pass against 2000
// and stay at 1000. No lower bound is applied.
template <typename T>
void ClampSteps(T& normal, T& heavy, const T& max) {
  if (heavy > max) heavy = max;
  if (normal > heavy) normal = heavy;
}

// Zero stands for "no name", so an empty text is never hashed.
int32_t HashOrZero(const std::string& text) { return text.empty() ? 0 : hash::HashStr(text); }

void HashPosition(const std::string& text, int32_t& hash) {
  if (!text.empty()) hash = hash::HashStr(text);
}

}  // namespace

// The gates read fields of the record being built, so the row that sets the tested field has to
// come before the rows it gates.
bool IfEnabled(const Config& next) { return next.Enabled; }
bool IfStatEnabled(const Config& next) { return next.StatEnabled; }
bool IfParentWatchType(const Config& next) { return next.AppType == 2 || next.AppType == 3; }
bool IfLogSinkEnabled(const Config& next) { return next.LogSinkEnabled; }
bool IfGoGrpcProfileEnabled(const Config& next) { return next.GoGrpcProfileEnabled; }
bool IfOtelAnyServer(const Config& next) {
  return next.OtelGrpcServerEnabled || next.OtelHttpServerEnabled;
}
bool IfOtelGrpcServer(const Config& next) { return next.OtelGrpcServerEnabled; }
bool IfOssEnabled(const Config& next) { return next.OSSEnabled; }

// Host and port keys must switch on the same types; otherwise an agent would take its host from
// one key family and its port from the other.
std::string ServerHostKey(const Config& next) {
  return next.AppType == 20 || next.AppType == 21 ? "velkarune.server.host" : "tarvek.server.host";
}
std::string ServerPortKey(const Config& next) {
  return next.AppType == 20 || next.AppType == 21 ? "velkarune.server.port" : "tarvek.server.port";
}

// The names in braces are placeholders left in the text; nothing here expands them.
std::string ObjectNameDefault(const Config& next) {
  switch (next.AppType) {
    case 4:
      return "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}";
    case 21:
      return "VKR-{type}-{ip2}-{ip3}-{process}-{docker}";
    case 8:
      return "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}";
    case 10:
      return "{type}-{hostname}-{ip2}-{ip3}";
    default:
      return "{type}-{ip2}-{ip3}-{process}";
  }
}

std::string OnameDefault(const Config&) { return std::string(TrimSpace(GetEnv("TARVEK_ONAME"))); }

std::string AppNameDefault(const Config& next) {
  switch (next.AppType) {
    case 2:
      return "NODE";
    case 3:
      return "Python";
    case 4:
      return "PHP";
    case 7:
      return ".Net";
    case 8:
      return "GO";
    case 10:
      return "OTEL";
    case 30:
      return "OSS";
    case 31:
      return "LOG";
    default:
      return "APP";
  }
}

bool ActiveStackDefault(const Config& next) {
  switch (next.AppType) {
    case 4:
    case 8:
    case 21:
    case 23:
      return false;
    default:
      return true;
  }
}

std::string HttpHeaderIgnoreKeysDefault(const Config&) {
  std::string text = "host,accept,user-agent,referer, accept-language, connection";
  // Turns "user-agent" into "user_agent". The spaces after some commas stay, so the list still
  // holds " accept_language" with its leading blank.
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}

// Parameter capture defaults to the opposite of SQL normalizing: on when normalizing is off.
bool SqlParamDefault(const Config& next) { return !next.TraceSqlNormalizeEnabled; }

std::string PerfCounterJsonPathDefault(const Config& next) {
  return CleanPath(TarvekHomeFor(next.AppType) + "/perfcounter.json");
}

bool ForwarderDefault(const Config& next) { return next.AppType == 8; }
// The IPC address defaults to the UDP one, so the NetUdpHost and NetUdpPort rows must already have
// been applied.
std::string NetIpcHostDefault(const Config& next) { return next.NetUdpHost; }
int32_t NetIpcPortDefault(const Config& next) { return next.NetUdpPort; }
bool OtelServerDefault(const Config& next) { return next.AppType == 10; }
// Takes the pass rather than the record because it reads another key's text through the reader.
// When net_ipc_port gives no usable number the port is 6600.
int32_t OtelGrpcServerPortDefault(ApplyPass& pass) {
  return pass.reader().GetInt("net_ipc_port", 6600);
}
int32_t OtelHttpServerPortDefault(const Config& next) {
  // One above the gRPC port, so 6600 gives 6601. The gRPC port's row must come first, and the sum
  // wraps at the top of int32_t instead of overflowing.
  return WrapAdd<int32_t>(next.OtelGrpcServerPort, 1);
}
// Types 31 and 32 read oss_enabled again after later rows with the default true
// (RereadOssEnabledFor...); the row takes that default too, so that a refusal names the value used.
bool OssDefault(const Config& next) {
  return next.AppType == 30 || next.AppType == 31 || next.AppType == 32;
}
bool OssLogDefault(const Config& next) { return next.AppType == 31; }
bool OssSbomDefault(const Config& next) { return next.AppType == 32; }

// Affects only the keys read after this step; those read earlier in the pass used the reader's
// initial setting.
void BeginEnvFirst(ApplyPass& pass) { pass.reader().set_use_env_first(pass.next().UseEnvFirst); }

void FallBackToLicense(ApplyPass& pass) {
  Config& c = pass.next();
  // An access key of nothing but blanks counts as missing. The license is copied as it stands, so
  // its own row must come first.
  if (TrimSpace(c.AccessKey).empty()) c.AccessKey = c.License;
}

// A non-blank tarvek.name replaces whatever ObjectName held. Trimming serves the test alone: the
// stored name keeps its surrounding blanks.
void TakeTarvekName(ApplyPass& pass) {
  std::string name = pass.reader().GetValue("tarvek.name");
  if (!TrimSpace(name).empty()) pass.next().ObjectName = std::move(name);
}

void CutAppName(ApplyPass& pass) {
  // The limit counts runes, not bytes, so a multi-byte character is not split.
  pass.next().AppName = stringutil::TruncateRune(pass.next().AppName, 50);
}

void KeepShutdownSetOutside(ApplyPass& pass) {
  // Can only raise the flag. With an outside shutdown in force, a key text of false cannot bring
  // the agent back.
  if (pass.shutdown_set_outside()) pass.next().Shutdown = true;
}

// POD_NAME wins over PODNAME. With neither set the field becomes empty, which also clears a name
// carried over from the previous record.
void DerivePodName(ApplyPass& pass) {
  std::string pod = GetEnv("POD_NAME");
  if (pod.empty()) pod = GetEnv("PODNAME");
  pass.next().PodName = std::move(pod);
}

void DeriveEnvOKind(ApplyPass& pass) { pass.next().EnvOKind = GetEnv("OKIND"); }

// Needs PodName and EnvOKind from this pass, so DerivePodName and DeriveEnvOKind have to run
// first. An exception is logged and swallowed here: letting it out would abandon the entire pass
// over a naming problem. Fields assigned before the failure keep their new values.
void DeriveKindAndNode(ApplyPass& pass) {
  Config& c = pass.next();
  try {
    c.TarvekMicroEnabled = !c.PodName.empty();

    // The first non-empty source wins: the configured key, then the OKIND variable, then a piece
    // of the pod name. If all are empty, the name is empty and its hash 0.
    std::string kind = pass.reader().GetValue("tarvek.okind");
    if (kind.empty()) kind = std::string(TrimSpace(c.EnvOKind));
    if (kind.empty()) kind = CutOut(c.PodName, "-");
    c.OKIND_NAME = std::move(kind);
    c.OKIND = HashOrZero(c.OKIND_NAME);

    // Same scheme for the node: the key, then NODE_NAME, then NODE_IP.
    std::string node = pass.reader().GetValue("tarvek.onode");
    if (node.empty()) node = GetEnv("NODE_NAME");
    if (node.empty()) node = GetEnv("NODE_IP");
    c.ONODE_NAME = std::move(node);
    c.ONODE = HashOrZero(c.ONODE_NAME);

    pass.log().Infoln("Config", Join("okind_name=", c.OKIND_NAME, ", onode_name=", c.ONODE_NAME));
  } catch (const std::exception& failure) {
    pass.log().Println("KX217", Join(" Recover ", failure.what()));
  }
}

// Overrides the configured value: normalizing ends up on even when the key says false.
void KeepSqlNormalizeOn(ApplyPass& pass) { pass.next().TraceSqlNormalizeEnabled = true; }

// Belongs after the last of the three count rows. Run earlier, it would compare a fresh count with
// a limit left from the previous record.
void ClampProfileSteps(ApplyPass& pass) {
  Config& c = pass.next();
  ClampSteps(c.ProfileStepNormalCount, c.ProfileStepHeavyCount, c.ProfileStepMaxCount);
}

void ClampTraceSteps(ApplyPass& pass) {
  Config& c = pass.next();
  ClampSteps(c.TraceStepNormalCount, c.TraceStepHeavyCount, c.TraceStepMaxCount);
}

void HashPositionSql(ApplyPass& pass) {
  HashPosition(pass.next().ProfilePositionSql, pass.next().ProfilePositionSqlHash);
}
void HashPositionHttpc(ApplyPass& pass) {
  HashPosition(pass.next().ProfilePositionHttpc, pass.next().ProfilePositionHttpcHash);
}
void HashPositionMethod(ApplyPass& pass) {
  HashPosition(pass.next().ProfilePositionMethod, pass.next().ProfilePositionMethodHash);
}

void DeriveTraceUserHeaderTicketEnabled(ApplyPass& pass) {
  pass.next().TraceUserHeaderTicketEnabled = !pass.next().TraceUserHeaderTicket.empty();
}

void DeriveTraceUserUsingType(ApplyPass& pass) {
  Config& c = pass.next();
  // 0 when user tracing is off, 1 when users are told apart by IP, 2 for the remaining case. The
  // IP switch has no effect while tracing is off.
  c.TraceUserUsingType = !c.TraceUserEnabled ? 0 : (c.TraceUserUsingIp ? 1 : 2);
}

// The whole settings object is handed over after one field changes. Fields whose keys are not read
// yet still hold what the log was last given, so an early hand-off does not reset them.
void HandRotationToLog(ApplyPass& pass) {
  pass.log_settings().log_rotation_enabled = pass.next().LogRotationEnabled;
  pass.HandLogSettings();
}
void HandKeepDaysToLog(ApplyPass& pass) {
  pass.log_settings().log_keep_days = pass.next().LogKeepDays;
  pass.HandLogSettings();
}
void HandIntervalToLog(ApplyPass& pass) {
  pass.log_settings().log_interval = pass.next().LogInterval;
  pass.HandLogSettings();
}
void HandStdoutToLog(ApplyPass& pass) {
  pass.log_settings().log_stdout_enabled = pass.next().LogStdoutEnabled;
  pass.HandLogSettings();
}

// Bounds the rate to 0 through 100: 150 becomes 100 and -5 becomes 0.
void ClampMtraceRate(ApplyPass& pass) { ClampTo(pass.next().MtraceRate, 0, 100); }

// Must run before DeriveMtraceSpecHash, so that "a,b" is hashed as the stored "a_b".
void NormalizeMtraceSpec(ApplyPass& pass) {
  std::string& spec = pass.next().MtraceSpec;
  std::replace(spec.begin(), spec.end(), ',', '_');
}

void DeriveMtraceSpecHash(ApplyPass& pass) {
  pass.next().MtraceSpecHash = HashOrZero(pass.next().MtraceSpec);
}

void RaiseMeterSelfBufferMax(ApplyPass& pass) {
  Config& c = pass.next();
  // On a conflict the minimum wins: with min 100 and max 50, max becomes 100.
  if (c.MeterSelfBufferMax < c.MeterSelfBufferMin) c.MeterSelfBufferMax = c.MeterSelfBufferMin;
}

void DeriveEnableBizExceptions(ApplyPass& pass) {
  const IntSetRef& set = pass.next().BizExceptions;
  // The set reference may be null; null and empty both switch the check off.
  pass.next().EnableBizExceptions_ = set && set->Size() > 0;
}
void DeriveEnableIgnoreExceptions(ApplyPass& pass) {
  const IntSetRef& set = pass.next().IgnoreExceptions;
  pass.next().EnableIgnoreExceptions_ = set && set->Size() > 0;
}

void DeriveIsTraceIgnoreUrlPrefix(ApplyPass& pass) {
  // A prefix of blanks alone counts as unset.
  pass.next().IsTraceIgnoreUrlPrefix = !TrimSpace(pass.next().TraceIgnoreUrlPrefix).empty();
}

void ClampHitMapWarningPercent(ApplyPass& pass) {
  ClampTo(pass.next().HitMapVerEventWarningPercent, 0, 100);
}
void ClampHitMapFatalPercent(ApplyPass& pass) {
  ClampTo(pass.next().HitMapVerEventFatalPercent, 0, 100);
}

// Overrides the configured values for partner types, so it must follow the rows of the five
// switches; a later row would turn its meter on again.
void SwitchOffPartnerMeters(ApplyPass& pass) {
  Config& c = pass.next();
  if (!IsPartnerType(c.AppType)) return;
  c.RealtimeUserEnabled = false;
  c.TxCallerMeterEnabled = false;
  c.SqlDbcMeterEnabled = false;
  c.HttpcHostMeterEnabled = false;
  c.ActxMeterEnabled = false;
}

void DeriveApdexTime4T(ApplyPass& pass) {
  // Four times ApdexTime: 1200 gives 4800. The product wraps rather than overflows, so values
  // above 536870911 do not give a true multiple.
  pass.next().ApdexTime4T = WrapMul<int32_t>(pass.next().ApdexTime, 4);
}

void ApplyDebugGcPercent(ApplyPass& pass) {
  Config& c = pass.next();
  // Capped before the comparison, so a change from 2000 to 5000 counts as none, both being 1000.
  // There is no lower bound.
  if (c.DebugGCPercent > 1000) c.DebugGCPercent = 1000;
  // The agent has no collector whose heap-growth target this could set: the value is kept in the
  // record and the change is logged.
  if (c.DebugGCPercent != c.DebugGCPercentLast) {
    // The last value travels with the record copy, which keeps later passes with the same value
    // silent.
    c.DebugGCPercentLast = c.DebugGCPercent;
    pass.log().Println("KX211-01", Join("Change GC Percent ", c.DebugGCPercent));
  }
}

// The result is either 0 or within 1000 to 4000. Zero and negative values give 0 rather than being
// raised to the lower bound; 500 becomes 1000 and 5000 becomes 4000.
void ClampCounterTimeout(ApplyPass& pass) {
  int32_t& t = pass.next().CounterTimeout;
  if (t <= 0) {
    t = 0;
  } else if (t < 1000) {
    t = 1000;
  } else if (t > 4000) {
    t = 4000;
  }
}

void RaiseWatchLogReadCount(ApplyPass& pass) {
  if (pass.next().WatchLogReadCount < 1) pass.next().WatchLogReadCount = 1;
}

void WatchLogWithLogSink(ApplyPass& pass) {
  // Log sinking forces log watching on, whatever its own key says. With log sinking off, the
  // configured value stands.
  if (pass.next().LogSinkEnabled) pass.next().WatchLogEnabled = true;
}

void ActOnDebugCloseTcp(ApplyPass& pass) {
  Config& c = pass.next();
  // The key works as a trigger: a change in either direction fires the hook, and an unchanged
  // value does nothing. The hook runs during the pass, before the caller can publish the new
  // record.
  if (c.DebugCloseTcp == pass.previous().DebugCloseTcp) return;
  pass.log().Infoln(">>>>", Join("Close tcp ", c.DebugCloseTcp));
  if (c.DebugCloseTcpFunc) c.DebugCloseTcpFunc();
}

// Reduces three switches to one mode with a fixed precedence of split, large, circular. With split
// and large both on the mode is 4; with none on it is 1.
void DeriveCollectingMode(ApplyPass& pass) {
  Config& c = pass.next();
  if (c.SplitProfileEnabled) {
    c.InternalTraceCollectingMode = 4;
  } else if (c.LargeProfileEnabled) {
    c.InternalTraceCollectingMode = 3;
  } else if (c.CircularProfileEnabled) {
    c.InternalTraceCollectingMode = 2;
  } else {
    c.InternalTraceCollectingMode = 1;
  }
}

void CheckTxTextErrorLength(ApplyPass& pass) {
  // A length of zero or less leaves no room for error text, so the feature itself is switched off.
  if (pass.next().TxTextErrorLength <= 0) pass.next().TxTextErrorEnabled = false;
}

// Turns on the settings this mode depends on and never turns one off. It has to run after the rows
// of those fields, or their keys would overwrite it.
void ForceF2O(ApplyPass& pass) {
  Config& c = pass.next();
  if (!c.OtelF2OEnabled) return;
  c.OtelMtraceStepIDByTraceEnabled = true;
  c.OtelVirtualHttpcEnabled = true;
  c.OtelTxPathSetByNameEnabled = true;
  c.OtelReplaceTxRespTimeEnabled = true;
  c.OtelGatewayEnabled = true;
  c.TxStatusMeterEnabled = true;
  c.StatTxStatusEnabled = true;
  c.StatTxGatewayEnabled = true;
  c.TraceStatusErrorEnable = true;
}

void RereadOssEnabledForLog(ApplyPass& pass) {
  if (pass.next().AppType == 31) {
    // Reads the key directly, outside a row, so no gate applies. The default must agree with
    // OssDefault for this type, or one bad text would lead to two different values.
    pass.next().OSSEnabled = Bool.Read(pass, "oss_enabled", true);
  }
}
void RereadOssEnabledForSbom(ApplyPass& pass) {
  if (pass.next().AppType == 32) {
    // Same second read for type 32. Refuse recognizes the repeated key and text, so a bad value is
    // not logged twice.
    pass.next().OSSEnabled = Bool.Read(pass, "oss_enabled", true);
  }
}

}  // namespace tarvek::agent::config::rows
