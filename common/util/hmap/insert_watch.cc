/*
 * Stacks a thread's watches through previous_, so they must end in reverse order.
 */
#include "common/util/hmap/insert_watch.h"

#include <utility>

namespace tarvek::hmap {

InsertWatch::InsertWatch(Observer observer) : observer_(std::move(observer)), previous_(current_) {
  current_ = this;
}

InsertWatch::~InsertWatch() { current_ = previous_; }

}  // namespace tarvek::hmap
