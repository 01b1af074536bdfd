#pragma once

#include <functional>
#include <memory>

#include "common/classlib/timerqueue.h"

namespace raru {
namespace paxos {

// How the consensus roles arm and cancel their one-shot event-loop timers.
// A base of the roles that own timers; it holds no data and has no virtual
// operations, and its two operations need no object, so a role that does not
// derive from it calls them all the same.
//
// The contract every role relies on: a timer fires once; the loop marks it
// not running before calling its action, so the action may arm it again.
// Arm a timer only when it is not running (after creating it, from its own
// action, or after cancel_timer); its duration is read when it is armed.
//
// Thread-safety: call on the thread of the event loop that runs the roles.
class DefaultTimerMgmt {
 public:
  // Arms `timer` on the calling thread's event loop: it fires its duration
  // (whole milliseconds) from the loop clock's present.
  // Throws std::logic_error "timer is running" when it is armed already
  // (its deadline stays), std::logic_error when the calling thread runs no
  // loop or not the timer's, std::invalid_argument "timer" for an empty
  // timer or a negative or infinite duration.
  static void start_timer(const std::shared_ptr<kelda::BaseTimer>& timer);

  // Disarms `timer` when it is set, the calling thread runs a loop and the
  // timer is running; otherwise does nothing (a timer that never started,
  // fired a moment ago or was cancelled already). Does not throw.
  static void cancel_timer(const std::shared_ptr<kelda::BaseTimer>& timer);

  // A timer action that calls `action` on `role` only while `lifetime` (a
  // member of the role) lives. A role cancels its timer when it goes, but
  // cancelling needs the loop's thread; a role released elsewhere leaves an
  // action that does nothing rather than one that reaches a destroyed role.
  template <typename Role>
  static std::function<void()> role_action(const std::shared_ptr<const void>& lifetime, Role* role,
                                           void (Role::*action)()) {
    std::weak_ptr<const void> alive = lifetime;
    return [alive, role, action] {
      if (alive.lock()) (role->*action)();
    };
  }
};

}  // namespace paxos
}  // namespace raru
