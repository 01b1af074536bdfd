#include "raru/paxos/roles/defaulttimermgmt.h"

#include "common/classlib/eventloop.h"

namespace raru {
namespace paxos {

void DefaultTimerMgmt::start_timer(const std::shared_ptr<kelda::BaseTimer>& timer) {
  kelda::startTimerOnCurrentLoop(timer);
}

void DefaultTimerMgmt::cancel_timer(const std::shared_ptr<kelda::BaseTimer>& timer) {
  if (!timer) return;
  kelda::EventLoop* loop = kelda::EventLoop::current();
  if (loop == nullptr || !timer->isRunning()) return;
  // On the loop's own thread stopTimer does not throw; a timer queued on
  // another loop is left alone by it.
  loop->stopTimer(timer);
}

}  // namespace paxos
}  // namespace raru
