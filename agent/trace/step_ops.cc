/*
 * Does the shared work behind the step handlers: it tests and files errors, turns stacks into line
 * hashes, encrypts parameter texts and builds message steps. Steps and errors keep hashes, while
 * the texts behind them go out through send_hash_text. Class names are matched by hash against the
 * configured sets, and ProfileErrorStep uses those tests both to drop an error and to choose its
 * level.
 */
#include "agent/trace/step_ops.h"

#include <algorithm>
#include <string>

#include "common/lang/step/message_step.h"
#include "common/lang/step/sql_step_x.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

namespace {

// A configured name set holds the low 32 bits of each name's HashCode.
bool InNameSet(const config::IntSetRef& names, std::string_view class_name) {
  // An unset or empty set matches no class name. The cast keeps the same low 32 bits that the set
  // was filled with.
  return names && names->Size() > 0 &&
         names->Contains(static_cast<int32_t>(stringutil::HashCode(class_name)));
}

// The application types whose stacks list the innermost call first.
bool StackReadsForward(int16_t app_type) {
  return app_type == 4 || app_type == 10 || app_type == 21;
}

}  // namespace

void ProfileErrorStep(const TraceEnv& env, const stat::ErrorThrowable& error, TraceContext& ctx) {
  if (IsIgnoreException(env, error)) return;
  const auto conf = env.config();
  // The context keeps a full copy, so the caller may move parts out of its own error afterwards.
  ctx.Thr = error;
  // The list is a local that outlives the AddError call it is passed to by pointer.
  const step::StepList steps = ctx.Profile->GetStep4Error();
  ctx.Error = env.stat_error->AddError(error, error.ErrorMessage, ctx.ServiceHash,
                                       conf->ErrorSnapEnabled, &steps, 0, 0);
  ctx.ErrorLevel = IsBizException(env, error) ? 10 : 20;
}

bool IsBizException(const TraceEnv& env, const stat::ErrorThrowable& error) {
  return InNameSet(env.config()->BizExceptions, error.ErrorClassName);
}

bool IsIgnoreException(const TraceEnv& env, const stat::ErrorThrowable& error) {
  return InNameSet(env.config()->IgnoreExceptions, error.ErrorClassName);
}

std::vector<int32_t> StackToArray(const TraceEnv& env, std::string_view stack) {
  const auto conf = env.config();
  const std::vector<std::string> lines = stringutil::Tokenizer(stack, "\n");
  // A negative depth counts as 0; cast to size_t directly, it would become a huge number and lift
  // the limit.
  const size_t n =
      std::min(lines.size(), static_cast<size_t>(std::max(conf->TraceErrorCallstackDepth, 0)));
  const bool forward = StackReadsForward(conf->AppType);
  std::vector<int32_t> hashes(n);
  for (size_t i = 0; i < n; ++i) {
    // With a depth of 3 and lines a, b, c, d, the forward order gives a, b, c and the other gives
    // c, b, a. Line d is dropped in both cases, because the cut is made before the reversal.
    const std::string& line = forward ? lines[i] : lines[n - 1 - i];
    hashes[i] = hash::HashStr(line);
    env.send_hash_text(contract::TextKind::kStackElements, hashes[i], line);
  }
  return hashes;
}

uint8_t SqlXtype(uint8_t parsed_type) {
  switch (parsed_type) {
    case 'S':
      return step::kXtypeSelect;
    case 'U':
      return step::kXtypeUpdate;
    default:
      return step::kXtypeOther;
  }
}

Bytes ToParamBytes(const TraceEnv& env, std::string_view text, uint8_t& crc) {
  if (text.empty()) return {};
  return env.param_security->Encrypt(text, crc);
}

std::shared_ptr<step::MessageStep> NewMessage(const TraceEnv& env, int32_t start_time,
                                              int32_t elapsed, std::string_view hash_text,
                                              std::string_view value_text, std::string_view desc,
                                              int32_t limit) {
  auto step = step::NewMessageStep();
  step->SetStartTime(start_time);
  step->Time = elapsed;
  step->Hash = hash::HashStr(hash_text);
  env.send_hash_text(contract::TextKind::kMessage, step->Hash, hash_text);
  step->Value = stringutil::ParseInt32(value_text);
  // Trimming comes before the cut, so leading blanks do not use up the limit.
  step->Desc =
      limit < 1 ? std::string(desc) : stringutil::Truncate(stringutil::TrimEmpty(desc), limit);
  return step;
}

void AddMessage(const TraceEnv& env, TraceContext& ctx, int32_t start_time, int32_t elapsed,
                std::string_view hash_text, std::string_view value_text, std::string_view desc,
                int32_t limit, bool heavy) {
  auto step = NewMessage(env, start_time, elapsed, hash_text, value_text, desc, limit);
  if (heavy) {
    ctx.Profile->AddHeavy(step);
  } else {
    ctx.Profile->Add(step);
  }
}

}  // namespace tarvek::agent::trace
