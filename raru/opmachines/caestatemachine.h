#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruservice.h"

namespace raru {

// Answers compareAndExecute for a lightweight vault: the caller's
// comparators and actions, each key scoped ("<id>+<key>"), behind a guard
// comparator (STRING_EQ on "_VIEW_ID+<id>" with the mapping's view id), as
// one compare-and-execute on the base vault the vault maps to. A failed
// guard (index 0) means the vault moved: a recovery follows and the request
// goes again to the vault's current base vault. A caller's comparator
// failing is an ordinary answer (compareMatched false).
//
// The caller's keys go out as given (its GET and ERASE patterns are not
// checked against other vaults' records). Outcomes through the callback:
// (success, compareMatched, values unscoped), or (error, false, none).
// onOpRequest's error: Raru 2 unknown vault, Raru 5 null base vault, the
// core's refusal. "LWRaruSvc", as OpStateMachine says.
class CAEStateMachine : public OpStateMachine {
 public:
  using Callback = detail::RaruService::CompareAndExecuteCallback;

  CAEStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                  const std::vector<Comparator>& comparators, const std::vector<Action>& actions,
                  Callback callback, std::uint64_t callId);
  ~CAEStateMachine() override;

  boost::system::error_code actionOp() override;
  void complete(const boost::system::error_code& error) override;
  // "lwpico-cae-recovery-retries" + 1.
  void countRecoveryRetry() override;
  OpState& getAwaitingResultState() override;

  const std::vector<Comparator>& getComparators() const { return comparators_; }
  const std::vector<Comparator>& getScopedComparators() const { return scoped_comparators_; }
  const std::vector<Action>& getActions() const { return actions_; }
  const std::vector<Action>& getScopedActions() const { return scoped_actions_; }
  bool& getCompareMatched() { return compare_matched_; }
  KeyValueSet& getValues() { return values_; }

 private:
  const std::vector<Comparator> comparators_;
  std::vector<Comparator> scoped_comparators_;
  const std::vector<Action> actions_;
  std::vector<Action> scoped_actions_;
  const Callback callback_;
  bool compare_matched_ = false;
  KeyValueSet values_;
};

// Judges the answer: index 0 is the guard (stale mapping); -1 or a later
// index is the caller's answer.
class CAEAwaitingResultState : public OpAwaitingResultState {
 public:
  void onCompareAndExecuteExResult(OpStateMachine& machine, const boost::system::error_code& error,
                                   int mismatchIndex, const KeyValueSet& values) override;

  static CAEAwaitingResultState& instance();

 private:
  CAEAwaitingResultState() = default;
  static CAEAwaitingResultState instance_;
};

}  // namespace raru
