#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruservice.h"

namespace raru {

// Answers read for a lightweight vault: one quorum read of the caller's
// keys (scoped "<id>+<key>") and of the vault's "_VIEW_ID+<id>" record from
// the base vault it maps to. Time, staleness and failures as for
// ReadViewStateMachine (Raru 4 past the deadline, EBADMSG for a "_VIEW_ID"
// that holds no view id, Raru 5 when it is missing); the values reported
// are the caller's keys, unscoped, and never the view id record; every
// failure reports no values. "LWRaruSvc", as OpStateMachine says.
class ReadStateMachine : public OpStateMachine {
 public:
  using Callback = detail::RaruService::ReadCallback;

  ReadStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                   const std::vector<std::string>& keys, boost::posix_time::time_duration timeout,
                   Callback callback, std::uint64_t callId);
  ~ReadStateMachine() override;

  boost::system::error_code actionOp() override;
  void complete(const boost::system::error_code& error) override;
  // "lwpico-read-recovery-retries" + 1.
  void countRecoveryRetry() override;
  OpState& getAwaitingResultState() override;

  // As ReadViewStateMachine::processReadResult.
  virtual bool processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                 boost::system::error_code& outcome);

  std::int64_t getDeadline() const { return deadline_; }

 private:
  std::vector<std::string> keys_;  // scoped
  const std::int64_t deadline_;
  const Callback callback_;
  KeyValueSet values_;
};

// Judges the answer through processReadResult.
using ReadAwaitingResultState = OpReadAwaitingResultState<ReadStateMachine>;

}  // namespace raru
