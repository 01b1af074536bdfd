#pragma once

#include <functional>

#include "raru/opmachines/opstate.h"

namespace raru {

// Waiting for the base vault's answer. Each operation derives its own
// awaiting-result state (same name), which judges the answer (was the
// vault's mapping stale?) and passes that decision to onOpResult.
class OpAwaitingResultState : public OpState {
 public:
  // An error ends the operation with it; success without recoveryRequired
  // ends it with success; a stale mapping starts a recovery (within
  // "/Raru/MaxRecoveryRetries") or ends it with Raru 5 "Not ready".
  void onOpResult(OpStateMachine& machine, const boost::system::error_code& error,
                  bool recoveryRequired) override;

  // The one instance of this class itself.
  static OpAwaitingResultState& instance();

 protected:
  OpAwaitingResultState() : OpState("OpAwaitingResultState") {}

  // For the read operations' own states: a failed read is the outcome; an
  // answer is judged by `judge` (false: the mapping was stale), and one
  // without the vault's view id record (NoSuchKeyException) is Raru 5 "Not
  // ready". Then onOpResult.
  void onJudgedReadResult(OpStateMachine& machine, const boost::system::error_code& error,
                          const std::function<bool(boost::system::error_code& outcome)>& judge);

 private:
  static OpAwaitingResultState instance_;
};

}  // namespace raru
