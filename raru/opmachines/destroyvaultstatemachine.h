#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opstatemachine.h"

namespace raru {

// The last step of destroying a lightweight vault: one compare-and-execute
// on the base vault the vault maps to, guarded by the vault's view id
// (STRING_EQ on "_VIEW_ID+<id>", the only comparator), that erases its
// "_VIEW_ID", "_MAPPED_CONFIGURATION" and data records ("<id>+%") and sets
// its "_ERASE" record to "" (which tells every node the vault is gone). A
// failed guard means the vault moved: a recovery follows and the destroy
// is repeated where the vault now is.
//
// Before sending, the request's patterns are checked against this node's
// copy of the base vault (OpStateMachine::checkPatternReach): a destroy
// that would erase another vault's records is refused with EINVAL and
// writes nothing.
//
// Result: onOpRequest's error (Raru 2 unknown vault, Raru 5 null base
// vault, EINVAL, the core's refusal), else the promise once. A successful
// destroy schedules the garbage collection of its base vault.
// "LWRaruSvc", as OpStateMachine says.
class DestroyVaultStateMachine : public OpStateMachine {
 public:
  using ResultPromise = std::promise<boost::system::error_code>;

  // `resultPromise` is shared with nobody but the machine: the caller keeps
  // its future.
  DestroyVaultStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                           std::shared_ptr<ResultPromise> resultPromise, std::uint64_t callId);
  ~DestroyVaultStateMachine() override;

  boost::system::error_code actionOp() override;
  void complete(const boost::system::error_code& error) override;
  // "lwpico-destroyvault-recovery-retries" + 1.
  void countRecoveryRetry() override;
  OpState& getAwaitingResultState() override;

  const std::shared_ptr<ResultPromise>& getResultPromise() const { return result_promise_; }

 private:
  const std::shared_ptr<ResultPromise> result_promise_;
  // The base vault of the mapping used by the last actionOp.
  std::string base_vault_id_;
};

// Judges the destroy's answer: a mismatch at index 0 (the guard) means the
// mapping was stale.
class DestroyVaultAwaitingResultState : public OpAwaitingResultState {
 public:
  void onCompareAndExecuteExResult(OpStateMachine& machine, const boost::system::error_code& error,
                                   int mismatchIndex, const KeyValueSet& values) override;

  static DestroyVaultAwaitingResultState& instance();

 private:
  DestroyVaultAwaitingResultState() = default;
  static DestroyVaultAwaitingResultState instance_;
};

}  // namespace raru
