// The step operations shared by the datagram handlers and the trace entry points: filing an error
// carried by a step, the business and ignored error tests, stack lines to hashes, the statement
// kind of an SQL step, hiding a parameter text with the parameter key, and building and adding a
// message step.
//
// They write the context they are given and take no trace lock: the datagram handlers and the
// trace entry points call them holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/stat/stat_error.h"
#include "agent/trace/trace_context.h"
#include "agent/trace/trace_env.h"
#include "common/base/bytes.h"
#include "common/lang/step/message_step.h"

namespace tarvek::agent::trace {

// Files `error` in the context unless it is ignored: Thr, the error id from the error statistics
// (with a snapshot of the last steps when error_snap_enabled) in Error, and ErrorLevel 10 for a
// business error, else 20.
void ProfileErrorStep(const TraceEnv& env, const stat::ErrorThrowable& error, TraceContext& ctx);

// Whether the error's class name (unchanged) is listed in biz_exceptions / ignore_exceptions.
bool IsBizException(const TraceEnv& env, const stat::ErrorThrowable& error);
bool IsIgnoreException(const TraceEnv& env, const stat::ErrorThrowable& error);

// The CRC-32 of each line of the stack, at most trace_error_callstack_depth of them: from the top
// for application types 4, 10 and 21, else the first lines in reverse order. Every line used is
// offered to the dictionary (kind 7).
std::vector<int32_t> StackToArray(const TraceEnv& env, std::string_view stack);

// The step's statement kind (step::kXtypeSelect, kXtypeUpdate, kXtypeOther) of a ParsedSql type.
uint8_t SqlXtype(uint8_t parsed_type);

// The text hidden with the parameter key, its plain bytes folded into `crc`; no bytes (and `crc`
// unchanged) for an empty text.
Bytes ToParamBytes(const TraceEnv& env, std::string_view text, uint8_t& crc);

// The message step AddMessage adds, not yet placed or filed.
std::shared_ptr<step::MessageStep> NewMessage(const TraceEnv& env, int32_t start_time,
                                              int32_t elapsed, std::string_view hash_text,
                                              std::string_view value_text, std::string_view desc,
                                              int32_t limit);

// Adds a message step numbered by the collector: Hash the CRC-32 of `hash_text` (offered to the
// dictionary, kind 11), Value the decimal `value_text` (0 when empty, not a number or out of the
// 32-bit range), Desc the whole description when `limit` < 1, else trimmed and cut to `limit`
// bytes. Heavy steps go in with AddHeavy.
void AddMessage(const TraceEnv& env, TraceContext& ctx, int32_t start_time, int32_t elapsed,
                std::string_view hash_text, std::string_view value_text, std::string_view desc,
                int32_t limit, bool heavy);

}  // namespace tarvek::agent::trace
