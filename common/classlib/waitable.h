#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/classlib/thread.h"

namespace kelda {

class EventLoop;

// What Waitable::wait throws when the call never ran because its loop was
// not running or dropped the work item while stopping.
class EventLoopStopped : public std::runtime_error {
 public:
  explicit EventLoopStopped(const std::string& loopName);
};

// A call that one thread has run on an event loop and waits for, getting
// back any exception it raised.
//
//   kelda::Waitable call([&] { result = state.lookup(key); });
//   call.postTo(loop);   // runs on the loop's thread
//   call.wait();         // re-throws what lookup() threw
//
// The work item posted to the loop refers to this object, so it must stay
// alive until wait() has returned (the destructor waits if the caller did
// not). A work item that is destroyed without having run (the loop was
// stopped) still ends the wait, with EventLoopStopped, so the waiter never
// hangs.
//
// Thread-safety: the creator posts and waits; the loop's thread runs the
// call. The completion event orders the call's effects, its exception
// included, before wait() returns.
class Waitable {
 public:
  using Function = std::function<void()>;

  explicit Waitable(Function call);
  // Waits for a posted call that has not been waited for, so that the loop
  // never runs a work item that refers to a destroyed object.
  ~Waitable();
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Runs the call on the calling thread, keeps whatever it throws (an empty
  // call counts as std::bad_function_call) and signals completion. Never
  // throws.
  void operator()() noexcept;

  // A work item for `loop` that runs this object (by reference) when
  // invoked; when the last copy of it is destroyed without having run, the
  // call counts as dropped and wait() throws EventLoopStopped. For a loop
  // that is about to run; postTo() is the usual way. Throws std::logic_error
  // when this object was posted already.
  Function workItem(const EventLoop& loop);

  // Posts workItem() to `loop`. A loop that is not running drops the item at
  // once, so wait() then throws EventLoopStopped instead of waiting for a run
  // that may never come. Throws std::logic_error when called on `loop`'s own
  // thread (waiting there would deadlock) or when this object was posted
  // already; nothing is posted then.
  void postTo(EventLoop& loop);

  // Blocks until the call has completed or was dropped, then re-throws the
  // call's exception, or throws EventLoopStopped for a dropped call. Returns
  // at once when the call has completed already. Throws std::logic_error,
  // without waiting, on the thread of the loop this object was posted to.
  // Once the wait has ended, later calls return or throw the same at once.
  void wait();

 private:
  struct Ticket;

  // Ends the wait with EventLoopStopped. Never throws.
  void drop(const std::string& loopName) noexcept;

  Function call_;
  event done_;                // auto-reset; set once the call ran or was dropped
  std::exception_ptr error_;  // written before done_ is set, read after it
  const EventLoop* loop_ = nullptr;
  bool posted_ = false;  // owner's thread only
  bool waited_ = false;  // owner's thread only
};

}  // namespace kelda
