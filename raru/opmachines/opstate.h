#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"

namespace raru {

class OpStateMachine;

// The states of the one-shot vault operation machines (OpStateMachine). The
// base class rejects every event: one warn line naming the event, the state
// and the vault, nothing else; onOpRequest answers EOPNOTSUPP (generic). A
// concrete state overrides the events valid in it and moves the machine
// only through the machine's state accessors.
//
// Each concrete state has one process-wide instance (its class's
// instance()); states hold no per-machine data. Handlers run on
// "LWRaruSvc", called by the machine's loop-side handlers; they may throw
// what the machine's steps throw (the machine catches it).
class OpState : public State {
 public:
  virtual boost::system::error_code onOpRequest(OpStateMachine& machine);
  virtual void onOpResult(OpStateMachine& machine, const boost::system::error_code& error,
                          bool recoveryRequired);
  virtual void onCompareAndExecuteExResult(OpStateMachine& machine,
                                           const boost::system::error_code& error,
                                           int mismatchIndex, const KeyValueSet& values);
  virtual void onReadResult(OpStateMachine& machine, boost::posix_time::time_duration remaining,
                            std::int64_t viewId, const boost::system::error_code& error,
                            KeyValueSet& values);
  virtual void onResumeRequest(OpStateMachine& machine);
  virtual void onRecoveryCompletion(OpStateMachine& machine,
                                    const boost::system::error_code& error);

 protected:
  explicit OpState(std::string name) : State(std::move(name)) {}
};

}  // namespace raru
