// Task: one counter task of the window loop. The counter manager builds its task list once and,
// at every counter window, hands the window's CounterPack1 to each task in list order; a task
// fills the fields it owns. A task never lets a failure escape: it logs the failure under its own
// recovery code and the pack goes on to the next task with that task's fields left as they were.
//
// Tasks live as long as the process and keep their own state from one window to the next. They
// run on the counter loop's thread (or, in timeout mode, on the window's run thread), one at a
// time.
#pragma once

#include <memory>
#include <vector>

#include "common/lang/pack/counter_pack1.h"

namespace tarvek::agent::counter {

class Task {
 public:
  virtual ~Task() = default;
  virtual void Process(pack::CounterPack1& pack) = 0;
};

using TaskPtr = std::shared_ptr<Task>;
using TaskList = std::vector<TaskPtr>;

}  // namespace tarvek::agent::counter
