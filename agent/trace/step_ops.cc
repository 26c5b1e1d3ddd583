#include "agent/trace/step_ops.h"

#include <string>

#include "common/lang/step/message_step.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::trace {

void addMessage(const TraceEnv& env, TraceContext& ctx, int32_t start_time, int32_t elapsed,
                std::string_view hash_text, std::string_view value_text, std::string_view desc,
                int32_t limit, bool heavy) {
  auto step = step::NewMessageStep();
  step->SetStartTime(start_time);
  step->Time = elapsed;
  step->Hash = hash::HashStr(hash_text);
  env.send_hash_text(11, step->Hash, std::string(hash_text));
  step->Value = stringutil::ParseInt32(value_text);
  step->Desc =
      limit < 1 ? std::string(desc) : stringutil::Truncate(stringutil::TrimEmpty(desc), limit);
  if (heavy) {
    ctx.Profile->AddHeavy(step);
  } else {
    ctx.Profile->Add(step);
  }
}

}  // namespace tarvek::agent::trace
