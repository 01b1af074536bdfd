#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruservice.h"
#include "raru/vault/view.h"

namespace raru {

// Answers readView for a lightweight vault: one quorum read of the vault's
// "_VIEW_ID+<id>" record and of "_VIEW" (the base vault's view text) from
// the base vault it maps to. A view id other than the mapping's means the
// vault moved: before the deadline a recovery follows and the read is
// repeated with the time left; after it, the call ends with Raru 4 "Timed
// out".
//
// The deadline is the service loop's clock at construction plus the
// time-out, saturating (opDeadline); a zero time-out still reads once.
//
// Outcomes through the callback: success with the view and the view id;
// Raru 5 when a record is missing; EBADMSG when "_VIEW_ID" holds no view id
// (warned, rate-limited) or "_VIEW" no view text; Raru 4 past the deadline;
// the read's error. Every failure reports the empty view and view id -1.
// onOpRequest's error: Raru 2 unknown vault, Raru 5 null base vault, the
// core's refusal. "LWRaruSvc", as OpStateMachine says.
class ReadViewStateMachine : public OpStateMachine {
 public:
  using Callback = detail::RaruService::ReadViewCallback;

  ReadViewStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                       boost::posix_time::time_duration timeout, Callback callback,
                       std::uint64_t callId);
  ~ReadViewStateMachine() override;

  boost::system::error_code actionOp() override;
  void complete(const boost::system::error_code& error) override;
  // "lwpico-readview-recovery-retries" + 1.
  void countRecoveryRetry() override;
  OpState& getAwaitingResultState() override;

  // Judges the values of a read issued for `expectedViewId`: true when the
  // operation is finished, with `outcome` its result; false when a recovery
  // is needed. Throws NoSuchKeyException for a missing record.
  virtual bool processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                 boost::system::error_code& outcome);

  std::int64_t getDeadline() const { return deadline_; }

 private:
  const std::int64_t deadline_;
  const Callback callback_;
  std::int64_t view_id_ = -1;
  View view_;
};

// Judges the answer through processReadResult.
using ReadViewAwaitingResultState = OpReadAwaitingResultState<ReadViewStateMachine>;

}  // namespace raru
