#pragma once

#include <cstdint>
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

// The awaiting-result state of a read operation `Machine`: judges the read's
// answer through Machine::processReadResult(expectedViewId, values, outcome)
// (onJudgedReadResult). One instance per operation type.
template <typename Machine>
class OpReadAwaitingResultState : public OpAwaitingResultState {
 public:
  void onReadResult(OpStateMachine& machine, boost::posix_time::time_duration, std::int64_t viewId,
                    const boost::system::error_code& error, KeyValueSet& values) override {
    auto& read = static_cast<Machine&>(machine);
    onJudgedReadResult(machine, error, [&](boost::system::error_code& outcome) {
      return read.processReadResult(viewId, values, outcome);
    });
  }

  static OpReadAwaitingResultState& instance() {
    static OpReadAwaitingResultState state;
    return state;
  }

 private:
  OpReadAwaitingResultState() = default;
};

}  // namespace raru
