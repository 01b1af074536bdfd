#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opstatemachine.h"

namespace raru {

// Removes a lightweight vault's records from base vaults that still hold
// them although the vault no longer maps there. Visits every base vault of
// its set, smallest id first, one unguarded compare-and-execute each (the
// next only after the previous answer), erasing the vault's "_VIEW_ID",
// "_MAPPED_CONFIGURATION", "_ERASE" and data ("<id>+%") records. Each
// request's patterns are first checked against this node's copy of that
// base vault (OpStateMachine::checkPatternReach); a refused one counts as
// a failure and writes nothing there.
//
// A base vault that fails (refused by the core, refused by the check, or
// an error in its answer) does not stop the walk; the outcome is the first
// failure met, or success. Result: onOpRequest's error when the set is
// empty (Raru 2) or no request of the set was accepted (the first
// failure), else the promise once. "LWRaruSvc", as OpStateMachine says.
class VaultCleanupStateMachine : public OpStateMachine {
 public:
  using ResultPromise = std::promise<boost::system::error_code>;
  using BaseVaultIds = std::set<std::string>;

  // The set shrinks as the machine takes each id; whoever shares it must
  // not change it meanwhile.
  VaultCleanupStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                           std::shared_ptr<BaseVaultIds> baseVaultIds,
                           std::shared_ptr<ResultPromise> resultPromise, std::uint64_t callId);
  ~VaultCleanupStateMachine() override;

  // Sends the request for the next base vault of the set that accepts one;
  // the failures on the way are remembered. An error only when none is
  // left: the first failure met, or Raru 2 when there was none.
  boost::system::error_code actionOp() override;
  // Fulfils the promise.
  void complete(const boost::system::error_code& error) override;
  OpState& getAwaitingResultState() override;

  const std::shared_ptr<ResultPromise>& getResultPromise() const { return result_promise_; }
  const std::shared_ptr<BaseVaultIds>& getBaseVaultIds() const { return base_vault_ids_; }
  // Remembers `failure` unless an earlier one is remembered.
  void noteFailure(const boost::system::error_code& failure);
  const boost::system::error_code& getFirstFailure() const { return first_failure_; }

 private:
  const std::shared_ptr<BaseVaultIds> base_vault_ids_;
  const std::shared_ptr<ResultPromise> result_promise_;
  boost::system::error_code first_failure_;
};

// Takes each answer and goes on with the next base vault, or ends the walk
// when the set is empty.
class VaultCleanupAwaitingResultState : public OpAwaitingResultState {
 public:
  void onCompareAndExecuteExResult(OpStateMachine& machine, const boost::system::error_code& error,
                                   int mismatchIndex, const KeyValueSet& values) override;

  static VaultCleanupAwaitingResultState& instance();

 private:
  VaultCleanupAwaitingResultState() = default;
  static VaultCleanupAwaitingResultState instance_;
};

}  // namespace raru
