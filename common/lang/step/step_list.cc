/*
 * Turns a list of steps into one run of bytes and back. Reading takes a code byte, has CreateStep
 * make an empty step of that kind and lets its Read consume exactly its own fields, which leaves
 * the reader at the next code. A new kind therefore needs a case in CreateStep, or lists that hold
 * it cannot be read back.
 */
#include "common/lang/step/step_list.h"

#include <string>

#include "common/base/fault.h"
#include "common/lang/step/active_stack_step.h"
#include "common/lang/step/dbc_step.h"
#include "common/lang/step/httpc_step_x.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/method_step_x.h"
#include "common/lang/step/result_set_step.h"
#include "common/lang/step/secure_msg_step.h"
#include "common/lang/step/socket_step.h"
#include "common/lang/step/sql_step_x.h"

namespace tarvek::step {

io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& step) {
  out.WriteByte(step.GetStepType());
  step.Write(out);
  return out;
}

std::optional<Bytes> ToBytesStep(const StepList* steps) {
  if (steps == nullptr) return std::nullopt;
  return io::WriteExact([steps](io::DataOutputX& out) {
    for (const StepPtr& s : *steps) {
      if (s != nullptr) WriteStep(out, *s);
    }
  });
}

StepPtr CreateStep(uint8_t code) {
  switch (code) {
    case kResultSet:
      return NewResultSetStep();
    case kSocket:
      return NewSocketStep();
    case kActiveStack:
      return NewActiveStackStep();
    case kMessage:
      return NewMessageStep();
    case kDbc:
      return NewDBCStep();
    case kSecureMsg:
      return NewSecureMsgStep();
    case kMethodX:
      return NewMethodStepX();
    case kSqlX:
      return NewSqlStepX();
    case kHttpcX:
      return NewHttpcStepX();
    default:
      return nullptr;
  }
}

StepPtr ReadStep(io::DataInputX& in) {
  const uint8_t code = in.ReadByte();
  StepPtr s = CreateStep(code);
  // With no length to skip by, the next step cannot be found after an unknown code, so the whole
  // read ends here.
  if (s == nullptr) throw Fault("unknown step type : " + std::to_string(code));
  s->Read(in);
  return s;
}

StepList ToStepList(ByteView bytes) {
  io::DataInputX in(bytes);
  StepList steps;
  while (in.Available() > 0) {
    // The step joins the list before the check below, but the list is local, so a fault hands none
    // of it to the caller.
    steps.push_back(ReadStep(in));
    // The reader pads a number cut short with zeros; a step that needed them is not a step.
    if (in.Available() < 0) throw Fault("step data ends inside a step");
  }
  return steps;
}

}  // namespace tarvek::step
