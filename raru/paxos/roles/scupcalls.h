#pragma once

#include <cstdint>
#include <set>

#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// How a Scout and the Commanders report to the Leader that owns them; the
// Leader implements it. The only way these roles reach a Leader.
//
// Every call comes on the event-loop thread that runs the roles, as the
// last step of the reporting role's handler: the Leader may stop and release
// the role inside the call (but for p2a_sent, which it only notes).
class SCUpcalls {
 public:
  // A weighted majority promised `ballot`. `accepted` holds every value the
  // promising acceptors reported (possibly several per slot), `max_gc_out`
  // the highest garbage-collection mark any acceptor of the state machine
  // reported to a Scout, `promised_gc_out` the highest one among the
  // promises of `ballot`: above it, `accepted` holds every value a quorum
  // may have chosen.
  virtual void adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
                       std::int64_t max_gc_out, std::int64_t promised_gc_out) = 0;
  // A replica of the configuration answered with `ballot`, above the
  // reporting role's own.
  virtual void preempted(const BallotNumber& ballot) = 0;
  // A weighted majority accepted `pvalue`; msg_decision went out already.
  virtual void decision(const PValue& pvalue) = 0;
  // A Commander's msg_p2a offering `pvalue` went out (its first, or a retry
  // under the ballot it holds then). Comes inside the Commander's start and
  // its retry timer's action; the Leader only notes it and must not stop or
  // release the Commander in the call.
  virtual void p2a_sent(const PValue& pvalue) = 0;

 protected:
  // Not deleted through this interface: the Leader's owner holds the Leader.
  ~SCUpcalls() = default;
};

}  // namespace paxos
}  // namespace raru
