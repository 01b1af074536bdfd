#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"

namespace raru {

class SetViewStateMachine;

// The states of the set-view machines. The base class rejects every event:
// one warn line naming the event, the state and the vault, nothing else;
// onSetViewRequest answers EOPNOTSUPP (generic). A concrete state overrides
// the events valid in it and moves the machine only through the machine's
// state accessors.
//
// Each concrete state has one process-wide instance (its class's
// instance()); states hold no per-machine data. Handlers run on
// "LWRaruSvc", called by the machine's loop-side handlers.
class SetViewState : public State {
 public:
  virtual boost::system::error_code onSetViewRequest(SetViewStateMachine& machine);
  virtual void onSetViewResult(SetViewStateMachine& machine,
                               const boost::system::error_code& error);
  virtual void onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                           const boost::system::error_code& error,
                                           int mismatchIndex, const KeyValueSet& records);
  virtual void onRecoveryCompletion(SetViewStateMachine& machine,
                                    const boost::system::error_code& error);

 protected:
  explicit SetViewState(std::string name) : State(std::move(name)) {}

  // The answer to a stale mapping in either update state: a recovery of the
  // vault while the operation's retries last, else Raru 5 "Not ready".
  // `oldVaultChanged` says whether the old base vault already names the
  // new one (the reconfigured flag of that answer); when it does not, a
  // migration base vault made for the operation is discarded.
  static void recoveryStep(SetViewStateMachine& machine, const std::string& lw,
                           const std::string& oldBase, const std::string& newBase,
                           bool oldVaultChanged);
};

}  // namespace raru
