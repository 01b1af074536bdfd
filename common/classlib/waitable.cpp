#include "common/classlib/waitable.h"

#include <memory>
#include <utility>

#include "common/classlib/eventloop.h"

namespace kelda {

EventLoopStopped::EventLoopStopped(const std::string& loopName)
    : std::runtime_error("event loop " + loopName + " stopped before the call ran") {}

// Shared by every copy of one posted work item. Whichever copy goes last
// decides: a ticket that never ran drops the call, so the waiter wakes up
// even when the loop destroys the item unrun.
struct Waitable::Ticket {
  Ticket(Waitable& w, std::string name) : waitable(&w), loopName(std::move(name)) {}
  ~Ticket() {
    if (!ran) waitable->drop(loopName);
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  Waitable* waitable;
  const std::string loopName;
  // Written on the loop's thread before the call; read by the last owner,
  // which the shared count's release ordering puts after the write.
  bool ran = false;
};

Waitable::Waitable(Function call) : call_(std::move(call)), done_(event::kAutomaticReset, false) {}

Waitable::~Waitable() {
  // The loop still holds a work item that points here; let it finish (it
  // always does: it runs, or the loop drops it).
  if (posted_ && !waited_) done_.wait();
}

void Waitable::operator()() noexcept {
  try {
    call_();
  } catch (...) {
    error_ = std::current_exception();
  }
  done_.set();
}

Waitable::Function Waitable::workItem(const EventLoop& loop) {
  if (posted_) throw std::logic_error("Waitable posted twice");
  auto ticket = std::make_shared<Ticket>(*this, loop.name());
  loop_ = &loop;
  posted_ = true;
  return [ticket] {
    ticket->ran = true;
    (*ticket->waitable)();
  };
}

void Waitable::postTo(EventLoop& loop) {
  if (EventLoop::current() == &loop) {
    throw std::logic_error("waiting for event loop " + loop.name() +
                           " on its own thread would never end");
  }
  // A stopped loop refuses the item; dropping it ends the wait at once.
  loop.postUnlessStopped(workItem(loop));
}

void Waitable::wait() {
  if (loop_ != nullptr && EventLoop::current() == loop_) {
    throw std::logic_error("waiting for event loop " + loop_->name() +
                           " on its own thread would never end");
  }
  if (!waited_) {
    done_.wait();
    waited_ = true;
  }
  if (error_) std::rethrow_exception(error_);
}

void Waitable::drop(const std::string& loopName) noexcept {
  try {
    error_ = std::make_exception_ptr(EventLoopStopped(loopName));
  } catch (...) {
    error_ = std::current_exception();  // std::bad_alloc: still ends the wait
  }
  done_.set();
}

}  // namespace kelda
